/*
 * Finds words and their baseforms in a spelling tree, keeping only the index and one first
 * letter's subtree in memory. Open checks the header and reads the index; after that, each look-up
 * calls LoadSubtree, which fills a shared buffer that the next letter overwrites. Match(spelling)
 * and AutoComplete walk that buffer from marker to marker, and Match then fetches the record
 * through baseformAt and readRecord. Match(spelling) also leaves a position in continuation_, from
 * which Match() steps through further baseforms of the same word. Returned baseforms and
 * RecordText point into storage that later calls reuse.
 */
#include "spellcheck.h"

#include <cstring>
#include <string>

#include "logfile.h"
#include "server_text.h"
#include "session_log.h"
#include "shared_file_image.h"

namespace {
namespace spellcheck_unit {

const char kMsgTreeVersion[] =
    "DRQAE0139W: %s %s: Invalid spellcheck version %d specified in file '%s'.";
const char kMsgBadData[] = "DRQAE0009W: %s %s: Bad data in file '%s'.";
const char kMsgPathLimit[] = "DRQAE0132W: %s %s: Exceeded limit of %d characters in a filename.";
const int kNumberOpen = 4;
const int kNumberRead = 53;
const int kNumberVersion = 81;
const int kNumberBadData = 8;
const int kNumberPathLimit = 75;

const char kRoutineOpen[] = "SpellCheck::Open";
const char kRoutineLoad[] = "SpellCheck::LoadSubtree";
const char kRoutineMatch[] = "SpellCheck::Match";

// The answer for a listed spelling without a baseform: no phones.
const unsigned char kEmptyBaseform[1] = {0};

bool engineLogOn() { return LoggerP->IsOn(LOG_ENG, 1); }

// Copies path into a field of SpellCheck::kPathLimit + 1 bytes; false when
// it does not fit.
bool copyPath(char* field, const char* path)
{
    // A null path is stored as the empty string.
    size_t n = path ? std::strlen(path) : 0;
    if (n > (size_t)SpellCheck::kPathLimit) {
        field[0] = '\0';
        return false;
    }
    if (n > 0) std::memcpy(field, path, n);
    field[n] = '\0';
    return true;
}

}  // namespace spellcheck_unit
}  // namespace

SpellCheck::SpellCheck()
{
    // Only the arrays are set here; the other fields have initialisers in the class.
    treePath_[0] = '\0';
    baseformPath_[0] = '\0';
    std::memset(record_, 0, sizeof record_);
}

SpellCheck::~SpellCheck() { Close(); }

// Fits only texts with exactly three %s: log id, routine and path, in that order. Texts that carry
// a number call LoggerP->Message directly. The final 0 ends the argument list.
void SpellCheck::message(int number, const char* text, const char* routine, const char* path)
{
    LoggerP->Message(number, text, LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_TEXT,
                     routine, LOG_ARG_TEXT, LoggerP->filename_to_utf8(path), 0);
}

int SpellCheck::Open(char const* treePath, char const* baseformPath)
{
    using namespace spellcheck_unit;
    if (open_) return OPEN_ALREADY;
    // What a failed Open left behind goes before the files are opened again.
    Close();
    if (!copyPath(treePath_, treePath)) {
        LoggerP->Message(kNumberPathLimit, kMsgPathLimit, LOG_ARG_TEXT,
                         SessionLog::getLogId(sessionState), LOG_ARG_TEXT, kRoutineOpen,
                         LOG_ARG_INT, kPathLimit, 0);
        return OPEN_NO_TREE;
    }
    // The result is kept, not acted on, until the version is known: a version -2 tree opens even
    // when this path is too long.
    bool baseformPathFits = copyPath(baseformPath_, baseformPath);

    tree_ = fopen_regular_file(treePath_);
    if (!tree_) {
        message(kNumberOpen, kMsgOpen, kRoutineOpen, treePath_);
        return OPEN_NO_TREE;
    }
    unsigned char header[6];
    if (std::fread(header, 1, sizeof header, tree_) != sizeof header) {
        message(kNumberRead, kMsgRead, kRoutineOpen, treePath_);
        return OPEN_SHORT_HEADER;
    }
    // Bytes 0-1 are the version and bytes 2-3 the entry count, copied as they stand, so the file
    // must have this machine's byte order.
    std::memcpy(&version_, header, 2);
    std::memcpy(&entries_, header + 2, 2);
    if (version_ == -4 || version_ == -3) {
        offsetSize_ = 4;
        if (!baseformPathFits) {
            LoggerP->Message(kNumberPathLimit, kMsgPathLimit, LOG_ARG_TEXT,
                             SessionLog::getLogId(sessionState), LOG_ARG_TEXT, kRoutineOpen,
                             LOG_ARG_INT, kPathLimit, 0);
            return OPEN_NO_BASEFORMS;
        }
        baseforms_ = fopen_regular_file(baseformPath_);
        if (!baseforms_) {
            message(kNumberOpen, kMsgOpen, kRoutineOpen, baseformPath_);
            return OPEN_NO_BASEFORMS;
        }
    } else if (version_ == -2) {
        // baseforms_ stays null here. That holds because baseformAt returns before readRecord
        // whenever offsetSize_ is 0.
        offsetSize_ = 0;
    } else {
        LoggerP->Message(kNumberVersion, kMsgTreeVersion, LOG_ARG_TEXT,
                         SessionLog::getLogId(sessionState), LOG_ARG_TEXT, kRoutineOpen,
                         LOG_ARG_INT, (int)version_, LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(treePath_), 0);
        return OPEN_BAD_VERSION;
    }
    firstLetter_ = header[4];
    markerCap_ = header[5];
    // Word markers are depths 1 to the cap: a cap of 0 leaves no marker to
    // read, and a look-up past it would step before its spelling.
    if (entries_ < 0 || markerCap_ == 0) {
        message(kNumberBadData, kMsgBadData, kRoutineOpen, treePath_);
        return OPEN_BAD_INDEX;
    }
    // An index of 0 entries is accepted and opens, but LoadSubtree then refuses every letter.
    index_ = new int32_t[entries_ > 0 ? entries_ : 1];
    if (std::fread(index_, sizeof(int32_t), (size_t)entries_, tree_) != (size_t)entries_) {
        message(kNumberRead, kMsgRead, kRoutineOpen, treePath_);
        return OPEN_BAD_INDEX;
    }
    // The size is the upper bound that LoadSubtree checks index pairs against.
    if (std::fseek(tree_, 0, SEEK_END) != 0 || (treeSize_ = std::ftell(tree_)) < 0) {
        message(kNumberRead, kMsgRead, kRoutineOpen, treePath_);
        return OPEN_BAD_INDEX;
    }
    // Set last, so a failed Open never counts as open. What it had opened or allocated by then is
    // released by the next Open or the destructor, both through Close.
    open_ = 1;
    return OPENED;
}

int SpellCheck::LoadSubtree(char letter)
{
    using namespace spellcheck_unit;
    // Taken as unsigned so that bytes above 127 don't become negative index positions.
    unsigned c = (unsigned char)letter;
    if (!open_ || c < firstLetter_) return 0;
    long entry = (long)c - firstLetter_;
    // A letter needs its own entry and the one after it, so N entries serve N - 1 letters. With F
    // = 97 and N = 27, 'z' (122) is entry 25 and passes, while 123 is entry 26 and is refused.
    if (entry + 1 >= entries_) return 0;
    if (loadedLetter_ != 0 && c == loadedLetter_) return 1;

    int32_t start = index_[entry];
    int32_t end = index_[entry + 1];
    if (start < 0 || end < start || end > treeSize_) {
        loadedLetter_ = 0;
        loadedLength_ = 0;
        message(kNumberBadData, kMsgBadData, kRoutineLoad, treePath_);
        return 0;
    }
    int32_t length = end - start;
    // A letter without words leaves the buffer alone, so the subtree loaded before stays valid.
    if (length == 0) return 0;

    // Cleared before the buffer is touched: if the read or the check below fails, no letter may
    // still claim the contents.
    loadedLetter_ = 0;
    loadedLength_ = 0;
    continuation_ = -1;
    // The buffer needs length + 1 bytes, the extra one for the stop byte. It grows when needed and
    // does not shrink until Close.
    if (capacity_ <= length) {
        delete[] subtree_;
        subtree_ = new unsigned char[(size_t)length + 1];
        capacity_ = length + 1;
    }
    if (std::fseek(tree_, start, SEEK_SET) != 0 ||
        std::fread(subtree_, 1, (size_t)length, tree_) != (size_t)length) {
        message(kNumberRead, kMsgRead, kRoutineLoad, treePath_);
        if (engineLogOn())
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %d %s %d.\n", "SpellCheck::LoadSubtree: Error!",
                           "Failed to read", (int)length, "bytes at offset", (int)start);
        return 0;
    }
    // The walks start at position 0 with depth 1, so the first byte has to be the marker of a
    // whole word.
    if (subtree_[0] != 1) {
        message(kNumberBadData, kMsgBadData, kRoutineLoad, treePath_);
        if (engineLogOn())
            LoggerP->LogAs(LOG_ENG, "    %-24s %s '%c' %s %d %s.\n",
                           "SpellCheck::LoadSubtree: Error!", "First character", (char)c,
                           "in subtree of size", (int)length, "is not 1?");
        return 0;
    }
    // Lets the byte at loadedLength_ be read as a marker after the last word. 1 always qualifies,
    // since Open refuses a cap of 0.
    subtree_[length] = 1;  // stop byte
    loadedLetter_ = (uint8_t)c;
    loadedLength_ = length;
    return 1;
}

// The record offset held in the E bytes after the marker at markerPos; 0
// when they do not lie inside the subtree (a last word without its closing
// marker).
int32_t SpellCheck::offsetAfter(long markerPos) const
{
    if (markerPos + 1 + offsetSize_ > loadedLength_) return 0;
    int32_t offset;
    // Copied because the offset can lie at any alignment in the subtree.
    std::memcpy(&offset, subtree_ + markerPos + 1, sizeof offset);
    return offset;
}

const unsigned char* SpellCheck::baseformAt(long markerPos, const char* spelling, bool again)
{
    // Cleared first, so that a word without a record does not show the text of the one before.
    recordText_ = nullptr;
    if (offsetSize_ == 0) return spellcheck_unit::kEmptyBaseform;
    int32_t offset = offsetAfter(markerPos);
    if (offset == 0) return spellcheck_unit::kEmptyBaseform;
    return readRecord(offset, spelling, again);
}

const unsigned char* SpellCheck::readRecord(int32_t offset, const char* spelling, bool again)
{
    using namespace spellcheck_unit;
    // This is the most a record can take, not what it must have: the last record of the file may
    // be shorter, and a short read is judged by its length byte below.
    size_t want = version_ == -4 ? (size_t)kRecordSize : (size_t)kShortRecordSize;
    size_t got = 0;
    if (offset > 0 && std::fseek(baseforms_, offset, SEEK_SET) == 0)
        got = std::fread(record_, 1, want, baseforms_);
    // The length byte and all its phones must have been read: a length of 20 needs at least 21
    // bytes.
    if (got == 0 || got < (size_t)record_[0] + 1) {
        message(kNumberRead, kMsgRead, kRoutineMatch, baseformPath_);
        if (engineLogOn()) {
            if (again)
                LoggerP->LogAs(LOG_ENG, "    %-24s %s %d.\n", "SpellCheck::Match: Error!",
                               "Error reading bsf at", (int)offset);
            else
                LoggerP->LogAs(LOG_ENG, "    %-24s %s %s at %d.\n", "SpellCheck::Match: Error!",
                               "Failed to read bsf for", escape_log_controls(spelling).c_str(),
                               (int)offset);
        }
        return spellcheck_unit::kEmptyBaseform;
    }
    if (version_ == -4) {
        // With a length byte of 20 the phones are bytes 1 to 20 and the text starts at 21. The
        // search for its NUL stops at the bytes read this time, as older contents may follow them.
        size_t textStart = (size_t)record_[0] + 1;
        const void* nul = std::memchr(record_ + textStart, 0, got - textStart);
        if (!nul) {
            message(kNumberBadData, kMsgBadData, kRoutineMatch, baseformPath_);
            return spellcheck_unit::kEmptyBaseform;
        }
        if (record_[textStart] != 0) recordText_ = reinterpret_cast<char*>(record_ + textStart);
    }
    return record_;
}

// The position of the next word marker of depth `d` from q on, past
// characters and deeper markers with their offsets; -1 when the loaded
// subtree ends or a shallower marker comes first.
long SpellCheck::siblingAt(long q, long d) const
{
    // With d = 3, a marker 5 is skipped together with its offset bytes, a marker 3 is the answer,
    // and a marker 2 ends the search. The offset bytes must be jumped as a block, since their
    // values can look like characters or markers.
    while (q < loadedLength_) {
        unsigned b = subtree_[q];
        if (b > markerCap_)
            ++q;
        else if ((long)b > d)
            q += 1 + offsetSize_;
        else if ((long)b == d)
            return q;
        else
            return -1;
    }
    return -1;
}

// Compares along one word and, at a mismatch, jumps to the next word that shares the characters
// matched so far. Take "car" and "cat" stored without offsets as 1 c a r 3 t: looking up "cat"
// matches "ca", fails at 'r' with d = 3, finds marker 3 and matches 't' after it.
unsigned char const* SpellCheck::Match(char const* spelling)
{
    if (!spelling || !spelling[0]) return nullptr;
    if (!LoadSubtree(spelling[0])) return nullptr;
    continuation_ = -1;

    const unsigned cap = markerCap_;
    const long length = loadedLength_;
    long p = 0;
    long d = 1;
    const char* s = spelling;
    // On each pass s points at character d of the spelling, counted from 1, and p at a marker of
    // depth d.
    for (;;) {
        long q = p + 1 + offsetSize_;
        while (*s && q < length && subtree_[q] > cap && subtree_[q] == (unsigned char)*s) {
            ++q;
            ++s;
            ++d;
        }
        if (!*s) {
            if (q > length) return nullptr;
            unsigned b = subtree_[q];  // the stop byte at q == length
            // Characters follow, so the spelling is only the beginning of a listed word. The
            // shorter word would have come first in byte order, so there is no need to look on.
            if (b > cap) return nullptr;
            // A marker one deeper than the word's length keeps the whole word, so the next entry
            // is either the same word again or a longer one. Match() tells which.
            if ((long)b == d) continuation_ = q;
            return baseformAt(q, spelling, false);
        }
        // Markers can't go deeper than the cap, so later words repeat their characters from there.
        // With a cap of 4 and d = 6, s goes back 2 characters and comparing resumes at the fourth.
        if (d > (long)cap) {
            s -= d - cap;
            d = cap;
        }
        p = siblingAt(q, d);
        if (p < 0) return nullptr;
    }
}

unsigned char const* SpellCheck::Match()
{
    if (continuation_ < 0 || continuation_ >= loadedLength_) {
        continuation_ = -1;
        return nullptr;
    }
    long b = continuation_ + 1 + offsetSize_;
    if (b > loadedLength_) {
        continuation_ = -1;
        return nullptr;
    }
    unsigned next = subtree_[b];
    // Characters after the marker make the next entry a longer word, not another baseform of this
    // one.
    if (next > markerCap_) return nullptr;
    // An equal marker means yet another entry may follow; a different one closes the last. For
    // "read" with three baseforms the closing markers are 5, 5 and, say, 1: the first call here
    // moves on, the second ends the run.
    if (next == subtree_[continuation_])
        continuation_ = b;
    else
        continuation_ = -1;
    return baseformAt(b, nullptr, true);
}

int SpellCheck::AutoComplete(char const* prefix, int max, growable_array<char const*>& known,
                             StrLst& out)
{
    if (!prefix || !prefix[0]) return 0;
    if (!LoadSubtree(prefix[0])) return 0;
    // Known words use up part of max: with 3 known and a max of 5, two are added.
    int count = known.count;

    const unsigned cap = markerCap_;
    const long length = loadedLength_;
    const size_t prefixLength = std::strlen(prefix);
    std::string text;
    long p = 0;
    long d = 1;
    const char* s = prefix;
    long q;
    for (;;) {
        q = p + 1 + offsetSize_;
        while (*s && q < length && subtree_[q] > cap && subtree_[q] == (unsigned char)*s) {
            // Drops what an earlier word left from this position on, after a step back to the cap.
            text.resize((size_t)d - 1);
            text.push_back(*s);
            ++q;
            ++s;
            ++d;
        }
        if (!*s) break;
        if (d > (long)cap) {
            s -= d - cap;
            d = cap;
        }
        p = siblingAt(q, d);
        if (p < 0) return 1;
    }

    // The rest of the first word that begins with the prefix.
    text.resize((size_t)d - 1);
    while (q < length && subtree_[q] > cap)
        text.push_back((char)subtree_[q++]);

    bool hasCharacters = true;
    for (;;) {
        if (hasCharacters) {
            // Words are in order, so the first one without the prefix ends the list. This also
            // decides after a marker at the cap, whose depth doesn't show how much is really
            // shared.
            if (text.compare(0, prefixLength, prefix) != 0) return 1;
            bool isKnown = false;
            for (int i = 0; i < known.count && !isKnown; ++i)
                isKnown = known.items[i] && std::strcmp(known.items[i], text.c_str()) == 0;
            if (!isKnown) {
                if (out.Add(text.c_str()) != 0) return 0;
                ++count;
            }
        }
        if (count >= max || q >= length) return 1;
        // q is at the marker that ends the current word.
        unsigned b = subtree_[q];
        // For the prefix "ca", marker 3 keeps both letters, but marker 2 replaces the 'a', so no
        // later word can match. A marker at the cap is left to the comparison above.
        if ((size_t)b < prefixLength + 1 && b < cap) return 1;
        q += 1 + offsetSize_;
        // An entry without characters is another baseform of the same word, which must not be
        // added twice.
        hasCharacters = q < length && subtree_[q] > cap;
        if (!hasCharacters) continue;
        // Marker b keeps the first b - 1 characters: after "card", marker 4 and 't' give "cart".
        text.resize((size_t)b - 1 < text.size() ? (size_t)b - 1 : text.size());
        while (q < length && subtree_[q] > cap)
            text.push_back((char)subtree_[q++]);
    }
}

// Can be called repeatedly and on a half-opened object, because each pointer is null or owned and
// is nulled once released.
void SpellCheck::Close()
{
    if (tree_) std::fclose(tree_);
    if (baseforms_) std::fclose(baseforms_);
    if (capacity_ > 0) delete[] subtree_;
    delete[] index_;
    tree_ = nullptr;
    baseforms_ = nullptr;
    subtree_ = nullptr;
    capacity_ = 0;
    index_ = nullptr;
    loadedLetter_ = 0;
    loadedLength_ = 0;
    continuation_ = -1;
    recordText_ = nullptr;
    open_ = 0;
}
