// The baseform cloud of the server and the library: numbered pools shared
// by users, pool sets (lists of pool numbers searched in order), spelling
// look-ups over a pool set, gluing of multi-word phrases out of the
// baseforms of their parts, the phonetic context of the neighbouring words,
// decorated copies and their alloarcs, and the liaison class of a word.
//
// The two clouds differ in their pool and transducer types, in how pools
// are loaded and in how they report; the cloud of each side derives from
// BaseformCloudCore<Itself, ItsPool, ItsTransducer> and gives:
//   void cloudNote(kado_baseform::CloudNote const&)   every message
//   int cloudFind(BsfCloudIterator&, char const*)     the look-up that
//       gluing uses (null spelling: the next baseform of the search)
//   unsigned char const* PPhones(int id) const        the phone string
//       of an id as context, gluing and liaisons see it
// The pool type is a BaseformPoolCore; the transducer has the tables of
// baseform_tree.h's transducers under the same member names
// (contextTablesM, phoneArcStartM, phoneCountM, the special phones, the
// liaison tables) and Phones2Alloarcs, ContextBounds and Phone(name).
//
// Baseform id: pool << 20 | index (pool 0 to 2047, index 0 to 0xFFFFF);
// -1 none; 0x7FFFFFFF the mumble baseform, an empty phone string.
#ifndef KADO_PLATFORM_BASEFORM_CLOUD_CORE_H
#define KADO_PLATFORM_BASEFORM_CLOUD_CORE_H

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "baseform_pool_core.h"
#include "growable_array.h"
#include "word_list_core.h"

namespace kado_baseform {

// A search position: inside the answering pool, and that pool's number.
struct BsfCloudIterator {
    Word_ListIterator wordIt;
    int pool = -1;
};

constexpr int kBaseformNone = -1;
constexpr int kBaseformMumble = 0x7FFFFFFF;
constexpr int kBaseformPoolShift = 20;
constexpr int kBaseformIndexMask = 0xFFFFF;
constexpr int kBaseformPoolMask = 0x7FF;
constexpr int kMaxBaseformPools = 2048;
// Phone type of a copy: phones; any other value asks for alloarcs.
constexpr int kCopyPhones = 0;
// Liaison flag bits.
constexpr int kLiaisonClassShift = 24;
constexpr int kLiaisonClassMask = 0x07000000;
constexpr int kLiaisonAccepts = 0x08000000;

inline int CloudPoolOf(int id) { return (id >> kBaseformPoolShift) & kBaseformPoolMask; }
inline int CloudIndexOf(int id) { return id & kBaseformIndexMask; }
inline int CloudIdOf(int pool, int index) { return pool << kBaseformPoolShift | index; }

// What a cloud reports; the fields each event fills are named.
enum class CloudEvent {
    glue_segment_limit,  // number the segment limit
    glue_phrase_limit,   // number the phrase limit
    glued,               // number glued baseforms, second chunks
    pool_missing,        // number the pool (Remove_Pool of an empty slot)
    copy_bad_pool,       // number the pool, second the id
    no_translator,       // text the routine
    set_in_use,          // number the pool set, second its users (destruction)
    pool_in_use,         // number the pool, second its users (destruction)
};

struct CloudNote {
    CloudEvent what;
    int number;
    int second;
    char const* text;
};

template <class Derived, class PoolT, class TransT>
class BaseformCloudCore {
public:
    // Spellings at most this long are looked up and glued.
    static constexpr int kMaxSpelling = 80;
    // Room of the work area before the right context: the decorated copy
    // of a 255-phone baseform with slack.
    static constexpr int kWorkEntries = 262;
    // Glued segments of a phrase at most.
    static constexpr int kMaxSegments = 50;
    // The assembly area of a glued phone string.
    static constexpr int kAssemblyBytes = 299;
    // Widest context on either side of the phones converted.
    static constexpr int kMaxContext = 255;
    // Segment look-ups of one glue at most: backtracking could otherwise
    // try exponentially many segmentations.
    static constexpr int kGlueLookups = 4096;

    struct PoolSet {
        growable_array<short>* pools;
        char* key;
        int users;
    };

    BaseformCloudCore() : poolSetsM(512), poolsM(512)
    {
        poolSetsM.reserve(25);
        poolsM.reserve(25);
        growable_array<short>* common = new growable_array<short>(512);
        common->reserve(10);
        poolSetsM.append(PoolSet{common, nullptr, 1});
    }
    ~BaseformCloudCore()
    {
        for (int i = 0; i < poolSetsM.count; ++i) {
            delete poolSetsM.items[i].pools;
            delete[] poolSetsM.items[i].key;
        }
        for (int i = 0; i < poolsM.count; ++i)
            delete poolsM.items[i];
        delete[] contextM;
        delete[] glueTableM;
        delete[] alloarcBufferM;
    }
    BaseformCloudCore(BaseformCloudCore const&) = delete;
    BaseformCloudCore& operator=(BaseformCloudCore const&) = delete;

    // The pool of a number; null for an empty slot or a number outside.
    PoolT* Pool(int pool) const
    {
        if (pool < 0 || pool >= poolsM.count) return nullptr;
        return poolsM.items[pool];
    }
    // Slots of the pool table (empty ones included).
    int PoolCount() const { return poolsM.count; }
    int GluePool() const { return gluePoolM; }
    int SegmentLimit() const { return segmentLimitM; }
    int PhraseLimit() const { return phraseLimitM; }
    int PoolSetCount() const { return poolSetsM.count; }
    PoolSet const& PoolSetEntry(int set) const { return poolSetsM.items[set]; }
    // An entry of the context: k < 0 left, k > 0 right; 0 outside or before
    // the context buffer exists.
    short ContextEntry(int k) const
    {
        if (!contextM) return 0;
        if (k < 0 && -k <= contextLeftM) return contextM[leftAnchorM + k];
        if (k > 0 && k <= contextRightM) return contextM[rightAnchorM + k];
        return 0;
    }

protected:
    Derived& self() { return *static_cast<Derived*>(this); }
    void note(CloudEvent what, int number = 0, int second = 0, char const* text = nullptr)
    {
        self().cloudNote(CloudNote{what, number, second, text});
    }

    // --- pools -----------------------------------------------------------------

    // The pool named name (a pool without a name never matches) gains a
    // user and, when addToList, joins list unless it is there: its number.
    // Otherwise -1, with freeSlot the last empty slot (or -1).
    int sharePool(char const* name, growable_array<short>* list, bool addToList, int& freeSlot)
    {
        freeSlot = -1;
        for (int i = 0; i < poolsM.count; ++i) {
            PoolT* pool = poolsM.items[i];
            if (!pool) {
                freeSlot = i;
                continue;
            }
            if (pool->fileNameM && name && std::strcmp(name, pool->fileNameM) == 0) {
                if (addToList && !listed(list, i)) list->append(short(i));
                ++pool->usersM;
                return i;
            }
        }
        return -1;
    }

    static bool listed(growable_array<short> const* list, int pool)
    {
        for (int k = list->count - 1; k >= 0; --k) {
            if (list->items[k] == pool) return true;
        }
        return false;
    }

    // The glue limits of a temporary pool's kind and the glue table.
    void setGlueLimits(int kind)
    {
        int segment = kind % 10;
        int phrase = kind / 10;
        if (segment < 1) segment = kind / 10;
        if (phrase == 0) {
            phrase = 0x7FFF;
        } else if (segment > phrase) {
            segment = phrase;
        }
        segment = std::max(1, std::min(segment, 0x7FFF));
        phrase = std::min(phrase, 0x7FFF);
        segmentLimitM = short(segment);
        phraseLimitM = short(phrase);
        delete[] glueTableM;
        glueTableM = new unsigned char const*[size_t(kMaxSegments) * size_t(segment)]();
        note(CloudEvent::glue_segment_limit, segment);
        if (phrase != 0x7FFF) note(CloudEvent::glue_phrase_limit, phrase);
    }

    // Puts a loaded pool into freeSlot or a new slot: its number, with one
    // user, appended to list when given (unless the slot is listed there),
    // the glue pool when glue.
    // POOL_NO_ROOM when the table is full (the new slot is counted and
    // stays empty); the pool then stays the caller's.
    int placePool(PoolT* pool, int freeSlot, growable_array<short>* list, bool glue)
    {
        int slot;
        if (freeSlot >= 0) {
            slot = freeSlot;
        } else if (poolsM.count >= kMaxBaseformPools) {
            return POOL_NO_ROOM;
        } else {
            slot = poolsM.count;
            poolsM.append(nullptr);
        }
        poolsM.items[slot] = pool;
        pool->usersM = 1;
        // A slot taken again may be listed still, from the pool that left
        // it: the new pool takes that place.
        if (list && !listed(list, slot)) list->append(short(slot));
        if (glue) gluePoolM = short(slot);
        return slot;
    }

    // One user of the pool fewer; the last deletes it.  False for an empty
    // slot (reported).
    bool dropPool(int pool)
    {
        PoolT* p = Pool(pool);
        if (!p) {
            note(CloudEvent::pool_missing, pool);
            return false;
        }
        if (--p->usersM <= 0) {
            delete p;
            poolsM.items[pool] = nullptr;
            if (pool == gluePoolM) gluePoolM = -1;
        }
        return true;
    }

    // What destruction reports before the core goes: pool sets and pools
    // still in use.  The pools are deleted by the core.
    void reportInUse()
    {
        for (int i = poolSetsM.count - 1; i >= 1; --i) {
            if (poolSetsM.items[i].users != 0)
                note(CloudEvent::set_in_use, i, poolSetsM.items[i].users);
        }
        for (int i = 0; i < poolsM.count; ++i) {
            PoolT* pool = poolsM.items[i];
            if (pool && --pool->usersM > 0) note(CloudEvent::pool_in_use, i, pool->usersM);
        }
    }

    // --- look-ups --------------------------------------------------------------

    // The first baseform of spelling in the pools of poolSet (exact case
    // first, then case-folded; with both glue flags a phrase is glued into
    // the glue pool); null spelling: the next one of the last search.
    int findInSet(BsfCloudIterator& it, char const* spelling, int glue, int glueAllowed,
                  int poolSet)
    {
        if (!spelling) {
            PoolT* pool = Pool(it.pool);
            if (!pool) return kBaseformNone;
            int const index = pool->Find(it.wordIt, nullptr, casePassM);
            return index >= 0 ? CloudIdOf(it.pool, index) : kBaseformNone;
        }
        size_t const length = strnlen(spelling, kMaxSpelling + 1);
        if (length > 0 && length <= size_t(kMaxSpelling) && poolSet >= 0 &&
            poolSet < poolSetsM.count && poolSetsM.items[poolSet].pools) {
            growable_array<short> const* list = poolSetsM.items[poolSet].pools;
            for (int pass = 1; pass >= 0; --pass) {
                for (int k = 0; k < list->count; ++k) {
                    int const number = list->items[k];
                    PoolT* pool = Pool(number);
                    if (!pool) continue;
                    it.wordIt = Word_ListIterator();
                    it.pool = number;
                    int const index = pool->Find(it.wordIt, spelling, pass);
                    if (index >= 0) {
                        casePassM = pass;
                        return CloudIdOf(number, index);
                    }
                }
            }
            if (glue && glueAllowed && Pool(gluePoolM) && glueSegments(spelling, gluePoolM) >= 0) {
                it.wordIt = Word_ListIterator();
                it.pool = gluePoolM;
                casePassM = 1;
                int const index = Pool(gluePoolM)->Find(it.wordIt, spelling, 0);
                return index >= 0 ? CloudIdOf(gluePoolM, index) : kBaseformNone;
            }
        }
        it.wordIt = Word_ListIterator();
        it.pool = -1;
        return kBaseformNone;
    }

    // The phone string of an id (the mumble baseform's is empty).
    unsigned char const* phonesOf(int id) const
    {
        static unsigned char const mumble[1] = {0};
        if (id == kBaseformMumble) return mumble;
        if (id < 0) return nullptr;
        PoolT const* pool = Pool(CloudPoolOf(id));
        return pool ? pool->Phones(CloudIndexOf(id)) : nullptr;
    }

    char const* soundsLikeOf(int id)
    {
        if (id < 0 || id == kBaseformMumble) return nullptr;
        PoolT* pool = Pool(CloudPoolOf(id));
        return pool ? pool->SoundsLike(CloudIndexOf(id)) : nullptr;
    }

    // 1 when both ids name one phone string.
    static int samePhones(unsigned char const* pa, unsigned char const* pb)
    {
        if (!pa || !pb || pa[0] != pb[0]) return 0;
        return std::memcmp(pa + 1, pb + 1, pa[0]) == 0 ? 1 : 0;
    }

    // --- gluing ----------------------------------------------------------------

    // Glues a phrase of blank-separated known words (segments looked up with
    // cloudFind, longest prefix first, with backtracking) into pool: the
    // result of the last add, or -1.
    int glueSegments(char const* phrase, int pool)
    {
        PoolT* gluePool = Pool(pool);
        if (!phrase || !gluePool || !glueTableM || segmentLimitM < 1) return -1;
        int const length = int(strnlen(phrase, kMaxSpelling + 1));
        if (length > kMaxSpelling || !std::strchr(phrase, ' ')) return -1;
        gluePhraseM = phrase;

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
            int const count =
                recordSegment(phrase + start, prefixEnd - start, pushed * segmentLimitM);
            if (count == 0) {
                cutFrom = prefixEnd;
                continue;
            }
            segments[pushed] = {start, prefixEnd};
            segmentCountsM[pushed] = count;
            ++pushed;
            product *= count;
            int const last =
                recordSegment(phrase + restStart, end - restStart, pushed * segmentLimitM);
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
        note(CloudEvent::glued, gluedCountM, pushed);
        return result;
    }

    // Every combination of the baseforms of segments 0 .. segment, put
    // before end, with the boundary phone between the parts.
    int glueStep(int segment, unsigned char* end, int pool)
    {
        int result = 0;
        unsigned char const* const* slots = glueTableM + segment * segmentLimitM;
        for (int b = 0; b < segmentCountsM[segment] && result >= 0 && gluedCountM < phraseLimitM;
             ++b) {
            unsigned char const* phones = slots[b];
            int const n = phones[0];
            // Room for the phones and the boundary phone before them.
            if (end - glueStartM <= n) continue;
            unsigned char* at = end - n;
            std::memcpy(at, phones + 1, size_t(n));
            *--at = (unsigned char)boundaryPhone();
            if (segment > 0) {
                result = glueStep(segment - 1, at, pool);
                continue;
            }
            // The glued string without its leading boundary phone.
            int const length = int(assemblyM + kAssemblyBytes - (at + 1));
            if (length > PoolT::kMaxPhones) continue;
            result = Pool(pool)->Add(gluePhraseM, "", at + 1, phraseLimitM, length);
            if (result > 0) ++gluedCountM;
        }
        return result;
    }

    // --- copies and context ------------------------------------------------------

    int boundaryPhone() const { return transM ? transM->boundaryPhoneM : -1; }

    // Converts with trans from now on.  The context and alloarc buffers are
    // sized by a transducer's context widths and arc lists, and the context
    // holds its phones: another transducer has them made anew.
    void useTransducer(TransT* trans)
    {
        if (trans == transM) return;
        transM = trans;
        delete[] contextM;
        contextM = nullptr;
        delete[] alloarcBufferM;
        alloarcBufferM = nullptr;
        contextLeftM = contextRightM = 0;
        contextSizeM = alloarcSizeM = 0;
        leftAnchorM = rightAnchorM = 0;
        maxArcsM = 0;
    }

    // Makes the context buffer (and the alloarc buffer) on first use; false
    // without a transducer, or with one whose context is wider than
    // kMaxContext.
    bool makeContext()
    {
        if (contextM) return true;
        if (!transM) return false;
        int l = 0, r = 0;
        transM->ContextBounds(l, r);
        // The trees read as far as these widths: a transducer that looks
        // further than the context kept is not converted with.
        if (l < 0 || r < 0 || l > kMaxContext || r > kMaxContext) return false;
        contextLeftM = l;
        contextRightM = r;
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
        left(1) = short(boundaryPhone());
        return true;
    }
    short& left(int k) { return contextM[leftAnchorM - k]; }    // k = 1 .. L
    short& right(int k) { return contextM[rightAnchorM + k]; }  // k = 1 .. R
    short* work() { return contextM + leftAnchorM; }

    // True when the n entries from `from` are all phones of the transducer.
    bool transducerPhones(short const* from, int n) const
    {
        for (int i = 0; i < n; ++i) {
            if (from[i] < 0 || from[i] >= transM->phoneCountM) return false;
        }
        return true;
    }
    // The alloarcs of the count phones in the work area, between the left
    // context and the right context that follows them: the trees read every
    // one of them as a phone, so none may lie outside the phone set (a pool
    // loaded before this transducer came, a decoration, a special phone the
    // transducer lacks, a caller's context).  0 when one does.
    int convertWork(int count, short* out)
    {
        if (!transducerPhones(work() - contextLeftM, contextLeftM + count + contextRightM))
            return 0;
        return transM->Phones2Alloarcs(count, work(), out);
    }

    // The decorated phones (type kCopyPhones) or alloarcs of an id into
    // out of room entries (null: the cloud's own buffers): their number, 0
    // for a pool number outside the table (reported), an id without phones
    // or no transducer.
    int copyInto(int id, short* out, long long room, int type, int liaisonClass)
    {
        int const pool = CloudPoolOf(id);
        PoolT* p = Pool(pool);
        if (!p) {
            note(CloudEvent::copy_bad_pool, pool, id);
            return 0;
        }
        unsigned char const* phones = p->Phones(CloudIndexOf(id));
        if (!phones || phones[0] == 0 || !transM) return 0;
        int const n = phones[0];
        short* dest = out;
        if (type != kCopyPhones || !out) {
            if (!makeContext()) return 0;
            dest = work();
        } else if (room < n + 3) {
            return 0;
        }
        bool const liaison = liaisonClass > 0 && liaisonClass <= transM->liaisonCountM;
        int count = 0;
        short const first = phones[1];
        auto table = [&](int c, short phone) -> short {
            return transM->contextTablesM[c] ? transM->contextTablesM[c][phone] : 0;
        };
        // A liaison phone is kept as one byte.
        auto liaisonPhone = [&]() -> short {
            return short((unsigned char)transM->liaisonPhonesM[liaisonClass - 1]);
        };
        if (transM->contextTablesM[0]) {
            // The tables have an entry for each phone of the transducer
            // only.
            for (int i = 1; i <= n; ++i) {
                if (phones[i] >= transM->phoneCountM) return 0;
            }
            short const decoration = table(0, first);
            if (liaison) {
                dest[count++] = liaisonPhone();
                if (decoration > 0) dest[count++] = first;
            } else if (decoration > 0) {
                dest[count++] = decoration;
                dest[count++] = first;
            } else {
                dest[count++] = table(1, first);
            }
            for (int i = 2; i <= n; ++i)
                dest[count++] = phones[i];
            short const last = phones[n];
            if (transM->contextTablesM[3] && count > 0) dest[count - 1] = table(3, last);
            if (short const end = table(2, last)) dest[count++] = end;
            dest[count++] = transM->silencePhoneM;
        } else {
            int from = 1;
            if (liaison) {
                dest[count++] = liaisonPhone();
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
        return convertWork(count, target);
    }

    // The alloarcs of n phones whose first is the left context (or, with
    // leftPhone 0 or more, that phone): their number.
    int copyX(int n, short const* phones, short* out, int leftPhone)
    {
        if (!phones || n <= 0 || !makeContext()) return 0;
        int count;
        if (leftPhone >= 0) {
            left(1) = short(leftPhone);
            bool const skip = phones[0] == boundaryPhone();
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
        return convertWork(count, out);
    }

    // The context of a neighbouring word: position 0 resets, below 0 the
    // left side from entry -position, above 0 the right side.  The next
    // position, or 0 when the side is full or the id has no phone string
    // (treated as a word without phones when wordless is set).
    int setContext(int position, int id, bool wordless, char const* routine)
    {
        if (!makeContext()) {
            note(CloudEvent::no_translator, 0, 0, routine);
            return 0;
        }
        int const L = contextLeftM, R = contextRightM;
        short const boundary = short(boundaryPhone());
        if (position == 0) {
            left(1) = boundary;
            for (int k = 2; k <= L; ++k)
                left(k) = 0;
            for (int k = 1; k <= R; ++k)
                right(k) = 0;
            return 0;
        }
        static unsigned char const none[1] = {0};
        unsigned char const* phones = self().PPhones(id);
        if (!phones) {
            if (!wordless) return 0;
            phones = none;
        }
        int const n = phones[0];
        int result = 0;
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
            result = -k;
        } else {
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
            result = k;
        }
        return phones == none ? 0 : result;
    }

    // Context phones given as bytes: position 0 resets, above 0 the right
    // side from entry 2 (position 1) or position, below 0 the left side
    // from entry 1 - position.  0.
    int setContextX(int position, unsigned char const* phones, int n, char const* routine)
    {
        if (!makeContext()) {
            note(CloudEvent::no_translator, 0, 0, routine);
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

    // --- liaisons ----------------------------------------------------------------

    // The liaison flags of a word and its baseform id (negative: none): the
    // class the patterns give (bits 24 to 26) and, when the baseform's first
    // phone accepts a liaison, kLiaisonAccepts.
    int liaisonFlag(char const* spelling, int id)
    {
        if (!transM || !spelling) return 0;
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
                anyAlways =
                    anyAlways || (transM->alwaysCountsM && transM->alwaysCountsM[k - 1] > 0);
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
            unsigned char const* phones = id >= 0 ? self().PPhones(id) : nullptr;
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

    // --- members -------------------------------------------------------------------

    growable_array<PoolSet> poolSetsM;
    int casePassM = 1;
    int contextLeftM = 0;
    int contextRightM = 0;
    short* contextM = nullptr;
    int contextSizeM = 0;
    int leftAnchorM = 0;
    int rightAnchorM = 0;
    char const* gluePhraseM = nullptr;
    unsigned char* glueStartM = nullptr;
    unsigned char const** glueTableM = nullptr;
    short gluePoolM = -1;
    short segmentLimitM = 0;
    short phraseLimitM = 0;
    short gluedCountM = 0;
    int segmentCountsM[kMaxSegments] = {};
    int segmentCountM = 0;
    unsigned char assemblyM[kAssemblyBytes + 1] = {};
    short* alloarcBufferM = nullptr;
    int alloarcSizeM = 0;
    short workCopyM[kWorkEntries] = {};
    growable_array<PoolT*> poolsM;
    TransT* transM = nullptr;
    int maxArcsM = 0;  // the longest arc list of a phone

private:
    // Up to the segment limit of phone strings of a segment's text into the
    // glue pointer table from slot; their number (0: unknown).
    int recordSegment(char const* text, int length, int slot)
    {
        char word[kMaxSpelling + 1];
        if (length <= 0 || length > kMaxSpelling) return 0;
        std::memcpy(word, text, size_t(length));
        word[length] = '\0';
        BsfCloudIterator it;
        int count = 0;
        for (int id = self().cloudFind(it, word); id >= 0 && count < segmentLimitM;
             id = self().cloudFind(it, nullptr)) {
            unsigned char const* phones = self().PPhones(id);
            if (phones) glueTableM[slot + count++] = phones;
        }
        return count;
    }
};

}  // namespace kado_baseform

#endif
