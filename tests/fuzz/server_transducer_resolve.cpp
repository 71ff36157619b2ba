// The server's baseform transducer through Initialize over arbitrary
// stanza text and member files.  The input: stanza text up to the first
// NUL, added to a "Files" stanza that names the member files (the context
// tables only when their file is not empty); then the
// member files, each a 2-byte little-endian length and its bytes.  A
// transducer that loads must convert strings of its own phones inside the
// tables.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../engine/bsftrans_fixture.h"
#include "bsftrans.h"

namespace {

const char* const kTransducerMembers[] = {"names.bin", "map.bin",   "a2a.bin", "questions.bin",
                                          "tree.bin",  "roots.bin", "p2a.bin", "maps.bin"};

// The "Files" stanza of the transducer tests' member files.
using server_bsftrans_fixture::kServerFilesStanza;

struct TransducerScratch {
    std::string dir;
    ~TransducerScratch()
    {
        for (const char* name : kTransducerMembers)
            std::remove((dir + "/" + name).c_str());
        std::remove((dir + "/t.res").c_str());
        rmdir(dir.c_str());
    }
};

const std::string& transducerDir()
{
    static const TransducerScratch scratch{[] {
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-bsft-XXXXXX";
        if (!mkdtemp(&dir[0])) abort();
        return dir;
    }()};
    return scratch.dir;
}

void writeTransducerFile(const std::string& path, const void* data, size_t size)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 18) return 0;
    const std::string& dir = transducerDir();
    const uint8_t* end = data + size;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const uint8_t* p = nul ? nul + 1 : end;
    std::string text = kServerFilesStanza + std::string(reinterpret_cast<const char*>(data),
                                                        (size_t)((nul ? nul : end) - data));
    for (const char* name : kTransducerMembers) {
        size_t length = 0;
        if (end - p >= 2) {
            length = (size_t)p[0] | (size_t)p[1] << 8;
            p += 2;
        } else {
            p = end;
        }
        if (length > (size_t)(end - p)) length = (size_t)(end - p);
        writeTransducerFile(dir + "/" + name, p, length);
        p += length;
        // An empty context table file is named only in the stanza text.
        if (length > 0 && std::strcmp(name, "maps.bin") == 0)
            text.insert(sizeof kServerFilesStanza - 1, "  Phonology-Maps = maps.bin\n");
    }
    writeTransducerFile(dir + "/t.res", text.data(), text.size());

    BsfTrans trans(nullptr);
    std::string path = dir + "/t.res";
    int result = trans.Initialize(nullptr, path.c_str(), nullptr);
    if (result != 0) {
        short phones[1] = {0};
        short out[4];
        if (trans.Phones2Alloarcs(1, phones, out) != -1) abort();
        return 0;
    }
    if (trans.phoneCountM <= 0 || !trans.phoneArcStartM || !trans.rootsM) abort();
    int left = 0, right = 0;
    trans.ContextBounds(left, right);
    if (left < 0 || right < 0) abort();
    if (left > 64 || right > 64) return 0;
    for (int first = 0; first < trans.phoneCountM && first < 16; ++first) {
        const int n = 3;
        std::vector<short> phones((size_t)(left + n + right));
        for (size_t i = 0; i < phones.size(); ++i)
            phones[i] = (short)((first + (int)i * 5) % trans.phoneCountM);
        size_t room = 0;
        for (int i = 0; i < n; ++i) {
            short ph = phones[(size_t)(left + i)];
            room += (size_t)(trans.phoneArcStartM[ph + 1] - trans.phoneArcStartM[ph]);
        }
        std::vector<short> out(room + 1);
        int written = trans.Phones2Alloarcs(n, phones.data() + left, out.data());
        if (written < 0 || (size_t)written > room) abort();
        for (int i = 0; i < written; ++i)
            if (out[(size_t)i] < 0 || out[(size_t)i] >= trans.alloarcCountM) abort();
    }
    return 0;
}
