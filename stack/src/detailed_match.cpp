// The detailed match's queue, batches and label windows.
#include "detailed_match.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dc_vocab_list.h"
#include "decoder_context.h"
#include "score_arithmetic.h"
#include "sort_family.h"

namespace Kado {

namespace {

// Queues candidate elements, groups them into batches of distinct alloarc strings and hands each
// batch to the scoring. submitBaseform appends stems whose item points to a string; getResults
// sorts them, and buildBatch turns item into a pointer to a result, so the field changes its
// meaning as the queue advances from strtStemx to pastStemx. dmState steers this: 0 while
// collecting, 1 between batches, 2 for a mumble, 3 when scoring stopped for more labels.
// getResults is called until it returns 0; after a wait code the call can be repeated.
constexpr int kFirstBsfArea = 15000;
constexpr int kFirstArcArea = 2960;
constexpr int kFirstColumnArea = 2960;
constexpr int kFirstProbArea = 2000;
constexpr int kStemCapacity = 500;
constexpr int kStemStep = 512;

// The queue's order: alloarc strings element by element as signed
// numbers, a proper prefix first; equal strings by the element's mark.
struct QueueOrder {
    // Sorting brings strings with a common beginning next to each other, which lets scoreWord take
    // over the neighbour's columns, and puts equal strings side by side for buildBatch to merge.
    static bool before(void const*, dmResultsStem const& x, dmResultsStem const& y)
    {
        int16_t const* a = static_cast<int16_t const*>(x.item);
        int16_t const* b = static_cast<int16_t const*>(y.item);
        int const la = AlloarcLength(a), lb = AlloarcLength(b);
        int const n = std::min(la, lb);
        for (int k = 0; k < n; ++k)
            if (a[k] != b[k]) return a[k] < b[k];
        if (la != lb) return la < lb;
        int32_t const ma = x.sel ? x.sel->mark : 0;
        int32_t const mb = y.sel ? y.sel->mark : 0;
        return ma < mb;
    }
};

int CommonPrefix(int16_t const* a, int16_t const* b)
{
    int const n = std::min(AlloarcLength(a), AlloarcLength(b));
    int i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

}  // namespace

DM_Shared::DM_Shared()
    : dmStem(kStemStep),
      bsfArea(kFirstBsfArea),
      bsfArcArea(kFirstArcArea),
      match(),
      columnArea(kFirstColumnArea),
      probArea(kFirstProbArea)
{
    dmStem.reserve(kStemCapacity);
    // toastRes stands for duplicates that buildBatch merges away; as failed, it gives them no
    // score of their own.
    toastRes.status = kDmFailed;
}

detailedMatch::detailedMatch(DecoderContext& context, TelBsfCloud* cloud, LabelBuffer* labels,
                             DC_Vocab_List* vocabs, ParamSet const& parms, deco_parms_struct* deco,
                             reco_parms* reco, Logger* logger)
    : cloudM(cloud),
      transM(cloud ? cloud->Transducer() : nullptr),
      labelBufferM(labels),
      vocabListM(vocabs),
      loggerM(logger ? logger : getLogger()),
      decoParmsM(deco),
      recoParmsM(reco),
      leftContextM(0),
      rightContextM(0),
      maxAlloarcsM(0),
      silenceAlloarcsM(),
      silenceStringM(silenceAlloarcsM + 1),
      silenceArcsM(),
      fudgeTransM(parms.find_float("DM_Fudge_Trans", 0.0)),
      implicitXXM(parms.find_int("DM_Implicit_XX", 1)),
      fesLowLimitM(parms.find_int("DM_Fes_Low_Limit", 10)),
      arcCountM(0),
      alloarcCountM(0),
      dm(context.dm),
      poolsM(&context.pools)
{
    dm.dmState = 0;
    dm.toastRes.status = kDmFailed;
    BsfTrans const* trans = cloud ? cloud->Transducer() : nullptr;
    if (!trans) {
        KADO_TRACEF(*loggerM, ERROR, "DM: no baseform transducer");
        return;
    }
    arcCountM = trans->arcCountM;
    alloarcCountM = trans->alloarcCountM;
    int left = 0, right = 0;
    trans->ContextBounds(left, right);
    leftContextM = left;
    rightContextM = right;
    // At least one phone on the left is needed because phones[left - 1] below is the boundary
    // phone. The upper limits also keep maxAlloarcsM small: 64 and 64 give 128 x 3 + 512 = 896.
    if (left < 1 || right < 0 || left > 64 || right > 64) {
        KADO_TRACEF(*loggerM, ERROR,
                    "DM: context widths %d and %d refused: the boundary phone needs a left "
                    "context",
                    left, right);
        return;
    }
    maxAlloarcsM = int16_t((left + right) * 3 + 512);

    // The silence phone between the boundary phone and nothing.
    std::vector<short> phones(size_t(left + right + 1), 0);
    // With left 2 and right 1 the array is {0, boundary, silence, 0}, and the call gets a pointer
    // to the silence so that its context lies on both sides of it.
    phones[size_t(left - 1)] = short(std::max<int>(0, trans->boundaryPhoneM));
    phones[size_t(left)] = short(std::max<int>(0, trans->silencePhoneM));
    // The alloarcs of one phone are at most the entries of its arc list.
    std::vector<short> out(size_t(std::max(trans->arcCountM, 0)) + 4, 0);
    int count = 0;
    if (trans->silencePhoneM >= 0 && trans->boundaryPhoneM >= 0)
        count = trans->Phones2Alloarcs(1, phones.data() + left, out.data());
    if (count < 1 || count > 3) {
        KADO_TRACEF(*loggerM, ERROR, "DM: the silence phone gives %d alloarcs (1 to 3 are needed)",
                    count);
        return;
    }
    // Element 0 holds the length and the string begins behind it, the same layout that
    // submitBaseform builds; silenceStringM points at the first alloarc.
    silenceAlloarcsM[0] = int16_t(count);
    for (int k = 0; k < count; ++k) {
        silenceAlloarcsM[k + 1] = out[k];
        silenceArcsM[k] = trans->ArcofAlloarc(out[k]);
    }
    okM = true;
}

detailedMatch::~detailedMatch() {}

// The elements are not deleted here. The strings go with bsfArea, so a stem's item that still
// points to one must not be used afterwards.
void detailedMatch::resetQueue()
{
    dm.dmState = 0;
    dm.dmStem.count = 0;
    dm.bsfArea.reset();
    dm.strtStemx = 0;
    dm.pastStemx = 0;
}

int detailedMatch::readWindow(int maxNum, int minNum, int finalNum, int start)
{
    int16_t* labels = nullptr;
    int frames = 0;
    if (!labelBufferM) return kDmReadFailed;
    BIO_RC const rc = labelBufferM->readLabels(maxNum, minNum, finalNum, start, labels, frames);
    switch (rc) {
        case bioOkE:
        case bioEndE:
            break;
        // The codes from here on return before dm is touched, so the earlier window stays in
        // place.
        case bioWaitE:
            return kDmWait;
        case bioShortE:
            return kDmSpeechShort;
        default:
            return kDmReadFailed;
    }
    if (!labels) frames = 0;
    dm.labels = labels;
    dm.fen_vec_len = int16_t(std::max(0, std::min(frames, int(DM_Shared::kMaxWindow))));
    // Keeps which of the two good codes came; the scoring uses it to tell whether more labels can
    // follow.
    dm.labelStatus = int32_t(rc);
    return 0;
}

int detailedMatch::getLabels(int start, int maxNum, int minNum, int finalNum)
{
    return readWindow(maxNum, minNum, finalNum, start);
}

int detailedMatch::submitBaseform(sel* element, int context, TelBsfCloud* /*cloud*/)
{
    dmResultsStem stem{element, nullptr};
    // A mumble element gets an empty string, which the scoring runs as a loop over the phones
    // instead of a fixed sequence.
    if (element && element->bsf == kMumbleBaseform) {
        int16_t* s = dm.bsfArea.take(1);
        s[0] = 0;
        stem.item = s + 1;
        dm.dmStem.append(stem);
        return 0;
    }
    short const* phones = nullptr;
    short const* alloarcs = nullptr;
    int count = 0;
    if (okM && element && cloudM) {
        int const n = cloudM->Copy_Baseform(element->bsf, &phones, kCopyPhones, context);
        if (n >= 1 && phones) count = cloudM->Copy_BaseformX(phones, n, &alloarcs, context);
    }
    if (count < 1 || !alloarcs) count = 0;
    // Alloarcs the rank index cannot hold are no pronunciation.
    for (int k = 0; k < count; ++k)
        if (alloarcs[k] < 0 || alloarcs[k] >= alloarcCountM) count = 0;
    count = std::min(count, 32767);
    int16_t* s = dm.bsfArea.take(count + 1);
    s[0] = int16_t(count);
    if (count > 0) std::memcpy(s + 1, alloarcs, sizeof(int16_t) * size_t(count));
    stem.item = s + 1;
    // The element is queued even with an empty string, so it still comes back from getResults; the
    // return value 1 tells the caller.
    dm.dmStem.append(stem);
    if (count < 1) {
        KADO_TRACEF(*loggerM, DEBUG, "DM.submitBaseform: Error: found %d alloarcs for bsf %d",
                    count, element ? int(element->bsf) : -1);
        return 1;
    }
    return 0;
}

// A mumble takes the whole queue for itself. Its item points to a result from the start, so it
// must skip sorting and batching, which read item as a string; state 2 sees to that.
void detailedMatch::submitMumble(sel* element)
{
    if (dm.dmState == 2) return;
    dm.res[0].alloarcs = silenceStringM;
    dm.res[0].arcs = silenceArcsM;
    dm.res[0].prefix = 0;
    dm.dmStem.count = 0;
    dm.dmStem.append(dmResultsStem{element, &dm.res[0]});
    dm.dmState = 2;
}

void detailedMatch::sortQueue()
{
    Qsortd<dmResultsStem, QueueOrder>(nullptr, dm.dmStem.count, dm.dmStem.items);
}

// Takes stems from pastStemx until a further distinct string would exceed kBatch. Equal strings
// need no new result, so repeats of the last one still join a full batch. The caller must make
// sure that a stem is left.
void detailedMatch::buildBatch(bndy* /*b*/, int& nres)
{
    dmResultsStem* items = dm.dmStem.items;
    int const total = dm.dmStem.count;
    dm.strtStemx = dm.pastStemx;
    int const first = dm.strtStemx;
    int16_t* prevString = static_cast<int16_t*>(items[first].item);
    dm.res[0] = dmResStruct();
    dm.res[0].alloarcs = prevString;
    dm.res[0].prefix = 0;
    items[first].item = &dm.res[0];
    nres = 1;
    int i = first + 1;
    for (; i < total; ++i) {
        int16_t* s = static_cast<int16_t*>(items[i].item);
        int const common = CommonPrefix(s, prevString);
        bool const same = common == AlloarcLength(s) && common == AlloarcLength(prevString);
        if (items[i].sel && same) {
            sel* prev = items[i - 1].sel;
            sel* cur = items[i].sel;
            // Same string, word, voc and mark: a true repeat, pointed at the failed toastRes. With
            // another word, voc or mark the pronunciation is still the same, and the stems share
            // one result.
            if (prev && prev->word == cur->word && prev->voc == cur->voc &&
                prev->mark == cur->mark) {
                items[i].item = &dm.toastRes;
                if (cur->fm > prev->fm) prev->fm = cur->fm;
                continue;
            }
            items[i].item = &dm.res[nres - 1];
            continue;
        }
        if (nres == DM_Shared::kBatch) break;
        dmResStruct& r = dm.res[nres];
        r = dmResStruct();
        r.alloarcs = s;
        // The prefix is counted against the previous distinct string, which is also the previous
        // result; scoreWord depends on that neighbour.
        r.prefix = uint16_t(common);
        items[i].item = &r;
        prevString = s;
        ++nres;
    }
    dm.pastStemx = i;

    // The arcs of the batch's strings.
    dm.bsfArcArea.reset();
    for (int r = 0; r < nres; ++r) {
        int const n = AlloarcLength(dm.res[r].alloarcs);
        int16_t* arcs = dm.bsfArcArea.take(std::max(n, 1));
        for (int k = 0; k < n; ++k)
            arcs[k] = transM->ArcofAlloarc(dm.res[r].alloarcs[k]);
        if (fudgeTransM > 0) {
            // Strings too short for the position keep their arcs.
            int const at = implicitXXM ? n - 4 : (n > 3 ? n - 1 : -1);
            // Index arcCountM is one past the real arcs; DM_HOST keeps the fudge transitions there
            // in its tables. With implicitXXM a string of 7 gets it at 3, just before its last
            // three; otherwise it goes on the last element of strings longer than 3.
            if (at >= 0) arcs[at] = int16_t(arcCountM);
        }
        dm.res[r].arcs = arcs;
    }
}

// Returns the number of stems from items on, 0 when the queue is used up, or a negative code.
int detailedMatch::getResults(bndy* b, dmResultsStem*& items, int dictation)
{
    dm.dictation = int16_t(dictation);
    if (!okM || !b) return kDmReadFailed;
    if (dm.dmState == 2) {
        items = dm.dmStem.items;
        int const rc = readWindow(400, 25, 1, b->first);
        if (rc < 0) return rc;
        int const m = runMumbleMatch(b);
        if (m < 0) return m;
        if (loggerM->get_log_level() == DEBUG) {
            KADO_TRACEF(*loggerM, DEBUG, "dm: Mumble results:");
            dm.pastStemx = 1;
            dump(0, b->first);
        }
        // Resetting sets the count to 0 but leaves the stem in place, so items can still be read
        // until the next submission.
        resetQueue();
        return 1;
    }
    // The batch kept its stem range and its match state, so just the scoring goes on; while more
    // labels are missing the state stays 3.
    if (dm.dmState == 3) {
        int const rc = continueMatch(b);
        if (rc < 0) return rc;
        dm.dmState = 1;
        items = dm.dmStem.items + dm.strtStemx;
    } else {
        if (dm.dmState == 0) {
            // The package's frame count is added without overflow.
            int const minNum = int(std::min<int64_t>(int64_t(b->count) + fesLowLimitM, 400));
            int const rc = readWindow(400, minNum, b->count, b->first);
            if (rc < 0) return rc;
            sortQueue();
            dm.pastStemx = 0;
            KADO_TRACEF(*loggerM, DEBUG, "DM: run match for %d baseforms. lb=%d mlb=%d",
                        dm.dmStem.count, int(b->first), int(b->time));
            // Set after the read succeeded: on a wait the state stays 0, and the next call tries
            // the read again before sorting. Later batches do not come through here and reuse the
            // window.
            dm.dmState = 1;
        }
        if (dm.pastStemx >= dm.dmStem.count) {
            resetQueue();
            return 0;
        }
        int nres = 0;
        buildBatch(b, nres);
        items = dm.dmStem.items + dm.strtStemx;
        int const rc = runMatch(b, nres);
        if (rc < 0) return rc;
    }
    if (loggerM->get_log_level() == DEBUG) dump(dm.strtStemx, b->first);
    return dm.pastStemx - dm.strtStemx;
}

// Overwrites res[0], so a batch result held there is lost. It leaves dmState alone, as the silence
// match does not ask for a continuation.
int detailedMatch::getSilence(bndy* b, dmResStruct*& result)
{
    dm.res[0] = dmResStruct();
    dm.res[0].alloarcs = silenceStringM;
    dm.res[0].arcs = silenceArcsM;
    result = &dm.res[0];
    if (!okM || !b) return kDmReadFailed;
    int const rc = readWindow(400, int(b->count) + 25, b->time - b->first + 4, b->first);
    if (rc < 0) return rc;
    return runSilenceMatch(b);
}

int detailedMatch::abortMatch()
{
    if (dm.dmStem.count == 0) return 0;
    // Stems before strtStemx went out with earlier batches and are left to their receiver; those
    // of the present batch are deleted here as well.
    for (int i = dm.strtStemx; i < dm.dmStem.count; ++i)
        if (dm.dmStem.items[i].sel && poolsM) dc_delete(*poolsM, dm.dmStem.items[i].sel);
    resetQueue();
    return 0;
}

void detailedMatch::dump(int from, int time)
{
    Logger& log = *loggerM;
    KADO_TRACEF(log, DEBUG, "\nDM results produced at time %d", time);
    KADO_TRACEF(log, DEBUG, "dm# path baseform   word  wfmsc    dmsc  mlb sil");
    char line[512];
    // Past pastStemx, item may still point to a string and must not be read as a result.
    for (int i = from; i < dm.pastStemx && i < dm.dmStem.count; ++i) {
        dmResultsStem const& stem = dm.dmStem.items[i];
        int len = 0;
        sel const* e = stem.sel;
        if (e) {
            int16_t const w1 = recoParmsM ? recoParmsM->fm_weight1 : 256;
            int16_t const w2 = recoParmsM ? recoParmsM->lm_weight1 : 256;
            int16_t const a = wrap16(weighted(e->fm, w1));
            int16_t const c = wrap16(weighted(e->lm, w2));
            len += std::snprintf(line + len, sizeof line - size_t(len), "%3d%5d%9d%7d%7.2f", i,
                                 int(e->mark) + 1, int(e->bsf) & 0xFFFFF, int(e->word),
                                 double(iadd(a, c)) / 256.0);
        }
        dmResStruct const* r = static_cast<dmResStruct const*>(stem.item);
        int const status = r ? r->status : kDmFailed;
        double const score = r ? double(r->score) / 256.0 : 0.0;
        int const end = r ? r->end : 0;
        switch (status) {
            case kDmActive:
                len += std::snprintf(line + len, sizeof line - size_t(len), "  ACTIVE       ");
                break;
            case kDmFailed:
                len += std::snprintf(line + len, sizeof line - size_t(len), "  FAILED       ");
                break;
            case kDmSilence:
                len +=
                    std::snprintf(line + len, sizeof line - size_t(len), "%8.2f%5d S", score, end);
                break;
            case kDmOutOfLabels:
                len +=
                    std::snprintf(line + len, sizeof line - size_t(len), "%8.2f%5d E", score, end);
                break;
            default:
                len +=
                    std::snprintf(line + len, sizeof line - size_t(len), "%8.2f%5d  ", score, end);
                break;
        }
        if (e) {
            char const* spelling = vocabListM ? vocabListM->GetSpelling(e->voc, e->word) : nullptr;
            std::snprintf(line + len, sizeof line - size_t(len), " V%-2d %s", int(e->voc) + 1,
                          spelling ? spelling : "");
        }
        KADO_TRACEF(log, DEBUG, "%s", line);
    }
}

}  // namespace Kado
