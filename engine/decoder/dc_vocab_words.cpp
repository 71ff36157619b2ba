// The word and lexeme tables of the server's vocabularies.
#include "dc_vocab_words.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bsfcloud.h"
#include "dc_vocab_list.h"
#include "dc_vocab_read.h"
#include "deco_log.h"
#include "deco_speaker.h"
#include "logfile.h"
#include "lxgp.h"
#include "server_text.h"
#include "session.h"
#include "shared_file_image.h"
#include "spchacom.h"
#include "wordlst.h"

namespace {
namespace dc_vocab_words {

const char kMsgRewrite[] = "DRQAE0163W: %s %s: Found %d words when re-writing '%s' -- expected %d";
const char kMsgWordLimit[] = "DRQAE0173W: %s %s: More than %d words in a vocabulary.";

// Spelling answers with one of these when it has no real name to give, so its result is never null
// and callers run strlen on it unchecked.
const char kUndefined[] = "<undefined>";
const char kUnbound[] = "undefinedVoc";
const char kDropped[] = "droppedVoc??";

// An error entry keeps its count in its low four bits. All four set, 15, means the word is frozen
// and no longer counted.
const int kErrorFrozen = 15;
const int kErrorGrowth = 100;
// growCorrect stops before the table would pass this many entries (16777216).
const int kErrorTableLimit = 1 << 24;

const char* logId() { return SessionLog::getLogId(sessionState); }
const char* text(const char* s) { return s ? s : ""; }

// The index of `spelling` in a vocabulary's list; -1 when absent.
int indexIn(DC_Vocab* vocab, const char* spelling)
{
    // The callers test for a negative index, so a missing vocabulary, list or spelling reads the
    // same as a word that is not found.
    if (!vocab || !vocab->vocab_word_list || !spelling) return -1;
    Word_ListIterator cursor;
    return vocab->vocab_word_list->Find(cursor, spelling);
}

// The summary's kind words, in the order they are printed.
const struct {
    // LogSummary walks this table with a fixed bound of 13 and prints through a format with 13
    // string fields, so a new row needs both changed as well.
    int bit;
    const char* word;
} kKindWords[] = {
    {DC_VOCAB_DICTATION, "Dictation "}, {DC_VOCAB_COMMAND, "Command "},
    {DC_VOCAB_GRAMMAR, "Grammar "},     {DC_VOCAB_VITERBI, "Viterbi "},
    {DC_VOCAB_NOHALT, "NoHalt "},       {DC_VOCAB_APPENDIX, "Appendix "},
    {DC_VOCAB_UPDATE, "Update "},       {DC_VOCAB_FIXEDPROT, "FixedProt "},
    {DC_VOCAB_GLOBAL, "Global "},       {DC_VOCAB_SELECT, "Select "},
    {DC_VOCAB_SYSTEM, "System "},       {DC_VOCAB_PERMANENT, "Permanent "},
    {DC_VOCAB_ATTENTION, "Attention "},
};

}  // namespace dc_vocab_words
}  // namespace

// Slot 0 of extern_bindings holds the claimed number of externs and the bindings start at slot 1.
// The claim is cut to what the vector holds: 4 slots claiming 10 give 3. An empty vector or a
// negative claim gives 0.
int DC_Vocab::externCount() const
{
    if (extern_bindings.empty()) return 0;
    int n = extern_bindings[0];
    int held = static_cast<int>(extern_bindings.size()) - 1;
    if (n > held) n = held;
    return n > 0 ? n : 0;
}

// Binary search for the first lexeme of word w; it relies on lexeme_words ascending from slot 1,
// slot 0 being no lexeme. A miss gives minus the place where w would go. With words 2, 2, 5 in
// slots 1 to 3, w = 2 gives 1, w = 5 gives 3 and w = 3 gives -3. An empty table gives -1, so a hit
// is exactly a result above 0.
int DC_Vocab::First_Lexeme(int w)
{
    int total = std::min<int>(lexeme_total, static_cast<int>(lexeme_words.size()));
    if (total <= 1) return -1;
    const int32_t* begin = lexeme_words.data() + 1;
    const int32_t* end = lexeme_words.data() + total;
    const int32_t* at = std::lower_bound(begin, end, w);
    int position = static_cast<int>(at - lexeme_words.data());
    if (at != end && *at == w) return position;
    return -position;
}

int DC_Vocab::In_Vocab(int w)
{
    if (w <= 0) return 0;
    int l = First_Lexeme(w);
    // The two tables can differ in length, so a position found in one is checked against the other
    // before use.
    if (l <= 0 || l >= static_cast<int>(lexeme_baseforms.size())) return 0;
    // Looking at the first lexeme is enough after a Delete, which marks the whole run of a word's
    // lexemes.
    return lexeme_baseforms[static_cast<size_t>(l)] >= 0 ? 1 : 0;
}

// Rows are marked with baseform -1 and not taken out, so lexeme_words stays sorted and the
// positions of other lexemes do not move. Returns 1 if a mark changed something, and 0 for an
// unknown word or one already deleted.
int DC_Vocab::Delete(int w)
{
    int l = First_Lexeme(w);
    if (l <= 0) return 0;
    int total = std::min<int>(lexeme_total, static_cast<int>(lexeme_words.size()));
    total = std::min<int>(total, static_cast<int>(lexeme_baseforms.size()));
    int live = 0;
    bool marked = false;
    for (int i = l; i < total && lexeme_words[static_cast<size_t>(i)] == w; ++i) {
        int32_t& baseform = lexeme_baseforms[static_cast<size_t>(i)];
        if (baseform >= 0) ++live;
        // Values below -1 are not live and so do not lower the totals, but turning one into -1
        // still counts as a change.
        if (baseform >= 0 || baseform < -1) marked = true;
        baseform = -1;
    }
    // A word with three live lexemes lowers word_total by 1 and baseform_total by 3. Deleting it
    // again finds nothing live, so the totals fall only once.
    if (live > 0) {
        word_total -= 1;
        baseform_total -= live;
    }
    // word_total runs one above the number of words, so below 2 means none are left. Setting
    // lexeme_total to 1 leaves only slot 0, and the loops that start at slot 1 then visit nothing.
    if (word_total < 2 || baseform_total <= 0) {
        lexeme_total = 1;
        word_total = 1;
        baseform_total = 0;
    }
    return marked ? 1 : 0;
}

// The word list is asked first. Only an index it cannot spell is tried as an extern of a grammar,
// where the name of the bound vocabulary stands in for a spelling.
const char* DC_Vocab::Spelling(int i)
{
    const char* spelled = vocab_word_list ? vocab_word_list->Get(i) : nullptr;
    if (spelled) return spelled;
    int n = externCount();
    // Externs are numbered downwards from DC_VOCAB_EXTERN_BASE: base - 1 is binding slot 1 and
    // base - n is slot n. The range test keeps the slot within 1 to n, which externCount has
    // already fitted to the vector.
    if ((vocab_flags & DC_VOCAB_GRAMMAR) && n > 0 && i >= DC_VOCAB_EXTERN_BASE - n &&
        i < DC_VOCAB_EXTERN_BASE) {
        int bound = extern_bindings[static_cast<size_t>(DC_VOCAB_EXTERN_BASE - i)];
        if (bound < 0) return dc_vocab_words::kUnbound;
        DC_Vocab* vocab = Vocab_List.Get(bound);
        if (!vocab) return dc_vocab_words::kDropped;
        return dc_vocab_words::text(vocab->vocab_name);
    }
    return dc_vocab_words::kUndefined;
}

// Fills up to max records, passing over the first `skip` words. skip is lowered by the words
// passed, so a caller can carry it from one vocabulary to the next.
int DC_Vocab::Contents(_SM_WORD* out, int& skip, int max)
{
    // The whole vocabulary is skipped without a walk. With word_total 11 there are 10 words, so a
    // skip of 12 comes back as 2 and nothing is filled.
    if (skip >= word_total - 1) {
        skip -= word_total - 1;
        return 0;
    }
    int total = std::min<int>(lexeme_total, static_cast<int>(lexeme_words.size()));
    total = std::min<int>(total, static_cast<int>(lexeme_baseforms.size()));
    const char* name = dc_vocab_words::text(vocab_name);
    int filled = 0;
    for (int l = 1; l < total && filled < max && out; ++l) {
        int w = lexeme_words[static_cast<size_t>(l)];
        if (l > 1 && lexeme_words[static_cast<size_t>(l - 1)] == w) continue;  // not its first
        // Deleted words are dropped before skip is counted down, so skip counts only words that
        // would be listed.
        if (lexeme_baseforms[static_cast<size_t>(l)] < 0) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        _SM_WORD& record = out[filled++];
        std::memset(&record, 0, sizeof(record));
        // The record points at the spelling and the vocabulary name without copying them, so it is
        // good only while those strings stay in place.
        record.spelling = Spelling(w);
        // The size includes the closing zero and is capped at 32767, the largest value of the
        // 16-bit field.
        record.spelling_size =
            static_cast<int16_t>(std::min<size_t>(std::strlen(record.spelling) + 1, 32767));
        record.text = name;
        record.text_size = static_cast<int16_t>(std::min<size_t>(std::strlen(name) + 1, 32767));
    }
    return filled;
}

// With `text` given, that one line is all that is written. Otherwise each live word goes out on a
// line of its own. A null mode means "w", and a vocabulary without a path is left alone.
void DC_Vocab::Save(const char* mode, const char* text)
{
    if (file_path.empty()) return;
    FILE* file = fopen_regular_file(file_path.c_str(), mode ? mode : "w");
    if (!file) {
        LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, dc_vocab_words::logId(), LOG_ARG_TEXT,
                         "DC_Vocab::Save", LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(file_path.c_str()), 0);
        return;
    }
    if (text) {
        std::fprintf(file, "%s\n", text);
        std::fclose(file);
        return;
    }
    int total = std::min<int>(lexeme_total, static_cast<int>(lexeme_words.size()));
    total = std::min<int>(total, static_cast<int>(lexeme_baseforms.size()));
    int written = 0;
    int last = -1;
    for (int l = 1; l < total; ++l) {
        int w = lexeme_words[static_cast<size_t>(l)];
        // `last` is set only when a word is written, so a word with several lexemes appears once,
        // at its first live one.
        if (w == last || lexeme_baseforms[static_cast<size_t>(l)] < 0) continue;
        last = w;
        std::fprintf(file, "%s\n", Spelling(w));
        ++written;
    }
    std::fclose(file);
    // By now the file is written and closed. A count that differs from word_total - 1 is only
    // reported.
    if (written != word_total - 1)
        LoggerP->Message(96, dc_vocab_words::kMsgRewrite, LOG_ARG_TEXT, dc_vocab_words::logId(),
                         LOG_ARG_TEXT, "DC_Vocab::Save", LOG_ARG_INT, written, LOG_ARG_TEXT,
                         file_path.c_str(), LOG_ARG_INT, word_total - 1, 0);
}

// Finds the vocabulary that a change to `text` should go to, and sets index to the word's number
// or to a negative value when it is unknown. Only dictation vocabularies redirect, through their
// parent.
DC_Vocab* DC_Vocab::whichVocab(const char* text, int& index)
{
    if (!(vocab_flags & DC_VOCAB_DICTATION)) {
        index = dc_vocab_words::indexIn(this, text);
        return this;
    }
    DC_Vocab* parent = parent_vocab ? parent_vocab : this;
    index = dc_vocab_words::indexIn(parent, text);
    // The parent's own list wins. A word found only among the personal words returns that
    // vocabulary with an index from its own list; a word in neither returns the parent with a
    // negative index.
    if (index < 0) {
        int personal = dc_vocab_words::indexIn(parent->personal_words, text);
        if (personal >= 0) {
            index = personal;
            return parent->personal_words;
        }
        return parent;
    }
    // The index still comes from the parent's list, so the lexeme table of personal_prons has to
    // use the parent's word numbers.
    return parent->personal_prons ? parent->personal_prons : parent;
}

// Returns 0 on every path; the number of words removed goes only to the log.
int DC_Vocab::Remove(int n, _SM_VOCWORD* words)
{
    Sequence(Trace, 3, "DC_Vocab::Remove", 0);
    if (!words || n <= 0) return 0;
    if (vocab_flags & DC_VOCAB_GRAMMAR) {
        // No compiled grammar is built here: every phrase is unknown, and
        // so is each of its blank-separated pieces.
        for (int k = 0; k < n; ++k) {
            const char* phrase = dc_vocab_words::text(words[k].spelling);
            if (!LoggerP->IsOn(LOG_VOC, 3)) continue;
            std::string whole(phrase);
            size_t start = 0;
            while (start < whole.size()) {
                size_t end = whole.find(' ', start);
                if (end == std::string::npos) end = whole.size();
                // Two blanks in a row give an empty piece, which is passed over.
                if (end > start)
                    deco_log(LOG_VOC, 3, "Ignore remove as piece '%s' of '%s' OOV\n",
                             escape_log_controls(whole.substr(start, end - start).c_str()).c_str(),
                             escape_log_controls(phrase).c_str());
                start = end + 1;
            }
        }
        return 0;
    }
    int removed = 0;
    DC_Vocab* loser = nullptr;
    for (int k = 0; k < n; ++k) {
        int index = -1;
        DC_Vocab* target = whichVocab(words[k].spelling, index);
        if (!target || index < 0) continue;
        if (target->Delete(index)) {
            ++removed;
            // Only the last vocabulary that lost a word is remembered, and it alone decides below
            // what is saved and logged.
            loser = target;
        }
    }
    if (removed == 0) return 0;
    if (loser && (loser->vocab_flags & (DC_VOCAB_APPENDIX | DC_VOCAB_NO_WORD_LIST))) {
        for (DC_Vocab* personal : {personal_words, personal_prons}) {
            if (!personal) continue;
            // The words are saved first with "w" and the pronunciations after them with "a".
            // Should both name the same file, the reverse order would wipe the pronunciations.
            personal->Save(personal == personal_words ? "w" : "a", nullptr);
            personal->LogSummary();
            if (LoggerP->IsOn(LOG_VOC, 2)) personal->LogDetail();
        }
    } else {
        LogSummary();
        if (LoggerP->IsOn(LOG_VOC, 2)) LogDetail();
    }
    deco_log(LOG_VOC, 1, "\t%-24s %d\n\n", "Number of words removed:", removed);
    return 0;
}

int DC_Vocab::Add(int n, _SM_VOCWORD* words, int* ignored, _SM_VOCWORD** out)
{
    Sequence(Trace, 3, "DC_Vocab::Add", 0);
    if (vocab_flags & DC_VOCAB_GRAMMAR) return 0;
    if (n < 0 || (n > 0 && !words)) n = 0;
    _SM_VOCWORD* handed = nullptr;
    if (out) {
        // The array is handed to the caller through *out before the loop, with room for all n
        // words, since each of them may come back.
        handed = n > 0 ? sm_new(static_cast<_SM_VOCWORD*>(nullptr), n) : nullptr;
        *out = handed;
    }
    int count = 0;
    for (int k = 0; k < n; ++k) {
        const char* spelling = dc_vocab_words::text(words[k].spelling);
        int index = -1;
        DC_Vocab* receiver = whichVocab(spelling, index);
        // The limit matters only for a word not yet known; a known one passes even when the
        // vocabulary is full.
        if (index < 0 && receiver && receiver->word_total > DC_VOCAB_WORD_LIMIT - 1) {
            LoggerP->Message(101, dc_vocab_words::kMsgWordLimit, LOG_ARG_TEXT,
                             dc_vocab_words::logId(), LOG_ARG_TEXT, "DC_Vocab::Add", LOG_ARG_INT,
                             DC_VOCAB_WORD_LIMIT_NAMED, 0);
            return DC_VOCAB_FULL;
        }
        // No pronunciation is found for any word here: each is handed back.
        if (handed) {
            handed[count].flags = 0;
            // The record borrows the caller's spelling, so it must not be used after `words` is
            // gone.
            handed[count].spelling = spelling;
            handed[count].attribute =
                static_cast<int16_t>(std::min<size_t>(std::strlen(spelling) + 1, 32767));
        }
        if (count == 0) deco_log(LOG_ENG, 1, "    The following words have no baseforms:\n");
        deco_log(LOG_ENG, 1, "   '%s'\n", escape_log_controls(spelling).c_str());
        ++count;
    }
    deco_log(LOG_VOC, 1, "\t%-24s %d\n", "Number of words ignored:", count);
    if (ignored) *ignored = count;
    return 0;
}

// Slot k of extern_words names the extern whose binding is slot k of extern_bindings. The first
// extern spelled `name` gets the number, and Spelling then answers with that vocabulary's name. No
// match gives SM_RC_NOT_INVOCAB.
int DC_Vocab::Bind(int number, const char* name)
{
    int n = externCount();
    if (n == 0 || !name) return SM_RC_NOT_INVOCAB;
    for (int k = 1; k <= n && k < static_cast<int>(extern_words.size()); ++k) {
        if (std::strcmp(Spelling(extern_words[static_cast<size_t>(k)]), name) == 0) {
            extern_bindings[static_cast<size_t>(k)] = number;
            return 0;
        }
    }
    return SM_RC_NOT_INVOCAB;
}

// Reads the whole file into grammar_buffer with zeroed room behind it and returns the bytes read.
// Bad arguments give -1. A file that cannot be used gives 0 and a zeroed buffer of extra + min
// bytes, with grammar_data not set to it.
int DC_Vocab::ReadFile(int extra, int min)
{
    if (min < 0) return -1;
    if (extra < 0) extra = 0;
    int64_t wanted = static_cast<int64_t>(extra) + min;
    if (wanted > INT_MAX - 1) return -1;
    // A buffer that grammar_data pointed into is replaced.
    if (grammar_data == reinterpret_cast<const char*>(grammar_buffer.data())) {
        grammar_data = nullptr;
        grammar_length = 0;
    }
    // O_NONBLOCK keeps open from waiting on a pipe without a writer; the regular-file test that
    // turns such a path away can only come after the open.
    int fd = file_path.empty() ? -1 : open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= wanted &&
        status.st_size <= INT_MAX - 1 - static_cast<int64_t>(extra)) {
        size_t size = static_cast<size_t>(status.st_size);
        // A file of 100 bytes with extra 20 gets 121 bytes: the content, the spare room and one
        // more zero.
        grammar_buffer.assign(size + static_cast<size_t>(extra) + (extra ? 1 : 0), 0);
        size_t done = 0;
        while (done < size) {
            ssize_t got = read(fd, grammar_buffer.data() + done, size - done);
            if (got < 0 && errno == EINTR) continue;
            // A file that got shorter since fstat ends the loop early. The rest of the buffer
            // stays zero and grammar_length tells what was read.
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        close(fd);
        grammar_data = reinterpret_cast<const char*>(grammar_buffer.data());
        grammar_length = static_cast<int>(done);
        return static_cast<int>(done);
    }
    if (fd >= 0) close(fd);
    grammar_buffer.assign(static_cast<size_t>(wanted), 0);
    return 0;
}

// Sets the room for lexemes to m rows and never cuts off rows in use. New rows get word 0 and
// baseform -1, so they do not count as live.
int DC_Vocab::Of_Expand(int m)
{
    if (m < 0 || m > DC_VOCAB_LEXEME_LIMIT || m < lexeme_total) return -1;
    lexeme_words.resize(static_cast<size_t>(m), 0);
    lexeme_baseforms.resize(static_cast<size_t>(m), -1);
    lexeme_capacity = m;
    return 0;
}

// Swapping with an empty vector gives the memory back, which clear() need not do. lexeme_flags
// points into lexeme_flag_store_ and has to be dropped with it. word_total and baseform_total are
// left for the caller to set.
void DC_Vocab::Reset()
{
    std::vector<int32_t>().swap(lexeme_words);
    std::vector<int32_t>().swap(lexeme_baseforms);
    std::vector<int32_t>().swap(lexeme_flag_store_);
    lexeme_flags = nullptr;
    flagged_total = 0;
    lexeme_capacity = 0;
    lexeme_total = 0;
}

// The resize can move the table, so pointers into it must be fetched again after a call.
int DC_Vocab::growCorrect()
{
    if (error_capacity > dc_vocab_words::kErrorTableLimit - dc_vocab_words::kErrorGrowth) return -1;
    error_capacity += dc_vocab_words::kErrorGrowth;
    error_table.resize(static_cast<size_t>(error_capacity), 0);
    return 0;
}

// Counts one error for a word of a group and returns 1 when the limit is reached, otherwise 0. The
// table is sorted by key so that entries are found by binary search.
int DC_Vocab::Frequent_Errors(int word, int group, int freeze)
{
    // A limit of 0 turns counting off, and a limit of 1 is met by the first error, so neither
    // needs an entry.
    if (error_limit == 0 || error_capacity <= 0) return 0;
    if (error_limit == 1) return 1;
    // An entry packs the count in bits 0 to 3, the word in the next 20 bits and the group in the
    // top 8. Word 5 of group 2 becomes 0x2000050. Keys are distinct only for words below 1 << 20
    // and groups below 256.
    uint32_t key =
        static_cast<uint32_t>((static_cast<uint64_t>(static_cast<uint32_t>(word)) +
                               (static_cast<uint64_t>(static_cast<uint32_t>(group)) << 20))
                              << 4);
    uint32_t* begin = error_table.data();
    uint32_t* end = begin + std::min<int>(error_count, static_cast<int>(error_table.size()));
    // The search compares entries without their count bits, so a changing count never disturbs the
    // order.
    uint32_t* at = std::lower_bound(
        begin, end, key, [](uint32_t entry, uint32_t k) { return (entry >> 4) < (k >> 4); });
    if (at == end || (*at >> 4) != (key >> 4)) {
        // The place is kept as an index because growCorrect may move the table; `begin` is read
        // anew before the index is used.
        size_t position = static_cast<size_t>(at - begin);
        if (error_count >= static_cast<int>(error_table.size()) && growCorrect() != 0) return 0;
        begin = error_table.data();
        // The tail moves up one entry to open the gap. The ranges overlap, hence memmove.
        std::memmove(begin + position + 1, begin + position,
                     (static_cast<size_t>(error_count) - position) * sizeof(uint32_t));
        begin[position] = key;
        ++error_count;
        at = begin + position;
    }
    errors_dirty = 1;
    int count = static_cast<int>(*at & 15u);
    if (count == dc_vocab_words::kErrorFrozen) return 0;
    if (freeze) {
        *at |= 15u;
        return 0;
    }
    ++count;
    // With a limit of 3, two calls store 1 and 2, and the third returns 1 and clears the count, so
    // counting starts over. A limit must not exceed 15 to be reached, because a stored 15 reads as
    // frozen.
    if (count >= error_limit) {
        deco_log(LOG_VOC, 1, "Freq_Err: word %d:%d has hit limit of %d\n", group, word,
                 error_limit);
        *at &= ~15u;
        return 1;
    }
    *at = (*at & ~15u) | static_cast<uint32_t>(count);
    return 0;
}

// The word is looked up in this vocabulary's list, but the count is kept in the parent's table
// under this vocabulary's error_group.
int DC_Vocab::Frequent_Errors(const char* text, int freeze)
{
    int index = dc_vocab_words::indexIn(this, text);
    if (index < 0) {
        deco_log(LOG_ENG, 2, "Frequent_Errors: word '%s' not in %s.\n",
                 escape_log_controls(text).c_str(), escape_log_controls(vocab_name).c_str());
        return 0;
    }
    DC_Vocab* parent = parent_vocab ? parent_vocab : this;
    return parent->Frequent_Errors(index, error_group, freeze);
}

// Writes the used entries as raw 32-bit words in the machine's byte order, replacing the file.
// Nothing happens unless an error was counted since the last write.
int DC_Vocab::Flush()
{
    if (!errors_dirty) return 0;
    // O_NOFOLLOW makes the open fail when the path ends in a symbolic link. errors_dirty stays set
    // on that return, so a later Flush tries again.
    int fd = open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    size_t bytes =
        static_cast<size_t>(std::min<int>(error_count, static_cast<int>(error_table.size()))) *
        sizeof(uint32_t);
    const char* data = reinterpret_cast<const char*>(error_table.data());
    size_t done = 0;
    while (done < bytes) {
        ssize_t put = write(fd, data + done, bytes - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    close(fd);
    errors_dirty = 0;
    return done == bytes ? 0 : static_cast<int>(done);
}

void DC_Vocab::LogSummary()
{
    if (!LoggerP->IsOn(LOG_VOC, 1)) return;
    const char* w[13];
    for (size_t k = 0; k < 13; ++k)
        w[k] = (vocab_flags & dc_vocab_words::kKindWords[k].bit)
                   ? dc_vocab_words::kKindWords[k].word
                   : "";
    deco_log(LOG_VOC, 1, "\n");
    deco_log(LOG_VOC, 1, "    %-24s %s\n", "Vocabulary Id",
             escape_log_controls(vocab_name).c_str());
    // Numbers are logged from 1: vocab_number 0 shows as V1.
    deco_log(LOG_VOC, 1, "    %-24s V%d\n", "           Number", vocab_number + 1);
    deco_log(LOG_VOC, 1, "    %-24s %s%s%s%s%s%s%s%s%s%s%s%s%s\n", "           Type", w[0], w[1],
             w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12]);
    deco_log(LOG_VOC, 1, "    %-24s %s\n", "           Language",
             vocab_session ? dc_vocab_words::text(vocab_session->language) : "");
    deco_log(LOG_VOC, 1, "    %-24s %d\n", "           Enabled", enable_state);
    deco_log(LOG_VOC, 1, "    %-24s 0x%x\n", "           Owner",
             static_cast<unsigned>(owner_client));
    deco_log(LOG_VOC, 1, "    %-24s %d\n", "           Prototypes", prototypes);
    if (pool_set != 0) deco_log(LOG_VOC, 1, "    %-24s %d\n", "           PoolSet", pool_set);
    deco_log(LOG_VOC, 1, "    %-24s %d\n", "Number of words", word_total);
    deco_log(LOG_VOC, 1, "    %-24s %d\n", "Number of lexemes", lexeme_total);
    deco_log(LOG_VOC, 1, "    %-24s %d\n", "Number of baseforms", baseform_total);
    deco_log(LOG_VOC, 1, "    %-24s %d\n\n", "Number of flags", flagged_total);
}

// Takes the lexeme tables from the package: "tlb" gives each lexeme's baseform and "l2w" its word.
// They are checked in local copies first, so a refusal leaves the present tables as they were.
// *out is always null, and *result is set only on success.
int DC_Vocab::LoadBsfs(int n, int* words, int m, int* flags, int* result, _SM_VOCWORD** out)
{
    Sequence(Trace, 3, "DC_Vocab::LoadBsfs", 0);
    if (out) *out = nullptr;
    if (n > DC_VOCAB_WORD_LIMIT) {
        LoggerP->Message(101, dc_vocab_words::kMsgWordLimit, LOG_ARG_TEXT, dc_vocab_words::logId(),
                         LOG_ARG_TEXT, "DC_Vocab::LoadBsfs", LOG_ARG_INT, DC_VOCAB_WORD_LIMIT_NAMED,
                         0);
        return DC_VOCAB_FULL;
    }
    BsfCloud* cloud = vocab_session ? vocab_session->bsf_cloud : nullptr;
    if (!package || !cloud || n < 0) return -1;
    const char* baseforms = nullptr;
    const char* lexemeWords = nullptr;
    int const baseformBytes = package->Find("tlb", &baseforms);
    int const wordBytes = package->Find("l2w", &lexemeWords);
    // Both members hold one 32-bit entry per lexeme, so their sizes must agree. 12 bytes make 3
    // rows, of which rows 1 and 2 are lexemes.
    if (baseformBytes < 4 || baseformBytes % 4 != 0 || wordBytes != baseformBytes) return -1;
    int const total = baseformBytes / 4;
    const char* name = package->name ? package->name : file_path.c_str();
    // Add_Pool takes a share in the pool, so a later refusal has to give it back with Remove_Pool.
    int const pool = cloud->Add_Pool(name, 0, nullptr, package);
    if (pool < 0) return -1;
    BsfPool* bsfs = cloud->Pool(pool);
    // Without a pool the size is 0, and every entry that names a baseform is then refused below.
    int const poolSize = bsfs ? bsfs->capacityM : 0;

    // The tables are copied: the members need not be aligned, and every
    // entry is checked against the words and the pool.
    std::vector<int32_t> lexemeWordTable(static_cast<size_t>(total));
    std::vector<int32_t> baseformTable(static_cast<size_t>(total));
    std::memcpy(lexemeWordTable.data(), lexemeWords, static_cast<size_t>(baseformBytes));
    std::memcpy(baseformTable.data(), baseforms, static_cast<size_t>(baseformBytes));
    for (int l = 1; l < total; ++l) {
        int32_t const w = lexemeWordTable[static_cast<size_t>(l)];
        int32_t const b = baseformTable[static_cast<size_t>(l)];
        // A negative baseform passes, as it names no entry of the pool; it is the same mark that
        // Delete leaves.
        if (w < 0 || w >= n || b >= poolSize) {
            cloud->Remove_Pool(pool);
            return -1;
        }
    }
    // The share held before goes back, also when it is of this very pool
    // (whose new share Add_Pool has just taken), and also of pool 0.
    if (pool_bits_cloud) pool_bits_cloud->Remove_Pool((pool_bits >> 20) & 0x7ff);
    // The pool number sits above a 20-bit index: baseform 7 of pool 3 becomes 0x300007. Negative
    // entries keep their value, so they still read as not live.
    pool_bits = pool << 20;
    pool_bits_cloud = cloud;
    for (int32_t& b : baseformTable) {
        if (b >= 0) b = pool_bits | b;
    }
    // Reset empties the members and drops the old flags, so it has to run before the new tables
    // are swapped in.
    Reset();
    lexeme_words.swap(lexemeWordTable);
    lexeme_baseforms.swap(baseformTable);
    lexeme_total = lexeme_capacity = total;
    baseform_total = total - 1;
    word_total = n;

    // The flags of the words that have them (trailing zero flags ignored).
    if (!words || !flags) m = 0;
    // Flags 4, 0, 2, 0, 0 leave m at 3; a zero between two flags stays.
    while (m > 0 && flags[m - 1] == 0)
        --m;
    std::vector<std::pair<int, int>> pairs;
    int lastFlagged = -1;
    for (int k = 0; k < m; ++k) {
        pairs.emplace_back(words[k], flags[k]);
        lastFlagged = std::max(lastFlagged, words[k]);
    }
    std::sort(pairs.begin(), pairs.end());
    BsfTrans* trans = cloud->Transducer();
    bool const liaisons = trans && trans->liaisonEnabledM;
    int flagged = 0;
    // With liaisons a lexeme can get flags even when its word has none in the list, so the flag
    // table covers them all.
    if (liaisons) {
        flagged = total;
    } else if (lastFlagged >= 0) {
        for (int l = 0; l < total; ++l) {
            // The flag table ends after the last lexeme whose word is not above the highest
            // flagged one. For words 0, 1, 1, 2, 3 and highest flagged word 1 it has 3 rows.
            if (lexeme_words[static_cast<size_t>(l)] <= lastFlagged) flagged = l + 1;
        }
    }
    lexeme_flag_store_.assign(static_cast<size_t>(flagged), 0);
    for (int l = 0; l < flagged; ++l) {
        int const w = lexeme_words[static_cast<size_t>(l)];
        // INT_MIN sorts before any other flag, so the search lands on the first pair of word w. If
        // a word is listed twice, its smaller flag value is taken.
        auto found = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(w, INT_MIN));
        int32_t value = found != pairs.end() && found->first == w ? found->second : 0;
        // The baseform ids name pools of this vocabulary's cloud, which
        // need not be the cloud of the session in force.
        if (liaisons && l > 0)
            value |= cloud->Liaison_Flags(Spelling(w), lexeme_baseforms[static_cast<size_t>(l)]);
        lexeme_flag_store_[static_cast<size_t>(l)] = value;
    }
    // The pointer is valid until the store is next changed, and lexemes from flagged_total on have
    // no flag to read.
    lexeme_flags = flagged > 0 ? lexeme_flag_store_.data() : nullptr;
    flagged_total = flagged;
    LogSummary();
    if (LoggerP->IsOn(LOG_VOC, 2)) LogDetail();
    if (result) *result = 0;
    return 0;
}

void DC_Vocab::LogDetail()
{
    if (!LoggerP->IsOn(LOG_VOC, 1)) return;
    deco_log(LOG_VOC, 1, "        lexeme   baseform      flag        word\n\n");
    int total = std::min<int>(lexeme_total, static_cast<int>(lexeme_words.size()));
    total = std::min<int>(total, static_cast<int>(lexeme_baseforms.size()));
    for (int l = 1; l < total; ++l) {
        int32_t id = lexeme_baseforms[static_cast<size_t>(l)];
        // Splits the id that LoadBsfs packed: 0x300007 prints as pool 3, index 7. A lexeme without
        // a baseform shows the vocabulary's own pool and index -1.
        int pool = id >= 0 ? (id >> 20) & 0x7ff : (pool_bits >> 20) & 0x7ff;
        int index = id >= 0 ? id & 0xfffff : -1;
        int w = lexeme_words[static_cast<size_t>(l)];
        // Rows past the flag table leave the flag column blank, which differs from a stored flag
        // of 0.
        if (lexeme_flags && l < flagged_total)
            deco_log(LOG_VOC, 1, "    %10d%5d:%5d    %8X%7d   %s\n", l, pool, index,
                     static_cast<unsigned>(lexeme_flags[l]), w,
                     escape_log_controls(Spelling(w)).c_str());
        else
            deco_log(LOG_VOC, 1, "    %10d%5d:%5d            %7d   %s\n", l, pool, index, w,
                     escape_log_controls(Spelling(w)).c_str());
    }
    deco_log(LOG_VOC, 1, "\n");
}
