// Typed resolver: stanza variants, typed lookups, file names and packed
// members.
#include "resolve.h"

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "logfile.h"
#include "nlsfunc.h"
#include "server_text.h"
#include "session_log.h"
#include "shared_file_image.h"

namespace {

const char kRoutineFile[] = "Resolve::File";
const char kRoutineParameter[] = "Resolve::Parameter";
const char kResolveError[] = "Resolve::File: Error!";
const char kUndefined[] = "*UNDEFINED*";

// The digits in these texts differ from the catalogue numbers handed to Message: DRQAE0099W goes
// out as 55, DRQAE0132W as 75, DRQAE0155W as 93. The typed arguments of each call must follow the
// order and kinds of the placeholders, so a %g needs LOG_ARG_DOUBLE and a double.
const char kMsgMissing[] = "DRQAE0099W: %s %s: Required tag '%s' is missing in file '%s'.";
const char kMsgLimit[] = "DRQAE0132W: %s %s: Exceeded limit of %d characters in a filename.";
const char kMsgFormat[] = "DRQAE0133W: %s %s: Invalid data format in package file '%s'.";
const char kMsgMapped[] = "DRQAE0134W: %s %s: Mapped file '%s' already exists.";
const char kMsgIndex[] = "DRQAE0135W: %s %s: Invalid index '%s' in package file '%s'.";
const char kMsgRange[] = "DRQAE0136W: %s %s: Value %g of tag '%s' in file '%s' is out of range.";
const char kMsgMapping[] = "DRQAE0155W: %s %s: Error, %s, mapping file '%s'.";

// One path slot: the longest allowed path and its NUL.
const int kSlot = RESOLVE_PATH_LIMIT + 1;
const int kMemberLimit = 31;  // characters of a member text
const uint32_t kPackageDirectoryLimit = 0x10000;

// Operator message about a file, from File.
void fileMessage(int number, const char* text, const char* file)
{
    LoggerP->Message(number, text, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kRoutineFile, LOG_ARG_TEXT,
                     LoggerP->filename_to_utf8(file), 0);
}

// Copies text into a field of size bytes, cut with a NUL.
void copyField(char* field, size_t size, const char* text)
{
    // A null text gives an empty field. The size must be at least 1, since size - 1 is unsigned
    // and would wrap at 0.
    size_t n = text ? strnlen(text, size - 1) : 0;
    if (n > 0) std::memcpy(field, text, n);
    field[n] = '\0';
}

// The text must not be null. The caller owns the copy and releases it with delete[].
char* newCopy(const char* text)
{
    size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Characters of path up to and including its last "/" (0 without one).
int dirLength(const char* path)
{
    const char* slash = path ? vt_strrchr(path, '/') : nullptr;
    return slash ? (int)(slash - path + 1) : 0;
}

// The byte after the character that starts at p.
const char* nextChar(const char* p)
{
    // A lead byte directly before the NUL counts as one byte, so a broken last character cannot
    // carry the scan past the end of the text.
    return dbcsleadbyte((unsigned char)*p) && p[1] != '\0' ? p + 2 : p + 1;
}

// Whether the last character of text is the single byte c.
bool endsWith(const char* text, char c)
{
    // The scan runs forward by characters because the second byte of a double-byte character can
    // equal an ASCII one; in Shift-JIS it may be 0x5d, the code of "]". Looking at the last byte
    // alone would take such a character for a bracket. An empty text gives false.
    const char* last = nullptr;
    for (const char* p = text; *p; p = nextChar(p))
        last = p;
    return last && *last == c && last[1] == '\0';
}

// Whether a relative name climbs above its starting directory through "..".
bool climbsAbove(const char* value)
{
    // Depth counts the directories entered so far; empty components and "." leave it alone.
    // "a/../b" goes 1, 0, 1 and passes, while "a/../../b" goes 1, 0, -1 and is refused at the
    // second "..", whatever follows it.
    int depth = 0;
    const char* p = value;
    while (*p) {
        const char* end = p;
        while (*end && *end != '/')
            end = nextChar(end);
        size_t n = (size_t)(end - p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0) return true;
        } else if (n > 0 && !(n == 1 && p[0] == '.')) {
            ++depth;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}

// Folds "/./" and "/<component>/../" of path in place, left to right.  A
// double-byte character is copied whole and never starts a fold.
void foldPath(char* path)
{
    size_t n = std::strlen(path);
    std::vector<size_t> slashes;  // output positions of the "/" written
    size_t r = 0;
    size_t w = 0;
    while (r < n) {
        unsigned char c = (unsigned char)path[r];
        if (dbcsleadbyte(c) && r + 1 < n) {
            path[w++] = path[r++];
            path[w++] = path[r++];
            continue;
        }
        if (c == '/' && path[r + 1] == '.') {
            if (path[r + 2] == '/') {
                // Only "/." is skipped. The second "/" is examined in the next round, so that runs
                // such as "/././b" fold completely.
                r += 2;
                continue;
            }
            if (path[r + 2] == '.' && path[r + 3] == '/') {
                if (slashes.empty()) {
                    // The component dropped was the first: the rest stays
                    // relative.
                    w = 0;
                    // Four bytes go, the closing "/" included: "a/../b" becomes "b". Keeping that
                    // "/" would turn a relative path into an absolute one.
                    r += 4;
                } else {
                    // Output goes back to the "/" before the dropped component, and the closing
                    // "/" of "/../" is then written in its place and recorded again. In "x/a/../b"
                    // the output returns to position 1 and ends as "x/b".
                    w = slashes.back();
                    slashes.pop_back();
                    r += 3;
                }
                continue;
            }
        }
        if (c == '/') slashes.push_back(w);
        path[w++] = path[r++];
    }
    path[w] = '\0';
}

// logValue and logClamp are overloaded on int and double so that clampToRange, a template, gets
// the matching format from the type of its value.
void logValue(const char* tag, int value)
{
    LoggerP->LogAs(LOG_ENG, "    %-23s = %d\n", escape_log_controls(tag).c_str(), value);
}
void logValue(const char* tag, double value)
{
    LoggerP->LogAs(LOG_ENG, "    %-23s = %g\n", escape_log_controls(tag).c_str(), value);
}
void logClamp(const char* tag, int value, const char* how, int bound)
{
    LoggerP->LogAs(LOG_ENG, "    %-23s = %d %s recommended value of %d\n",
                   escape_log_controls(tag).c_str(), value, how, bound);
}
void logClamp(const char* tag, double value, const char* how, double bound)
{
    LoggerP->LogAs(LOG_ENG, "    %-23s = %g %s recommended value of %g\n",
                   escape_log_controls(tag).c_str(), value, how, bound);
}

// A decimal integer by the rules of strtol, held to the int range.
int readInt(const char* text)
{
    // Text without leading digits reads as 0 and trailing text is ignored: "12abc" gives 12. Where
    // long is wider than int, "99999999999" is held to INT_MAX here instead of losing its high
    // bits in the cast.
    long value = std::strtol(text, nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : (int)value;
}

double readDouble(const char* text) { return std::strtod(text, nullptr); }

uint32_t readU32(const char* p)
{
    // Little-endian whatever the host, and with no demand on alignment: the bytes 18 00 00 00
    // (hex) give 24. Going through unsigned char keeps bytes of 0x80 and above from being
    // sign-extended.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// The directory size of a packed file image, or 0 when the image is not
// one: at least 8 bytes, "PKG1", a directory of 8 bytes or more, below
// 0x10000 and within the image.
uint32_t packageDirectory(const SharedFileImage& image)
{
    // The length test comes before the reads of the mark and the size, and it also rules out a
    // negative length before the cast to unsigned below.
    if (!image.data || image.length < 8 || std::memcmp(image.data, "PKG1", 4) != 0) return 0;
    uint32_t size = readU32(image.data + 4);
    if (size < 8 || size >= kPackageDirectoryLimit || size > (uint32_t)image.length) return 0;
    return size;
}

}  // namespace

// With buffers kept, entry 0 of owned_ is set aside for the name of the one mapped file and is
// null until there is one. Entries from 1 on hold loaded buffers, and the loops in the destructor
// and in Delete start there for that reason.
Resolve::Resolve(const char* name, int nbufs, int nptrs)
    : Stanza(name), secondary_(name), owned_(4), keeps_(nptrs)
{
    copyField(stanzaName_, sizeof(stanzaName_), "Parameters");
    combined_[0] = shortened_[0] = suffix_[0] = '\0';
    description_ = newCopy(name ? name : "resolve file");
    // At least one slot, because File writes into a slot and takes its index modulo nbufs_.
    nbufs_ = nbufs > 0 ? nbufs : 1;
    paths_ = new char[(size_t)nbufs_ * kSlot];
    paths_[0] = '\0';
    if (keepsBuffers()) {
        owned_.reserve(nptrs);
        owned_.append(nullptr);
    }
}

Resolve::~Resolve()
{
    close();
    delete[] paths_;
    delete[] description_;
    // A name in entry 0 means that image_ is set and belongs to this object; both are released
    // together.
    if (owned_.count > 0 && owned_.items[0]) {
        delete image_;
        delete[] owned_.items[0];
    }
    for (int i = 1; i < owned_.count; ++i)
        delete[] owned_.items[i];
}

// The first successful call opens the primary file and a further one, until close, the secondary.
// primaryDirLength_ tells them apart: it is -1 while no primary is open, and dirLength never gives
// less than 0. The mode counts only for the primary. The suffix is replaced by each call, even one
// that fails, and a null suffix clears it.
int Resolve::open(const char* path, int mode, const char* suffix)
{
    copyField(suffix_, sizeof(suffix_), suffix);
    bool secondary = primaryDirLength_ >= 0;
    foundInSecondary_ = secondary ? 1 : 0;
    if (secondary) {
        // Cleared before the attempt, so that after a failed open Lookup does not consult the
        // secondary.
        secondaryDirLength_ = -1;
        int rc = secondary_.open(path, 0);
        if (rc != 0) return rc;
        if (engOn(2))
            LoggerP->LogAs(LOG_ENG, "    secondary %-14s %s\n",
                           escape_log_controls(description_).c_str(),
                           escape_log_controls(path).c_str());
        secondaryDirLength_ = dirLength(path);
        return 0;
    }
    int rc = Stanza::open(path, mode);
    if (rc != 0) return rc;
    if (engOn(2))
        LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", escape_log_controls(description_).c_str(),
                       escape_log_controls(path).c_str());
    primaryDirLength_ = dirLength(path);
    return 0;
}

// Reads the stanzas from a text in memory and takes over the image that later member lookups use.
// On success the image belongs to this object and the destructor deletes it; on any other result
// it stays with the caller. One image is accepted in the life of the object, since close does not
// clear entry 0.
int Resolve::open(const char* name, SharedFileImage* image, int length, const char* text)
{
    if (!keepsBuffers() || owned_.items[0] || !image || !text) return -1;
    if (!name) name = "";
    int rc = Stanza::open(name, length, text);
    if (rc != 0) return rc;
    // Set only after Stanza::open has succeeded, so that a failed call leaves neither an image nor
    // a name behind.
    image_ = image;
    owned_.items[0] = newCopy(name);
    if (engOn(2))
        LoggerP->LogAs(LOG_ENG, "    mapped buffer %-24s %s\n",
                       escape_log_controls(description_).c_str(),
                       escape_log_controls(name).c_str());
    primaryDirLength_ = dirLength(name);
    return 0;
}

void Resolve::SetStanza(const char* name) { copyField(stanzaName_, sizeof(stanzaName_), name); }

// Both directory lengths return to -1, which makes the next open a primary one again. The image
// and the loaded buffers stay, so data pointers obtained through File outlive close.
int Resolve::close()
{
    Stanza::close();
    secondary_.close();
    primaryDirLength_ = -1;
    secondaryDirLength_ = -1;
    return 0;
}

// Tries the stanza names from the most specific to the most general and returns the first value
// found, or null. foundInSecondary_ afterwards tells which file the value came from, until the
// next Lookup or open.
const char* Resolve::Lookup(const char* tag, short secondaryFirst)
{
    size_t stanzaLength = std::strlen(stanzaName_);
    std::memcpy(combined_, stanzaName_, stanzaLength);
    copyField(combined_ + stanzaLength, sizeof(combined_) - stanzaLength, suffix_);

    const char* candidates[3];
    int n = 0;
    if (suffix_[0] == '\0') {
        candidates[n++] = stanzaName_;
    } else {
        candidates[n++] = combined_;
        // With stanza "Parameters" and suffix "XEnroll" the order is "ParametersXEnroll",
        // "ParametersX", "Parameters": the last six characters are dropped for the middle try.
        if (std::strstr(combined_, "Enroll")) {
            size_t length = std::strlen(combined_);
            size_t cut = length > 6 ? length - 6 : 0;
            std::memcpy(shortened_, combined_, cut);
            shortened_[cut] = '\0';
            candidates[n++] = shortened_;
        }
        candidates[n++] = stanzaName_;
    }

    foundInSecondary_ = 0;
    if (!tag) return nullptr;
    for (int i = 0; i < n; ++i) {
        // The secondary is asked only when the caller wants it first; otherwise its values are not
        // seen at all. Both files are tried for one name before the next name, so a specific
        // stanza in the primary wins over a general one in the secondary.
        if (secondaryDirLength_ >= 0 && secondaryFirst) {
            const char* value = secondary_.Get(candidates[i], tag);
            if (value) {
                foundInSecondary_ = 1;
                return value;
            }
        }
        const char* value = Stanza::Get(candidates[i], tag);
        if (value) return value;
    }
    return nullptr;
}

// The engine-log line depends on the ENG level, the operator message does not.
void Resolve::missingTag(const char* routine, const char* tag)
{
    if (engOn(1))
        LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", escape_log_controls(tag).c_str(), kUndefined);
    const char* path = Path() ? Path() : "";
    LoggerP->Message(55, kMsgMissing, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, routine, LOG_ARG_TEXT,
                     LoggerP->text_to_utf8(tag), LOG_ARG_TEXT, LoggerP->filename_to_utf8(path), 0);
}

void Resolve::outOfRange(double value, const char* tag)
{
    const char* path = Path() ? Path() : "";
    LoggerP->Message(79, kMsgRange, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kRoutineParameter,
                     LOG_ARG_DOUBLE, value, LOG_ARG_TEXT, LoggerP->text_to_utf8(tag), LOG_ARG_TEXT,
                     LoggerP->filename_to_utf8(path), 0);
}

// Shared body of the numeric Parameter calls. A default equal to `required` (INT_MIN or DBL_MIN)
// means that there is no default: a missing tag is then reported, 1 is returned and out holds that
// marker. Any other default passes through the same range check as a value from the file, so a
// default outside the range is clamped and reported too.
template <typename T>
int Resolve::numberParameter(const char* tag, T& out, T deflt, T required, T min, T max,
                             short secondaryFirst, T (*read)(const char*))
{
    const char* value = Lookup(tag, secondaryFirst);
    if (value) {
        out = read(value);
    } else {
        out = deflt;
        if (deflt == required) {
            missingTag(kRoutineParameter, tag ? tag : "");
            return 1;
        }
    }
    return clampToRange(tag, out, min, max);
}

template <typename T>
int Resolve::clampToRange(const char* tag, T& out, T min, T max)
{
    // A value that does not compare as at least min (NaN) counts as below.
    bool below = !(out >= min);
    // With a range of 1 to 10, 12 becomes 10 and 0 becomes 1, each with result 1; 10 itself passes
    // with 0. The second test is reached only by values that compare, since NaN has already
    // counted as below and gets min.
    if (!below && !(out > max)) {
        if (engOn(1)) logValue(tag, out);
        return 0;
    }
    T bound = below ? min : max;
    // The log line and the message come before out is overwritten, because both show the value as
    // it was found.
    if (engOn(1)) logClamp(tag, out, below ? "is below" : "exceeds", bound);
    outOfRange((double)out, tag);
    out = bound;
    return 1;
}

// A null default makes the tag required; if it is missing, out is null and the result 1. Otherwise
// out points at the stanza's own text or at the caller's default, not at a copy.
int Resolve::Parameter(const char* tag, const char*& out, const char* deflt, short secondaryFirst)
{
    const char* value = Lookup(tag, secondaryFirst);
    out = value ? value : deflt;
    if (!out) {
        missingTag(kRoutineParameter, tag ? tag : "");
        return 1;
    }
    if (engOn(1))
        LoggerP->LogAs(LOG_ENG, "    %-23s = %s\n", escape_log_controls(tag).c_str(),
                       escape_log_controls(out).c_str());
    return 0;
}

int Resolve::Parameter(const char* tag, int& out, int deflt, int min, int max, short secondaryFirst)
{
    return numberParameter(tag, out, deflt, INT_MIN, min, max, secondaryFirst, readInt);
}

int Resolve::Parameter(const char* tag, short& out, int deflt, int min, int max,
                       short secondaryFirst)
{
    // The range is held to what 16 bits keep, so a larger value is clamped
    // and reported rather than cut to its low bits.
    auto to16 = [](int v) { return v < SHRT_MIN ? SHRT_MIN : v > SHRT_MAX ? SHRT_MAX : v; };
    // Read as an int first, so that the range check sees the whole number: 40000 with a max of
    // 65535 meets the bound 32767, is reported and stored as 32767.
    int value = 0;
    int rc =
        numberParameter(tag, value, deflt, INT_MIN, to16(min), to16(max), secondaryFirst, readInt);
    // INT_MIN is left here only when a required tag is missing, as clamped values lie within 16
    // bits. It is stored as 0.
    out = (short)(value == INT_MIN ? 0 : value);
    return rc;
}

int Resolve::Parameter(const char* tag, double& out, double deflt, double min, double max,
                       short secondaryFirst)
{
    // DBL_MIN, the marker for a required tag, is the smallest positive normal double and not the
    // most negative one. A caller must pass exactly that constant.
    return numberParameter(tag, out, deflt, DBL_MIN, min, max, secondaryFirst, readDouble);
}

int Resolve::Parameter(const char* tag, float& out, double deflt, double min, double max,
                       short secondaryFirst)
{
    // Range check and required marker work in double, since DBL_MIN does not survive a conversion
    // to float: after a missing required tag out is 0.
    double value = 0;
    int rc = Parameter(tag, value, deflt, min, max, secondaryFirst);
    out = (float)value;
    return rc;
}

// Turns the value of a tag into a file name. Absolute names and names starting with "[" come back
// as a pointer into the stanza's text. A relative name is joined to the directory of the primary
// file in one of nbufs_ rotating slots, so it is overwritten after nbufs_ further relative names.
// Null means that the tag is missing or the name was refused; `optional` silences only the
// operator message for a missing tag.
const char* Resolve::File(const char* tag, int optional)
{
    // The secondary file is left out, because relative names are joined to the directory of the
    // primary.
    const char* value = tag ? Lookup(tag, 0) : nullptr;
    if (!value) {
        if (engOn(1))
            LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", escape_log_controls(tag).c_str(), kUndefined);
        if (!optional) missingTag(kRoutineFile, tag ? tag : "");
        return nullptr;
    }
    if (*value == '*') ++value;

    // loadMember takes a final "]" as the end of a member name and needs the "[" that opens it.
    if (endsWith(value, ']') && !vt_strchr(value, '[')) {
        if (engOn(1))
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %s = '%s'.\n", kResolveError,
                           "Closing bracket without a member name:",
                           escape_log_controls(tag).c_str(), escape_log_controls(value).c_str());
        return nullptr;
    }
    if (*value == '[' || *value == '/') {
        if (engOn(1))
            LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", escape_log_controls(tag).c_str(),
                           escape_log_controls(value).c_str());
        return value;
    }
    char* slot = paths_ + (size_t)current_ * kSlot;
    const char* primary = Path() ? Path() : "";
    size_t prefix = primaryDirLength_ > 0 ? (size_t)primaryDirLength_ : 0;
    // The directory length was taken from the path given to open, so it is held to the length that
    // Path() has now, and then to the slot.
    if (prefix > std::strlen(primary)) prefix = std::strlen(primary);
    if (prefix > (size_t)RESOLVE_PATH_LIMIT) prefix = RESOLVE_PATH_LIMIT;
    size_t length = std::strlen(value);
    if (prefix + length > (size_t)RESOLVE_PATH_LIMIT) {
        LoggerP->Message(75, kMsgLimit, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kRoutineFile,
                         LOG_ARG_INT, kSlot, 0);
        // An overlong name loses its beginning and keeps its end: when 5 bytes too many are found,
        // the first 5 bytes of the value are dropped. The lookup goes on with the shortened name.
        size_t keep = RESOLVE_PATH_LIMIT - prefix;
        value += length - keep;
        length = keep;
    }
    // Tested after the cut, because the cut can create a climbing name: "a../b" without its first
    // byte is "../b".
    if (climbsAbove(value)) {
        if (engOn(1))
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %s = '%s'.\n", kResolveError,
                           "Name leads outside the directory of its file:",
                           escape_log_controls(tag).c_str(), escape_log_controls(value).c_str());
        return nullptr;
    }
    std::memcpy(slot, primary, prefix);
    std::memcpy(slot + prefix, value, length);
    slot[prefix + length] = '\0';
    foldPath(slot);

    // The index moves on only after a path is complete; a refused name uses up no slot. Folding
    // never lengthens a path, so the result still fits.
    current_ = (current_ + 1) % nbufs_;
    if (engOn(1))
        LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", escape_log_controls(tag).c_str(),
                       escape_log_controls(slot).c_str());
    return slot;
}

// Resolves the name and loads its contents as items of itemSize bytes. The outputs tell the
// failures apart: count 0 with null data means that no name was found, count -1 with data 1 that
// the name resolved but loading failed. That 1 is a mark, not an address, and must be neither read
// nor passed to Delete. On success the path is returned.
const char* Resolve::File(const char* tag, int itemSize, void** data, int* count, int optional)
{
    const char* path = File(tag, optional);
    if (!path) {
        *count = 0;
        *data = nullptr;
        return nullptr;
    }
    *count = -1;
    *data = reinterpret_cast<void*>(1);
    // Both loaders divide by the item size, so zero and negative sizes must stop here.
    if (itemSize <= 0) {
        if (engOn(1))
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %d %s %s.\n", kResolveError, "Item size",
                           itemSize, "refused for", escape_log_controls(path).c_str());
        fileMessage(53, kMsgRead, path);
        return nullptr;
    }
    // Without kept buffers a name ending in "]" is opened like any other file.
    if (keepsBuffers() && endsWith(path, ']')) return loadMember(path, itemSize, data, count);
    return loadFile(path, itemSize, data, count);
}

// Reads a whole file into a new buffer. When buffers are kept, owned_ holds it until Delete or the
// destructor; otherwise it belongs to the caller, who releases it with delete[] as char or through
// Delete.
const char* Resolve::loadFile(const char* path, int itemSize, void** data, int* count)
{
    FILE* file = fopen_regular_file(path);
    if (!file) {
        fileMessage(4, kMsgOpen, path);
        return nullptr;
    }
    struct stat status;
    long long size = fstat(fileno(file), &status) == 0 ? (long long)status.st_size : -1;
    // The item count is handed out as an int, hence the upper bound.
    if (size < 0 || size > INT_MAX) {
        std::fclose(file);
        if (engOn(1))
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %s.\n", kResolveError, "No readable size of",
                           escape_log_controls(path).c_str());
        fileMessage(53, kMsgRead, path);
        return nullptr;
    }
    // The extra byte is not filled in, so the contents are not NUL-terminated. An empty file
    // succeeds with count 0 and a buffer that is not null.
    char* buffer = new char[(size_t)size + 1];
    size_t items = std::fread(buffer, (size_t)itemSize, (size_t)(size / itemSize), file);
    std::fclose(file);
    // Catches a short read and a size that is no multiple of the item size alike: 10 bytes in
    // 4-byte items read 2 items, and 8 is not 10.
    if ((long long)items * itemSize != size) {
        if (engOn(1))
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %d %d%s %d%s.\n", kResolveError,
                           "Corrupted data, found", (int)items, itemSize, "-byte items in",
                           (int)size, "-byte file");
        delete[] buffer;
        fileMessage(53, kMsgRead, path);
        return nullptr;
    }
    *count = (int)items;
    *data = buffer;
    if (keepsBuffers()) owned_.append(buffer);
    return path;
}

// Finds a member such as "file[3]" or "file[name]" in the packed file. The data returned points
// into the image, so it lives as long as the image and is not released by itself. The first use
// maps the file; later names must give exactly the same path or none at all, as "[3]" does.
const char* Resolve::loadMember(const char* path, int itemSize, void** data, int* count)
{
    const char* bracket = vt_strrchr(path, '[');
    if (!bracket) return nullptr;  // File refuses such names
    std::string file(path, (size_t)(bracket - path));

    if (!owned_.items[0]) {
        SharedFileImage* image = new SharedFileImage(file.c_str(), 0, 0);
        if (image->message) {
            if (engOn(1))
                LoggerP->LogAs(LOG_ENG, "    %-24s %s %s - %s.\n", kResolveError,
                               "Invalid data in pkg file",
                               escape_log_controls(file.c_str()).c_str(), image->message);
            LoggerP->Message(93, kMsgMapping, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kRoutineFile,
                             LOG_ARG_TEXT, image->message, LOG_ARG_TEXT,
                             LoggerP->filename_to_utf8(file.c_str()), 0);
            delete image;
            return nullptr;
        }
        if (packageDirectory(*image) == 0) {
            if (engOn(1))
                LoggerP->LogAs(LOG_ENG, "    %-24s %s %s - %s.\n", kResolveError,
                               "Invalid data in pkg file",
                               escape_log_controls(file.c_str()).c_str(), "wrong format");
            fileMessage(76, kMsgFormat, file.c_str());
            delete image;
            return nullptr;
        }
        image_ = image;
        owned_.items[0] = newCopy(file.c_str());
    } else if (!file.empty() && file != owned_.items[0]) {
        if (engOn(1))
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %s %s %s %s.\n", kResolveError,
                           "Failed to resolve", escape_log_controls(file.c_str()).c_str(),
                           "Only one mapped file allowed",
                           escape_log_controls(owned_.items[0]).c_str(), "already exists");
        fileMessage(77, kMsgMapped, owned_.items[0]);
        return nullptr;
    }
    const char* mapped = owned_.items[0];

    // The member: an entry number, or a name of at most 4 bytes.
    const char* member = bracket + 1;
    size_t memberLength = std::strlen(member) - 1;  // without the final "]"
    // Checked again here because an image taken over by open has not been tested for the package
    // format. A directory of 0 leaves d at 0 and ends in the invalid index message.
    uint32_t directory = image_ ? packageDirectory(*image_) : 0;
    long long entries = directory / 8;
    long long d = 0;
    if (memberLength <= (size_t)kMemberLimit && directory > 0) {
        bool digits = memberLength > 0;
        for (size_t i = 0; i < memberLength && digits; ++i)
            digits = member[i] >= '0' && member[i] <= '9';
        if (digits) {
            // Stopping once d reaches the number of entries keeps a long run of digits from
            // overflowing; the range test below then refuses it. A member written all in digits is
            // taken as a number, not compared with the names.
            for (size_t i = 0; i < memberLength && d < entries; ++i)
                d = d * 10 + (member[i] - '0');
        } else {
            // Entry 0 holds the "PKG1" mark and is passed over. The first matching name wins.
            for (long long e = 1; e < entries && d == 0; ++e) {
                const char* name = image_->data + e * 8;
                if (strnlen(name, 4) == memberLength &&
                    std::memcmp(name, member, memberLength) == 0)
                    d = e;
            }
        }
    }
    if (d >= 1 && d <= entries - 1) {
        // Each entry is 4 bytes of name and a 4-byte offset where its member ends; the start is
        // the end of the entry before. In entry 0 that offset is the directory size. With offsets
        // 24, 124 and 324 there are 3 entries and 2 members: member 1 takes bytes 24 to 123 and
        // member 2 bytes 124 to 323, which is 25 and 50 items of 4 bytes.
        uint32_t start = readU32(image_->data + (d - 1) * 8 + 4);
        uint32_t end = readU32(image_->data + d * 8 + 4);
        // The offsets come from the file, so their order and the end of the image are checked
        // before a pointer is formed.
        if (start <= end && end <= (uint32_t)image_->length) {
            *data = const_cast<char*>(image_->data) + start;
            *count = (int)((end - start) / (uint32_t)itemSize);
            return path;
        }
    }
    const char* shown = file.empty() ? mapped : file.c_str();
    if (engOn(1))
        LoggerP->LogAs(LOG_ENG, "    %-24s %s %s in %s.\n", kResolveError, "Invalid pkg file index",
                       escape_log_controls(bracket).c_str(), escape_log_controls(shown).c_str());
    LoggerP->Message(78, kMsgIndex, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kRoutineFile, LOG_ARG_TEXT,
                     LoggerP->text_to_utf8(bracket), LOG_ARG_TEXT, LoggerP->filename_to_utf8(shown),
                     0);
    return nullptr;
}

// The end is exclusive: an address just past the image is not inside.
bool Resolve::insideImage(const void* p) const
{
    if (!image_ || !image_->data || !p) return false;
    const char* c = static_cast<const char*>(p);
    return c >= image_->data && c < image_->data + image_->length;
}

// Releases a buffer obtained through File and can put another in its place. The replacement must
// come from new char[], as owned_ releases it with delete[]; without kept buffers it is ignored
// and stays with the caller.
void Resolve::Delete(void* buffer, void* replacement)
{
    if (keepsBuffers() && buffer) {
        for (int i = 1; i < owned_.count; ++i) {
            if (owned_.items[i] == buffer) {
                delete[] static_cast<char*>(buffer);
                // A null replacement leaves an empty entry, which the destructor passes to
                // delete[] without effect.
                owned_.items[i] = static_cast<char*>(replacement);
                return;
            }
        }
    }
    // Member data lies inside the mapped image and was never allocated on its own, so it must not
    // reach delete[]. A null buffer is harmless here.
    if (!insideImage(buffer)) delete[] static_cast<char*>(buffer);
    if (keepsBuffers() && replacement) owned_.append(static_cast<char*>(replacement));
}

// Returns the text itself when it can stand unquoted, otherwise the quoted form in out. The buffer
// is written in both cases and needs up to twice the length plus 3 bytes: three quote characters
// take 6, the enclosing pair 2 and the NUL 1, together 9.
const char* strquote(const char* text, char* out, char quote)
{
    if (!text) text = "";
    char* o = out;
    *o++ = quote;
    // An empty text, one that starts with the quote character and one with a blank need quoting. A
    // quote character further in does not by itself: a"b comes back as it is.
    bool plain = *text != '\0' && *text != quote;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ') plain = false;
        if (*p == quote) *o++ = quote;
        *o++ = *p;
    }
    *o++ = quote;
    *o = '\0';
    return plain ? text : out;
}
