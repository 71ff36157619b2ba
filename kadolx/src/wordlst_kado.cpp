// Word_List: the forms of Initialize with their messages, over the
// word-list core.
#include "wordlst_kado.h"

#include <cstring>
#include <memory>

#include "logger_kado.h"
#include "printf_kado.h"

namespace {

const char kSilence[] = "<silence>";

}  // namespace

// A record of the default logger, formatted only when the level is on.
#define WORD_LIST_LOG(level, text) KADO_TRACE(*Kado::getLogger(), Kado::level, (text))

// A null name becomes the empty string, and a long one is cut to sizeof(name_) - 1 bytes so that
// the terminator fits. The length is found first, so the copy never reads past the end of a short
// name.
Word_List::Word_List(const char* name)
{
    size_t n = name ? strnlen(name, sizeof(name_) - 1) : 0;
    if (n > 0) std::memcpy(name_, name, n);
    name_[n] = '\0';
}

Word_List::~Word_List() = default;

// Turns the core's true or false into the 0 or -1 that callers of this class test for.
int Word_List::Initialize(int words, int bytes, int flags)
{
    return core_.start_empty(words, bytes, flags) ? 0 : -1;
}

// Lays the list over spellings already in memory. Negative results tell the refusals apart: -1
// already initialised, -2 no buffer, -3 a WL_FILE flag, which this form does not take, -4 bad
// spellings, -5 a bad map. Otherwise the result of lay_over is returned.
int Word_List::Initialize(int length, const char* buffer, int flags, int count, const int* offsets,
                          int mapBytes, const int* map)
{
    if (core_.initialised()) return -1;
    if (!buffer) return -2;
    if (flags & WL_FILE) return -3;
    // A negative length counts as 0, and an empty buffer skips the last-byte check, which would
    // otherwise read before its start.
    int size = length > 0 ? length : 0;

    // A last byte 1 stands for the final NUL.  The buffer is package data,
    // often in a read-only mapping: the list reads a copy of its own that
    // ends with a NUL.
    std::unique_ptr<char[]> copy;
    // The bytes a, 0, b, 1 are copied and become a, 0, b, 0. A buffer that already ends in 0 is
    // used where it lies, with copy left null, and any other last byte is refused with -4.
    if (size > 0) {
        unsigned char last = (unsigned char)buffer[size - 1];
        if (last == 1) {
            copy.reset(new char[(size_t)size]);
            std::memcpy(copy.get(), buffer, (size_t)size);
            copy[size - 1] = '\0';
            // Moving the unique_ptr into lay_over hands over ownership without moving the bytes,
            // so this raw pointer stays valid alongside it.
            buffer = copy.get();
        } else if (last != 0) {
            WORD_LIST_LOG(ERROR, "Bad data in buffer of spellings");
            return -4;
        }
    }

    WordListCore::BufferReport report;
    int n = core_.lay_over(size, buffer, std::move(copy), flags, count, offsets, mapBytes, map,
                           kSilence, report);
    // A wrong count or offset is reported like a bad last byte, as -4; both map faults give -5.
    // The messages use name_, since this form has no path to show.
    switch (report.fault) {
        case WordListCore::BufferFault::none:
            break;
        case WordListCore::BufferFault::count:
        case WordListCore::BufferFault::offset:
            WORD_LIST_LOG(ERROR, "Bad data in buffer of spellings");
            return -4;
        case WordListCore::BufferFault::map_size:
            WORD_LIST_LOG(INFO, Kado::FormatStringG(">> map file has %d bytes but expected %lld??",
                                                    mapBytes, report.limit));
            WORD_LIST_LOG(ERROR, Kado::FormatStringG("Bad data found in file %s", name_));
            return -5;
        case WordListCore::BufferFault::map_entry:
            WORD_LIST_LOG(ERROR, Kado::FormatStringG("Bad data found in file %s", name_));
            return -5;
    }

    // The two variables only satisfy the signature of check_order and are not read afterwards. Its
    // result decides the message alone; n is returned either way.
    int word = 0;
    const char* spelled = nullptr;
    if (core_.check_order(word, spelled) >= 0)
        WORD_LIST_LOG(INFO, ">> Re-sorted spellings in buffer for correct case-folding");
    return n;
}

// Apart from the -1 for a list already initialised, the result comes from load_file, and the fault
// only selects the message.
int Word_List::Initialize(const char* path, int flags, const char* mapPath)
{
    if (core_.initialised()) return -1;
    WordListCore::FileFault fault;
    int n = core_.load_file(path, flags, mapPath, fault);
    switch (fault) {
        case WordListCore::FileFault::map_for_existing_file:
            WORD_LIST_LOG(ERROR, ">> ERROR: map file valid only when creating new files");
            break;
        case WordListCore::FileFault::unreadable:
            WORD_LIST_LOG(ERROR, Kado::FormatStringG(">> Bad data in file %s", path));
            break;
        case WordListCore::FileFault::missing:
            WORD_LIST_LOG(ERROR, Kado::FormatStringG("Could not open file %s", path));
            break;
        // A null path is not logged, so the caller learns of it from the return value alone.
        case WordListCore::FileFault::null_path:
        case WordListCore::FileFault::none:
            break;
    }
    return n;
}

int Word_List::Find(Word_ListIterator& it, const char* text) { return core_.find(it, text); }

// The result is always the core's n; the note only chooses what to log. Messages show n + 1, so
// the word at index 0 appears as W1.
int Word_List::Add(Word_ListIterator& it, const char* text)
{
    WordListCore::AddNote note;
    int n = core_.add(it, text, note);
    switch (note) {
        case WordListCore::AddNote::not_growable:
            // The caller's text may be null here, and a null argument for %s is undefined, hence
            // the empty string in its place.
            WORD_LIST_LOG(INFO, Kado::FormatStringG(
                                    ">> WARNING: Cannot add '%s' to un-extendable word-list %s",
                                    text ? text : "", name_));
            break;
        case WordListCore::AddNote::unordered:
            WORD_LIST_LOG(
                INFO, Kado::FormatStringG(">> Word_List(%s)Add '%s' - unordered add without a map?",
                                          name_, text ? text : ""));
            break;
        // This case and out_of_step print the core's own spelling of word n instead of the
        // caller's text, so both depend on n being a valid index.
        case WordListCore::AddNote::appended:
            WORD_LIST_LOG(VERBOSE,
                          Kado::FormatStringG("Word_List: Appending W%d '%s' to %s", n + 1,
                                              core_.spelling(n), core_.spellings_file().c_str()));
            break;
        case WordListCore::AddNote::out_of_step:
            WORD_LIST_LOG(
                ERROR, Kado::FormatStringG(">> ERROR: can't append W%d '%s' as %s has only %d ??",
                                           n + 1, core_.spelling(n), core_.spellings_file().c_str(),
                                           core_.file_words()));
            break;
        case WordListCore::AddNote::none:
        case WordListCore::AddNote::no_store:
        case WordListCore::AddNote::no_entry:
            break;
    }
    return n;
}

void Word_List::AddSorted(const char* text, int length, int keep)
{
    core_.add_sorted(text, length, keep);
}

// Copy and Replace work on unsorted lists only. The core detects a sorted one and reports it
// through fault; the warning is added here and the core's result is passed on unchanged.
int Word_List::Copy(int to, int from)
{
    WordListCore::EditFault fault;
    int r = core_.copy(to, from, fault);
    if (fault == WordListCore::EditFault::sorted)
        WORD_LIST_LOG(WARNING, Kado::FormatStringG("Word_List(%s)Copy - must be unsorted.", name_));
    return r;
}

int Word_List::Replace(int index, const char* text)
{
    WordListCore::EditFault fault;
    int r = core_.replace(index, text, fault);
    if (fault == WordListCore::EditFault::sorted)
        WORD_LIST_LOG(WARNING, Kado::FormatStringG("Word_List(%s)Replace '%s' - must be unsorted.",
                                                   name_, text ? text : ""));
    return r;
}

const char* Word_List::Get(int index) const { return core_.get(index); }

int Word_List::Iterate() { return core_.iterate(); }

int Word_List::Next() { return core_.next(); }

void Word_List::FindList(const char* prefix, growable_array<int>& out)
{
    core_.find_list(prefix, out);
}

#undef WORD_LIST_LOG
