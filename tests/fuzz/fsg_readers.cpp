// Arbitrary bytes through the server's grammar readers: byte 0 chooses how
// the rest is offered (modulo 3):
//   0  as a grammar file, mapped by ReadFSG; accepted grammar data then
//      goes through DefineGramBuff;
//   1  as the "fsg" member of a package, through DefineGramBuff;
//   2  as a bare buffer, through DefineGramBuff.
// An accepted buffer's section 2 is dumped with PrintMach (formatted, the
// log types being on).  Every buffer lies in a block of its exact size, so
// the sanitizer build sees any read outside.  An accepted word list holds
// "", the spellings the header claims (all of the area's for a count of
// 0) and the silence word, every
// spelling inside the buffer; each vocabulary is destroyed at the end of
// its input (the leak check sees anything left behind).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dc_vocab_read.h"
#include "logfile.h"
#include "lxgp.h"
#include "session.h"
#include "wordlst.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

const std::string& scratchPath()
{
    static const std::string path = [] {
        LoggerP->level = 0;
        LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_VOC].mask, 1);
        LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_ENG].mask, 1);
        static Session session;
        sessionState = &session;
        char name[] = "/tmp/fsg_readers.XXXXXX";
        int fd = mkstemp(name);
        check(fd >= 0);
        close(fd);
        return std::string(name);
    }();
    static const bool removed_at_exit = [] {
        std::atexit([] { unlink(scratchPath().c_str()); });
        return true;
    }();
    (void)removed_at_exit;
    return path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    check(fd >= 0);
    size_t done = 0;
    while (done < size) {
        ssize_t put = write(fd, data + done, size - done);
        check(put > 0);
        done += static_cast<size_t>(put);
    }
    close(fd);
}

// "PKG1", a directory of one entry and the member.
std::vector<char> packageOf(const uint8_t* data, size_t size)
{
    std::vector<char> out(16 + size);
    std::memcpy(out.data(), "PKG1", 4);
    int32_t directory = 16;
    int32_t end = static_cast<int32_t>(16 + size);
    std::memcpy(out.data() + 4, &directory, 4);
    std::memcpy(out.data() + 8, "fsg", 4);
    std::memcpy(out.data() + 12, &end, 4);
    if (size) std::memcpy(out.data() + 16, data, size);
    return out;
}

// The buffer as DefineGramBuff read it: its FSG part and that part's size.
void checkAccepted(DC_Vocab& vocab, const char* buffer, size_t size)
{
    const unsigned char* fsg = reinterpret_cast<const unsigned char*>(buffer);
    int64_t available = static_cast<int64_t>(size);
    // A buffer that is itself a package has its FSG part in its "fsg"
    // member, where its directory puts it.  The vocabulary's package says
    // nothing of the buffer: after ReadFSG it is the file's, and the buffer
    // may be another member of it ("vid" or "fsm").
    FilePKG view(buffer, static_cast<int>(size));
    if (size >= 8 && view.count > 0 && !view.broken) {
        const char* member = nullptr;
        int length = view.Find("fsg", &member);
        check(length > 0 && member != nullptr);
        fsg = reinterpret_cast<const unsigned char*>(member);
        available = length;
    }
    FsgLayout layout;
    check(fsgCheckHeader(fsg, available, layout) == 0);
    FSGram_ grammar;
    check(fsgSectionTwo(fsg, layout, grammar));
    check(grammar.states >= 0 && grammar.arc_count >= 0);
    _Word_List* list = vocab.vocab_word_list;
    check(list != nullptr);
    int words = list->Iterate();
    // A count of 0 takes every spelling of the area.
    check(layout.spellings > 0 ? words == layout.spellings + 2 : words >= 2);
    const char* start = reinterpret_cast<const char*>(fsg);
    for (int k = 1; k < words - 1; ++k) {
        const char* s = list->Get(k);
        check(s != nullptr);
        // In the buffer, or in the list's unscrambled copy.
        if (s >= start && s < start + available)
            check(std::memchr(s, 0, static_cast<size_t>(start + available - s)) != nullptr);
    }
    vocab.PrintMach(grammar);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::string& path = scratchPath();
    int mode = data[0] % 3;
    ++data;
    --size;
    DC_Vocab vocab("fuzz", DC_VOCAB_GRAMMAR);
    if (mode == 0) {
        writeFile(path, data, size);
        int kind = -1;
        int result = vocab.ReadFSG(path.c_str(), kind);
        check(result >= -2);
        if (result > 1 && vocab.grammar_data) {
            check(vocab.grammar_length == result);
            check(kind >= 0 && kind <= 4);
            std::vector<char> copy(vocab.grammar_data, vocab.grammar_data + vocab.grammar_length);
            // Over the grammar data where it lies (the image or the copy).
            if (vocab.DefineGramBuff(path.c_str(), const_cast<char*>(vocab.grammar_data),
                                     vocab.grammar_length, 0, nullptr, nullptr) == 0)
                checkAccepted(vocab, copy.data(), copy.size());
        }
        return 0;
    }
    std::vector<char> block =
        mode == 1 ? packageOf(data, size) : std::vector<char>(data, data + size);
    char* buffer = block.empty() ? nullptr : block.data();
    int rc = vocab.DefineGramBuff("fuzz.fsg", buffer, static_cast<int>(block.size()), 0, nullptr,
                                  nullptr);
    check(rc == 0 || rc == 3);
    if (rc == 0) checkAccepted(vocab, buffer, block.size());
    return 0;
}
