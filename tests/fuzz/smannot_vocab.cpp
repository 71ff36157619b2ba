// Arbitrary bytes as a vocabulary file through the annotation chain: read
// (mode 0) and mapped (mode 1), then every position of the area (and a few
// outside it) expanded.  Expanded texts must lie inside the entry's area.
// The grammar-process functions are installed: a mapped file that holds a
// grammar is opened through them.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lxgp.h"
#include "smannot.h"

namespace {

// Each input is written to a temporary file and loaded twice, once per mode, into the annotation
// chain of a single stack connection. That connection is published through client_connections with
// appid 7, the number expand_all passes to SmExpandAnnotations. After a successful load,
// expand_all probes the area position by position; removing the vocabulary must then leave the
// chain empty. A failed expectation prints its name and aborts.
void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "annotation fault: %s\n", what);
        std::abort();
    }
}

void no_pause(int) {}

void expand_all(sm_connection& connection)
{
    const _annot_struct* entry = connection.annotations;
    if (!entry) return;
    check(entry->size >= 1, "area size");
    // With an area of 10 bytes there are 14 words numbered -2 to 11, so -2, -1, 10 and 11 fall
    // outside it. The 4096 cap bounds the work for large areas.
    int limit = entry->size < 4096 ? entry->size : 4096;
    std::vector<_SM_WORD> words(static_cast<size_t>(limit) + 4);
    std::vector<_SM_ANNOTATION> annotations(words.size());
    for (size_t k = 0; k < words.size(); ++k) {
        words[k].text = "v";
        annotations[k].kind = 2;
        annotations[k].number = static_cast<int32_t>(k) - 2;  // -2 .. limit + 1
    }
    int rc = SmExpandAnnotations(7, "v", static_cast<int>(words.size()), words.data(),
                                 annotations.data());
    check(rc == 0 || rc == 64, "expansion result");
    const char* start = entry->area;
    const char* end = start ? start + entry->size : nullptr;
    for (const _SM_ANNOTATION& a : annotations) {
        if (!a.text) continue;
        check(a.kind == 4 || a.kind == 8, "text kind");
        check(start && a.text >= start && a.text < end, "text outside the area");
        // The search stops at the area's end, so a missing NUL is reported instead of being read
        // past.
        check(std::memchr(a.text, '\0', static_cast<size_t>(end - a.text)) != nullptr,
              "text without NUL");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    SmAnnotationPause = no_pause;
    SmSetGrammarFunctions(lxgpOpen, lxgpClose);
    char path[] = "/tmp/kado_fuzz_annot_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    // An empty input counts as written, so the empty file is loaded too; a short write skips both
    // loads.
    bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) {
        for (short mode : {0, 1}) {
            sm_connection connection{};
            connection.appid = 7;
            client_connections = &connection;
            nclient_connections = 1;
            int rc = SmAddVocabToChain(&connection.annotations, "v", path, mode);
            check(rc == 0 || rc == 62 || rc == 64, "load result");
            check(rc == 0 || connection.annotations == nullptr, "entry kept after a failure");
            expand_all(connection);
            SmRemoveVocabFromChain(&connection.annotations, "v");
            check(connection.annotations == nullptr, "entry left");
            // The connection dies with this loop pass, so the globals must let go of it first.
            client_connections = nullptr;
            nclient_connections = 0;
        }
    }
    unlink(path);
    return 0;
}
