// The server's readers of compiled grammar files and buffers, and the dumps.
#include "dc_vocab_read.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "deco_log.h"
#include "deco_speaker.h"
#include "logfile.h"
#include "lxgp.h"
#include "resolve.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "shared_file_image.h"
#include "wordlst.h"

namespace {
namespace dc_vocab_read {

const char kReadRoutine[] = "DC_Vocab::ReadFSG";
const char kBuffRoutine[] = "DC_Vocab::DefineGramBuff";
// DefineGramBuff reports size failures under this name rather than its own.
const char kSizeRoutine[] = "DC_Vocab::DefineGrammar";
const char kFileRoutine[] = "fileClass::fileClass";

// This format has one more text field than the others, so ReadFSG fills it directly instead of
// through fileMessage.
const char kMsgMapping[] = "DRQAE0155W: %s %s: Error, %s, mapping file '%s'.";
const char kMsgSize[] = "DRQAE0158W: %s %s: FSG data size is not as expected in file '%s'.";
const char kMsgByteOrder[] = "DRQAE0162W: %s %s: Format 2 or 3 file '%s' has wrong byte order.";
const char kMsgInvalid[] = "DRQAE0166W: %s %s: Invalid FSG/BGF file '%s'";
const char kMsgHeader[] = "DRQAE0176W: %s %s: Problem reading FSG header in file '%s'.";

// Expected in the second word of grammars of kinds 1 and 2. Its top bit is set, and that bit is
// what ReadFSG tests to tell kind 1 from kind 0.
const uint32_t kByteOrderMark = 0xff0000ffu;
const int kLxgpFirstParse = 8;
const int kWordListFlags = WL_ENTRY0 | WL_SORTED | WL_UNKNOWN | WL_EXTRA;  // 0x18c
const char kDefaultSilence[] = "<silence>";
// External references take the highest word numbers below this one. With 2 of them, words 65534
// and 65535 are references.
const int kExternBase = 0x10000;

const char* logId() { return SessionLog::getLogId(sessionState); }

// A message naming a routine and the vocabulary's file.
void fileMessage(int number, const char* text, const char* routine, const std::string& path)
{
    // The escaped path is a temporary that lives until the Message call ends, so the pointer is
    // good only inside this statement.
    LoggerP->Message(number, text, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, routine, LOG_ARG_TEXT,
                     escape_log_controls(path.c_str()).c_str(), 0);
}

// Copies the bytes because a field can lie at an unaligned address within a file or package
// member. The value is taken in the host's byte order.
int32_t readI32(const unsigned char* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t readU32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

const unsigned char* fsgBytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Whether the bytes are a package these readers take: "PKG1", a directory
// below 0x10000 and at least one member (a broken directory holds none).
bool isPackage(const FilePKG& view) { return view.count > 0 && !view.broken; }

const char* text(const char* s) { return s ? s : ""; }

}  // namespace dc_vocab_read
}  // namespace

// Reads the section sizes from fixed offsets in the first 64 bytes and checks that the sections
// fit. Returns 0 when they do. On a refusal for sizes, layout may already be filled in, so callers
// must go by the result and not by its contents.
int fsgCheckHeader(const unsigned char* b, int64_t available, FsgLayout& layout)
{
    // Comes first because the fields read below reach up to offset 60.
    if (available < 64) return FSG_BAD_SIZES;
    if (std::memcmp(b + 8, "SACOVR", 6) != 0 || dc_vocab_read::readI32(b + 44) > 0)
        return FSG_NOT_SACOVR;
    using dc_vocab_read::readI32;
    layout.total = readI32(b + 0);
    layout.header = readI32(b + 16);
    layout.size_a = readI32(b + 24);
    layout.count_a = readI32(b + 28);
    layout.size_b = readI32(b + 32);
    layout.size_c = readI32(b + 40);
    layout.size_d = readI32(b + 48);
    layout.spellings = readI32(b + 52);
    layout.size_e = readI32(b + 56);
    // The two characters after "SACOVR" select the older layout, for which fsgSectionTwo does not
    // look for a third table.
    layout.old_layout = b[14] == '0' && b[15] == '3';
    // The header must cover the 64 bytes just read, and the size the data claims may not exceed
    // the bytes at hand.
    if (layout.header <= 63 || layout.total > available) return FSG_BAD_SIZES;
    // Negative sizes would let sections overlap the header or each other.
    if (layout.size_a < 0 || layout.size_b < 0 || layout.size_c < 0 || layout.size_d < 0 ||
        layout.size_e < 0 || layout.spellings < 0)
        return FSG_BAD_SIZES;
    // The sections follow the header in the order a, b, c, d, e. With header 64 and sizes 4, 56,
    // 0, 20 and 0 the end is 144: a total of 144 passes, 143 is refused, and a larger total just
    // leaves bytes behind the last section.
    int64_t end = layout.header + layout.size_a + layout.size_b + layout.size_c + layout.size_d +
                  layout.size_e;
    if (layout.total < end) return FSG_BAD_SIZES;
    // A count of at least 1 promises a first word, which needs 4 bytes.
    if (layout.count_a >= 1 && layout.size_a < 4) return FSG_BAD_SIZES;
    return 0;
}

// Checks the second section and points grammar at its tables. The section holds a state count, one
// 4-byte first-arc index per state, an arc count and 8-byte arcs, then a count with 4-byte entries
// unless the layout is old. With 3 states and 4 arcs that is 4 + 12 + 4 + 32 = 52 bytes, and at
// least 56 in the newer layout. Needs a layout that fsgCheckHeader accepted. The pointers go into
// b, so b must outlive grammar.
bool fsgSectionTwo(const unsigned char* b, const FsgLayout& layout, FSGram_& grammar)
{
    using dc_vocab_read::readI32;
    int64_t at = layout.header + layout.size_a;
    int64_t end = at + layout.size_b;
    if (end - at < 4) return false;
    int64_t states = readI32(b + at);
    // The count is compared with what the remaining bytes can hold before it is used to move on.
    // With 16 bytes left after the count, 4 states pass and 5 are refused.
    if (states < 0 || (end - at - 4) / 4 < states) return false;
    const unsigned char* first = b + at + 4;
    at += 4 + 4 * states;
    if (end - at < 4) return false;
    int64_t arcs = readI32(b + at);
    if (arcs < 0 || (end - at - 4) / 8 < arcs) return false;
    const unsigned char* arcBytes = b + at + 4;
    at += 4 + 8 * arcs;
    if (!layout.old_layout) {
        if (end - at < 4) return false;
        int64_t entries = readI32(b + at);
        if (entries < 0 || (end - at - 4) / 4 < entries) return false;
    }
    // First-arc indices may not fall or pass the arc count, so each state's arcs form a valid
    // range. For 4 arcs, 0, 2, 4 is accepted and 0, 3, 2 refused; a negative first index fails
    // against the starting 0.
    int64_t previous = 0;
    for (int64_t s = 0; s < states; ++s) {
        int64_t index = readI32(first + 4 * s);
        if (index < previous || index > arcs) return false;
        previous = index;
    }
    // Written only after the checks, so a refusal leaves the caller's grammar as it was.
    grammar = FSGram_();
    grammar.states = static_cast<int>(states);
    grammar.first_arcs = first;
    grammar.arcs = arcBytes;
    grammar.arc_count = static_cast<int>(arcs);
    return true;
}

// Maps the file, then takes either a package member or the plain data as the grammar and sets kind
// from that choice. Kind 0 is copied and the mapping dropped; kinds 1 to 4 from a plain grammar or
// package keep pointing into the mapping. For a package with a "bgf" member it also opens the
// binary grammar and moves the vocabulary to the session of its language. The messages name
// file_path, which this method does not set.
int DC_Vocab::ReadFSG(const char* path, int& kind)
{
    Sequence(Trace, 3, dc_vocab_read::kReadRoutine, 0);
    // A second read replaces what the first one kept; a word list laid
    // over the old grammar data goes with it.
    if ((file_image || !grammar_buffer.empty()) && vocab_word_list &&
        !(vocab_flags & DC_VOCAB_NO_WORD_LIST)) {
        delete vocab_word_list;
        vocab_word_list = new _Word_List("DC_Vocab", vocab_session);
    }
    releaseGrammarFile();
    // Cleared before the new file is opened, so a failed mapping leaves no pointer into the old
    // one.
    grammar_data = nullptr;
    grammar_length = 0;
    grammar_buffer.clear();

    file_image = new SharedFileImage(path ? path : "", 0, 0);
    if (file_image->message) {
        LoggerP->Message(93, dc_vocab_read::kMsgMapping, LOG_ARG_TEXT, dc_vocab_read::logId(),
                         LOG_ARG_TEXT, dc_vocab_read::kReadRoutine, LOG_ARG_TEXT,
                         file_image->message, LOG_ARG_TEXT,
                         escape_log_controls(file_path.c_str()).c_str(), 0);
        delete file_image;
        file_image = nullptr;
        return -1;
    }
    const char* data = file_image->data;
    int size = file_image->length;

    int result = 0;
    package = new FilePKG(data, size, path);
    if (dc_vocab_read::isPackage(*package)) {
        // The order matters: a package holding both "vid" and "fsg" is taken as kind 3, and "fsg"
        // is used only when the other two are absent or empty.
        static const struct {
            const char* member;
            int kind;
        } kMembers[] = {{"vid", 3}, {"fsm", 4}, {"fsg", 2}};
        bool found = false;
        for (const auto& m : kMembers) {
            const char* member = nullptr;
            int length = package->Find(m.member, &member);
            if (length > 0) {
                kind = m.kind;
                grammar_data = member;
                grammar_length = length;
                result = length;
                found = true;
                break;
            }
        }
        if (!found) return DC_VOCAB_INVALID_DATA;
    } else {
        delete package;
        package = nullptr;
        grammar_data = data;
        grammar_length = size;
        result = size;
        // Also ensures that the 8-byte comparison and the two header words read below lie inside
        // the data.
        if (size <= 63) {
            dc_vocab_read::fileMessage(102, dc_vocab_read::kMsgHeader, dc_vocab_read::kReadRoutine,
                                       file_path);
            return DC_VOCAB_INVALID_DATA;
        }
        if (std::memcmp(data, "VITIMAGE", 8) == 0) {
            kind = 4;
            // The data pointer goes before the mapping it points into. Nothing of a Viterbi image
            // is kept here; the 1 returned only says that one was found.
            grammar_data = nullptr;
            grammar_length = 0;
            delete file_image;
            file_image = nullptr;
            return 1;
        }
        kind = (dc_vocab_read::readU32(dc_vocab_read::fsgBytes(data) + 4) & 0x80000000u) ? 1 : 0;
    }

    if (kind == 1 || kind == 2) {
        // A package member can be shorter than 8 bytes; plain data of kind 1 has already passed
        // the 64-byte check.
        if (grammar_length < 8) {
            dc_vocab_read::fileMessage(102, dc_vocab_read::kMsgHeader, dc_vocab_read::kReadRoutine,
                                       file_path);
            return DC_VOCAB_INVALID_DATA;
        }
        if (dc_vocab_read::readU32(dc_vocab_read::fsgBytes(grammar_data) + 4) !=
            dc_vocab_read::kByteOrderMark) {
            dc_vocab_read::fileMessage(95, dc_vocab_read::kMsgByteOrder,
                                       dc_vocab_read::kReadRoutine, file_path);
            return DC_VOCAB_INVALID_DATA;
        }
    }
    // The first word of a kind 0 file is the grammar's length. A 200-byte file whose word says 128
    // has 128 bytes copied and returns 128; a length of 0, or one past the file's end, is refused.
    // Owning a copy lets the mapping be released at once.
    if (kind == 0) {
        int64_t length = dc_vocab_read::readI32(dc_vocab_read::fsgBytes(data));
        if (length < 1 || length > size) {
            dc_vocab_read::fileMessage(97, dc_vocab_read::kMsgInvalid, dc_vocab_read::kReadRoutine,
                                       file_path);
            return DC_VOCAB_INVALID_DATA;
        }
        grammar_buffer.assign(data, data + length);
        grammar_data = reinterpret_cast<const char*>(grammar_buffer.data());
        grammar_length = static_cast<int>(length);
        delete file_image;
        file_image = nullptr;
        return static_cast<int>(length);
    }
    // The mapping stays, as grammar_data points into it. Past this line the kind is 2, 3 or 4,
    // which means package is set.
    if (kind == 1) return result;

    // A missing "bgf" is not an error: the grammar is accepted and the vocabulary stays in its
    // session.
    if (!package->Present("bgf")) {
        deco_log(LOG_ENG, 1, ">> No bgf in %s (type %d)\n", escape_log_controls(path).c_str(),
                 kind);
        return result;
    }
    void* handle = nullptr;
    // The whole package is opened, not the member found above.
    if (lxgpOpen(data, size, dc_vocab_read::kLxgpFirstParse, &handle) != 0) {
        dc_vocab_read::fileMessage(97, dc_vocab_read::kMsgInvalid, dc_vocab_read::kReadRoutine,
                                   file_path);
        return DC_VOCAB_INVALID_DATA;
    }
    grammar_handle = handle;
    const char* language = nullptr;
    lxgpLanguage(grammar_handle, &language);
    // A language without a session refuses the file, whereas DefineGramBuff falls back to the
    // current session.
    vocab_session = findSession(language);
    if (!vocab_session) {
        deco_log(LOG_ENG, 1, ">> Unsupported language %s\n", escape_log_controls(language).c_str());
        dc_vocab_read::fileMessage(97, dc_vocab_read::kMsgInvalid, dc_vocab_read::kReadRoutine,
                                   file_path);
        return DC_VOCAB_INVALID_DATA;
    }
    Session* current = getGlobalSession();
    // Assigning sessionState lasts beyond this call and also changes the log id that later
    // messages carry.
    if (vocab_session != current) {
        deco_log(LOG_ENG, 1, "DC_Vocab::ReadFSG - grammar language is %s\n",
                 dc_vocab_read::text(vocab_session->language));
        // The session of another user stays that user's.
        if (!current || sessionsOfOneUser(vocab_session, current)) sessionState = vocab_session;
    }
    return result;
}

// Finds the grammar in the buffer, either directly or as the "fsg" member of a package, checks its
// header and second section, and then builds a new word list from the spellings in section d. The
// list is laid over the buffer's bytes, so the buffer must stay in place while the list is in use.
int DC_Vocab::DefineGramBuff(const char* path, void* buffer, int size, int, int*, _SM_VOCWORD**)
{
    Sequence(Trace, 3, dc_vocab_read::kBuffRoutine, 0);
    file_path = dc_vocab_read::text(path);
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    // A null buffer or a size of 0 or less counts as no bytes, and is then refused by the 64-byte
    // check.
    int64_t available = buffer && size > 0 ? size : 0;

    FilePKG view(buffer, static_cast<int>(available), path);
    if (available >= 8 && dc_vocab_read::isPackage(view)) {
        // The view replaces an earlier one; the mapped image stays.
        lxgpClose(grammar_handle);
        // Set to null at once, because the paths below may return or go on without opening another
        // handle.
        grammar_handle = nullptr;
        delete package;
        package = new FilePKG(buffer, static_cast<int>(available), path);
        // Only "fsg" is accepted here; a package with just "vid" or "fsm", which ReadFSG takes, is
        // refused.
        const char* member = nullptr;
        int length = package->Find("fsg", &member);
        if (length <= 0) {
            dc_vocab_read::fileMessage(97, dc_vocab_read::kMsgInvalid, dc_vocab_read::kBuffRoutine,
                                       file_path);
            return DC_VOCAB_BAD_FILE;
        }
        if (package->Present("bgf")) {
            void* handle = nullptr;
            if (lxgpOpen(buffer, static_cast<int>(available), dc_vocab_read::kLxgpFirstParse,
                         &handle) != 0) {
                dc_vocab_read::fileMessage(97, dc_vocab_read::kMsgInvalid,
                                           dc_vocab_read::kBuffRoutine, file_path);
                return DC_VOCAB_BAD_FILE;
            }
            grammar_handle = handle;
            const char* language = nullptr;
            lxgpLanguage(grammar_handle, &language);
            Session* current = getGlobalSession();
            Session* found = findSession(language);
            // An unknown language falls back to the current session. Unlike ReadFSG, this method
            // leaves sessionState alone.
            vocab_session = found ? found : current;
            if (vocab_session != current)
                deco_log(LOG_ENG, 1,
                         "DC_Vocab::DefineGramBuff: Embedded has lang %s but parent has %s ???\n",
                         escape_log_controls(language).c_str(),
                         current ? dc_vocab_read::text(current->language) : "");
        } else {
            deco_log(LOG_ENG, 1, ">> No bgf in nested %s (type %d)\n",
                     escape_log_controls(file_path.c_str()).c_str(), 2);
        }
        // From here the member stands for the whole grammar, so header offsets count from its
        // start and its own length is the limit.
        b = dc_vocab_read::fsgBytes(member);
        available = length;
        if (available <= 63) {
            dc_vocab_read::fileMessage(102, dc_vocab_read::kMsgHeader, dc_vocab_read::kBuffRoutine,
                                       file_path);
            return DC_VOCAB_BAD_FILE;
        }
    } else {
        if (available <= 63) {
            dc_vocab_read::fileMessage(102, dc_vocab_read::kMsgHeader, dc_vocab_read::kBuffRoutine,
                                       file_path);
            return DC_VOCAB_BAD_FILE;
        }
        // The second word is only logged for a plain buffer; it does not affect whether the
        // grammar is accepted.
        deco_log(LOG_ENG, 1, ">> HACK - Ignore privdata %d\n", dc_vocab_read::readI32(b + 4));
    }

    FsgLayout layout;
    int checked = fsgCheckHeader(b, available, layout);
    if (checked == FSG_NOT_SACOVR) {
        dc_vocab_read::fileMessage(97, dc_vocab_read::kMsgInvalid, dc_vocab_read::kBuffRoutine,
                                   file_path);
        return DC_VOCAB_BAD_FILE;
    }
    // The tables are read only to have them checked; sections is not used afterwards.
    FSGram_ sections;
    // Any header failure other than a wrong signature ends here as a size error, and the short
    // circuit keeps fsgSectionTwo from working on sizes that were refused.
    if (checked != 0 || !fsgSectionTwo(b, layout, sections)) {
        dc_vocab_read::fileMessage(94, dc_vocab_read::kMsgSize, dc_vocab_read::kSizeRoutine,
                                   file_path);
        return DC_VOCAB_BAD_FILE;
    }

    // The spellings, then the session's inter-word silence word.
    if (!(vocab_flags & DC_VOCAB_NO_WORD_LIST)) {
        // The session's own silence word replaces the default only if the session, its speaker
        // record and the word in it are all set.
        const char* silence = dc_vocab_read::kDefaultSilence;
        if (vocab_session && vocab_session->speaker_record &&
            vocab_session->speaker_record->interword_silence)
            silence = vocab_session->speaker_record->interword_silence;
        // An empty area holds no spelling; otherwise the list refuses an
        // area without its closing NUL or with fewer spellings than the
        // header claims.
        if (layout.spellings > 0 && layout.size_d == 0) {
            dc_vocab_read::fileMessage(94, dc_vocab_read::kMsgSize, dc_vocab_read::kSizeRoutine,
                                       file_path);
            return DC_VOCAB_BAD_FILE;
        }
        // Built apart from the current list, so that a refusal below leaves the vocabulary with
        // the list it had.
        _Word_List* list = new _Word_List("DC_Vocab", vocab_session);
        // Spellings start after the header and sections a, b and c. With header 64 and sizes 4, 56
        // and 0 that is offset 124.
        int64_t at = layout.header + layout.size_a + layout.size_b + layout.size_c;
        int words =
            list->Initialize(static_cast<int>(layout.size_d), reinterpret_cast<const char*>(b + at),
                             dc_vocab_read::kWordListFlags, static_cast<int>(layout.spellings),
                             nullptr, 0, nullptr, silence);
        if (words < 0) {
            delete list;
            dc_vocab_read::fileMessage(94, dc_vocab_read::kMsgSize, dc_vocab_read::kSizeRoutine,
                                       file_path);
            return DC_VOCAB_BAD_FILE;
        }
        delete vocab_word_list;
        vocab_word_list = list;
        // The old cursor belonged to the list just deleted. The new one is placed at the value
        // Initialize returned and marked as finished.
        word_cursor = Word_ListIterator();
        word_cursor.position = words;
        word_cursor.exhausted = 1;
    }
    // Section 1's first word (with a count of at least 1) and section 2's
    // tables were read above; compiling them does nothing here.  The
    // grammar copy goes, unless the list now lies over it.
    const unsigned char* own = grammar_buffer.data();
    // True when the caller passed in this record's own copy, such as the one ReadFSG makes for
    // kind 0. Clearing it then would leave the new list reading lost storage.
    bool listOverCopy = !grammar_buffer.empty() && static_cast<const void*>(buffer) >= own &&
                        static_cast<const void*>(buffer) < own + grammar_buffer.size();
    if (!listOverCopy) {
        // Only a pointer to the copy is dropped; one into the mapped file stays valid and is kept.
        if (grammar_data == reinterpret_cast<const char*>(own)) {
            grammar_data = nullptr;
            grammar_length = 0;
        }
        grammar_buffer.clear();
    }
    return 0;
}

// --- dumps -----------------------------------------------------------------

void DC_Vocab::PrintArc(int number, FSGarc_& arc, FSGram_&)
{
    // Scores are log10 times 256. A score of -256 prints as probability 0.100 and logarithm -1.00;
    // -77 gives about 0.500 and -0.30.
    double logprob = arc.score / 256.0;
    // This arc form packs two numbers into extra, printed as high part and low byte: 0x0203 shows
    // as [2: 3].
    deco_log(LOG_VOC, 1, "    \t%d:  ->  %d\t(%6.3f %6.2f ) [%d: %d] \t%d ", number, arc.next,
             std::pow(10.0, logprob), logprob, arc.extra >> 8, arc.extra & 0xff, arc.word);
    int externs = externCount();
    if (externs > 0 && arc.word >= dc_vocab_read::kExternBase - externs)
        deco_log(LOG_VOC, 1, "<%s>\n", escape_log_controls(Spelling(arc.word)).c_str());
    else
        deco_log(LOG_VOC, 1, "%s\n", escape_log_controls(Spelling(arc.word)).c_str());
}

void DC_Vocab::PrintArc(int number, FSGarcX_& arc, FSGram_&)
{
    double logprob = arc.score / 256.0;
    deco_log(LOG_VOC, 1, "    \t%d:  ->  %d\t(%6.3f %6.2f ) [%d] \t%d ", number, arc.next,
             std::pow(10.0, logprob), logprob, arc.extra, arc.word);
    int externs = externCount();
    // This form also tests the upper bound, so word numbers from 0x10000 up print as ordinary
    // words and not in angle brackets.
    if (externs > 0 && arc.word >= dc_vocab_read::kExternBase - externs &&
        arc.word < dc_vocab_read::kExternBase)
        deco_log(LOG_VOC, 1, "<%s>\n", escape_log_controls(Spelling(arc.word)).c_str());
    else
        deco_log(LOG_VOC, 1, "%s\n", escape_log_controls(Spelling(arc.word)).c_str());
}

void DC_Vocab::PrintState(FSGarc_* arcs, int count, FSGram_& grammar)
{
    // The number passed on counts from the state's own first arc, matching the "rel arc" column
    // heading that PrintMach writes.
    for (int a = 0; a < count; ++a)
        PrintArc(a, arcs[a], grammar);
}

void DC_Vocab::PrintState(FSGarcX_* arcs, int count, FSGram_& grammar)
{
    for (int a = 0; a < count; ++a)
        PrintArc(a, arcs[a], grammar);
}

// Prints a grammar held in one of two forms: a list of state records when first_arcs is null,
// otherwise a first-arc table with packed arcs. The last state is the final one and is named in
// the heading, so both loops stop before it.
void DC_Vocab::PrintMach(FSGram_& grammar)
{
    if (!LoggerP->IsOn(LOG_VOC, 1)) return;
    deco_header(LOG_VOC, 1, "Dumping a compiled grammar");
    deco_log(LOG_VOC, 1, "    Final State is %d, with %d external vocabs\n", grammar.states - 1,
             externCount());
    deco_log(LOG_VOC, 1, "  rel arc:  ->  next    ( prob logprb )        Word\n");
    if (!grammar.first_arcs) {
        growable_array<fsgState>* list = grammar.state_list;
        // The smaller of the list's count and the grammar's state count is used, so neither can
        // lead past the list's end; a null list prints no states.
        int states = list ? list->count : 0;
        if (states > grammar.states) states = grammar.states;
        for (int s = 0; s < states - 1; ++s) {
            fsgState& state = list->items[s];
            // A state with no arc array is shown with 0 arcs whatever its count says.
            int count = state.arcs && state.count > 0 ? state.count : 0;
            deco_log(LOG_VOC, 1, "\n    State #%d has %d arcs\n", s, count);
            PrintState(state.arcs, count, grammar);
        }
        deco_log(LOG_VOC, 1, "\n");
        return;
    }
    // The table and arcs may lie at any address: each state's arcs are
    // read into aligned storage, every index held to the arcs there are.
    size_t arcSize = grammar.extended ? sizeof(FSGarcX_) : sizeof(FSGarc_);
    for (int s = 0; s < grammar.states - 1; ++s) {
        int64_t from = dc_vocab_read::readI32(grammar.first_arcs + 4 * s);
        // A state's arcs end where the next state's begin. With first arcs 0, 2, 5, state 0 has 2
        // arcs, state 1 has 3, and state 2 is final.
        int64_t to = s + 1 < grammar.states
                         ? dc_vocab_read::readI32(grammar.first_arcs + 4 * (s + 1))
                         : grammar.arc_count;
        // Grammars can reach this dump without having passed fsgSectionTwo, so the range is cut to
        // the arcs present and a falling pair of indices counts as 0 arcs.
        if (from < 0) from = 0;
        if (to > grammar.arc_count) to = grammar.arc_count;
        int count = to > from ? static_cast<int>(to - from) : 0;
        deco_log(LOG_VOC, 1, "\n    State #%d has %d arcs\n", s, count);
        if (count == 0 || !grammar.arcs) continue;
        const unsigned char* first = grammar.arcs + static_cast<size_t>(from) * arcSize;
        if (grammar.extended) {
            std::vector<FSGarcX_> arcs(static_cast<size_t>(count));
            std::memcpy(arcs.data(), first, arcs.size() * arcSize);
            PrintState(arcs.data(), count, grammar);
        } else {
            std::vector<FSGarc_> arcs(static_cast<size_t>(count));
            std::memcpy(arcs.data(), first, arcs.size() * arcSize);
            PrintState(arcs.data(), count, grammar);
        }
    }
    deco_log(LOG_VOC, 1, "\n");
}

void DC_Vocab::PrintMach(growable_array<fsgState>* states, char* label)
{
    if (!LoggerP->IsOn(LOG_VOC, 1)) return;
    FSGram_ grammar;
    // Wraps the list in a temporary grammar, so the other PrintMach does the printing and the
    // label follows the dump. The grammar only borrows the list.
    grammar.states = states ? states->count : 0;
    grammar.state_list = states;
    PrintMach(grammar);
    deco_log(LOG_VOC, 1, "    -->> %s\n", escape_log_controls(label).c_str());
}

// --- output files named through a resolver ---------------------------------

fileClass::fileClass(const char* tag, const char* name, const char* extension, Resolve* resolver)
{
    // Builds "name.extension", with a null part taken as empty, and cuts it to the size of
    // file_name. The resolver then turns that name into a path. Failure to open is logged but not
    // thrown, so users of the object must test file before writing.
    std::snprintf(file_name, sizeof(file_name), "%s.%s", dc_vocab_read::text(name),
                  dc_vocab_read::text(extension));
    const char* path = nullptr;
    if (resolver) {
        // The name has to be set under the tag before File asks for that same tag in the
        // "Vocabulary" stanza.
        resolver->Set("Vocabulary", tag, file_name);
        resolver->SetStanza("Vocabulary");
        path = resolver->File(tag, 1);
    }
    // Without a resolver, or when it gives no path, no open is tried here and the message below
    // shows the plain file name instead.
    if (path) file = fopen_regular_file(path, "wb");
    if (!file)
        dc_vocab_read::fileMessage(4, kMsgOpen, dc_vocab_read::kFileRoutine,
                                   LoggerP->filename_to_utf8(path ? path : file_name));
}

fileClass::~fileClass()
{
    // fclose may not be given a null pointer, which is what file holds after a failed open.
    if (file) std::fclose(file);
}
