// The baseform cloud: pools and pool sets, lookups with gluing, copies with
// decorations and context, liaison flags.
#include "bsfcloud_kado.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

#define CLOUD_LOG(level, text) KADO_TRACE(*getLogger(), level, (text))

// The mumble baseform: no phones.
unsigned char const Raw_DM_Mumble[1] = {0};

int PoolOf(int id) { return (id >> kBaseformPoolShift) & kBaseformPoolMask; }
int IndexOf(int id) { return id & kBaseformIndexMask; }
int IdOf(int pool, int index) { return pool << kBaseformPoolShift | index; }

void ResetIterator(BsfCloudIterator& it) { it.wordIt = Word_ListIterator(); }

// Segment lookups of one glue at most.
constexpr int kGlueLookups = 4096;

// The language buffer given to pool loads.
constexpr int kLanguageBytes = 64;

}  // namespace

TelBsfCloud::TelBsfCloud(char const* language)
    : poolSetsM(512),
      casePassM(1),
      contextLeftM(0),
      contextRightM(0),
      liaisonContextM(0),
      contextM(nullptr),
      contextSizeM(0),
      leftAnchorM(0),
      rightAnchorM(0),
      gluePhraseM(nullptr),
      glueStartM(nullptr),
      glueTableM(nullptr),
      gluePoolM(-1),
      segmentLimitM(0),
      phraseLimitM(0),
      gluedCountM(0),
      segmentCountsM(),
      segmentCountM(0),
      assemblyM(),
      copyBufferM(),
      alloarcBufferM(nullptr),
      alloarcSizeM(0),
      contextBytesM(),
      workCopyM(),
      specialLookupM(0),
      externalPhonesM(nullptr),
      externalLengthM(0),
      keySpellingsM(nullptr),
      keySlotsM(nullptr),
      keyCountM(0),
      poolsM(512),
      transM(nullptr),
      languageM(language),
      maxArcsM(0)
{
    poolSetsM.reserve(25);
    poolsM.reserve(25);
    growable_array<short>* common = new growable_array<short>(512);
    common->reserve(10);
    poolSetsM.append(PoolSet{common, nullptr, 1});
}

TelBsfCloud::~TelBsfCloud()
{
    for (int i = poolSetsM.count - 1; i >= 1; --i) {
        if (poolSetsM.items[i].users != 0)
            CLOUD_LOG(WARNING, FormatStringG(">> BsfCloud::~BsfCloud: Error! [DRQAE0012W] Pool set "
                                             "%d has %d users when deleting cloud?",
                                             i, poolSetsM.items[i].users));
    }
    for (int i = 0; i < poolSetsM.count; ++i) {
        delete poolSetsM.items[i].pools;
        delete[] poolSetsM.items[i].key;
    }
    for (int i = 0; i < poolsM.count; ++i) {
        BsfPool* pool = poolsM.items[i];
        if (!pool) continue;
        if (--pool->usersM > 0)
            CLOUD_LOG(WARNING, FormatStringG(">> BsfCloud::~BsfCloud: Error! [DRQAE0013W] Deleting "
                                             "pool %d but has %d users when deleting cloud?",
                                             i, pool->usersM));
        delete pool;
    }
    delete[] contextM;
    delete[] glueTableM;
    delete[] alloarcBufferM;
}

void TelBsfCloud::Set_External(short const* phones, int length)
{
    externalPhonesM = phones;
    externalLengthM = phones ? length : 0;
}

void TelBsfCloud::Set_Key_Table(char const** spellings, int* slots, int count)
{
    keySpellingsM = spellings;
    keySlotsM = slots;
    keyCountM = spellings && slots ? count : 0;
}

BsfPool* TelBsfCloud::Pool(int pool) const
{
    if (pool < 0 || pool >= poolsM.count) return nullptr;
    return poolsM.items[pool];
}

// --- pools ---------------------------------------------------------------------

int TelBsfCloud::Add_Pool(ParamSet const& params, int kind, growable_array<short>* poolSet)
{
    std::string const prefix = params.find_string("BsfPool.Standard_Baseforms.File-Prefix", "");
    bool const quiet = !poolSet && kind < 0;
    growable_array<short>* list = poolSet ? poolSet : poolSetsM.items[0].pools;

    int freeSlot = -1;
    for (int i = 0; i < poolsM.count; ++i) {
        BsfPool* pool = poolsM.items[i];
        if (!pool) {
            freeSlot = i;
            continue;
        }
        if (pool->fileNameM && prefix == pool->fileNameM) {
            bool listed = false;
            for (int k = list->count - 1; k >= 0 && !listed; --k)
                listed = list->items[k] == i;
            if (!listed) list->append(short(i));
            ++pool->usersM;
            return i;
        }
    }

    if (kind > 0) {
        int segment = kind % 10;
        int phrase = kind / 10;
        if (segment < 1) segment = kind / 10;
        if (phrase == 0) {
            phrase = 0x7FFF;
        } else if (segment > phrase) {
            segment = phrase;
        }
        segment = std::min(segment, 0x7FFF);
        phrase = std::min(phrase, 0x7FFF);
        segmentLimitM = short(segment);
        phraseLimitM = short(phrase);
        delete[] glueTableM;
        glueTableM = new unsigned char const*[size_t(kMaxSegments) * size_t(segment)]();
        CLOUD_LOG(WARNING, FormatStringG("    %-24s %s %d.\n", "BsfCloud::Add_Pool",
                                         "Maximum baseforms per glued segment", segment));
        if (phrase != 0x7FFF)
            CLOUD_LOG(WARNING, FormatStringG("    %-24s %s %d.\n", "BsfCloud::Add_Pool",
                                             "Maximum glued baseforms per phrase", phrase));
    }

    BsfPool* pool = new BsfPool(transM ? transM->phoneCountM : 256);
    char language[kLanguageBytes] = {};
    if (languageM) {
        std::strncpy(language, languageM, sizeof language - 1);
    }
    int rc = kind > 0 ? pool->Load("", 1, language, sizeof language)
                      : pool->Load(params, language, sizeof language);
    int slot = -1;
    if (rc == 0) {
        if (freeSlot >= 0) {
            slot = freeSlot;
        } else if (poolsM.count >= kMaxBaseformPools) {
            // The slot is counted, and stays empty.
            poolsM.append(nullptr);
            rc = -7;
        } else {
            slot = poolsM.count;
            poolsM.append(nullptr);
        }
    }
    if (rc == 0) {
        poolsM.items[slot] = pool;
        pool->usersM = 1;
        list->append(short(slot));
        if (kind > 0) gluePoolM = short(slot);
        return slot;
    }

    char const* const name = prefix.c_str();
    switch (rc) {
        case -3:
            CLOUD_LOG(INFO, FormatStringG("%s: [DRQAE0004W] Failed to open file '%s'.",
                                          "BsfCloud::Add_Pool", name));
            break;
        case -5:
            CLOUD_LOG(INFO, FormatStringG("%s: [DRQAE0008W] Bad value '%s' for tag '%s' in file "
                                          "'%s'.",
                                          "BsfCloud::Add_Pool", std::string(language, 5).c_str(),
                                          "Language", name));
            break;
        case -6:
            if (!quiet)
                CLOUD_LOG(INFO, FormatStringG("%s: [DRQAE0008W] Bad value '%s' for tag '%s' in "
                                              "file '%s'.",
                                              "BsfCloud::Add_Pool",
                                              std::strlen(language) > 5 ? language + 5 : "",
                                              "Alphabet", name));
            break;
        case -7:
            CLOUD_LOG(INFO, FormatStringG("%s: [DRQAE0010W] Exceeded limit of %d pools.",
                                          "BsfCloud::Add_Pool", kMaxBaseformPools));
            break;
        default:
            CLOUD_LOG(INFO, FormatStringG("%s: [DRQAE0009W] Bad data in file '%s'.",
                                          "BsfCloud::Add_Pool", name));
            break;
    }
    delete pool;
    return short(rc);
}

void TelBsfCloud::Remove_Pool(int pool)
{
    BsfPool* p = Pool(pool);
    if (!p) {
        CLOUD_LOG(ERROR, FormatStringG("    %-24s %s %d %s.\n",
                                       "BsfCloud::Remove_Pool: Error! [DRQAE0033W]", "Pool", pool,
                                       "missing"));
        return;
    }
    if (--p->usersM <= 0) {
        delete p;
        poolsM.items[pool] = nullptr;
        if (pool == gluePoolM) gluePoolM = -1;
    }
}

// --- lookups -------------------------------------------------------------------

int TelBsfCloud::Find_Baseform(BsfCloudIterator& it, char const* spelling, int glue,
                               int glueAllowed, int poolSet, int)
{
    if (!spelling) {
        BsfPool* pool = Pool(it.pool);
        if (!pool) return kBaseformNone;
        int const index = pool->Find(it.wordIt, nullptr, casePassM);
        return index >= 0 ? IdOf(it.pool, index) : kBaseformNone;
    }
    size_t const length = strnlen(spelling, kMaxSpelling + 1);
    if (length > 0 && length <= size_t(kMaxSpelling) && poolSet >= 0 && poolSet < poolSetsM.count) {
        growable_array<short> const* list = poolSetsM.items[poolSet].pools;
        for (int pass = 1; pass >= 0; --pass) {
            for (int k = 0; k < list->count; ++k) {
                int const number = list->items[k];
                BsfPool* pool = Pool(number);
                if (!pool) continue;
                ResetIterator(it);
                it.pool = number;
                int const index = pool->Find(it.wordIt, spelling, pass);
                if (index >= 0) {
                    casePassM = pass;
                    return IdOf(number, index);
                }
            }
        }
        if (glue && glueAllowed && Pool(gluePoolM) && Glue_Baseform(spelling, gluePoolM) >= 0) {
            ResetIterator(it);
            it.pool = gluePoolM;
            casePassM = 1;
            int const index = Pool(gluePoolM)->Find(it.wordIt, spelling, 0);
            return index >= 0 ? IdOf(gluePoolM, index) : kBaseformNone;
        }
    }
    ResetIterator(it);
    it.pool = -1;
    return kBaseformNone;
}

int TelBsfCloud::Find_Baseform(void const* text)
{
    char const* spelling = static_cast<char const*>(text);
    if (!spelling) {
        if (specialLookupM) {
            specialLookupM = 0;
            return kBaseformNone;
        }
        return Find_Baseform(ownIteratorM, nullptr, 1, 1, 0, 0);
    }
    if (std::strcmp(spelling, SilenceSpelling()) == 0) {
        specialLookupM = 1;
        return kBaseformSilence;
    }
    if (std::strcmp(spelling, BoundaryWordSpelling()) == 0) {
        specialLookupM = 1;
        return kBaseformBoundary;
    }
    int id = Find_Baseform(ownIteratorM, spelling, 1, 1, 0, 0);
    if (keyCountM > 0) {
        char const** found = static_cast<char const**>(
            std::bsearch(spelling, keySpellingsM, size_t(keyCountM), sizeof(char const*),
                         [](void const* key, void const* entry) {
                             return std::strcmp(static_cast<char const*>(key),
                                                *static_cast<char const* const*>(entry));
                         }));
        if (found) keySlotsM[found - keySpellingsM] = id;
    }
    if (id == kBaseformNone && externalPhonesM) id = kBaseformExternal;
    return id;
}

// --- gluing --------------------------------------------------------------------

int TelBsfCloud::recordSegment(char const* text, int length, int slot)
{
    char word[kMaxSpelling + 1];
    if (length <= 0 || length > kMaxSpelling) return 0;
    std::memcpy(word, text, size_t(length));
    word[length] = '\0';
    BsfCloudIterator it;
    int count = 0;
    for (int id = Find_Baseform(it, word, 0, 0, 0, 0); id >= 0 && count < segmentLimitM;
         id = Find_Baseform(it, nullptr, 0, 0, 0, 0)) {
        unsigned char const* phones = PPhones(id);
        if (phones) glueTableM[slot + count++] = phones;
    }
    return count;
}

int TelBsfCloud::Glue_Baseform(char const* phrase, int pool)
{
    BsfPool* gluePool = Pool(pool);
    if (!phrase || !gluePool || !glueTableM || segmentLimitM < 1) return -1;
    int const length = int(strnlen(phrase, kMaxSpelling + 1));
    if (length > kMaxSpelling || !std::strchr(phrase, ' ')) return -1;
    gluePhraseM = phrase;

    // Segmentation, longest prefix first, with backtracking.
    struct Segment {
        int start;      // of its remainder
        int prefixEnd;  // end of the prefix taken
    } segments[kMaxSegments];
    int pushed = 0;
    long long product = 1;
    int end = length;
    while (end > 0 && phrase[end - 1] == ' ')
        --end;
    int start = 0;
    while (start < end && phrase[start] == ' ')
        ++start;
    int cutFrom = end;
    bool done = false;
    // Backtracking can try exponentially many segmentations of a phrase
    // whose prefixes are all known: the lookups are bounded.
    int budget = kGlueLookups;
    while (!done) {
        if (--budget < 0) return -1;
        // The last blank run of [start, cutFrom).
        int run = cutFrom - 1;
        while (run > start && phrase[run] != ' ')
            --run;
        if (run <= start) {
            if (pushed == 0) return -1;
            --pushed;
            product /= std::max(1, segmentCountsM[pushed]);
            start = segments[pushed].start;
            cutFrom = segments[pushed].prefixEnd;
            continue;
        }
        int prefixEnd = run;
        while (prefixEnd > start && phrase[prefixEnd - 1] == ' ')
            --prefixEnd;
        int restStart = run + 1;
        while (restStart < end && phrase[restStart] == ' ')
            ++restStart;
        if (prefixEnd <= start) {
            cutFrom = prefixEnd;
            continue;
        }
        if (pushed == kMaxSegments - 1) return -1;
        int const count = recordSegment(phrase + start, prefixEnd - start, pushed * segmentLimitM);
        if (count == 0) {
            cutFrom = prefixEnd;
            continue;
        }
        segments[pushed] = {start, prefixEnd};
        segmentCountsM[pushed] = count;
        ++pushed;
        product *= count;
        int const last = recordSegment(phrase + restStart, end - restStart, pushed * segmentLimitM);
        if (last > 0) {
            segmentCountsM[pushed] = last;
            ++pushed;
            product *= last;
            done = true;
        } else {
            start = restStart;
            cutFrom = end;
        }
    }
    segmentCountM = pushed;

    // Capping.
    if (product > phraseLimitM) {
        int largest = 0;
        for (int s = 0; s < pushed; ++s)
            largest = std::max(largest, segmentCountsM[s]);
        auto capped = [&](int c) {
            long long p = 1;
            for (int s = 0; s < pushed; ++s)
                p = std::min<long long>(p * std::min(segmentCountsM[s], c), LLONG_MAX / 64);
            return p;
        };
        int c = largest;
        while (c > 1 && capped(c) > phraseLimitM)
            --c;
        if (capped(c) < phraseLimitM) ++c;
        for (int s = 0; s < pushed; ++s)
            segmentCountsM[s] = std::min(segmentCountsM[s], c);
    }

    // Enumeration, assembled backwards.
    gluedCountM = 0;
    assemblyM[kAssemblyBytes] = 0;
    glueStartM = assemblyM;
    int const result = glueStep(pushed - 1, assemblyM + kAssemblyBytes, pool);
    if (GetLogLevelG() == INFO)
        CLOUD_LOG(INFO,
                  FormatStringG("    %-24s %s %d %s %d %s", "BsfCloud::Glue_Baseform", "Glued",
                                int(gluedCountM), "baseforms from", pushed, "chunks:"));
    return result;
}

int TelBsfCloud::glueStep(int segment, unsigned char* end, int pool)
{
    int result = 0;
    unsigned char const* const* slots = glueTableM + segment * segmentLimitM;
    for (int b = 0; b < segmentCountsM[segment] && result >= 0 && gluedCountM < phraseLimitM; ++b) {
        unsigned char const* phones = slots[b];
        int const n = phones[0];
        // Room for the phones and the boundary phone before them.
        if (end - glueStartM <= n) continue;
        unsigned char* at = end - n;
        std::memcpy(at, phones + 1, size_t(n));
        *--at = (unsigned char)Boundary_Phone();
        if (segment > 0) {
            result = glueStep(segment - 1, at, pool);
            continue;
        }
        // The glued string without its leading boundary phone.
        int const length = int(assemblyM + kAssemblyBytes - (at + 1));
        if (length > BsfPool::kMaxPhones) continue;
        result = Pool(pool)->Add(gluePhraseM, "", at + 1, phraseLimitM, length);
        if (result > 0) ++gluedCountM;
    }
    return result;
}

void TelBsfCloud::HandleBlanks(char const* spelling, int mode)
{
    BsfPool* glue = Pool(gluePoolM);
    if (!glue || !spelling) return;
    size_t const length = strnlen(spelling, 200);
    if (length > 199 || length == 0) return;
    std::string const text(spelling, length);
    bool const leading = text.front() == ' ';
    bool const trailing = text.back() == ' ';
    if (!leading && !trailing) return;

    // Adds every baseform of word under form, with word as sounds-like.
    auto copyUnder = [&](std::string const& word, std::string const& form) {
        BsfCloudIterator it;
        for (int id = Find_Baseform(it, word.c_str(), 1, 0, 0, 0); id >= 0;
             id = Find_Baseform(it, nullptr, 1, 0, 0, 0)) {
            unsigned char const* phones = PPhones(id);
            if (phones) glue->Add(form.c_str(), word.c_str(), phones + 1, 99, phones[0]);
        }
    };
    auto known = [&](std::string const& form) {
        BsfCloudIterator it;
        return Find_Baseform(it, form.c_str(), 1, 0, 0, 0) >= 0;
    };
    size_t const first = text.find_first_not_of(' ');
    if (first == std::string::npos) return;
    size_t const last = text.find_last_not_of(' ');
    if (trailing && leading && mode == 1) {
        size_t const wordEnd = std::min(text.find(' ', first), last + 1);
        copyUnder(text.substr(first, wordEnd - first), text);
        return;
    }
    if (leading) {
        size_t const wordEnd = std::min(text.find(' ', first), last + 1);
        std::string const bare = text.substr(first, wordEnd - first);
        std::string const form = text.substr(0, wordEnd);
        if (!known(form)) copyUnder(bare, form);
    }
    if (trailing) {
        size_t wordStart = text.rfind(' ', last);
        wordStart = wordStart == std::string::npos ? 0 : wordStart + 1;
        std::string const bare = text.substr(wordStart, last + 1 - wordStart);
        std::string const form = text.substr(wordStart);
        if (!known(form)) copyUnder(bare, form);
    }
}

// --- phones ----------------------------------------------------------------------

unsigned char const* TelBsfCloud::PPhones(int id) const
{
    if (id == kBaseformMumble) return Raw_DM_Mumble;
    if (id < 0) return nullptr;
    BsfPool const* pool = Pool(PoolOf(id));
    return pool ? pool->Phones(IndexOf(id)) : nullptr;
}

char const* TelBsfCloud::SoundsLike(int id)
{
    if (id < 0 || id == kBaseformMumble) return nullptr;
    BsfPool* pool = Pool(PoolOf(id));
    return pool ? pool->SoundsLike(IndexOf(id)) : nullptr;
}

char const* TelBsfCloud::PhoneString(int id)
{
    phoneTextM.clear();
    unsigned char const* phones = PPhones(id);
    if (phones && transM) {
        for (int i = 1; i <= phones[0]; ++i) {
            char const* name = transM->Phone(short(phones[i]));
            phoneTextM += ' ';
            phoneTextM += name ? name : "";
        }
    }
    return phoneTextM.empty() ? phoneTextM.c_str() : phoneTextM.c_str() + 1;
}

int TelBsfCloud::SameBaseform(int a, int b) const
{
    if (a == b) return 1;
    if (a < 0 && a != kBaseformMumble) return 0;
    if (b < 0 && b != kBaseformMumble) return 0;
    unsigned char const* pa = PPhones(a);
    unsigned char const* pb = PPhones(b);
    if (!pa || !pb || pa[0] != pb[0]) return 0;
    return std::memcmp(pa + 1, pb + 1, pa[0]) == 0 ? 1 : 0;
}

int TelBsfCloud::Trans_Probs(short alloarc, float& p1, float& p2)
{
    if (!transM || alloarc < 0 || alloarc >= transM->alloarcCountM) return -1;
    p1 = p2 = 0.5f;
    return 0;
}

int TelBsfCloud::PhoneofAlloarc(short alloarc)
{
    if (!transM || alloarc < 0 || alloarc >= transM->alloarcCountM) return -1;
    return transM->PhoneofAlloarc(alloarc);
}

// --- copies and context ------------------------------------------------------------

short TelBsfCloud::ContextEntry(int k) const
{
    if (!contextM) return 0;
    if (k < 0 && -k <= contextLeftM) return contextM[leftAnchorM + k];
    if (k > 0 && k <= contextRightM) return contextM[rightAnchorM + k];
    return 0;
}

bool TelBsfCloud::makeContext()
{
    if (contextM) return true;
    if (!transM) return false;
    int l = 0, r = 0;
    transM->ContextBounds(l, r);
    contextLeftM = std::max(0, std::min(l, 255));
    contextRightM = std::max(0, std::min(r, 255));
    // One spare entry before the left context, so that entry -1 exists
    // also without left context.
    leftAnchorM = contextLeftM + 1;
    rightAnchorM = leftAnchorM + kWorkEntries + contextRightM;
    contextSizeM = rightAnchorM + 1 + contextRightM;
    maxArcsM = 1;
    if (transM->phoneArcStartM) {
        for (int p = 0; p < transM->phoneCountM; ++p)
            maxArcsM = std::max<int>(
                maxArcsM, int(transM->phoneArcStartM[p + 1] - transM->phoneArcStartM[p]));
    }
    alloarcSizeM = (kWorkEntries + contextRightM) * maxArcsM;
    contextM = new short[size_t(contextSizeM)]();
    alloarcBufferM = new short[size_t(alloarcSizeM)]();
    left(1) = short(Boundary_Phone());
    return true;
}

int TelBsfCloud::copyInto(int id, short* out, long long room, PhoneType type, int liaisonClass)
{
    int const pool = PoolOf(id);
    BsfPool* p = Pool(pool);
    if (!p) {
        CLOUD_LOG(ERROR, FormatStringG("    %-24s %s %d %s %d.", "BsfCloud::CopyBaseform: Warning!",
                                       "Invalid pool number", pool, "for baseform", id));
        return 0;
    }
    unsigned char const* phones = p->Phones(IndexOf(id));
    if (!phones || phones[0] == 0 || !transM) return 0;
    int const n = phones[0];
    short* dest = out;
    if (type != kCopyPhones || !out) {
        if (!makeContext()) return 0;
        dest = work();
    } else if (room < n + 3) {
        return 0;
    }
    int const liaisonPhones = transM->liaisonCountM;
    bool const liaison = liaisonClass > 0 && liaisonClass <= liaisonPhones;
    int count = 0;
    short const first = phones[1];
    if (transM->TPhone(phoneClassFirstE)) {
        short const decoration = transM->TPhone(phoneClassFirstE, first);
        if (liaison) {
            dest[count++] = transM->liaisonPhonesM[liaisonClass - 1];
            if (decoration > 0) dest[count++] = first;
        } else if (decoration > 0) {
            dest[count++] = decoration;
            dest[count++] = first;
        } else {
            dest[count++] = transM->TPhone(phoneClassFirstFallbackE, first);
        }
        for (int i = 2; i <= n; ++i)
            dest[count++] = phones[i];
        short const last = phones[n];
        if (transM->TPhone(phoneClassLiaisonEndE) && count > 0)
            dest[count - 1] = transM->TPhone(phoneClassLiaisonEndE, last);
        if (short const end = transM->TPhone(phoneClassLastE, last)) dest[count++] = end;
        dest[count++] = transM->silencePhoneM;
    } else {
        int from = 1;
        if (liaison) {
            dest[count++] = transM->liaisonPhonesM[liaisonClass - 1];
            if (transM->onsetModeM) from = 2;
        }
        for (int i = from; i <= n; ++i)
            dest[count++] = phones[i];
    }
    if (type == kCopyPhones) {
        if (dest != out && out && room >= count)
            std::memcpy(out, dest, sizeof(short) * size_t(count));
        return count;
    }
    // Alloarcs: the right context follows the phones.
    for (int k = 1; k <= contextRightM; ++k)
        dest[count + k - 1] = right(k);
    short* target = out ? out : alloarcBufferM;
    long long const limit = out ? room : alloarcSizeM;
    if ((long long)count * maxArcsM > limit) return 0;
    return transM->Phones2Alloarcs(count, dest, target);
}

int TelBsfCloud::CopyBaseform(int id, short* out, PhoneType type, int liaisonClass)
{
    return copyInto(id, out, LLONG_MAX, type, liaisonClass);
}

int TelBsfCloud::Copy_Baseform(int id, short const** out, PhoneTypeA type, int liaisonClass)
{
    *out = copyBufferM;
    if (!transM) return 0;
    copyBufferM[0] = short(Boundary_Phone());
    if (id == kBaseformSilence || id == kBaseformBoundary) {
        copyBufferM[1] = id == kBaseformSilence ? transM->silencePhoneM : transM->ddollarPhoneM;
        return 2;
    }
    if (id == kBaseformExternal && externalPhonesM) {
        *out = externalPhonesM;
        return externalLengthM;
    }
    return 1 + copyInto(id, copyBufferM + 1, kCopyEntries - 1, type, liaisonClass);
}

int TelBsfCloud::CopyBaseformX(int n, short const* phones, short* out, int flags)
{
    if (!phones || n <= 0 || !makeContext()) return 0;
    int const k = (liaisonContextM & kLiaisonClassMask) >> kLiaisonClassShift;
    int count;
    if ((flags & kLiaisonAccepts) && k >= 1 && k <= transM->liaisonCountM) {
        left(1) = transM->liaisonPhonesM[k - 1];
        bool const skip = phones[0] == Boundary_Phone();
        count = skip ? n - 1 : n;
        if (count > kWorkEntries) return 0;
        std::memcpy(work(), phones + (skip ? 1 : 0), sizeof(short) * size_t(count));
    } else {
        left(1) = phones[0];
        count = n - 1;
        if (count > kWorkEntries) return 0;
        if (count > 0) std::memcpy(work(), phones + 1, sizeof(short) * size_t(count));
    }
    for (int r = 0; r < contextRightM; ++r)
        work()[count + r] = 0;
    if (count <= 0) return 0;
    return transM->Phones2Alloarcs(count, work(), out);
}

int TelBsfCloud::Copy_BaseformX(short const* phones, int n, short const** out, int flags)
{
    *out = alloarcBufferM;
    if (!makeContext()) return 0;
    *out = alloarcBufferM;
    if (n - 1 > kWorkEntries) return 0;
    return CopyBaseformX(n, phones, alloarcBufferM, flags);
}

int TelBsfCloud::Set_Context(int position, long id)
{
    if (!makeContext()) {
        CLOUD_LOG(
            WARNING,
            std::string("BsfCloud::Set_Context: [DRQAE0015W] No baseform translator available."));
        return 0;
    }
    int const L = contextLeftM, R = contextRightM;
    short const boundary = short(Boundary_Phone());
    if (position == 0) {
        left(1) = boundary;
        for (int k = 2; k <= L; ++k)
            left(k) = 0;
        for (int k = 1; k <= R; ++k)
            right(k) = 0;
        return 0;
    }
    if (id < INT_MIN || id > INT_MAX) return 0;
    unsigned char const* phones = PPhones(int(id));
    if (!phones) return 0;
    int const n = phones[0];
    if (position < 0) {
        int k = -position;
        if (k == 1) {
            if (L >= 1) left(1) = boundary;
            k = 2;
        }
        for (int i = n; i >= 1; --i) {
            if (k > L) return 0;
            left(k++) = phones[i];
        }
        if (k > L) return 0;
        left(k++) = boundary;
        if (position == -1) {
            for (int c = k; c <= L; ++c)
                left(c) = 0;
        }
        return -k;
    }
    int k = position;
    if (k == 1) {
        if (R >= 1) right(1) = boundary;
        k = 2;
    }
    for (int i = 1; i <= n; ++i) {
        if (k > R) return 0;
        right(k++) = phones[i];
    }
    if (k > R) return 0;
    right(k++) = boundary;
    if (position == 1) {
        for (int c = k; c <= R; ++c)
            right(c) = 0;
    }
    return k;
}

int TelBsfCloud::Set_Context_X(int position, unsigned char const* phones, int n)
{
    if (!makeContext()) {
        CLOUD_LOG(WARNING, std::string("BsfCloud::Set_Context_X: [DRQAE0015W] No baseform "
                                       "translator available."));
        return 0;
    }
    int const L = contextLeftM, R = contextRightM;
    if (position == 0) {
        for (int k = 2; k <= L; ++k)
            left(k) = 0;
        for (int k = 1; k <= R; ++k)
            right(k) = 0;
        return 0;
    }
    if (!phones) n = 0;
    if (position > 0) {
        int k = position == 1 ? 2 : position;
        for (int i = 0; i < n && k <= R; ++i)
            right(k++) = phones[i];
        if (position == 1) {
            for (; k <= R; ++k)
                right(k) = 0;
        }
        return 0;
    }
    int k = 1 - position;
    for (int i = 0; i < n && k <= L; ++i)
        left(k++) = phones[i];
    for (; k <= L; ++k)
        left(k) = 0;
    return 0;
}

int TelBsfCloud::Set_ContextX(int position, short const* phones, int n)
{
    n = std::max(0, std::min(n, int(sizeof contextBytesM)));
    for (int i = 0; i < n; ++i)
        contextBytesM[i] = (unsigned char)phones[i];
    return Set_Context_X(position, contextBytesM, n);
}

// --- liaisons ----------------------------------------------------------------------

int TelBsfCloud::Get_Liaison_Flag(char const* spelling, int id)
{
    if (!transM || !transM->liaisonEnabledM || !spelling) return 0;
    std::string const text = " " + std::string(spelling) + " ";
    auto occurs = [&](char const* pattern) {
        return pattern && text.find(pattern) != std::string::npos;
    };
    int result = 0;
    bool never = false;
    for (int i = 0; i < transM->neverCountM && !never; ++i)
        never = occurs(transM->neverPatternsM[i]);
    if (!never) {
        bool always = false;
        bool anyAlways = false;
        for (int k = 1; k <= transM->liaisonCountM; ++k)
            anyAlways = anyAlways || (transM->alwaysCountsM && transM->alwaysCountsM[k - 1] > 0);
        if (anyAlways) {
            for (int k = 1; k <= transM->liaisonCountM; ++k) {
                for (int i = 0; i < transM->alwaysCountsM[k - 1]; ++i) {
                    if (occurs(transM->alwaysPatternsM[k - 1][i])) {
                        result = k << kLiaisonClassShift;
                        always = true;
                        break;
                    }
                }
            }
        }
        bool anyTerms = false;
        for (int k = 1; k <= transM->liaisonCountM; ++k)
            anyTerms = anyTerms || (transM->termCountsM && transM->termCountsM[k - 1] > 0);
        unsigned char const* phones = id >= 0 ? PPhones(id) : nullptr;
        if (!always && anyTerms && phones) {
            int const last = phones[0] > 0 ? phones[phones[0]] : 0;
            for (int k = 1; k <= transM->liaisonCountM; ++k) {
                for (int i = 0; i < transM->termCountsM[k - 1]; ++i) {
                    if (occurs(transM->termSpellingsM[k - 1][i]) &&
                        transM->Phone(transM->termPhonesM[k - 1][i]) != last) {
                        result = k << kLiaisonClassShift;
                        break;
                    }
                }
            }
        }
    }
    for (int i = 0; i < transM->acceptNeverCountM; ++i) {
        if (occurs(transM->acceptNeverPatternsM[i])) return result;
    }
    if (id >= 0) {
        int const n = copyInto(id, workCopyM, kWorkEntries, kCopyPhones, 0);
        if (n >= 1 && transM->acceptorFlagsM && workCopyM[0] >= 0 &&
            workCopyM[0] < transM->phoneCountM && transM->acceptorFlagsM[workCopyM[0]])
            result |= kLiaisonAccepts;
    }
    return result;
}

}  // namespace Kado

#undef CLOUD_LOG
