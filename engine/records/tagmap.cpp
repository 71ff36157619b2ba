// Tag maps.
#include "tagmap.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns typed reads and writes of tags into text values of a stanza file, where the tag number
// names the stanza. Reads go through value, which checks that the map is open, the tag number and
// the length of the text; the numeric getters then run that text through scanForm with one of the
// forms below, so parsing and range checks sit in one place. The setters put their numbers into a
// local buffer and go through set, which makes its checks before the stanza file sees the change.
// Both directions need a successful open first, and Close_File or the destructor ends it.
TagMap Tag_Setter;

namespace {

// The forms of the numeric values: "n" a decimal number (white space
// before it skipped), " " any white space, other characters themselves.
const char kOneNumber[] = "n";
const char kArcInfo[] = "n n";
const char kTimes[] = "[n n] [n n n] [n n n] [n n n]";
// The numbers of "times", in the order of kTimes.
const int kTimesCount = 11;
// Indexes into the eleven numbers: the range fills 0 and 1, the start 2 to 4, the bracket of the
// pre-silence 5 to 7 with the silence itself in the middle at 6, and the end 8 to 10. A change of
// kTimes must move these and kTimesCount with it, or the getters hand out the wrong numbers.
enum TimesField { RANGE = 0, START = 2, SILENCE = 6, END = 8 };

// A stanza name: the tag number in decimal.
struct TagName {
    // Sixteen bytes hold any int: the longest, -2147483648, needs eleven characters and the
    // terminator.
    explicit TagName(int tag) { std::snprintf(text, sizeof(text), "%d", tag); }
    char text[16];
};

bool validTag(int tag) { return tag >= 1 && tag <= TAG_NUMBER_MAX; }

// A text a tag may hold: within the value limit and on one line.
bool storable(const char* text)
{
    // strnlen stops one past the limit, so an overlong text is refused without being read to its
    // end. A text of exactly 511 characters passes, and so does the empty one, which Set_Discard
    // relies on.
    return text != nullptr && strnlen(text, TAG_VALUE_MAX + 1) <= (size_t)TAG_VALUE_MAX &&
           std::strpbrk(text, "\r\n") == nullptr;
}

// A decimal int at `at` (white space before it skipped); moves `at` past it.
bool scanNumber(const char*& at, int& out)
{
    char* end = nullptr;
    // Cleared first because a successful strtol leaves errno as it was, and an old ERANGE would
    // refuse a good number. The comparison with the int limits below catches what still fits a
    // 64-bit long, such as 3000000000.
    errno = 0;
    long value = std::strtol(at, &end, 10);
    if (end == at || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    at = end;
    out = (int)value;
    return true;
}

// Reads `text` by `form` into out (as many numbers as the form holds).
bool scanForm(const char* text, const char* form, int* out)
{
    // out needs room for one int per n of the form. Numbers are stored as they are read, so a
    // mismatch late in the text leaves the earlier slots filled; the getters therefore read into
    // local variables and copy only on success.
    for (; *form != '\0'; ++form) {
        if (*form == 'n') {
            if (!scanNumber(text, *out++)) return false;
        } else if (*form == ' ') {
            // A blank of the form also matches no white space at all, so "[1 2][3 4 5] [0 6 0] [7
            // 8 9]" still fits kTimes.
            while (std::isspace((unsigned char)*text))
                ++text;
        } else if (*text++ != *form) {
            // At the end of the text the terminator is compared, which equals no character of the
            // form, so the scan stops here before reading further.
            return false;
        }
    }
    return true;
}

}  // namespace

TagMap::TagMap() = default;

TagMap::~TagMap() { Close_File(); }

int TagMap::open(const char* path, int mode)
{
    if (open_ || path == nullptr) return -1;
    int result = file_.open(path, mode);
    if (result == 0) open_ = 1;
    return result;
}

int TagMap::Open_For_Query(const char* path, int mode) { return open(path, mode); }

int TagMap::Open_For_Update(const char* path) { return open(path, O_WRONLY | O_CREAT | O_TRUNC); }

int TagMap::Close_File()
{
    if (!open_) return 0;
    // Cleared before the close, so the map counts as closed whatever the close returns.
    open_ = 0;
    return file_.close();
}

const char* TagMap::value(int tag, const char* key)
{
    if (!open_ || !validTag(tag)) return nullptr;
    const char* text = file_.Get(TagName(tag).text, key);
    // The length is checked on reading too, because a file can hold text that set never wrote.
    if (text == nullptr || strnlen(text, TAG_VALUE_MAX + 1) > (size_t)TAG_VALUE_MAX) return nullptr;
    return text;
}

bool TagMap::numbers(int tag, const char* key, const char* form, int* out)
{
    const char* text = value(tag, key);
    return text != nullptr && scanForm(text, form, out);
}

int TagMap::text(int tag, const char* key, const char*& out)
{
    out = nullptr;
    const char* found = value(tag, key);
    if (found == nullptr) return -1;
    out = found;
    return 0;
}

int TagMap::Get_Vocab(int tag, const char*& out) { return text(tag, "vocab", out); }

int TagMap::Get_Spelling(int tag, const char*& out) { return text(tag, "spell", out); }

int TagMap::Get_SoundsLike(int tag, const char*& out) { return text(tag, "soundslike", out); }

int TagMap::Get_Score(int tag)
{
    int score;
    if (!numbers(tag, "score", kOneNumber, &score)) return -1;
    return (int16_t)score;
}

int TagMap::Get_Count(int tag)
{
    int count;
    return numbers(tag, "count", kOneNumber, &count) ? count : -1;
}

int TagMap::Get_Alloarc_Info(int tag, int& first, int& second)
{
    int arc[2];
    if (!numbers(tag, "arc_info", kArcInfo, arc)) return -1;
    first = arc[0];
    second = arc[1];
    return 0;
}

int TagMap::times(int tag, std::initializer_list<std::pair<int, int*>> fields)
{
    int numbers[kTimesCount];
    // The local array hides the method of the same name, hence the explicit this.
    if (!this->numbers(tag, "times", kTimes, numbers)) return -1;
    // Reached only when all eleven numbers have been read, so a damaged text changes none of the
    // caller's variables.
    for (const std::pair<int, int*>& field : fields)
        *field.second = numbers[field.first];
    return 0;
}

int TagMap::Get_Range(int tag, int& from, int& to)
{
    return times(tag, {{RANGE, &from}, {RANGE + 1, &to}});
}

int TagMap::Get_Start(int tag, int& a, int& b, int& c)
{
    return times(tag, {{START, &a}, {START + 1, &b}, {START + 2, &c}});
}

int TagMap::Get_PreSilence(int tag, int& silence) { return times(tag, {{SILENCE, &silence}}); }

int TagMap::Get_End(int tag, int& a, int& b, int& c)
{
    return times(tag, {{END, &a}, {END + 1, &b}, {END + 2, &c}});
}

int TagMap::Get_Times(int tag, int& rangeFrom, int& rangeTo, int& start1, int& start2, int& start3,
                      int& silence, int& end1, int& end2, int& end3)
{
    return times(tag, {{RANGE, &rangeFrom},
                       {RANGE + 1, &rangeTo},
                       {START, &start1},
                       {START + 1, &start2},
                       {START + 2, &start3},
                       {SILENCE, &silence},
                       {END, &end1},
                       {END + 1, &end2},
                       {END + 2, &end3}});
}

int TagMap::Query_Discard(int tag, int& out)
{
    // A missing spelling is an error here, not a discard; only one that is present and empty gives
    // 1.
    const char* spelling = value(tag, "spell");
    if (spelling == nullptr) return -1;
    out = *spelling == '\0' ? 1 : 0;
    return 0;
}

int TagMap::Get_NumTag(int& out)
{
    if (!open_) return -1;
    out = file_.Num_Stanzas();
    return 0;
}

int TagMap::Get_NumSaved(int& out, const char* vocab)
{
    if (!open_) return -1;
    int last = file_.Num_Stanzas();
    if (last > TAG_NUMBER_MAX) last = TAG_NUMBER_MAX;
    int total_saved = 0;
    // Asks for tags by number, not by position in the file: with the three stanzas 1, 2 and 9 it
    // looks at 1, 2 and 3.
    for (int tag = 1; tag <= last; ++tag) {
        const char* spelling = value(tag, "spell");
        if (spelling == nullptr || *spelling == '\0') continue;
        if (vocab != nullptr) {
            const char* from = value(tag, "vocab");
            if (from == nullptr || std::strcmp(from, vocab) != 0) continue;
        }
        ++total_saved;
    }
    out = total_saved;
    return 0;
}

int TagMap::set(int tag, const char* key, const char* text)
{
    if (!open_ || !validTag(tag) || !storable(text)) return -1;
    return file_.Set(TagName(tag).text, key, text);
}

int TagMap::Set_Spelling(int tag, const char* text) { return set(tag, "spell", text); }

int TagMap::Set_SoundsLike(int tag, const char* text) { return set(tag, "soundslike", text); }

int TagMap::Set_Discard(int tag) { return set(tag, "spell", ""); }

int TagMap::Set_Count(int tag, int n)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d", n);
    return set(tag, "count", text);
}

int TagMap::Set_Alloarc_Info(int tag, int first, int second)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%d %d", first, second);
    return set(tag, "arc_info", text);
}

int TagMap::setTimes(int tag, const int (&times)[9])
{
    // Nine ints of at most eleven characters take 99 bytes, which leaves ample room for the
    // brackets, blanks and the two fixed zeros. The zeros land in slots 5 and 7 of the read form,
    // which no getter returns.
    char text[160];
    std::snprintf(text, sizeof(text), "[%d %d] [%d %d %d] [0 %d 0] [%d %d %d]", times[0], times[1],
                  times[2], times[3], times[4], times[5], times[6], times[7], times[8]);
    return set(tag, "times", text);
}

int TagMap::Set_Times(int tag, int rangeFrom, int rangeTo, int start1, int start2, int start3,
                      int silence, int end1, int end2, int end3)
{
    return setTimes(tag, {rangeFrom, rangeTo, start1, start2, start3, silence, end1, end2, end3});
}

int TagMap::Define_Tag(int tag, const char* spelling, const char* vocab, int rangeFrom, int rangeTo,
                       int start1, int start2, int start3, int silence, int end1, int end2,
                       int end3, int16_t score)
{
    // Refused before anything is set, so a refusal leaves no half tag.
    if (!storable(spelling) || !storable(vocab)) return -1;
    // This first set also checks the tag number and that the map is open, so those refusals leave
    // nothing behind either. If the stanza file refuses a later key, the keys set before it stay.
    int result = set(tag, "spell", spelling);
    if (result == 0) result = set(tag, "vocab", vocab);
    if (result == 0)
        result =
            setTimes(tag, {rangeFrom, rangeTo, start1, start2, start3, silence, end1, end2, end3});
    if (result == 0) {
        char text[16];
        std::snprintf(text, sizeof(text), "%d", score);
        result = set(tag, "score", text);
    }
    return result;
}
