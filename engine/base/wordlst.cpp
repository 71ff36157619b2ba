// The server's word lists: the forms of Initialize with their messages,
// the scrambled buffer, and the saving of added spellings.
#include "wordlst.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "krypt.h"
#include "logfile.h"
#include "nlsfunc.h"
#include "server_text.h"
#include "session_log.h"
#include "shared_file_image.h"

namespace {

// Wraps WordListCore for the server: the core stores, searches and orders the words, while the
// methods here turn the fault and note values it hands back into numbered messages, engine-log
// lines and return codes. A list is usable once one form of Initialize has succeeded, and the file
// and buffer forms refuse a list that is already initialised. Words added to a list over a
// spellings file are written out only when the list is destroyed. Until then file_words() is the
// border between the words the file already holds and those still to be saved.
const char kMsgLastByte[] = "DRQAE0144W: %s %s: Invalid last character in spellings buffer.";
const char kMsgMapSize[] =
    "DRQAE0145W: %s %s: Map buffer contains %d bytes but expected %d (4 * number of words).";
const char kMsgMapFile[] =
    "DRQAE0146W: %s %s: Specifying a map file is valid only when creating new files.";
const char kMsgUnordered[] =
    "DRQAE0147W: %s %s: Failed unordered add without a map of '%s' to '%s'.";

// Routine names as the messages print them: (2) stands for the buffer form of Initialize, (3) for
// the file form.
const char kInitBuffer[] = "Word_List::Initialize(2)";
const char kInitFile[] = "Word_List::Initialize(3)";
const char kAdd[] = "Word_List::Add";
const char kDestructor[] = "Word_List::~Word_List";

}  // namespace

// --- list ------------------------------------------------------------------

_Word_List::_Word_List(const char* name, SessionLog* session) : session_(session)
{
    // A null name gives an empty list name. strnlen looks at 19 bytes at most, so a longer name is
    // cut and the NUL lands on name_[19] at the latest.
    size_t n = name ? strnlen(name, sizeof(name_) - 1) : 0;
    if (n > 0) std::memcpy(name_, name, n);
    name_[n] = '\0';
}

// Saves only for a list that was given WL_FILE, was initialised, knows its spellings file and has
// grown: with 100 words in the file and 100 in the list, nothing is written.
_Word_List::~_Word_List()
{
    if ((core_.flags() & WL_FILE) && core_.initialised() && !core_.spellings_file().empty() &&
        core_.words() > core_.file_words())
        saveAdded();
}

// file must be given exactly when text has a third %s, because the argument list is built to
// match; messages with only a log id and a routine pass null. The trailing 0 closes the list.
void _Word_List::message(int number, const char* text, const char* routine, const char* file)
{
    if (file)
        LoggerP->Message(number, text, LOG_ARG_TEXT, SessionLog::getLogId(session_), LOG_ARG_TEXT,
                         routine, LOG_ARG_TEXT, LoggerP->filename_to_utf8(file), 0);
    else
        LoggerP->Message(number, text, LOG_ARG_TEXT, SessionLog::getLogId(session_), LOG_ARG_TEXT,
                         routine, 0);
}

int _Word_List::Initialize(int n, int bytes, int flags)
{
    return core_.start_empty(n, bytes, flags) ? 0 : -1;
}

int _Word_List::Initialize(const char* spellingsFile, int flags, const char* mapFile)
{
    if (core_.initialised()) return -1;
    WordListCore::FileFault fault;
    int n = core_.load_file(spellingsFile, flags, mapFile, fault);
    // Only these three faults have a message of their own. In every case the core's result goes
    // back to the caller unchanged.
    switch (fault) {
        case WordListCore::FileFault::map_for_existing_file:
            message(87, kMsgMapFile, kInitFile, nullptr);
            break;
        case WordListCore::FileFault::unreadable:
            message(53, kMsgRead, kInitFile, spellingsFile);
            break;
        case WordListCore::FileFault::missing:
            message(4, kMsgOpen, kInitFile, spellingsFile);
            break;
        default:
            break;
    }
    return n;
}

// The refusals come in a fixed order, before the core is touched. A plain buffer is handed on as
// it is, without a copy, so the caller has to keep it alive as long as the list.
int _Word_List::Initialize(int nbytes, const char* buffer, int flags, int count, const int* offsets,
                           int mapBytes, const int* map, const char* extra)
{
    if (core_.initialised()) return -1;
    if (!buffer) return WL_NO_BUFFER;
    if (flags & WL_FILE) return WL_FILE_GIVEN;
    // A negative length counts as 0, which also skips the look at the last byte below: there is
    // none.
    long long size = nbytes > 0 ? nbytes : 0;

    // A scrambled buffer is unscrambled into a copy of the list's own: the
    // caller's buffer is often a member of a read-only mapped file.
    std::unique_ptr<char[]> copy;
    if (size > 0) {
        unsigned char last = (unsigned char)buffer[size - 1];
        if (last == 1) {
            copy.reset(new char[(size_t)size]);
            std::memcpy(copy.get(), buffer, (size_t)size);
            // The seed has to be set first, since kryptoff is given no key of its own.
            krypt(KRYPT_SPELLINGS_SEED);
            // The mark byte itself is not scrambled. Of a 10-byte buffer 9 bytes are unscrambled,
            // and copy[9] changes from the mark 1 to the 0 that ends a plain buffer.
            kryptoff(reinterpret_cast<unsigned char*>(copy.get()), (int)size - 1);
            copy[size - 1] = '\0';
            // Taken before copy is moved into the core. Moving a unique_ptr hands over the block
            // without relocating it, so this pointer stays good while the core keeps the block.
            buffer = copy.get();
        } else if (last != 0) {
            message(85, kMsgLastByte, kInitBuffer, nullptr);
            return WL_BAD_END;
        }
    }

    WordListCore::BufferReport report;
    int n = core_.lay_over((int)size, buffer, std::move(copy), flags, count, offsets, mapBytes, map,
                           extra, report);
    // Every layout fault returns the same WL_BAD_LAYOUT; what was wrong shows only in the log or
    // message. The fields value, at and limit of the report change meaning with the fault.
    switch (report.fault) {
        case WordListCore::BufferFault::none:
            break;
        case WordListCore::BufferFault::offset:
            if (engOn(1))
                LoggerP->LogAs(LOG_ENG,
                               "    Word_List(%s) offset %lld of word %lld lies outside the "
                               "%lld-byte buffer.\n",
                               name_, report.value, report.at, report.limit);
            return WL_BAD_LAYOUT;
        case WordListCore::BufferFault::count:
            if (engOn(1))
                LoggerP->LogAs(LOG_ENG,
                               "    Word_List(%s) count %lld exceeds the %lld spellings of the "
                               "buffer.\n",
                               name_, report.value, report.limit);
            return WL_BAD_LAYOUT;
        case WordListCore::BufferFault::map_size: {
            // The expected size is a long long but the message takes an int, so it is capped:
            // 600,000,000 words would need 2,400,000,000 bytes and print as 2147483647.
            int expected = report.limit > INT_MAX ? INT_MAX : (int)report.limit;
            LoggerP->Message(86, kMsgMapSize, LOG_ARG_TEXT, SessionLog::getLogId(session_),
                             LOG_ARG_TEXT, kInitBuffer, LOG_ARG_INT, mapBytes, LOG_ARG_INT,
                             expected, 0);
            return WL_BAD_LAYOUT;
        }
        case WordListCore::BufferFault::map_entry:
            if (engOn(1))
                LoggerP->LogAs(LOG_ENG,
                               "    Word_List(%s) map entry %lld at %lld is not below the "
                               "word count %lld.\n",
                               name_, report.value, report.at, report.limit);
            return WL_BAD_LAYOUT;
    }

    int word = 0;
    const char* spelled = nullptr;
    // A negative result means no word was found out of order. Wrong order does not refuse the
    // list: it is logged as a warning and the number of words is still returned.
    int position = core_.check_order(word, spelled);
    // The spellings come from a file: a control byte in one must not end
    // the record.
    if (position >= 0 && engOn(1))
        LoggerP->LogAs(LOG_ENG,
                       ">> WARNING - Re-sorted old pool as %d-th word '%s' at %d is out "
                       "of order\n",
                       position, escape_log_controls(spelled).c_str(), word);
    return n;
}

const char* _Word_List::Get(int i) const { return core_.get(i); }

int _Word_List::Find(Word_ListIterator& it, const char* text) { return core_.find(it, text); }

int _Word_List::Add(Word_ListIterator& it, const char* text)
{
    WordListCore::AddNote note;
    int n = core_.add(it, text, note);
    if (note == WordListCore::AddNote::unordered) {
        // The spelling the word would have had: the text, or the one of the
        // entry at the iterator.
        const char* spelled =
            text ? text
                 : core_.spelling(core_.word_at(it.exhausted ? it.position - 1 : it.position));
        LoggerP->Message(88, kMsgUnordered, LOG_ARG_TEXT, SessionLog::getLogId(session_),
                         LOG_ARG_TEXT, kAdd, LOG_ARG_TEXT, LoggerP->text_to_utf8(spelled),
                         LOG_ARG_TEXT, name_, 0);
    } else if (note == WordListCore::AddNote::out_of_step) {
        const char* file = core_.spellings_file().c_str();
        message(18, kMsgWrite, kAdd, file);
        if (engOn(1))
            LoggerP->LogAs(LOG_ENG, "    Error: can't append W%d '%s' as %s has only %d ??\n",
                           n + 1, escape_log_controls(core_.spelling(n)).c_str(),
                           escape_log_controls(file).c_str(), core_.file_words());
    }
    return n;
}

void _Word_List::AddSorted(const char* text, int len, int keep)
{
    core_.add_sorted(text, len, keep);
}

int _Word_List::Replace(int i, const char* text)
{
    WordListCore::EditFault fault;
    int r = core_.replace(i, text, fault);
    // The caller learns of a refusal only through r; the reason is logged for a sorted list alone.
    if (fault == WordListCore::EditFault::sorted && engOn(1))
        LoggerP->LogAs(LOG_ENG, "    Word_List(%s)Replace '%s' - must be unsorted.\n", name_,
                       escape_log_controls(text).c_str());
    return r;
}

int _Word_List::Copy(int i, int j)
{
    // The core requires a place for the fault, but nothing is logged from it: the result is all
    // the caller gets.
    WordListCore::EditFault fault;
    return core_.copy(i, j, fault);
}

void _Word_List::FindList(const char* text, growable_array<int>& out)
{
    core_.find_list(text, out);
}

int _Word_List::Iterate() { return core_.iterate(); }

int _Word_List::Next() { return core_.next(); }

void _Word_List::LogList()
{
    if (!LoggerP->IsOn(LOG_VOC, 1)) return;
    // A list not yet initialised is logged as having 0 words, so the walk by position below makes
    // no turn.
    int n = core_.initialised() ? core_.words() : 0;
    // Held to the end so that the listing stays in one piece. A new return added below must unlock
    // first.
    LoggerP->Lock();
    LoggerP->tag = Logfile::StaticLogTypes[LOG_VOC].tag;
    LoggerP->Header("Word List::Log");
    LoggerP->LogAs(LOG_VOC, "    %-24s %s\n", "List name", name_);
    LoggerP->LogAs(LOG_VOC, "    %-24s %ld\n", "Number of words", (long)n);
    LoggerP->LogAs(LOG_VOC, "    %-24s %8x\n", "Options", (unsigned)core_.flags());
    if (LoggerP->IsOn(LOG_VOC, 2)) {
        LoggerP->LogAs(LOG_VOC, "\n");
        // Starts behind the words of the file, so level 2 shows only what was added: with 100
        // words in the file and 103 in the list, the words 100 to 102.
        for (int i = core_.file_words(); i < n; ++i)
            LoggerP->LogAs(LOG_VOC, "    %5d: %s\n", i,
                           escape_log_controls(core_.spelling(i)).c_str());
    }
    if (LoggerP->IsOn(LOG_VOC, 3)) {
        LoggerP->LogAs(LOG_VOC, "\n");
        for (int p = 0; p < n; ++p) {
            int word = core_.word_at(p);
            // With an order, position and word index differ and both are printed. Without one, the
            // position is itself the index.
            if (core_.has_order())
                LoggerP->LogAs(LOG_VOC, "    %5d: %5d %s\n", p, word,
                               escape_log_controls(core_.spelling(word)).c_str());
            else
                LoggerP->LogAs(LOG_VOC, "    %5d: %s\n", p,
                               escape_log_controls(core_.spelling(p)).c_str());
        }
    }
    LoggerP->LogAs(LOG_VOC, "\n");
    LoggerP->Unlock();
}

// Runs from the destructor, so a failure can only be reported, not returned. The map is rewritten
// whole while the spellings are appended, and trouble with the map does not keep the spellings
// from being saved.
void _Word_List::saveAdded()
{
    bool log = engOn(1);
    const char* file = core_.spellings_file().c_str();
    const char* mapFile = core_.map_file().c_str();
    int fileWords = core_.file_words();
    if (log) {
        LoggerP->LogAs(LOG_ENG, "\n");
        LoggerP->Lock();
        LoggerP->tag = Logfile::StaticLogTypes[LOG_ENG].tag;
        LoggerP->Header("Saving Added Spellings");
        LoggerP->Unlock();
        LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", "List name", name_);
        LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", "Spellings File",
                       escape_log_controls(file).c_str());
    }
    if (*mapFile) {
        if (log)
            LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", "Spellings MapFile",
                           escape_log_controls(mapFile).c_str());
        if (FILE* out = fopen_regular_file(mapFile, "wb")) {
            const growable_array<int>& order = core_.order();
            // Without an order there are no entries to write, and the map file is left empty.
            size_t n = core_.has_order() ? (size_t)order.count : 0;
            // The entries reach the disk when the stream closes.
            bool written = n == 0 || std::fwrite(order.items, sizeof(int), n, out) == n;
            // Kept at once, because fclose may change errno.
            int err = errno;
            // fclose stands first in the condition so that the stream is closed even after a
            // failed write. Its own error counts only when the write went well, which keeps the
            // first error for the log.
            if (std::fclose(out) != 0 && written) {
                written = false;
                err = errno;
            }
            if (!written) {
                message(18, kMsgWrite, kDestructor, mapFile);
                if (log) LoggerP->LogAs(LOG_ENG, "    >> ERROR %d writing spelling map ??\n", err);
            }
        }
    }
    if (FILE* out = fopen_regular_file(file, "ab")) {
        struct stat status;
        // The size before the append is the point to return to on failure; -1 means it is unknown,
        // and then the file is not cut back.
        off_t before = fstat(fileno(out), &status) == 0 ? status.st_size : -1;
        // This step may itself shorten the file, so its result replaces the size from fstat as the
        // point to return to.
        if (before >= 0) before = (off_t)core_.cut_unended_tail(fileno(out), before);
        int n = core_.words();
        if (log) LoggerP->LogAs(LOG_ENG, "    %-24s %d\n", "Number added", n - fileWords);
        bool written = true;
        int err = 0;
        for (int i = fileWords; i < n; ++i) {
            const char* text = core_.spelling(i);
            // The NUL is written too, as it separates the spellings in the file: "cat" takes 4
            // bytes.
            size_t length = std::strlen(text) + 1;
            if (std::fwrite(text, 1, length, out) != length) {
                written = false;
                err = errno;
                // No point in going on: after a failure the whole append is undone, not just this
                // word.
                break;
            }
            if (log) LoggerP->LogAs(LOG_ENG, "    \t\t\t%s\n", escape_log_controls(text).c_str());
        }
        // The spellings reach the disk when the stream closes.
        if (std::fclose(out) != 0 && written) {
            written = false;
            err = errno;
        }
        if (!written) {
            // A spelling cut short would run into the next one: the file
            // goes back to the words it had.
            if (before >= 0) {
                // Done after fclose, so no buffered bytes can still reach the file behind the cut.
                // If it held 5000 bytes before the append, it is 5000 bytes long again.
                int const cut = truncate(file, before);
                (void)cut;
            }
            message(18, kMsgWrite, kDestructor, file);
            if (log) LoggerP->LogAs(LOG_ENG, "    >> ERROR %d appending spellings ??\n", err);
        }
    } else {
        message(4, kMsgOpen, kDestructor, file);
        if (log) LoggerP->LogAs(LOG_ENG, "    >> ERROR: failed to open append?\n");
    }
    if (log) LoggerP->LogAs(LOG_ENG, "\n");
}
