// The pronunciation service of a session.
#include "bsi_direct.h"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bsfcloud.h"
#include "bsfpool.h"
#include "bsftrans.h"
#include "corvane.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "deco_speaker.h"
#include "language.h"
#include "logfile.h"
#include "nlsfunc.h"
#include "resolve.h"
#include "server_text.h"
#include "session.h"
#include "shared_file_image.h"
#include "spchacom.h"
#include "spellcheck.h"
#include "strlst.h"
#include "wordlst.h"

namespace bsi_direct_unit {

// The first two %s take the session's log id and the routine's name, a third the file or string
// concerned. Callers put LOG_ARG_TEXT before each argument and end the list with 0, so a new %s
// needs a new pair before that 0.
const char kMsgBadData[] = "DRQAE0009W: %s %s: Bad data in file '%s'.";
const char kMsgNullString[] = "DRQAE0065W: %s %s: Invalid null string specified.";
const char kMsgBadSoundsLike[] = "DRQAE0066W: %s %s: Invalid character in sounds-like string '%s'.";

const char kRoutineOpen[] = "BSI_Direct::Open_Session";
const char kRoutineQueryPron[] = "BSI_Direct::Query_Pronunciation";
const char kRoutineQueryBsf[] = "BSI_Direct::Query_Baseforms";
const char kRoutineConvert[] = "BSI_Direct::slsConvert";
const char kRoutineInitialize[] = "BSI_Direct::slsInitialize";

// The inter-word silence spelling when the session has no decoder
// parameters.
const char kDefaultSilence[] = "<silence>";

// Initial size of the result lists: entries and bytes an entry.
const int kListEntries = 50;
const int kListEntryBytes = 40;

// "    <routine: Error!> <text>" at ENG level 1.
void errorTrace(const char* routine, const char* text)
{
    if (!engOn(1)) return;
    LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", routine, text);
}

// Puts the lowest byte first whatever the host's byte order, and needs no alignment: bytes 1, 2,
// 0, 0 give 1 + 2 * 256 = 513. Four bytes must be readable at p.
uint32_t readLittle32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The whole file at path into bytes; false when it cannot be read or is
// larger than limit.
bool readWholeFile(const char* path, long limit, std::vector<unsigned char>& bytes)
{
    FILE* file = fopen_regular_file(path);
    if (!file) return false;
    struct stat info;
    // The size comes from the open handle, so it belongs to the very file read below. A file of
    // exactly limit bytes is still accepted.
    bool ok = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
              info.st_size <= limit;
    if (ok) {
        bytes.resize((size_t)info.st_size);
        // An empty file succeeds with empty bytes; a read shorter than the size just taken fails.
        ok = bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    std::fclose(file);
    return ok;
}

// The result lists of the queries: made on first use, emptied by every
// later call, kept until the process ends.
struct ResultLists {
    // The two lists are filled in step: entry i of second belongs to entry i of first.
    StrLst first;
    StrLst second;
    bool made = false;

    // 0, or -1 when they cannot be made.
    int prepare()
    {
        if (made) {
            first.Clear();
            second.Clear();
            return 0;
        }
        if (first.Initialize(kListEntries, kListEntryBytes) != 0 ||
            second.Initialize(kListEntries, kListEntryBytes) != 0)
            return -1;
        // Set only once both lists are ready, so a failed attempt is tried again by the next
        // query.
        made = true;
        return 0;
    }
};

// One pair of lists serves all BSI_Direct objects, so a query with a count on one object empties
// the arrays an earlier query on another returned. Callers must be done with them by then.
ResultLists& pronunciationLists()
{
    static ResultLists lists;  // sounds, phones
    return lists;
}

// Kept apart from the pronunciation lists, so that a baseform query leaves pronunciations already
// handed out in place.
ResultLists& baseformLists()
{
    static ResultLists lists;  // spells_list, sounds_list
    return lists;
}

}  // namespace bsi_direct_unit

BSI_Direct::BSI_Direct()
    : resolver_(new Resolve("Addword", 1, 0)), iterator_(new kado_baseform::BsfCloudIterator())
{
    sounds_like_[0] = '\0';
}

BSI_Direct::~BSI_Direct()
{
    delete resolver_;
    delete iterator_;
}

const char* BSI_Direct::logId() const { return SessionLog::getLogId(session_); }

// Null without a cloud as well, so callers need to test only the pool.
BsfPool* BSI_Direct::poolOf(int number) const { return cloud_ ? cloud_->Pool(number) : nullptr; }

// Looks the pool up by its number again on each call. The remembered pointer is merely compared
// until the cloud confirms it.
BsfPool* BSI_Direct::UserPool() const
{
    // A pool the cloud has removed since is gone.
    return user_pool_ && poolOf(user_pool_number_) == user_pool_ ? user_pool_ : nullptr;
}

// Returns 0, or -1 when the service cannot be used with this file, type or pool. kBuilderTestree
// alone may go on without a readable file and without a user pool.
int BSI_Direct::Open_Session(const char* path, int pool, Session* session, int type)
{
    using namespace bsi_direct_unit;
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::Open_Session", 0);
    session_ = session;
    // Closing first lets a service that is already open be opened again for another session.
    resolver_->close();
    if (resolver_->open(path, 0, nullptr) != 0 && type != kBuilderTestree) {
        LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kRoutineOpen,
                         LOG_ARG_TEXT, LoggerP->filename_to_utf8(path ? path : ""), 0);
        return -1;
    }
    switch (type) {
        case kBuilderPhonetic:
            resolver_->SetStanza("Phonetic Baseform Builder");
            resolver_->Parameter("Build Baseforms", build_baseforms_, 1, INT_MIN + 1, INT_MAX, 0);
            // A value of 0 in the stanza switches the builder off, and opening then fails before a
            // pool is chosen.
            if (build_baseforms_ == 0) return -1;
            resolver_->Parameter("Reject Thresh", reject_threshold_, 0.0, -FLT_MAX, FLT_MAX, 0);
            resolver_->Parameter("Reject Thresh Scale", reject_threshold_scale_, 0.5, -FLT_MAX,
                                 FLT_MAX, 0);
            break;
        case kBuilderPlain:
            // The plain builder reads no parameters; its mode is fixed here.
            build_baseforms_ = 2;
            break;
        case kBuilderTestree:
            resolver_->SetStanza("Testree Control");
            break;
        default:
            return -1;
    }

    cloud_ = session ? session->bsf_cloud : nullptr;
    // The low 16 bits are taken as a signed number: 0xFFFF becomes -1, which selects no pool, and
    // 0x10003 becomes 3.
    const int number = (int16_t)(pool & 0xFFFF);
    BsfPool* chosen = number >= 0 ? poolOf(number) : nullptr;
    if (chosen && !chosen->fileNameM) chosen = nullptr;  // not loaded
    // Pointer and number are stored together because UserPool compares one with what the cloud
    // holds under the other.
    user_pool_ = chosen;
    user_pool_number_ = chosen ? number : -1;
    if (!chosen && type != kBuilderTestree) return -1;
    // The new session may have another language, so the old table goes; the next conversion loads
    // the right one.
    clearConversion();
    return 0;
}

// Afterwards the queries find no cloud: Query_Baseforms returns 0 with a count of 0,
// Reset_Temp_Pool returns 1, and Query_Pronunciation without a vocabulary returns
// SM_RC_NOT_INVOCAB.
void BSI_Direct::Close_Session()
{
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::Close_Session", 0);
    // The session's clean-up deletes the cloud once the service is closed.
    cloud_ = nullptr;
    user_pool_ = nullptr;
    user_pool_number_ = -1;
    clearConversion();
    resolver_->close();
}

// Unlike dropTable alone, this also clears the loaded mark, so that the next conversion looks for
// the session's table again.
void BSI_Direct::clearConversion()
{
    conversion_loaded_ = 0;
    dropTable();
}

void BSI_Direct::dropTable()
{
    // The pairs point into conversion_data_ and the two index vectors refer to the pairs, so all
    // of them must go together.
    pairs_.clear();
    firstStart_.clear();
    byFirst_.clear();
    conversion_data_.clear();
    output_.clear();
    output_room_ = 0;
}

// --- pronunciations ---------------------------------------------------------

bool BSI_Direct::hasPhones(int number) const
{
    // The first byte of a phone string is the number of phones that follow it.
    const unsigned char* phones = cloud_ ? cloud_->PPhones(number) : nullptr;
    return phones && phones[0] > 0;
}

// Adds the pronunciation of one baseform to both lists. A baseform that is skipped also gives 0;
// -1 means only that a list could not take its entry.
int BSI_Direct::Copy_Prons(int number, StrLst& sounds, StrLst& phones,
                           std::vector<std::string>& seen)
{
    const unsigned char* string = cloud_ ? cloud_->PPhones(number) : nullptr;
    // A baseform without phones is no pronunciation.
    if (!string || string[0] == 0) return 0;
    // The key holds the count byte and the phones, so phones 5 and 7 make the three bytes 2, 5, 7.
    // Giving the length explicitly keeps phones of value 0 in the comparison.
    const std::string key(reinterpret_cast<const char*>(string), (size_t)string[0] + 1);
    // Baseforms with the same phones are listed once, with the sounds-like of the first one met.
    for (const std::string& s : seen)
        if (s == key) return 0;
    BsfTrans* trans = cloud_->Transducer();
    std::string names;
    for (int i = 1; i <= string[0]; ++i) {
        const char* name = trans ? trans->Get(string[i]) : nullptr;
        if (!name) return 0;  // a phone outside the phone set
        if (i > 1) names += ' ';
        names += name;
    }
    // Recorded only when all phones have names, so a baseform given up above leaves no trace.
    seen.push_back(key);
    const char* soundsLike = cloud_->SoundsLike(number);
    // If the second Add fails, the lists differ in length; the caller must clear both on -1.
    if (phones.Add(names.c_str()) != 0 || sounds.Add(soundsLike ? soundsLike : "") != 0) return -1;
    return 0;
}

// With a null count this is an existence test: 0 if some matching baseform has phones, otherwise
// SM_RC_NOT_INVOCAB, with the result lists untouched. With a count it collects the distinct
// pronunciations, from the named vocabulary's lexemes if one is given, else from the whole cloud.
int BSI_Direct::Query_Pronunciation(const char* spelling, int exact, const char* vocabulary,
                                    int argument, int* count, char*** sounds, char*** phones)
{
    using namespace bsi_direct_unit;
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::Query_Pronunciation", 0);
    const bool existence = count == nullptr;
    ResultLists& lists = pronunciationLists();
    // The outputs are cleared before anything can fail, so an error return leaves no stale
    // pointers behind.
    if (!existence) {
        *count = 0;
        if (sounds) *sounds = nullptr;
        if (phones) *phones = nullptr;
        if (lists.prepare() != 0) {
            LoggerP->Message(1, kMsgStorage, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kRoutineQueryPron,
                             LOG_ARG_TEXT, "sounds", 0);
            errorTrace("BSI_Direct::Query_Pronunciation: Error!",
                       "Failed to allocate storage for sounds-like spellings");
            return SM_RC_SERVER_MALLOC_ERROR;
        }
    }
    if (!spelling) return SM_RC_NOT_INVOCAB;
    std::vector<std::string> seen;
    int collected = 0;
    auto take = [&](int number) -> bool {
        // True to stop: an existence test found one, or no storage.
        if (number < 0) return false;
        if (existence) return hasPhones(number);
        if (Copy_Prons(number, lists.first, lists.second, seen) != 0) {
            collected = -1;
            return true;
        }
        return false;
    };

    bool stopped = false;
    if (vocabulary) {
        // The last argument is 0 to begin the search and 1 to go on to the next vocabulary that
        // matches.
        for (DC_Vocab* vocab = Vocab_List.Find(vocabulary, argument, 0); vocab && !stopped;
             vocab = Vocab_List.Find(vocabulary, argument, 1)) {
            if ((vocab->vocab_flags & DC_VOCAB_NO_WORD_LIST) || !vocab->vocab_word_list) continue;
            Word_ListIterator it;
            // Both vectors are indexed by the lexeme number, so the shorter one limits the walk.
            const size_t lexemes =
                std::min(vocab->lexeme_words.size(), vocab->lexeme_baseforms.size());
            // The spelling is given once; null then continues from the place kept in the iterator.
            for (int w = vocab->vocab_word_list->Find(it, spelling); w >= 0 && !stopped;
                 w = vocab->vocab_word_list->Find(it, nullptr)) {
                int l = vocab->First_Lexeme(w);
                // The lexemes of a word are adjacent, so the walk ends at the first one that
                // belongs to another word. Lexeme 0 is not accepted.
                for (; l > 0 && (size_t)l < lexemes && l < vocab->lexeme_total &&
                       vocab->lexeme_words[(size_t)l] == w && !stopped;
                     ++l) {
                    const int32_t baseform = vocab->lexeme_baseforms[(size_t)l];
                    if (baseform < 0) continue;
                    // The vocabulary's pool bits turn its own baseform index into a number for the
                    // cloud: bits 0x20000 and index 5 give 0x20005.
                    stopped = take(vocab->pool_bits | baseform);
                }
            }
        }
    } else if (cloud_) {
        *iterator_ = kado_baseform::BsfCloudIterator();
        // As with the word list, the spelling starts the search and null continues it, which
        // relies on the iterator having been reset just before.
        for (int number = cloud_->Find_Baseform(*iterator_, spelling, exact, exact, 0, 0);
             number >= 0 && !stopped;
             number = cloud_->Find_Baseform(*iterator_, nullptr, exact, exact, 0, 0))
            stopped = take(number);
    }

    // In an existence test take stops only on a baseform with phones, so stopped is itself the
    // answer.
    if (existence) return stopped ? 0 : SM_RC_NOT_INVOCAB;
    if (collected < 0) {
        errorTrace("BSI_Direct::Query_Pronunciation: Error!",
                   "Failed to allocate storage for pronunciations");
        // A partial result is not returned; clearing also evens out lists left at different
        // lengths.
        lists.first.Clear();
        lists.second.Clear();
        return SM_RC_SERVER_MALLOC_ERROR;
    }
    // Also reached when the spelling was found but none of its baseforms had usable phones.
    if (lists.second.Size() == 0) return SM_RC_NOT_INVOCAB;
    *count = lists.second.Size();
    // The arrays remain the property of the shared lists; the caller must not free them.
    if (sounds) *sounds = lists.first.List();
    if (phones) *phones = lists.second.List();
    return 0;
}

// Lists the distinct pairs of spelling and sounds-like in the user pool, or in the cloud's glue
// pool when temporary is set. A missing pool is no error: the result is 0 with a count of 0.
int BSI_Direct::Query_Baseforms(int* count, char*** spellings, char*** sounds, int temporary)
{
    using namespace bsi_direct_unit;
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::Query_Baseforms", 0);
    if (count) *count = 0;
    if (spellings) *spellings = nullptr;
    if (sounds) *sounds = nullptr;
    BsfPool* pool = temporary ? (cloud_ ? poolOf(cloud_->GluePool()) : nullptr) : UserPool();
    if (!pool) return 0;
    ResultLists& lists = baseformLists();
    if (lists.prepare() != 0) {
        LoggerP->Message(1, kMsgStorage, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kRoutineQueryBsf,
                         LOG_ARG_TEXT, "spells_list", 0);
        errorTrace("BSI_Direct::Query_Baseforms: Error!",
                   "Failed to allocate storage for spellings");
        return SM_RC_SERVER_MALLOC_ERROR;
    }
    // Only the temporary pool is filtered: spellings the checker matches are left out.
    SpellCheck* checker = temporary ? cloud_->Spell_Checker() : nullptr;
    // The baseforms of one spelling come one after the other; the
    // sounds-likes listed for the current one are pointers into the pool.
    const char* current = nullptr;
    bool skipping = false;
    listed_.clear();
    pool->Iterate();
    for (int n = pool->Next(); n >= 0; n = pool->Next()) {
        const char* spelling = pool->Spelling(n);
        if (!spelling) continue;
        // The pointer comparison spares the strcmp when neighbouring baseforms share one string.
        if (!current || (spelling != current && std::strcmp(spelling, current) != 0)) {
            current = spelling;
            listed_.clear();
            // Decided once for each run of equal spellings and then applied to all its baseforms.
            skipping = checker && checker->Match(spelling) != nullptr;
        }
        if (skipping) continue;
        const char* soundsLike = pool->SoundsLike(n);
        // A missing sounds-like counts as an empty one, so the two are duplicates of each other.
        if (!soundsLike) soundsLike = "";
        bool again = false;
        for (const char* s : listed_)
            if (std::strcmp(s, soundsLike) == 0) again = true;
        // A spelling with the sounds-likes x, y, x yields two entries. The comparison covers only
        // the current run, which is why equal spellings must be adjacent.
        if (again) continue;
        listed_.push_back(soundsLike);
        if (lists.first.Add(spelling) != 0 || lists.second.Add(soundsLike) != 0) {
            errorTrace("BSI_Direct::Query_Baseforms: Error!",
                       "Failed to allocate storage for spellings");
            lists.first.Clear();
            lists.second.Clear();
            return SM_RC_SERVER_MALLOC_ERROR;
        }
    }
    if (count) *count = lists.first.Size();
    if (spellings) *spellings = lists.first.List();
    if (sounds) *sounds = lists.second.List();
    return 0;
}

// Returns 1 when there is no glue pool, else 0, even if no silence could be added.
int BSI_Direct::Reset_Temp_Pool()
{
    using namespace bsi_direct_unit;
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::Reset_Temp_Pool", 0);
    BsfPool* pool = cloud_ ? poolOf(cloud_->GluePool()) : nullptr;
    if (!pool) return 1;
    pool->Delete(nullptr, nullptr, 1);
    // The session's decoder parameters, as they are now: the session
    // loads and unloads them on its own.
    const SpeakerRecord* parameters = session_ ? session_->speaker_record : nullptr;
    const char* silence = parameters && parameters->interword_silence
                              ? parameters->interword_silence
                              : kDefaultSilence;
    *iterator_ = kado_baseform::BsfCloudIterator();
    // The whole cloud is searched, after the deletion, so the silence is added only when no
    // baseform for it is left to be found.
    if (cloud_->Find_Baseform(*iterator_, silence, 0, 0, 0, 0) < 0) {
        BsfTrans* trans = cloud_->Transducer();
        // The phone is stored in a single byte, hence the range; a value outside it would be cut
        // to a different phone.
        if (trans && trans->silencePhoneM >= 0 && trans->silencePhoneM <= 255) {
            const unsigned char phone = (unsigned char)trans->silencePhoneM;
            pool->Add(silence, "", &phone, 1, 1);
        }
    }
    return 0;
}

// --- sounds-like conversion -------------------------------------------------

void BSI_Direct::initializeWhenNeeded()
{
    // Without a session the language is null, and slsInitialize then settles for having no table.
    if (!conversion_loaded_) slsInitialize(session_ ? session_->language : nullptr);
}

// Finds the language's .lid file, reads from it the name of the conversion file, and hands that
// file's bytes to slsRead. Failures are not returned; they leave the table empty, and spellings
// then pass through unconverted.
void BSI_Direct::slsInitialize(const char* language)
{
    using namespace bsi_direct_unit;
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::slsInitialize", 0);
    if (conversion_loaded_) return;
    clearConversion();
    // Marked before the first step that can fail, so a language without a table is not looked up
    // again at every conversion. clearConversion lifts the mark.
    conversion_loaded_ = 1;
    if (!language) return;
    char* directory = nullptr;
    Language languages;
    if (languages.Map_To_Directory(language, directory) != 0 || !directory) return;
    char path[RESOLVE_PATH_LIMIT + 1];
    const int length = std::snprintf(path, sizeof path, "%s/%s.lid", directory, language);
    // A length of sizeof path or more means the path was cut short and would name a different
    // file.
    if (length < 0 || length >= (int)sizeof path) return;
    Resolve lid("LID-File", 1, 0);
    if (lid.open(path, 0, nullptr) != 0) return;
    lid.SetStanza("Info");
    const char* file = lid.File("Sounds-like-conversion", 1);
    std::vector<unsigned char> bytes;
    if (file && readWholeFile(file, kConversionFileLimit, bytes)) {
        std::string name = file;
        if (slsRead(bytes.data(), bytes.size()) != 0)
            LoggerP->Message(8, kMsgBadData, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                             kRoutineInitialize, LOG_ARG_TEXT,
                             LoggerP->filename_to_utf8(name.c_str()), 0);
    }
    lid.close();
}

// Layout: the total size, header included, in bytes 0-3; the number of pairs in bytes 8-11; after
// the header, the pairs, each a source and a target string ending in NUL. Returns -1 and keeps no
// table if any of it does not fit.
int BSI_Direct::slsRead(const unsigned char* bytes, size_t size)
{
    using namespace bsi_direct_unit;
    conversion_loaded_ = 1;
    dropTable();
    if (!bytes || size < (size_t)kConversionHeaderSize) return -1;
    const uint32_t total = readLittle32(bytes);
    const uint32_t count = readLittle32(bytes + 8);
    // Bytes beyond total are tolerated and ignored.
    if (total < (uint32_t)kConversionHeaderSize || total > size) return -1;
    // Every pair takes at least three bytes: a source byte and two NULs.
    const size_t room = total - (size_t)kConversionHeaderSize;
    // Bounds the reserve below by the real data: 30 bytes after the header allow at most 10 pairs.
    if (count > room / 3) return -1;
    // The pairs will point into this copy, so it must not be changed while they are in use.
    conversion_data_.assign(bytes + kConversionHeaderSize, bytes + total);
    const char* data = conversion_data_.data();
    const char* end = data + conversion_data_.size();
    std::vector<ConversionPair> pairs;
    pairs.reserve(count);
    size_t longest = 0;
    const char* p = data;
    for (uint32_t i = 0; i < count; ++i) {
        const char* from = p;
        // The search is limited to the bytes left, so a string without its NUL ends the loop
        // instead of running past the data. At the very end the length is 0 and nothing is found.
        const void* nul = std::memchr(from, '\0', (size_t)(end - from));
        if (!nul) break;
        const char* to = static_cast<const char*>(nul) + 1;
        nul = to < end ? std::memchr(to, '\0', (size_t)(end - to)) : nullptr;
        if (!nul) break;
        p = static_cast<const char*>(nul) + 1;
        // The bytes a, NUL, x, y, NUL give a source of length 1 and a target of length 2; the
        // lengths exclude the NULs.
        ConversionPair pair{from, (size_t)(to - 1 - from), to,
                            (size_t)(static_cast<const char*>(nul) - to)};
        if (pair.from_length == 0) break;  // would match without moving on
        if (pair.to_length > longest) longest = pair.to_length;
        pairs.push_back(pair);
    }
    // Each break above leaves the count short, and a table that is only partly readable is refused
    // whole.
    if (pairs.size() != count) {
        conversion_data_.clear();
        return -1;
    }
    pairs_.swap(pairs);
    // Builds a counting sort on the first source byte: the pairs starting with byte b end up in
    // byFirst_ from firstStart_[b] up to, not including, firstStart_[b + 1]. For sources starting
    // a, b, a (97, 98, 97) the sums are 0 at 97, 2 at 98 and 3 at 99, and byFirst_ becomes 0, 2,
    // 1.
    firstStart_.assign(257, 0);
    for (const ConversionPair& pair : pairs_)
        ++firstStart_[(unsigned char)pair.from[0] + 1u];
    for (size_t b = 1; b < firstStart_.size(); ++b)
        firstStart_[b] += firstStart_[b - 1];
    byFirst_.resize(pairs_.size());
    std::vector<uint32_t> next(firstStart_.begin(), firstStart_.end() - 1);
    // Going through the pairs in file order keeps that order within each first byte, and
    // slsConvert depends on it to choose a match.
    for (uint32_t i = 0; i < (uint32_t)pairs_.size(); ++i)
        byFirst_[next[(unsigned char)pairs_[i].from[0]]++] = i;
    // A pair uses up at least one source byte and yields at most longest bytes, so this covers any
    // source of kSoundsLikeLimit bytes. Longer text merely makes output_ grow.
    output_room_ = longest * (size_t)kSoundsLikeLimit + (size_t)kSoundsLikeLimit + 1;
    output_.reserve(output_room_);
    return 0;
}

// Replaces text piece by piece through the table and leaves the result in output_, which the next
// call overwrites. On -1 output_ is empty. quiet silences the message for an unknown character,
// not the one for empty text.
int BSI_Direct::slsConvert(const char* text, int quiet)
{
    using namespace bsi_direct_unit;
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::slsConvert", 0);
    output_.clear();
    if (!text || !*text) {
        LoggerP->Message(40, kMsgNullString, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kRoutineConvert,
                         0);
        errorTrace("BSI_Direct::slsConvert: Error!", "Sounds like string must be non-null");
        return -1;
    }
    const char* p = text;
    // Conversion ends at the first slash: of "ab/cd" only "ab" is converted, and text starting
    // with a slash gives an empty result with 0.
    while (*p && *p != '/') {
        const ConversionPair* found = nullptr;
        const unsigned char first = (unsigned char)*p;
        // Without pairs firstStart_ is empty too and must not be indexed. Any character then
        // counts as invalid, so callers test pairs_ first.
        const uint32_t end = pairs_.empty() ? 0 : firstStart_[first + 1u];
        for (uint32_t k = pairs_.empty() ? 0 : firstStart_[first]; k < end; ++k) {
            const ConversionPair& pair = pairs_[byFirst_[k]];
            // The first match in file order wins, not the longest: with "a" listed before "ab",
            // the text "ab" takes "a" and then needs a pair for "b". strncmp stops at the end of
            // the text, so a long source cannot read past it.
            if (std::strncmp(p, pair.from, pair.from_length) == 0) {
                found = &pair;
                break;
            }
        }
        if (!found) {
            output_.clear();
            if (quiet) return -1;
            LoggerP->Message(41, kMsgBadSoundsLike, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                             kRoutineConvert, LOG_ARG_TEXT, LoggerP->text_to_utf8(text), 0);
            if (engOn(1))
                LoggerP->LogAs(LOG_ENG, "    %-24s %s '%s'\n", "BSI_Direct::slsConvert: Error!",
                               "Invalid character in sounds-like string",
                               escape_log_controls(text).c_str());
            return -1;
        }
        output_.append(found->to, found->to_length);
        // slsRead admits no empty source, so every round moves forward and the loop ends.
        p += found->from_length;
    }
    if (LoggerP->IsOn(LOG_AW, 2)) LoggerP->LogAs(LOG_AW, "Converted to: '%s'\n", output_.c_str());
    return 0;
}

// Returns what follows the tilde, with underscores as blanks: "tomato~tuh_may" gives "tuh may".
// Null if there is no tilde, if it comes first, or if the part is empty or too long. The result
// sits in sounds_like_ and lasts until the next call.
const char* BSI_Direct::soundsLikePart(const char* spelling)
{
    if (!spelling || !*spelling) return nullptr;
    const char* tilde = vt_strchr(spelling, '~');
    if (!tilde || tilde == spelling) return nullptr;
    const size_t length = std::strlen(tilde + 1);
    // Must come before the copy, which writes length + 1 bytes into the fixed buffer.
    if (length == 0 || length > (size_t)kSoundsLikeLimit) return nullptr;
    std::memcpy(sounds_like_, tilde + 1, length + 1);
    for (char* c = sounds_like_; *c; ++c)
        if (*c == '_') *c = ' ';
    return sounds_like_;
}

// Returns either the caller's own pointer or sounds_like_, so the result is valid no longer than
// both. Without a table even a spelling with a tilde comes back whole.
const char* BSI_Direct::extractSoundslike(const char* spelling)
{
    initializeWhenNeeded();
    if (pairs_.empty()) return spelling;
    const char* part = soundsLikePart(spelling);
    return part ? part : spelling;
}

// Converts the part after the tilde if there is one, else the whole spelling. given receives that
// part before conversion and stays empty without one. On -1 both strings are empty.
int BSI_Direct::Make_Soundslike(const char* spelling, std::string& given, std::string& converted,
                                int quiet)
{
    initializeWhenNeeded();
    given.clear();
    converted.clear();
    // Null is treated as empty text: accepted when there is no table, refused by slsConvert when
    // there is one.
    if (!spelling) spelling = "";
    if (pairs_.empty()) {
        converted = spelling;
        return 0;
    }
    const char* part = soundsLikePart(spelling);
    const char* source = part ? part : spelling;
    if (slsConvert(source, quiet) != 0) return -1;
    // Filled in only after the conversion has succeeded, which keeps given empty on failure.
    if (part) given = part;
    converted = output_;
    return 0;
}

// --- stubs that trace their name --------------------------------------------

int BSI_Direct::QueryAutoAddword()
{
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::QueryAutoAddword", 0);
    return 0;
}

int BSI_Direct::SetAutoAddword()
{
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::SetAutoAddword", 0);
    return 0;
}

int BSI_Direct::Set()
{
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::Set", 0);
    return 0;
}

// Reports the value 0 if the caller wants one; no state is read or changed.
int BSI_Direct::Query(int* value)
{
    Corvane::Sequence(Corvane::Trace, 3, "BSI_Direct::Query", 0);
    if (value) *value = 0;
    return 0;
}
