// Sessions and connections.
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "logfile.h"
#include "nlsfunc.h"
#include "resolve.h"
#include "shared_file_image.h"
#include "sysvars.h"
#include "wsi.h"

const unsigned char* const Session::vt_tolower_C = ::vt_tolower_C;

// Process-wide default, used whenever a static accessor gets a null session. The Session
// constructor copies it, so changing it later affects sessions built afterwards but not existing
// ones.
const unsigned char* global_vt_tolower_ = ::vt_tolower_C;
int DBCS_Limits[4] = {256, 0, 0, 0};
unsigned long session_default_codepage = 1252;

namespace {

// Room of the first pool chunk.
const size_t kFirstChunk = 1000;
// The utterance list's first storage.
const int kFirstUtterances = 50;
// The longest audio string.
const size_t AUDIO_STRING_MAX = 255;
// Room of the topic list's first chunk.
const size_t kTopicFirstChunk = 264;

// Size of a pool entry: a 16-bit length, the bytes and a NUL, rounded up to
// an even number.
size_t entrySize(size_t length) { return (length + 3 + 1) & ~(size_t)1; }

// A part of a file name: present, and no "/" that could lead out of the
// directory it is put in.
bool namePart(const char* text) { return text != nullptr && std::strchr(text, '/') == nullptr; }

// A directory to put a name in: present and not empty.
bool directory(const char* text) { return text != nullptr && *text != '\0'; }

// Whether the engine log keeps end-pointed copies of the utterance files.
bool endpointedNaming()
{
    // Any one of these log settings is enough. The answer moves the names built by Recognition
    // from session_dir to the log directory.
    return LoggerP->IsOn(LOG_AUD, 2) || LoggerP->IsOn(LOG_TRN, 1) || LoggerP->IsOn(LOG_RECO, 2);
}

void logLine(const char* label, const char* text)
{
    if (LoggerP->IsOn(LOG_ENG, 1))
        LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", label, escape_log_controls(text).c_str());
}

}  // namespace

// --- the audio string --------------------------------------------------------

int ParseAudioString(const char* audio, char** type, char** library, char** third, char** fourth)
{
    // The pointers handed out lead into these static arrays, so the next call overwrites the
    // previous results. The one-byte array stands in for absent fields, so a caller never receives
    // null.
    static char buffer[256];
    static char dllname[4098];
    static char empty[1];
    if (!audio) audio = "";
    char* fields[4] = {empty, empty, empty, empty};
    int rc = 0;
    // 255 characters and the NUL exactly fill the 256-byte buffer, so the strcpy below cannot
    // overrun it.
    if (std::strlen(audio) > AUDIO_STRING_MAX) {
        rc = -1;
    } else {
        std::strcpy(buffer, audio);
        char* p = buffer;
        // Cuts the copy in place at each semicolon. "pcm;;x" gives "pcm", "", "x", and the fourth
        // field keeps its empty default. Text after a fourth semicolon is dropped.
        for (int i = 0; i < 4 && p; ++i) {
            fields[i] = p;
            char* semicolon = std::strchr(p, ';');
            if (semicolon) *semicolon = '\0';
            p = semicolon ? semicolon + 1 : nullptr;
        }
        if (fields[0][0] == '\0') fields[0] = const_cast<char*>("pcm");
        if (fields[1][0] == '\0') fields[1] = const_cast<char*>("audlinux.so");
        // A library name that does not start with "/" is placed in the SPCH_BIN directory; an
        // absolute one is kept as given.
        if (fields[1][0] != '/') {
            const char* bin = sysvget(SPCH_BIN);
            if (!bin) bin = "";
            size_t length = std::strlen(bin);
            const char* separator = length > 0 && bin[length - 1] == '/' ? "" : "/";
            int n = std::snprintf(dllname, sizeof(dllname), "%s%s%s", bin, separator, fields[1]);
            // snprintf reports the length it needed, so a path that would have been cut is
            // refused. The longest accepted path has 4096 characters.
            if (n < 0 || static_cast<size_t>(n) >= sizeof(dllname) - 1) {
                rc = -1;
            } else {
                fields[1] = dllname;
            }
        }
    }
    // After a failure the caller sees four empty texts, not a partly parsed result.
    if (rc != 0) fields[0] = fields[1] = fields[2] = fields[3] = empty;
    if (type) *type = fields[0];
    if (library) *library = fields[1];
    // The fourth field is delivered only together with the third; with a null third, *fourth is
    // left untouched.
    if (third) {
        *third = fields[2];
        if (fourth) *fourth = fields[3];
    }
    return rc;
}

// --- the session's speed setting and topic list ------------------------------

void Knob::setKnob(int k)
{
    // This decides only whether a line is logged; the fields below are assigned either way.
    // Leaving dynamic mode counts as a change even when k equals the stored knob.
    bool change = k == 3 ? !dynamic : (dynamic || k != knob);
    if (change && LoggerP->IsOn(LOG_ENG, 1)) {
        // Negative values carry a variable setting as -k - 1, so -1 is logged as 0 and -101 as
        // 100.
        if (k < 0) {
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %d %s\n", "Optimization changed to:", "Variable",
                           -k - 1, "(out of 100)");
        } else {
            const char* name = k == 3   ? "Dynamic"
                               : k == 1 ? "Balanced"
                               : k == 2 ? "Accurate"
                                        : "Speed";
            LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", "Optimization changed to:", name);
        }
    }
    // Dynamic mode leaves the last numeric value in knob, so readers must look at dynamic first.
    if (k == 3) {
        dynamic = 1;
    } else {
        knob = k;
        dynamic = 0;
    }
}

TopicClass::TopicClass() : entries_(15, nullptr)
{
    chunks_.emplace_back(new char[kTopicFirstChunk]());
}

void TopicClass::Reset()
{
    entry_count = 0;
    // Chunks are normally kept for reuse. Only when the reset counter wraps round to 0 are those
    // beyond the first freed.
    if (++resets == 0) chunks_.resize(1);
}

// --- session -----------------------------------------------------------------

void (*Session::release_baseforms)(Session& session) = nullptr;
// Both hooks start null and are tested before each call, so a session works without them being
// set.
void (*Session::release_transducer)(Session& session) = nullptr;

Session::Session() : vt_tolower(global_vt_tolower_), codepage(session_default_codepage)
{
    std::memcpy(dbcs_limits, DBCS_Limits, sizeof(dbcs_limits));
    name_buffer[0] = '\0';
    // The pool must hold at least one chunk from the start, because storeEntry reads
    // pool_[current_] without checking.
    pool_.push_back(Chunk{std::unique_ptr<char[]>(new char[kFirstChunk]), kFirstChunk});
}

Session::~Session()
{
    // Whatever front-end data is still loaded goes with the session.
    if (loaded_aid) {
        // Forgets remaining users, so the single call below takes the count to -1 and really
        // releases the data.
        aid_users = 0;
        unloadProtData(0);
    }
    // So do the pool cloud and a transducer left without front-end data.
    if (release_baseforms) release_baseforms(*this);
    std::free(audit_dir);
    std::free(last_audio_file);
    delete topic;
    delete knob;
}

// The speaker data go when their last user lets go (the loading is the
// decoder's, deco_speaker.cpp).
void Session::unloadProtData(int)
{
    if (!loaded_aid) return;
    // The count holds the users beyond the first. With 2, two calls leave 1 and then 0, and the
    // third reaches -1 and releases.
    if (--aid_users >= 0) return;
    delete speaker_resolver;
    speaker_resolver = nullptr;
    // The silence data hang off the record, so they must be freed before it.
    if (speaker_record) std::free(speaker_record->interword_silence);
    delete speaker_record;
    speaker_record = nullptr;
    DC_Speaker_Close();
    // loaded_aid doubles as the mark that data are loaded. Clearing it makes further unload calls
    // return at once.
    std::free(loaded_aid);
    loaded_aid = nullptr;
    // The pool cloud stops converting with the transducer that goes.
    if (release_transducer) release_transducer(*this);
}

int Session::DC_Speaker_Close()
{
    if (speaker_count > 0) --speaker_count;
    return 0;
}

// Appends the two parts, joined, as one entry at the pool's cursor and returns its text. The
// pointer is good until Define_Session rewinds the pool; entries are not freed singly.
char* Session::storeEntry(const char* first, size_t firstLength, const char* second,
                          size_t secondLength)
{
    size_t length = firstLength + secondLength;
    // Keeps the sixteenfold chunk size computed below from overflowing.
    if (length > SIZE_MAX / 32) throw std::bad_alloc();
    size_t size = entrySize(length);
    while (pool_[current_].size - cursor_ < size) {
        if (current_ + 1 < pool_.size()) {
            // Whatever is left in this chunk waits for the next definition.
            ++current_;
            cursor_ = 0;
            continue;
        }
        // The new chunk always fits the entry, which ends the loop, and leaves room for more. A
        // 1000-character text needs 1004 bytes, too many for the first chunk, so it gets 16 * 1004
        // + 700 = 16764.
        size_t room = 16 * size + kFirstChunk / 2 + 200;
        pool_.push_back(Chunk{std::unique_ptr<char[]>(new char[room]), room});
        current_ = pool_.size() - 1;
        cursor_ = 0;
    }
    char* entry = pool_[current_].bytes.get() + cursor_;
    // The length field holds what 16 bits can; readers use the NUL.
    uint16_t stored = length > 0xffff ? (uint16_t)0xffff : (uint16_t)length;
    std::memcpy(entry, &stored, sizeof(stored));
    char* text = entry + sizeof(stored);
    if (firstLength > 0) std::memcpy(text, first, firstLength);
    if (secondLength > 0) std::memcpy(text + firstLength, second, secondLength);
    text[length] = '\0';
    // Sizes are even, so every length field starts at an even offset. "abc" takes 2 + 3 + 1 = 6
    // bytes, "abcd" 7 rounded up to 8.
    cursor_ += size;
    return text;
}

char* Session::Store_String(const char* text)
{
    // Null stays null, so an absent value can still be told from an empty one.
    if (text == nullptr) return nullptr;
    return storeEntry(text, std::strlen(text), nullptr, 0);
}

void Session::Define_Session(int enrollmentMode, const char* languageName, const char* userId,
                             const char* enrollId, const char* taskId, const char* topicsText,
                             const char* alphabetName, const char* userDir, const char* taskDir,
                             const char* sessionDir, const char* audioString)
{
    const char* texts[] = {languageName, userId,  enrollId, taskId,     topicsText,
                           alphabetName, userDir, taskDir,  sessionDir, audioString};
    // A text of this session's own pool would be overwritten while it is
    // copied: take copies of all of them first.
    auto inPool = [this](const char* text) {
        // std::less orders pointers into unrelated arrays, where the built-in "<" promises no
        // useful result.
        std::less<const char*> before;
        for (const Chunk& chunk : pool_) {
            const char* start = chunk.bytes.get();
            if (!before(text, start) && before(text, start + chunk.size)) return true;
        }
        return false;
    };
    // One text found in the pool is enough to copy all ten. The copies lie outside the pool, so
    // the nested call finds no match and goes straight on to the definition.
    for (const char* text : texts) {
        if (text == nullptr || !inPool(text)) continue;
        std::string copies[10];
        const char* kept[10];
        for (int i = 0; i < 10; ++i) {
            if (texts[i]) copies[i] = texts[i];
            kept[i] = texts[i] ? copies[i].c_str() : nullptr;
        }
        Define_Session(enrollmentMode, kept[0], kept[1], kept[2], kept[3], kept[4], kept[5],
                       kept[6], kept[7], kept[8], kept[9]);
        return;
    }

    // Each definition rewinds to the first chunk and overwrites the old texts, so pointers taken
    // from an earlier definition must not be used. The extra chunks are freed only when the
    // counter wraps to 0.
    ++define_count;
    if (define_count == 0) pool_.resize(1);
    current_ = 0;
    cursor_ = 0;

    enrollment_mode = enrollmentMode;
    language = userid = enrollid = file_prefix = taskid = topics = alphabet = user_dir = nullptr;
    task_dir = session_dir = audio = language_alphabet = enroll_file_prefix = nullptr;
    // These are not filled again below. Whoever needs them, Set_Client_Language included, must set
    // them after this call.
    client_language = bsf_dir = cep_dir = tag_dir = aid = nullptr;

    // The language is made empty instead of null because strlen reads it below; the other texts
    // may stay null.
    language = Store_String(languageName ? languageName : "");
    userid = Store_String(userId);
    // Both names share one pool entry, so writing through one changes the other.
    enrollid = file_prefix = Store_String(enrollId);
    taskid = Store_String(taskId);
    topics = Store_String(topicsText);
    alphabet = Store_String(alphabetName);
    user_dir = Store_String(userDir);
    task_dir = Store_String(taskDir);
    session_dir = Store_String(sessionDir);
    audio = Store_String(audioString);
    // Joined without a separator: language "ab" and alphabet "cd" give "abcd".
    if (alphabetName)
        language_alphabet =
            storeEntry(language, std::strlen(language), alphabetName, std::strlen(alphabetName));
}

void Session::Set_Client_Language(const char* text)
{
    // Held in the session's own string, not the pool. The pointer is good until the next call,
    // which may move the text.
    clientLanguage_ = text ? text : "";
    client_language = &clientLanguage_[0];
}

// --- code page --------------------------------------------------------------

const unsigned char* Session::getvt_tolower_(const Session* session)
{
    return session ? session->vt_tolower : global_vt_tolower_;
}

const unsigned char* Session::setvt_tolower_(const unsigned char* table)
{
    const unsigned char* previous = vt_tolower;
    // A null table changes nothing, so passing null simply reads the current one.
    if (table) vt_tolower = table;
    return previous;
}

const unsigned char* Session::setvt_tolower_(Session* session, const unsigned char* table)
{
    if (session) return session->setvt_tolower_(table);
    const unsigned char* previous = global_vt_tolower_;
    if (table) global_vt_tolower_ = table;
    return previous;
}

unsigned long Session::get_codepage(const Session* session)
{
    return session ? session->codepage : session_default_codepage;
}

void Session::set_codepage(Session* session, unsigned long cp)
{
    (session ? session->codepage : session_default_codepage) = cp;
}

const int* Session::getDBCS_Limits(const Session* session)
{
    return session ? session->dbcs_limits : DBCS_Limits;
}

void Session::setDBCS_Limits(int low1, int high1, int low2, int high2)
{
    setDBCS_Limits(this, low1, high1, low2, high2);
}

void Session::setDBCS_Limits(Session* session, int low1, int high1, int low2, int high2)
{
    int* limits = session ? session->dbcs_limits : DBCS_Limits;
    limits[0] = low1;
    limits[1] = high1;
    limits[2] = low2;
    limits[3] = high2;
}

// --- utterances -------------------------------------------------------------

void Session::Define_Utterance(int n)
{
    if (utterances.items == nullptr) utterances.reserve(kFirstUtterances);
    // A number already listed is ignored. A discarded one no longer matches, so defining it again
    // appends it at the end.
    for (int i = 0; i < utterances.count; ++i)
        if (utterances.items[i] == n) return;
    utterances.append(n);
}

int Session::Find_NextUtterance(int& cursor) const
{
    // Start with a cursor of -1. With items 4, -1, 7, successive calls return 4 at cursor 0, then
    // 7 at cursor 2, then -1 with the cursor at 3.
    int i = cursor < -1 ? 0 : cursor + 1;
    for (; i < utterances.count; ++i) {
        if (utterances.items[i] != -1) {
            cursor = i;
            return utterances.items[i];
        }
    }
    cursor = utterances.count;
    return -1;
}

void Session::DiscardThisUtterance(int n)
{
    for (int i = 0; i < utterances.count; ++i) {
        if (utterances.items[i] == n) {
            // The slot is marked, not removed, so positions held in callers' cursors stay valid.
            utterances.items[i] = -1;
            return;
        }
    }
}

// --- file names -------------------------------------------------------------

char* Session::buildName(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(name_buffer, sizeof(name_buffer), format, args);
    va_end(args);
    // A name that does not fit is refused, not cut, since a cut name could denote another file.
    // Successful names share name_buffer and last until the next one is built.
    if (n < 0 || (size_t)n >= sizeof(name_buffer)) {
        name_buffer[0] = '\0';
        return nullptr;
    }
    return name_buffer;
}

char* Session::Recognition(const char* type, int n, const char* dir)
{
    if (!namePart(type)) return nullptr;
    if (!endpointedNaming()) {
        if (!directory(session_dir)) return nullptr;
        return buildName("%s/%d.%s", session_dir, n, type);
    }
    // Only a null dir falls back to SPCH_LOG; an empty one is refused below.
    if (dir == nullptr) dir = sysvget(SPCH_LOG);
    if (!directory(dir)) return nullptr;
    // With a call id "c1", utterance 12 of type "fes" becomes "c1.12.ep.fes"; without one it is
    // "12.ep.fes".
    const char* call = wsi_current.call_id;
    if (call && *call) {
        if (!namePart(call)) return nullptr;
        return buildName("%s/%s.%d.ep.%s", dir, call, n, type);
    }
    return buildName("%s/%d.ep.%s", dir, n, type);
}

char* Session::Enrollment(const char* type, int n)
{
    if (type == nullptr || !namePart(enrollid)) return nullptr;
    // Pads to three digits, so 7 gives ".007"; larger numbers simply grow, 1234 giving ".1234".
    auto numbered = [&](const char* dir) -> char* {
        if (!directory(dir)) return nullptr;
        return buildName("%s/%s.%03d", dir, enrollid, n);
    };
    if (std::strcmp(type, "pcm") == 0 || std::strcmp(type, "wav") == 0) {
        const char* prefix = enroll_file_prefix ? enroll_file_prefix : "";
        if (!directory(session_dir) || !namePart(prefix)) return nullptr;
        // The enrollment id without its first three characters.
        const char* rest = enrollid + strnlen(enrollid, 3);
        // With id "abc042", prefix "p" and n 5 the name is "p042.005". An id of three characters
        // or fewer leaves nothing after the prefix.
        return buildName("%s/%s%s.%03d", session_dir, prefix, rest, n);
    }
    if (std::strcmp(type, "fes") == 0 || std::strcmp(type, "alt") == 0)
        return Recognition(type, n, nullptr);
    if (std::strcmp(type, "cep") == 0) return numbered(cep_dir);
    if (std::strcmp(type, "tag") == 0) return numbered(tag_dir);
    if (std::strcmp(type, "bsf") == 0) return numbered(bsf_dir);
    // The name leaves out n, so all utterances of an enrollment share this one file.
    if (std::strcmp(type, "tmp") == 0) {
        if (!directory(cep_dir)) return nullptr;
        return buildName("%s/%s.%s", cep_dir, enrollid, "tmp");
    }
    return nullptr;
}

char* Session::Find(const char* type, const char* label, int* descriptor, int* size)
{
    if (descriptor) *descriptor = -1;
    if (type == nullptr) return nullptr;
    // These two types are named after the language, every other type after the enrollment id.
    bool pool = std::strcmp(type, "adw") == 0 || std::strcmp(type, "adp") == 0;
    const char* base = pool ? language : enrollid;
    if (user_dir == nullptr || base == nullptr) return nullptr;
    if (!directory(user_dir) || !namePart(base) || !namePart(type)) return nullptr;
    char* name = buildName("%s/%s.%s", user_dir, base, type);
    if (name == nullptr) return nullptr;
    if (label) logLine(label, name);
    // Without a descriptor the name comes back unopened, so it does not show that the file exists.
    if (descriptor == nullptr) return name;

    int fd = open_regular_file(name, O_RDONLY);
    if (fd < 0) {
        logLine("", "*MISSING*");
        return nullptr;
    }
    *descriptor = fd;
    // From here an open descriptor belongs to the caller, who must close it.
    if (size == nullptr) return name;
    struct stat status;
    // The size is returned as an int, so a larger file counts as a failure. The descriptor is
    // closed and reset to -1 so the caller has nothing to release.
    if (fstat(fd, &status) != 0 || status.st_size > INT_MAX) {
        close(fd);
        *descriptor = -1;
        return nullptr;
    }
    *size = (int)status.st_size;
    return name;
}

const char* Session::Path(const char* label)
{
    if (label && user_dir) logLine(label, user_dir);
    return user_dir;
}

// Gives null when sessionState is null or points to an object that is not a Session.
Session* getGlobalSession() { return dynamic_cast<Session*>(sessionState); }

// --- connection -------------------------------------------------------------

Connection::Connection() { request_id[0] = '\0'; }

Connection::~Connection() {}
