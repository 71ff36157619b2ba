// Tag files on arbitrary input: any bytes as the tag file of an utterance,
// through every query of a tag map, for the tags the file may name and for
// tag numbers out of range.  Every answer is 0 or -1, a text answer is whole
// and within the longest value, a score is a 16-bit number, nothing is
// written to an output on a refusal, and nothing is read outside the file's
// text (the sanitizer build checks that).
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tagmap.h"

namespace {

const std::string& scratchPath()
{
    // Never destroyed: the removal at exit still reads it.
    static const std::string* path = [] {
        const char* base = std::getenv("TMPDIR");
        auto* made = new std::string(std::string(base && *base ? base : "/tmp") +
                                     "/kado-fuzz-tags-" + std::to_string(getpid()) + ".tag");
        std::atexit([] { std::remove(scratchPath().c_str()); });
        return made;
    }();
    return *path;
}

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

void checkAnswer(int result) { check(result == 0 || result == -1); }

void checkText(int result, const char* text)
{
    checkAnswer(result);
    if (result == 0) {
        check(text != nullptr);
        check(strnlen(text, TAG_VALUE_MAX + 1) <= (size_t)TAG_VALUE_MAX);
    } else {
        check(text == nullptr);
    }
}

// Outputs hold `untouched` until an answer of 0 sets them.
const int untouched = 0x5A5A5A5A;

void queryTag(TagMap& map, int tag)
{
    for (int (TagMap::*get)(int, const char*&) :
         {&TagMap::Get_Vocab, &TagMap::Get_Spelling, &TagMap::Get_SoundsLike}) {
        const char* text = reinterpret_cast<const char*>(&map);
        int result = (map.*get)(tag, text);
        checkText(result, text);
    }
    int score = map.Get_Score(tag);
    check(score >= INT16_MIN && score <= INT16_MAX);
    map.Get_Count(tag);

    int t[9];
    for (int& v : t)
        v = untouched;
    int result = map.Get_Times(tag, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]);
    checkAnswer(result);
    if (result != 0)
        for (int v : t)
            check(v == untouched);
    // The parts agree with the whole.
    int a = untouched, b = untouched, c = untouched;
    check(map.Get_Range(tag, a, b) == result);
    if (result == 0) check(a == t[0] && b == t[1]);
    check(map.Get_Start(tag, a, b, c) == result);
    if (result == 0) check(a == t[2] && b == t[3] && c == t[4]);
    check(map.Get_PreSilence(tag, a) == result);
    if (result == 0) check(a == t[5]);
    check(map.Get_End(tag, a, b, c) == result);
    if (result == 0) check(a == t[6] && b == t[7] && c == t[8]);

    a = b = untouched;
    result = map.Get_Alloarc_Info(tag, a, b);
    checkAnswer(result);
    if (result != 0) check(a == untouched && b == untouched);

    int discarded = untouched;
    result = map.Query_Discard(tag, discarded);
    checkAnswer(result);
    check(result == 0 ? discarded == 0 || discarded == 1 : discarded == untouched);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = scratchPath();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    TagMap map;
    if (map.Open_For_Query(path.c_str(), 0) != 0) return 0;
    int tags = -1;
    check(map.Get_NumTag(tags) == 0);
    check(tags >= 0);
    for (int tag = 1; tag <= tags && tag <= 64; ++tag)
        queryTag(map, tag);
    for (int tag : {0, -1, TAG_NUMBER_MAX, TAG_NUMBER_MAX + 1, INT_MAX, INT_MIN})
        queryTag(map, tag);
    int saved = -1;
    check(map.Get_NumSaved(saved, nullptr) == 0);
    check(saved >= 0 && saved <= tags);
    int ofVocab = -1;
    check(map.Get_NumSaved(ofVocab, "digits") == 0);
    check(ofVocab >= 0 && ofVocab <= saved);
    // A map opened for query changes nothing.
    check(map.Set_Count(1, 3) != 0);
    check(map.Close_File() == 0);
    return 0;
}
