// The server's baseform pool: its three loads, its numbered messages and
// the saving of the temporary pool.
#include "bsfpool.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "deco_log.h"
#include "file_pkg.h"
#include "logfile.h"
#include "nlsfunc.h"
#include "server_text.h"
#include "session.h"

namespace {

using kado_baseform::PoolEvent;

// In these texts the first %s takes the session's log id and the second the routine. The number
// handed to LoggerP->Message is one less than the number in the text: 15 goes with DRQAE0016W and
// 20 with DRQAE0021W. Keep the two in step when adding a message.
const char kPoolMsgSave[] = "DRQAE0021W: %s %s: Failed to save baseform for '%s', errno %d.";
const char kPoolMsgLimit[] = "DRQAE0011W: %s %s: Exceeded limit of %d baseforms in pool.";
const char kPoolMsgIllegal[] = "DRQAE0020W: %s %s: Baseform for '%s' has an illegal phone 0X%x";
const char kPoolMsgSoundsLike[] =
    "DRQAE0018W: %s %s: Failed to load sounds like spelling for '%s', "
    "number of baseforms do not match.";
const char kPoolMsgPhoneType[] = "DRQAE0016W: %s %s: Invalid phone type '%s' in file '%s'.";
const char kPoolMsgSizes[] =
    "DRQAE0017W: %s %s: Number of baseform spellings %d does not match "
    "number of offsets %d.";

const char kPoolLoad[] = "BsfPool::Load";
const char kPoolFlush[] = "BsfPool::Flush";

// A language text of the alphabet's part from its sixth character.
const char* poolAlphabet(const char* language) { return kado_baseform::PoolAlphabetPart(language); }

}  // namespace

BsfPool::BsfPool(int phoneLimit, Session* session)
    : BaseformPoolCore(phoneLimit, "BsfPool", static_cast<SessionLog*>(session)),
      resolveM("Pool-File", 1, 5),
      sessionM(session)
{}

// The test is for equality, so a pool that lacks one of the three flags, or carries a further one,
// is not flushed here.
BsfPool::~BsfPool()
{
    // A temporary pool is saved as a pool file of its own before it goes.
    if (kindM == (kWritable | kRewritable | kTemporary)) {
        // Dropping kTemporary first makes Flush treat the pool as an ordinary writable pool file.
        kindM = kWritable | kRewritable;
        Flush(-1);
    }
}

// --- loads ---------------------------------------------------------------------

int BsfPool::packageTables(char const* offsets, int offsetBytes, char const* baseforms,
                           int baseformBytes, bool copy)
{
    // Offsets are 4 bytes each and a trailing partial one is ignored: 10 bytes give 2 offsets.
    // Both callers have already refused a negative size.
    int const count = offsetBytes / 4;
    if (count > kMaxBaseforms || baseformBytes < 0) return kado_baseform::POOL_BAD_DATA;
    int const* table = reinterpret_cast<int const*>(offsets);
    if (count > 0 && (copy || reinterpret_cast<uintptr_t>(offsets) % alignof(int) != 0)) {
        // A member need not start on a word boundary: its offsets are read
        // from an aligned copy.
        offsetCopyM.reset(new int[size_t(count)]);
        std::memcpy(offsetCopyM.get(), offsets, size_t(count) * 4);
        table = offsetCopyM.get();
    }
    // Without copy, baseformsM points straight into the caller's memory, and so does offsetsM when
    // the offsets are aligned. That memory must then stay valid for as long as the pool reads its
    // tables.
    auto const* phones = reinterpret_cast<unsigned char const*>(baseforms);
    if (copy && baseformBytes > 0) {
        baseformCopyM.reset(new unsigned char[size_t(baseformBytes)]);
        std::memcpy(baseformCopyM.get(), baseforms, size_t(baseformBytes));
        phones = baseformCopyM.get();
    }
    // The check runs on the very tables that will be kept, after any copying, and before offsetsM,
    // baseformsM and the counts are set. Refused data therefore never becomes the pool's view.
    if (!checkPackage(table, size_t(count), phones, size_t(baseformBytes)))
        return kado_baseform::POOL_BAD_DATA;
    offsetsM = table;
    baseformsM = phones;
    packageView(table, phones);
    // Capacity equals count, so a pool loaded this way has no spare slots.
    countM = capacityM = count;
    return 0;
}

// Loads a pool from the two members of a package, "bof" with the offsets and "pbc" with the
// baseform bytes. Both are copied, so the pool does not depend on the package's memory afterwards.
// No spelling list is set up here.
int BsfPool::Load(FilePKG* package, char* language, int languageSize)
{
    // fileNameM doubles as the mark of a loaded pool. This load and the one from a resolved file
    // set it only after everything else has succeeded, so a failed attempt does not answer
    // POOL_LOADED_ALREADY the next time.
    if (fileNameM) return kado_baseform::POOL_LOADED_ALREADY;
    if (!package || !language || languageSize <= 0) return kado_baseform::POOL_BAD_DATA;
    // An empty language is filled with an unknown five-character tag and the alphabet R. A
    // language the caller already gave is left as it is and not compared with anything, unlike in
    // the load from a resolved file.
    if (language[0] == '\0' && !kado_baseform::PutPoolLanguage(language, languageSize, "??_??R"))
        return kado_baseform::POOL_BAD_DATA;
    if (package->count < 0 || package->broken) return kado_baseform::POOL_BAD_DATA;
    char const* offsets = nullptr;
    char const* baseforms = nullptr;
    // A package without members takes the -1 path and is refused without a search.
    int const offsetBytes = package->count > 0 ? package->Find("bof", &offsets) : -1;
    if (offsetBytes < 0) return kado_baseform::POOL_BAD_DATA;
    int const baseformBytes = package->Find("pbc", &baseforms);
    if (baseformBytes < 0) return kado_baseform::POOL_BAD_DATA;
    int const rc = packageTables(offsets, offsetBytes, baseforms, baseformBytes, true);
    if (rc != 0) return rc;
    fileNameM = copyText(package->name ? package->name : "");
    kindM = 0;
    return 0;
}

// The load that takes a mode leaves all its work to loadFile; it does not go through packageTables
// in this file as the other two loads do.
int BsfPool::Load(char const* path, int mode, char* language, int languageSize)
{
    return loadFile(path, mode, language, languageSize);
}

// Loads a read-only pool from a file of parameters and named parts. The parameters come first,
// since the language, phone type and code page can refuse the pool before any part is read.
// language is both input and output: it may be filled in or rewritten, so the caller must pass a
// writable buffer of languageSize bytes.
int BsfPool::Load(char const* path, char* language, char const* listName, int languageSize)
{
    if (fileNameM) return kado_baseform::POOL_LOADED_ALREADY;
    if (!path || !language || languageSize <= 0) return kado_baseform::POOL_BAD_DATA;
    deco_log(LOG_ENG, 1, "\n");
    // A path over the limit is refused before the resolver sees it. It returns the same code as a
    // failed open, but only this case writes a message here.
    if (std::strlen(path) > size_t(RESOLVE_PATH_LIMIT)) {
        LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, SessionLog::getLogId(sessionM), LOG_ARG_TEXT,
                         kPoolLoad, LOG_ARG_TEXT, LoggerP->filename_to_utf8(path), 0);
        return kado_baseform::POOL_NO_FILE;
    }
    if (resolveM.open(path, 0, "") != 0) return kado_baseform::POOL_NO_FILE;
    // The parameters are read from the file's first stanza, whatever its name, with "Parameters"
    // as the fallback. The name is kept because Build-Program is looked up under it further down.
    char const* first = resolveM.Stanza_Name(0);
    resolveM.SetStanza(first ? first : "Parameters");

    char const* alphabet = nullptr;
    resolveM.Parameter("Alphabet", alphabet, "R", 0);
    if (!alphabet) alphabet = "R";
    // An empty language takes the pool's alphabet and the load goes on. Otherwise the alphabets
    // must agree. With language "en_USX" and a pool of alphabet R, language becomes "en_USR" and
    // the load stops with POOL_OTHER_ALPHABET, so the caller learns the pool's alphabet but gets
    // no pool. A language shorter than its five-character tag is bad data.
    if (language[0] == '\0') {
        if (!kado_baseform::PutPoolLanguage(language, languageSize,
                                            std::string("??_??") + alphabet))
            return kado_baseform::POOL_BAD_DATA;
    } else if (std::strcmp(poolAlphabet(language), alphabet) != 0) {
        size_t const tag = std::min<size_t>(std::strlen(language), 5);
        if (tag < 5 || !kado_baseform::PutPoolLanguage(language, languageSize,
                                                       std::string(language, tag) + alphabet))
            return kado_baseform::POOL_BAD_DATA;
        return kado_baseform::POOL_OTHER_ALPHABET;
    }

    char const* type = nullptr;
    resolveM.Parameter("Phone-Type", type, "Phonetic", 0);
    if (!type || std::strcmp(type, "Phonetic") != 0) {
        message(15, kPoolMsgPhoneType, type ? type : "", path, 0, 0);
        deco_log(LOG_ENG, 1, "    %-24s %s %s %s %s.\n", "BsfPool::Load: Error!",
                 "Invalid Phone-Type", escape_log_controls(type).c_str(), "in file",
                 escape_log_controls(path).c_str());
        return kado_baseform::POOL_BAD_DATA;
    }

    // Code page 0 stands for a pool that names none; such a pool is accepted and its spelling
    // order is checked. Any other value must equal the language's current code page.
    int codepage = 0;
    resolveM.Parameter("Codepage", codepage, 0, -2147483647, 2147483647, 0);
    int flags = WL_SORTED | WL_NOCASE | WL_CHECK_ORDER;
    if (codepage != 0) {
        if (codepage != vt_get_cp()) {
            deco_log(LOG_ENG, 1,
                     "BsfPool::Load - ERROR - pool %s has codepage %d but language uses %d\n",
                     escape_log_controls(path).c_str(), codepage, vt_get_cp());
            return kado_baseform::POOL_BAD_DATA;
        }
        // A pool that names its code page is taken as sorted without the order check; code page
        // 850 is the exception, decided by the build program's version.
        flags = WL_SORTED | WL_NOCASE;
        if (codepage == 850) {
            flags = WL_SORTED | WL_NOCASE | WL_CHECK_ORDER;
            char const* build = first ? resolveM.Get(first, "Build-Program") : nullptr;
            char const* colon = build ? std::strrchr(build, ':') : nullptr;
            if (colon) {
                int major = 0, minor = 0;
                // The version is what follows the last colon. "x:1.39" keeps the order check,
                // while "x:1.40" and "x:2.0" drop it. A missing or unreadable version, including
                // one without a minor part, counts as 0.0 and keeps the check.
                if (std::sscanf(colon + 1, "%d.%d", &major, &minor) != 2) major = minor = 0;
                if (major > 1 || minor > 39) flags = WL_SORTED | WL_NOCASE;
            }
        }
    }

    void* data = nullptr;
    int spellingBytes = 0;
    if (!resolveM.File("Spellings", 1, &data, &spellingBytes, 0) || spellingBytes <= 0)
        return kado_baseform::POOL_BAD_DATA;
    spellingsM = static_cast<char const*>(data);
    int printsCount = 0;
    int const* prints = nullptr;
    // The prints-like offsets are optional: when absent or empty, the list is built with a null
    // table and a count of 0.
    if (resolveM.File("Prints-like Offsets", 4, &data, &printsCount, 1) && printsCount > 0)
        prints = static_cast<int const*>(data);
    else
        printsCount = 0;
    // The number of spellings found here becomes the pool's count, against which the offsets are
    // checked below.
    int const count = spellingListM.Initialize(spellingBytes, spellingsM, flags, printsCount,
                                               prints, 0, nullptr, listName);
    if (count < 0) return kado_baseform::POOL_BAD_DATA;
    countM = capacityM = count;
    int soundsCount = 0;
    // The sounds-like list is optional too, but once present it must initialize, or the whole load
    // fails. It indexes the same spelling bytes as the main list, with its own offsets and no
    // flags.
    if (resolveM.File("Sounds-like Offsets", 4, &data, &soundsCount, 1) && soundsCount >= 0) {
        if (soundsLikeListM.Initialize(spellingBytes, spellingsM, 0, soundsCount,
                                       soundsCount > 0 ? static_cast<int const*>(data) : nullptr, 0,
                                       nullptr, listName) < 0)
            return kado_baseform::POOL_BAD_DATA;
    }
    int offsetCount = 0;
    void* offsets = nullptr;
    if (!resolveM.File("Offsets", 4, &offsets, &offsetCount, 0) || offsetCount < 0)
        return kado_baseform::POOL_BAD_DATA;
    int baseformBytes = 0;
    if (!resolveM.File("Baseforms", 1, &data, &baseformBytes, 0) || baseformBytes < 0)
        return kado_baseform::POOL_BAD_DATA;
    // Spellings and baseforms are matched by position, so their numbers must agree: 3 spellings
    // with 4 offsets are refused.
    if (offsetCount != countM) {
        message(16, kPoolMsgSizes, nullptr, nullptr, countM, offsetCount);
        deco_log(LOG_ENG, 1, "    %-24s %s %d %d.\n", "BsfPool::Load: Error!",
                 "Incompatible file sizes", countM, offsetCount);
        return kado_baseform::POOL_BAD_DATA;
    }
    // The count is turned back into bytes because packageTables divides by 4. The tables are used
    // in place here, except that misaligned offsets are still copied.
    if (packageTables(static_cast<char const*>(offsets), offsetCount * 4,
                      static_cast<char const*>(data), baseformBytes, false) != 0)
        return kado_baseform::POOL_BAD_DATA;
    fileNameM = copyText(path);
    kindM = 0;
    resolveM.close();
    return 0;
}

// --- messages ------------------------------------------------------------------

void BsfPool::message(int number, char const* format, char const* text, char const* path, int a,
                      int b)
{
    char const* id = SessionLog::getLogId(sessionM);
    // Numbers 15 to 17 belong to the load; the others passed here, 4 and 18, come from flushing.
    char const* routine = number == 15 || number == 16 || number == 17 ? kPoolLoad : kPoolFlush;
    switch (number) {
        case 15:  // a text and a file
            LoggerP->Message(number, format, LOG_ARG_TEXT, id, LOG_ARG_TEXT, routine, LOG_ARG_TEXT,
                             text, LOG_ARG_TEXT, LoggerP->filename_to_utf8(path), 0);
            return;
        case 16:  // two numbers
            LoggerP->Message(number, format, LOG_ARG_TEXT, id, LOG_ARG_TEXT, routine, LOG_ARG_INT,
                             a, LOG_ARG_INT, b, 0);
            return;
        // Here text is itself the file name, and path, a and b are ignored, so callers may pass
        // null for path.
        default:  // a file
            LoggerP->Message(number, format, LOG_ARG_TEXT, id, LOG_ARG_TEXT, routine, LOG_ARG_TEXT,
                             LoggerP->filename_to_utf8(text), 0);
            return;
    }
}

// Turns the events of the pool's shared code into log output. Failures mostly get a numbered
// message plus a detail line, while ordinary progress gets only trace lines. The meaning of number
// and second changes with the event: a phone, a limit, a count, a position or an error code.
void BsfPool::poolNote(kado_baseform::PoolNote const& n)
{
    char const* id = SessionLog::getLogId(sessionM);
    switch (n.what) {
        case PoolEvent::insert_trace:
            // Asking first spares the loop over the phones when this trace level is off.
            if (!LoggerP->IsOn(LOG_VOC, 3)) return;
            deco_log(LOG_VOC, 3, "    (%d) %s  \t%d:", n.number,
                     escape_log_controls(n.text).c_str(), n.second);
            // The second condition bounds the loop even if the count in second is larger than a
            // baseform can be.
            for (int i = 0; i < n.second && i <= kMaxPhones; ++i)
                deco_log(LOG_VOC, 3, "     %d", n.phones[i]);
            deco_log(LOG_VOC, 3, "\n");
            return;
        case PoolEvent::insert_limit:
        case PoolEvent::add_limit: {
            // The two detail lines differ in the routine and one blank.
            bool const insert = n.what == PoolEvent::insert_limit;
            LoggerP->Message(10, kPoolMsgLimit, LOG_ARG_TEXT, id, LOG_ARG_TEXT,
                             insert ? "BsfPool::Insert" : "BsfPool::Add", LOG_ARG_INT, n.number, 0);
            deco_log(LOG_ENG, 1, "    %-24s %s %d %s.\n",
                     insert ? "BsfPool::Insert: Error!" : "BsfPool::Add: Error!",
                     insert ? "Exceeded max of" : "Exceeded max of ", n.number,
                     "baseforms in a pool");
            return;
        }
        // number is the offending phone itself. The message shows it in hexadecimal and the detail
        // line in decimal, so phone 26 appears as 0X1a and as (26).
        case PoolEvent::illegal_phone:
            LoggerP->Message(19, kPoolMsgIllegal, LOG_ARG_TEXT, id, LOG_ARG_TEXT, "BsfPool::Insert",
                             LOG_ARG_TEXT, LoggerP->text_to_utf8(n.text ? n.text : ""), LOG_ARG_INT,
                             n.number, 0);
            deco_log(LOG_ENG, 1, "    %-24s %s '%s' %s (%d).\n", "BsfPool::Insert: Error!",
                     "Baseform for", escape_log_controls(n.text).c_str(), "has an illegal phone",
                     n.number);
            return;
        case PoolEvent::add_same:
            deco_log(LOG_VOC, 2, "BsfPool::Add - '%s' ignored - same as %d\n",
                     escape_log_controls(n.text).c_str(), n.number);
            return;
        case PoolEvent::add_found:
            deco_log(LOG_VOC, 2, "BsfPool::Add - found %d existing baseforms\n", n.number);
            return;
        // The format supplies the "ing", so second selects "Inserting" or "Appending".
        case PoolEvent::add_placed:
            deco_log(LOG_VOC, 2, "BsfPool::%sing baseform for '%s' as %d\n",
                     n.second ? "Insert" : "Append", escape_log_controls(n.text).c_str(), n.number);
            return;
        case PoolEvent::delete_all:
            deco_log(LOG_VOC, 1, "Deleting all %d baseforms in temporary pool\n", n.number);
            return;
        case PoolEvent::deleted:
            deco_log(LOG_VOC, 2, "BsfPool::Deleted %d baseforms for '%s'\n", n.number,
                     escape_log_controls(n.text).c_str());
            return;
        case PoolEvent::write_failed:
            LoggerP->Message(20, kPoolMsgSave, LOG_ARG_TEXT, id, LOG_ARG_TEXT, "BsfPool::Write",
                             LOG_ARG_TEXT, LoggerP->text_to_utf8(n.text ? n.text : ""), LOG_ARG_INT,
                             n.number, 0);
            deco_log(LOG_ENG, 1, "    %-24s %s '%s', rc %d.\n", "BsfPool::Write: Error!",
                     "Failed to save baseform for", escape_log_controls(n.text).c_str(), n.number);
            return;
        // Both ways of opening the file for a flush report the same failure, so the log does not
        // tell an append from a rewrite.
        case PoolEvent::flush_open_append:
        case PoolEvent::flush_open_rewrite:
            message(4, kMsgOpen, n.text, nullptr, 0, 0);
            deco_log(LOG_ENG, 1, "    %-24s %s %s.\n", "BsfPool::Flush: Error!",
                     "Failed to open (for update) pool file", escape_log_controls(n.text).c_str());
            return;
        case PoolEvent::append_failed:
            message(18, kMsgWrite, n.text, nullptr, 0, 0);
            deco_log(LOG_ENG, 1, "    %-24s %s %s %s.\n", "BsfPool::Flush: Error!",
                     "Failed to append to file", escape_log_controls(n.text).c_str(),
                     "try re-writing it");
            return;
        case PoolEvent::rewrite_failed:
            message(18, kMsgWrite, n.text, nullptr, 0, 0);
            deco_log(LOG_ENG, 1, "    %-24s %s %s.\n", "BsfPool::Flush: Error!",
                     "Failed to append to temp pool", escape_log_controls(n.text).c_str());
            return;
        case PoolEvent::appended:
            deco_log(LOG_VOC, 1, " - appended to disk\n");
            return;
        case PoolEvent::rewrote:
            deco_log(LOG_VOC, 1, " - re-wrote %d to disk\n", n.number);
            return;
        // text is a language text, split for display into its five-character tag and its alphabet:
        // "en_USR" is shown as "en_US R".
        case PoolEvent::pool_version:
            deco_log(LOG_VOC, 1, "\tPool version %d %.5s %s\n", n.number, n.text,
                     poolAlphabet(n.text));
            return;
        // number and second are the two counts that disagree. They appear only in the detail line,
        // since the numbered message has room for the spelling alone.
        case PoolEvent::sounds_like_step:
            LoggerP->Message(17, kPoolMsgSoundsLike, LOG_ARG_TEXT, id, LOG_ARG_TEXT, kPoolLoad,
                             LOG_ARG_TEXT, LoggerP->text_to_utf8(n.text ? n.text : ""), 0);
            deco_log(LOG_ENG, 1, "    %-24s %s %s /%s/ %d != %d.\n", "BsfPool::Load: Error!",
                     "Failed to load", escape_log_controls(n.text).c_str(),
                     escape_log_controls(n.other).c_str(), n.number, n.second);
            return;
    }
}
