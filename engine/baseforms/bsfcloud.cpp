// The server's baseform cloud: pools from files, directories and path
// lists, pool sets per path, and its numbered messages.
#include "bsfcloud.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "deco_log.h"
#include "file_pkg.h"
#include "filelist.h"
#include "logfile.h"
#include "nlsfunc.h"
#include "server_text.h"
#include "session.h"
#include "spellcheck.h"
#include "stretok.h"

namespace {

using kado_baseform::CloudEvent;

// Loads the pools a session takes its baseforms from, groups them into sets and words the cloud's
// numbered messages. Pools arrive by single path, by directory or by a path list; AddPathPools
// notes which numbers the list's pools occupy, and a later call with null notes the last common
// pool. GetPoolSet relies on those marks, so both calls belong before it: it joins the common
// pools around that range with the pools of its own path. Pools and sets count their users; a set
// holds one user of each pool it lists and gives them back when its own last user leaves.
const char kCloudMsgBadValue[] = "DRQAE0008W: %s %s: Bad value '%s' for tag '%s' in file '%s'.";
const char kCloudMsgBadData[] = "DRQAE0009W: %s %s: Bad data in file '%s'.";
const char kCloudMsgPoolLimit[] = "DRQAE0010W: %s %s: Exceeded limit of %d pools.";
const char kCloudMsgSetInUse[] = "DRQAE0012W: %s %s: Deleting pool set %d in use.";
const char kCloudMsgPoolInUse[] = "DRQAE0013W: %s %s: Deleting pool %d in use.";
const char kCloudMsgReleaseMissing[] = "DRQAE0014W: %s %s: Attempting to release missing pool %d.";
const char kCloudMsgNoTranslator[] = "DRQAE0015W: %s %s: No baseform translator available.";
const char kCloudMsgRemoveMissing[] = "DRQAE0033W: %s %s: Attempting to remove missing pool %d.";

const char kCloudAddPool[] = "BsfCloud::Add_Pool";
const char kCloudDestructor[] = "BsfCloud::~BsfCloud";

// The kind of a pool file by its ending: 1 ".ppl", 0 ".pol", -1 other.
int poolKindOfPath(char const* path)
{
    size_t const n = std::strlen(path);
    // The name needs at least one character before the ending: "a.ppl" is accepted, a bare ".ppl"
    // is not. The comparison is case-sensitive.
    if (n <= 4) return -1;
    if (std::strcmp(path + n - 4, ".ppl") == 0) return 1;
    if (std::strcmp(path + n - 4, ".pol") == 0) return 0;
    return -1;
}

// What a session lets go of its baseforms (Session::release_baseforms and
// release_transducer): both when it goes; the transducer when its speaker
// data go, the cloud then converting no more with it.
void releaseBaseforms(Session& session)
{
    // The cloud goes first because it may still hold a pointer to the transducer. Both pointers
    // are cleared, so a second call deletes nothing.
    delete session.bsf_cloud;
    session.bsf_cloud = nullptr;
    delete session.bsf_trans;
    session.bsf_trans = nullptr;
}

void releaseTransducer(Session& session)
{
    BsfCloud* cloud = session.bsf_cloud;
    // The cloud lets go of the transducer before it is deleted, or it would keep a dangling
    // pointer. A cloud that uses a different transducer is left as it is.
    if (cloud && cloud->Transducer() == session.bsf_trans) cloud->Set_Transducer(nullptr);
    delete session.bsf_trans;
    session.bsf_trans = nullptr;
}

// Installed before main runs: a session that goes lets its baseforms go
// from the start.
struct InstallSessionBaseforms {
    InstallSessionBaseforms()
    {
        Session::release_baseforms = releaseBaseforms;
        Session::release_transducer = releaseTransducer;
    }
} installSessionBaseforms;

// The first "%L" of text (a '%' found code-page aware, then 'L'), or null.
char const* pathLanguageMark(char const* text)
{
    // A '%' followed by something else is passed over and the search goes on one character later:
    // in "a%b/%L" the second '%' is returned. After a '%' at the very end, p[1] is the closing
    // NUL.
    for (char const* p = vt_strchr(text, '%'); p; p = vt_strchr(p + 1, '%')) {
        if (p[1] == 'L') return p;
    }
    return nullptr;
}

}  // namespace

// One buffer for all clouds: PhoneString returns a pointer to it, and the next call on whichever
// cloud overwrites the text.
char BsfCloud::phonetic_spell[256];

BsfCloud::BsfCloud(Session* session, char const* language)
    : languageM(language ? language : ""), spellCheckM(new SpellCheck()), sessionM(session)
{}

BsfCloud::~BsfCloud()
{
    // Done while sessionM is still at hand, since the messages about sets and pools in use take
    // their log id from it.
    reportInUse();
    delete spellCheckM;
}

// --- pools -----------------------------------------------------------------------

int BsfCloud::Add_Pool(char const* path, int kind, growable_array<short>* poolSet, FilePKG* package)
{
    Sequence(Trace, 3, "BsfCloud::Add_Pool", 0);
    if (!path) return -1;
    // True for pools that go to the common set with their kind left to the file ending, as when
    // AddPathPools scans directories. It silences only the message about another alphabet.
    bool const quiet = !poolSet && kind < 0;
    // Without a set of the caller's, the pool is listed in set 0, the common one.
    growable_array<short>* list = poolSet ? poolSet : poolSetsM.items[0].pools;
    if (std::strlen(path) > size_t(kPathLimit)) {
        // Never cut to a shorter name, which could name another file.
        addFailure(kado_baseform::POOL_NO_FILE, path, "", quiet);
        return kado_baseform::POOL_NO_FILE;
    }

    int freeSlot = -1;
    // A result of 0 or more is the number of a pool already loaded, which is used again instead of
    // loading the file twice. Otherwise freeSlot goes on to placePool below.
    int const shared = sharePool(path, list, package == nullptr, freeSlot);
    if (shared >= 0) return shared;

    bool const temporary = path[0] == '\0';
    if (temporary) {
        // With an empty path, kind carries the glue limits instead of a kind, so it has to be read
        // here before it is overwritten with 1.
        setGlueLimits(kind);
        kind = 1;
    } else if (kind < 0) {
        kind = poolKindOfPath(path);
        // An unknown ending gets no message here. GetPoolSet recognises the -1 and reports it.
        if (kind < 0) return -1;
    }

    // Without a transducer the number of phones is unknown, and 256 is assumed.
    BsfPool* pool = new BsfPool(transM ? transM->phoneCountM : 256, sessionM);
    char language[BsfPool::kLanguageBytes] = {};
    if (!languageM.empty()) {
        // At most size - 1 bytes are copied into a zeroed buffer, so the text stays terminated
        // even when the language is cut.
        std::strncpy(language, languageM.c_str(), sizeof language - 1);
        if (kind == 2 && transM && std::strlen(language) >= 5) {
            char const* alphabet = kado_baseform::PoolAlphabetPart(transM->languageAlphabetM);
            // Kind 2 is checked against the first five characters of the language followed by the
            // transducer's alphabet part. The limit below leaves room: 5 characters, up to size -
            // 6 more and the NUL make exactly size.
            language[5] = '\0';
            std::strncat(language, alphabet, sizeof language - 6);
        }
    }
    int rc = 0;
    if (kind >= 1) {
        rc = pool->Load(path, 1, language, sizeof language);
    } else if (package) {
        // A grammar package's pool: its "bof" and "pbc" members.
        rc = pool->Load(package, language, sizeof language);
        if (rc == 0) {
            // The pool takes the path it was asked for as its name. It owns that string, so the
            // old one is freed and the new one allocated with new[].
            delete[] pool->fileNameM;
            pool->fileNameM = new char[std::strlen(path) + 1];
            std::strcpy(pool->fileNameM, path);
        }
    }
    if (rc == 0) {
        // A package's pool is entered in no set, hence the null list. With a result of 0 or more
        // the cloud has taken the pool over; with a negative one it is still ours and is deleted
        // below.
        int const slot = placePool(pool, freeSlot, package ? nullptr : list, temporary);
        if (slot >= 0) return slot;
        rc = slot;
    }
    addFailure(rc, path, language, quiet);
    delete pool;
    return short(rc);
}

void BsfCloud::addFailure(int rc, char const* path, char const* language, bool quiet)
{
    char const* id = SessionLog::getLogId(sessionM);
    char const* file = LoggerP->filename_to_utf8(path);
    // Each load result has its own message, and whatever is not named here is reported as bad data
    // in the file.
    switch (rc) {
        case kado_baseform::POOL_NO_FILE:
            LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, id, LOG_ARG_TEXT, kCloudAddPool,
                             LOG_ARG_TEXT, file, 0);
            return;
        case kado_baseform::POOL_OTHER_LANGUAGE: {
            // Only the first five characters are shown, since an alphabet part may follow them.
            std::string const tag(language, std::min<size_t>(std::strlen(language), 5));
            LoggerP->Message(7, kCloudMsgBadValue, LOG_ARG_TEXT, id, LOG_ARG_TEXT, kCloudAddPool,
                             LOG_ARG_TEXT, tag.c_str(), LOG_ARG_TEXT, "Language", LOG_ARG_TEXT,
                             file, 0);
            return;
        }
        case kado_baseform::POOL_OTHER_ALPHABET:
            if (quiet) return;
            LoggerP->Message(7, kCloudMsgBadValue, LOG_ARG_TEXT, id, LOG_ARG_TEXT, kCloudAddPool,
                             LOG_ARG_TEXT, kado_baseform::PoolAlphabetPart(language), LOG_ARG_TEXT,
                             "Alphabet", LOG_ARG_TEXT, file, 0);
            return;
        case kado_baseform::POOL_NO_ROOM:
            LoggerP->Message(9, kCloudMsgPoolLimit, LOG_ARG_TEXT, id, LOG_ARG_TEXT, kCloudAddPool,
                             LOG_ARG_INT, kado_baseform::kMaxBaseformPools, 0);
            return;
        default:
            LoggerP->Message(8, kCloudMsgBadData, LOG_ARG_TEXT, id, LOG_ARG_TEXT, kCloudAddPool,
                             LOG_ARG_TEXT, file, 0);
            return;
    }
}

void BsfCloud::invalidParameter(char const* routine, char const* parameter)
{
    LoggerP->Message(3, kMsgInvalid, LOG_ARG_TEXT, SessionLog::getLogId(sessionM), LOG_ARG_TEXT,
                     routine, LOG_ARG_TEXT, parameter, 0);
}

int BsfCloud::AddPools(char const* directory, growable_array<short>* poolSet)
{
    Sequence(Trace, 3, "BsfCloud::AddPools", 0);
    if (!directory) return -1;
    FileList listing;
    int const opened = listing.Open(directory, FILELIST_NAMES, "p?l");
    // Failure is always made negative, because GetPoolSet takes a negative result as the sign to
    // try the path as a single file.
    if (opened != 0) return opened < 0 ? opened : -1;
    std::vector<std::string> names;
    char* name = nullptr;
    // The names are gathered and the listing closed before a pool is loaded. Sorting them makes
    // the order of loading independent of the order in which the directory lists its files.
    while (listing.Next(name) == 0 && name)
        names.push_back(std::string(directory) + "/" + name);
    listing.Close();
    std::sort(names.begin(), names.end(),
              [](std::string const& a, std::string const& b) { return a.compare(b) < 0; });
    char const* const prefix = poolSet ? "private " : "";
    for (std::string const& path : names) {
        // The pattern "p?l" lets through more than the two known endings; Add_Pool refuses such a
        // file with -1, and it is logged as ignored.
        int const rc = Add_Pool(path.c_str(), -1, poolSet, nullptr);
        if (rc >= 0) {
            BsfPool* pool = Pool(rc);
            deco_log(LOG_VOC, 1, "    %-24s %s %s%s (%d) %s (%d bsfs).\n", "BsfCloud::AddPools",
                     "Loaded", prefix, "application pool", rc,
                     escape_log_controls(path.c_str()).c_str(), pool ? pool->Iterate() : 0);
        } else {
            deco_log(LOG_VOC, 1, "    %-24s %s %s%s %s (rc %d).\n", "BsfCloud::AddPools",
                     "!! Ignored", prefix, "application pool",
                     escape_log_controls(path.c_str()).c_str(), rc);
        }
    }
    // A file that could not be loaded does not fail the directory: once the listing has opened,
    // the result is 0, even when no pool was added.
    return 0;
}

void BsfCloud::AddPathPools(char const* pathList, char const* language)
{
    Sequence(Trace, 3, "BsfCloud::AddPathPools", 0);
    // The call with null loads nothing. It marks the highest pool number so far as the last common
    // pool, so it has to follow the loading of the common pools.
    if (!pathList) {
        lastCommonM = short(poolsM.count - 1);
        return;
    }
    firstPathM = short(poolsM.count);
    // A copy of our own, because stretok works through a writable pointer.
    std::string text(pathList);
    char* cursor = &text[0];
    if (!language) language = "";
    while (char* entry = stretok(&cursor, ":", "\"")) {
        std::string expanded;
        if (char const* mark = pathLanguageMark(entry)) {
            // Only the first mark is replaced: "/pools/%L/app" with the language "en_US" becomes
            // "/pools/en_US/app". mark + 2 skips the two characters of the mark; without a
            // language nothing takes their place.
            expanded.assign(entry, size_t(mark - entry));
            expanded += language;
            expanded += mark + 2;
        } else {
            expanded = entry;
        }
        if (expanded.size() > size_t(kPathLimit)) {
            // An entry that does not fit the work area is left out whole.
            invalidParameter("BsfCloud::AddPathPools", "path");
            deco_log(LOG_ENG, 1, "    %-24s %s %.64s...\n", "BsfCloud::AddPathPools: Error!",
                     "Path too long:", escape_log_controls(expanded.c_str()).c_str());
            continue;
        }
        // The result is not looked at, so a directory that cannot be opened does not stop the
        // entries after it.
        AddPools(expanded.c_str(), nullptr);
    }
    // One past the last number: the path's pools are firstPathM up to but not including endPathM.
    endPathM = short(poolsM.count);
}

int BsfCloud::GetPoolSet(char const* path)
{
    Sequence(Trace, 3, "BsfCloud::GetPoolSet", 0);
    char const* key = path ? path : "";
    int free = -1;
    // Counting down leaves the lowest unused number in free: with sets 2 and 4 unused it ends as
    // 2. Set 0 is the common set and is never handed out.
    for (int i = poolSetsM.count - 1; i >= 1; --i) {
        PoolSet& set = poolSetsM.items[i];
        if (set.users > 0) {
            if (set.key && std::strcmp(set.key, key) == 0) {
                // A set with the same key is shared. Each caller adds a user and owes one
                // ReleasePoolSet.
                ++set.users;
                deco_log(LOG_VOC, 1, "Pool Set %d now has %d users\n", i, set.users);
                return i;
            }
        } else {
            free = i;
        }
    }
    int number = free;
    if (number < 0) {
        number = poolSetsM.count;
        // Only makes room; the entry is filled below, in the same way as a reused one.
        poolSetsM.append(PoolSet{nullptr, nullptr, 0});
    }
    growable_array<short>* list = new growable_array<short>(512);
    list->reserve(10);
    char* copy = new char[std::strlen(key) + 1];
    std::strcpy(copy, key);
    // The set owns both the list and the copy of the key, and starts with its caller as the one
    // user.
    poolSetsM.items[number] = PoolSet{list, copy, 1};

    // A pool is listed once, with one user of the set's: the set's last
    // user gives back one user of each pool listed.
    auto addCommon = [&](int from, int to) {
        // The upper bound is also held to the pools there are, and a negative start counts as 0,
        // so marks outside the table do no harm.
        for (int p = std::max(0, from); p < to && p < poolsM.count; ++p) {
            BsfPool* pool = poolsM.items[p];
            if (!pool || listed(list, p)) continue;
            ++pool->usersM;
            list->append(short(p));
        }
    };
    // The numbers from firstPathM to endPathM - 1 are left out of the common part. With firstPathM
    // 2, endPathM 5 and lastCommonM 6, the set lists 0 and 1, then its own pools, then 5 and 6.
    addCommon(0, firstPathM);
    // The path's pools, which may be common pools too (a set named by the
    // file of one), are gathered apart and listed once.
    growable_array<short> found(512);
    // An empty key must not reach Add_Pool, where it would ask for a temporary pool. The set is
    // still made, with the common pools alone.
    if (key[0] == '\0' || std::strlen(key) > size_t(kPathLimit)) {
        invalidParameter("BsfCloud::GetPoolSet", "dir");
    } else if (AddPools(key, &found) < 0) {
        // The key did not open as a directory, so it is tried as the path of one pool file.
        int const rc = Add_Pool(key, -1, &found, nullptr);
        if (rc >= 0) {
            BsfPool* pool = Pool(rc);
            deco_log(LOG_VOC, 1, "    Loaded private application pool (%d) %s (%d bsfs)\n", rc,
                     escape_log_controls(key).c_str(), pool ? pool->Iterate() : 0);
        } else if (rc == -1) {
            invalidParameter("BsfCloud::GetPoolSet", "dir");
            deco_log(LOG_ENG, 1, "    %-24s %s %s.\n", "BsfCloud::GetPoolSet: Error!",
                     "Unknown type of pool file specified:", escape_log_controls(key).c_str());
        }
    }
    for (int k = 0; k < found.count; ++k) {
        int const p = found.items[k];
        // Each pool found came with a user of its own. If pool 1 is already listed as a common
        // pool, it now has two users from this set, and one is given back so that the release
        // comes out even.
        if (listed(list, p))
            dropPool(p);
        else
            list->append(short(p));
    }
    // lastCommonM is itself a common pool, while addCommon stops before its second argument; hence
    // the + 1.
    addCommon(endPathM, lastCommonM + 1);
    deco_log(LOG_VOC, 1, "    Created PoolSet %d for %s with %d pools\n", number,
             escape_log_controls(key).c_str(), list->count);
    return number;
}

void BsfCloud::ReleasePoolSet(int poolSet)
{
    Sequence(Trace, 3, "BsfCloud::ReleasePoolSet", 0);
    // The common set (0) is the cloud's own and is never released.
    if (poolSet < 1 || poolSet >= poolSetsM.count) return;
    PoolSet& set = poolSetsM.items[poolSet];
    // A set without users has already been released, and its list is gone.
    if (set.users <= 0) return;
    if (--set.users > 0) return;
    growable_array<short>* list = set.pools;
    for (int k = 0; list && k < list->count; ++k) {
        int const number = list->items[k];
        BsfPool* pool = Pool(number);
        // A missing pool is reported and passed over, so the remaining pools still give back their
        // users.
        if (!pool) {
            LoggerP->Message(13, kCloudMsgReleaseMissing, LOG_ARG_TEXT,
                             SessionLog::getLogId(sessionM), LOG_ARG_TEXT,
                             "BsfCloud::ReleasePoolSet", LOG_ARG_INT, number, 0);
            deco_log(LOG_ENG, 1, "    %-24s %s %d %s.\n", "BsfCloud::ReleasePoolSet: Error!",
                     "Pool", number, "missing");
            continue;
        }
        dropPool(number);
    }
    // The entry stays in the table with no users, for GetPoolSet to fill again, so the numbers of
    // the other sets do not shift.
    delete list;
    delete[] set.key;
    set.pools = nullptr;
    set.key = nullptr;
}

void BsfCloud::Remove_Pool(int pool)
{
    Sequence(Trace, 3, "BsfCloud::Remove_Pool", 0);
    dropPool(pool);
}

// --- look-ups --------------------------------------------------------------------

int BsfCloud::Find_Baseform(BsfCloudIterator& it, char const*, int, int, int, int)
{
    it.wordIt = Word_ListIterator();
    it.pool = -1;
    return kado_baseform::kBaseformNone;
}

unsigned char const* BsfCloud::PPhones(int) const { return nullptr; }

void BsfCloud::HandleBlanks(char const*, int) {}

char const* BsfCloud::SoundsLike(int id) { return soundsLikeOf(id); }

char const* BsfCloud::PhoneString(int id)
{
    size_t n = 0;
    unsigned char const* phones = PPhones(id);
    if (phones && transM) {
        // phones[0] holds the number of phones, and the phones follow from index 1.
        for (int i = 1; i <= phones[0]; ++i) {
            char const* name = transM->Get(phones[i]);
            size_t const length = name ? std::strlen(name) : 0;
            // The 2 covers the blank and the closing NUL. At n = 250 a name of 4 still fits, with
            // the NUL at index 255; a name of 5 would need 257 bytes, and the text ends before it.
            if (n + length + 2 > sizeof phonetic_spell) break;
            if (n > 0) phonetic_spell[n++] = ' ';
            if (length > 0) std::memcpy(phonetic_spell + n, name, length);
            n += length;
        }
    }
    phonetic_spell[n] = '\0';
    return phonetic_spell;
}

int BsfCloud::SameBaseform(int a, int b) const
{
    // Compared before the test for negative ids, so -1 and -1 count as the same, while -1 and a
    // valid id do not.
    if (a == b) return 1;
    if (a < 0 || b < 0) return 0;
    return samePhones(PPhones(a), PPhones(b));
}

// --- copies and context ------------------------------------------------------------

int BsfCloud::Copy_Baseform(int id, short* out, PhoneType type, int liaisonClass)
{
    // LLONG_MAX means no limit on what is written: out must have room for the whole baseform.
    return copyInto(id, out, LLONG_MAX, type, liaisonClass);
}

int BsfCloud::Copy_BaseformX(int n, short const* phones, short* out)
{
    return copyX(n, phones, out, -1);
}

int BsfCloud::Set_Context(int position, int id)
{
    return setContext(position, id, true, "BsfCloud::Set_Context");
}

int BsfCloud::Set_ContextX(int position, unsigned char const* phones, int n)
{
    return setContextX(position, phones, n, "BsfCloud::Set_Context");
}

int BsfCloud::Glue_Baseform(char const* phrase, int pool)
{
    // A phrase without a blank is a single word with nothing to glue. The code-page aware search
    // does not mistake part of a multi-byte character for a blank.
    if (!phrase || !vt_strchr(phrase, ' ')) return -1;
    return glueSegments(phrase, pool);
}

int BsfCloud::Liaison_Flags(char const* spelling, int id) { return liaisonFlag(spelling, id); }

// --- messages ----------------------------------------------------------------------

void BsfCloud::cloudNote(kado_baseform::CloudNote const& n)
{
    char const* id = SessionLog::getLogId(sessionM);
    // number and second mean something different for each event: the set and its users for
    // set_in_use, the pool and the baseform for copy_bad_pool, the baseforms and the chunks for
    // glued.
    switch (n.what) {
        case CloudEvent::glue_segment_limit:
            deco_log(LOG_ENG, 1, "    %-24s %s %d.\n", kCloudAddPool,
                     "Maximum baseforms per glued segment", n.number);
            return;
        case CloudEvent::glue_phrase_limit:
            deco_log(LOG_ENG, 1, "    %-24s %s %d.\n", kCloudAddPool,
                     "Maximum glued baseforms per phrase", n.number);
            return;
        case CloudEvent::glued:
            deco_log(LOG_VOC, 3, "    %-24s %s %d %s %d %s\n", "BsfCloud::Glue_Baseform", "Glued",
                     n.number, "baseforms from", n.second, "chunks");
            return;
        // The message is numbered and always sent, while the log line after it depends on the
        // engine log's level.
        case CloudEvent::pool_missing:
            LoggerP->Message(32, kCloudMsgRemoveMissing, LOG_ARG_TEXT, id, LOG_ARG_TEXT,
                             "BsfCloud::Remove_pool", LOG_ARG_INT, n.number, 0);
            deco_log(LOG_ENG, 1, "    %-24s %s %d %s.\n", "BsfCloud::Remove_Pool: Error!", "Pool",
                     n.number, "missing");
            return;
        case CloudEvent::copy_bad_pool:
            deco_log(LOG_ENG, 1, "    %-24s %s %d %s %d.\n", "BsfCloud::Copy_Baseform: Warning!",
                     "Invalid pool number", n.number, "for baseform", n.second);
            return;
        case CloudEvent::no_translator:
            LoggerP->Message(14, kCloudMsgNoTranslator, LOG_ARG_TEXT, id, LOG_ARG_TEXT,
                             "BsfCloud::Set_Context", 0);
            return;
        case CloudEvent::set_in_use:
            LoggerP->Message(11, kCloudMsgSetInUse, LOG_ARG_TEXT, id, LOG_ARG_TEXT,
                             kCloudDestructor, LOG_ARG_INT, n.number, 0);
            deco_log(LOG_ENG, 1, "    %-24s %s %d has %d %s.\n", "BsfCloud::~BsfCloud: Error!",
                     "Pool set", n.number, n.second, "users when deleting cloud?");
            return;
        case CloudEvent::pool_in_use:
            LoggerP->Message(12, kCloudMsgPoolInUse, LOG_ARG_TEXT, id, LOG_ARG_TEXT,
                             kCloudDestructor, LOG_ARG_INT, n.number, 0);
            deco_log(LOG_ENG, 1, "    %-24s %s %d but has %d users.\n",
                     "BsfCloud::~BsfCloud: Error!", "Deleting pool", n.number, n.second);
            return;
    }
}
