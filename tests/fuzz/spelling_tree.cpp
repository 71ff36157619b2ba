// Spelling-tree and baseform files through Open, Match and AutoComplete:
// the input is a 2-byte little-endian tree length, the tree file, then the
// baseform file.  Every answer must stay within what was read, and every
// completion must begin with its prefix; an Open that fails answers the
// same when tried again.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "spellcheck.h"
#include "strlst.h"

namespace {

struct SpellingTreeScratch {
    std::string dir;
    ~SpellingTreeScratch()
    {
        std::remove((dir + "/t.tre").c_str());
        std::remove((dir + "/t.bsf").c_str());
        rmdir(dir.c_str());
    }
};

const std::string& spellingTreeDir()
{
    static const SpellingTreeScratch scratch{[] {
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-spell-XXXXXX";
        if (!mkdtemp(&dir[0])) abort();
        return dir;
    }()};
    return scratch.dir;
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

const char* const kSpellings[] = {"a", "ab", "abc", "abcdefg", "b", "ba", "bat", "bath", "bats",
                                  "batter", "c", "cat", "dog", "ox", "te", "tea", "zz", "\x7f",
                                  "\xff\xfe",
                                  // Marker bytes inside a spelling.
                                  "\x01", "a\x01", "ab\x02c", "b\x05\x05"};

// A baseform lies inside the record it was read into, and so does its
// text (version -4), NUL included.
void checkBaseform(const SpellCheck& check, const unsigned char* baseform)
{
    if (!baseform) return;
    if ((size_t)baseform[0] + 1 > (size_t)SpellCheck::kRecordSize) abort();
    const char* text = check.RecordText();
    if (!text) return;
    const char* record = reinterpret_cast<const char*>(baseform);
    if (text != record + baseform[0] + 1) abort();
    if (!std::memchr(text, 0, (size_t)(record + SpellCheck::kRecordSize - text))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 20) return 0;
    size_t treeLength = (size_t)data[0] | (size_t)data[1] << 8;
    if (treeLength > size - 2) treeLength = size - 2;
    const std::string& dir = spellingTreeDir();
    std::string tree = dir + "/t.tre";
    std::string baseforms = dir + "/t.bsf";
    writeBytes(tree, data + 2, treeLength);
    writeBytes(baseforms, data + 2 + treeLength, size - 2 - treeLength);

    SpellCheck check;
    const int opened = check.Open(tree.c_str(), baseforms.c_str());
    if (opened != 0) {
        // Opened again over what the failure left: the same answer.
        if (check.Open(tree.c_str(), baseforms.c_str()) != opened) abort();
        return 0;
    }
    // A long spelling of one letter, past any marker cap.
    const std::string longSpelling(300, 'a');
    std::vector<const char*> spellings(std::begin(kSpellings), std::end(kSpellings));
    spellings.push_back(longSpelling.c_str());
    for (const char* spelling : spellings) {
        checkBaseform(check, check.Match(spelling));
        for (int i = 0; i < 4; ++i)
            checkBaseform(check, check.Match());
    }
    StrLst out;
    if (out.Initialize(64, 16) != 0) abort();
    growable_array<char const*> known;
    known.append("bat");
    for (const char* prefix : spellings) {
        out.Clear();
        (void)check.AutoComplete(prefix, 40, known, out);
        size_t n = std::strlen(prefix);
        for (int i = 0; i < out.Size(); ++i)
            if (std::strncmp(out.Member(i), prefix, n) != 0 || !std::strcmp(out.Member(i), "bat"))
                abort();
    }
    check.Close();
    return 0;
}
