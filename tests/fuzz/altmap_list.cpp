// Alternates files on arbitrary input: any bytes as the alternates file of
// an utterance, queried over a window taken from the input's first bytes
// (in any order, also inconsistent ones, and once over a window too wide to
// take).  Every answer is 0 or -1; on -1 the outputs are null and 0; on 0
// the phrases are 1 to 16 with ascending boundaries, at most 340 words,
// every alternative of 1 to 20 words with whole spellings; nothing is read
// outside the file's lines (the sanitizer build checks that).  One map
// serves every input, as the decoder's does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "altmap.h"
#include "spchacom.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

const std::string& scratchPath()
{
    // Never destroyed: the removal at exit still reads it.
    static const std::string* path = [] {
        const char* base = std::getenv("TMPDIR");
        auto* made = new std::string(std::string(base && *base ? base : "/tmp") +
                                     "/kado-fuzz-alt-" + std::to_string(getpid()) + ".alt");
        std::atexit([] { std::remove(scratchPath().c_str()); });
        return made;
    }();
    return *path;
}

AltMap& map()
{
    static AltMap* made = new AltMap();
    return *made;
}

void query(int ls, int le, int rs, int re)
{
    int phrases = -5, count = -5;
    int* indices = reinterpret_cast<int*>(&phrases);
    _SM_WORD* words = reinterpret_cast<_SM_WORD*>(&count);
    int tag = 1 << 16 | 1;
    int result = map().Get_List(scratchPath().c_str(), ls, le, rs, re, nullptr, 1, &tag, &phrases,
                                &indices, &count, &words);
    if (result != 0) {
        check(result == -1);
        check(phrases == 0 && count == 0 && indices == nullptr && words == nullptr);
        return;
    }
    check(phrases >= 1 && phrases <= ALT_SLOTS);
    check(indices != nullptr && words != nullptr);
    check(indices[0] == 0 && indices[1] == 0);  // no tag map: phrase 0 is empty
    for (int k = 1; k < phrases; ++k) {
        int n = indices[k + 1] - indices[k];
        check(n >= 1 && n <= ALT_PHRASE_WORDS);
    }
    check(indices[phrases] == count && count <= ALT_RESULT_WORDS);
    for (int i = 0; i < count; ++i) {
        check(words[i].spelling != nullptr);
        check(std::strlen(words[i].spelling) <= (size_t)ALT_LINE_MAX);
        check(words[i].tag == tag);
        if (words[i].text) check(std::strlen(words[i].text) <= (size_t)ALT_LINE_MAX);
    }
}

int smallTime(const uint8_t* p) { return (int)(p[0] | p[1] << 8) % 400 - 20; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8) return 0;
    std::FILE* file = std::fopen(scratchPath().c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data + 8, 1, size - 8, file);
    std::fclose(file);
    int ls = smallTime(data), le = smallTime(data + 2);
    int rs = smallTime(data + 4), re = smallTime(data + 6);
    query(ls, le, rs, re);
    // The same file over the window in order, and over one too wide.
    int t[4] = {ls, le, rs, re};
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if (t[j] < t[i]) std::swap(t[i], t[j]);
    query(t[0], t[1], t[2], t[3] + 1);
    query(0, 0, 1 << 30, 1 << 30);
    return 0;
}
