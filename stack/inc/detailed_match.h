// The detailed match of the stack decoder, around its scoring: candidates
// (search elements, one a pronunciation) are queued with their alloarc
// strings, the queue is sorted so that strings with a common beginning lie
// next to each other, cut into batches of at most 80 distinct strings with
// duplicates recognised, scored by the implementation (DM_HOST) against
// the rank-label window of a boundary, and handed back batch by batch.
//
// The working state is one DM_Shared a decoder, kept in the decoder
// context; its stores are allocated once and rewound per match, so a
// running decoder does not allocate.
#ifndef KADO_STACK_DETAILED_MATCH_H
#define KADO_STACK_DETAILED_MATCH_H

#include <cstdint>
#include <vector>

#include "bsfcloud_kado.h"
#include "chunked_store.h"
#include "dc_vocab_list.h"
#include "decoder_params.h"
#include "growable_array.h"
#include "label_buffer.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "search_pools.h"

namespace Kado {

struct DecoderContext;

// Result states.
constexpr int kDmActive = 0;
constexpr int kDmFailed = 1;
constexpr int kDmFinished = 2;
constexpr int kDmSilence = 3;
constexpr int kDmOutOfLabels = 4;

// Negative codes of the fetches.
constexpr int kDmReadFailed = -1;
constexpr int kDmWait = -2;
constexpr int kDmSpeechShort = -3;
constexpr int kDmContinue = -4;

// The result of one distinct pronunciation.
struct dmResStruct {
    int32_t status;
    int16_t* alloarcs;  // length in the int16 before the first
    int16_t* arcs;      // same length; the fudge arc substituted
    uint16_t prefix;    // leading alloarcs shared with the previous result
    int16_t count;      // end-distribution values, at most 100
    int32_t score;
    int32_t first;
    int32_t end;
    int32_t start;
    int16_t* values;
};

// One queued candidate: its element and, while queued, its alloarc string
// (length before it); once matched, its result (or toastRes).
struct dmResultsStem {
    struct sel* sel;
    void* item;
};

// The length of an alloarc string.
inline int AlloarcLength(int16_t const* s) { return s ? s[-1] : 0; }

// The scoring record of one result of a batch.
struct DM_MatchRecord {
    static constexpr int kFrames = 400;
    int16_t len;
    int16_t firstActive;
    int16_t countdown;
    int16_t bestEnd;
    int16_t lastFrame;
    int16_t bestPreFrame;
    int32_t* column;
    int32_t exit[kFrames];
    int32_t bestExit;
    int32_t maxExit;
    int32_t bestFrameScore;
    int32_t bestPre;
    int32_t scaleAtSave;
    int32_t cutoff;
};

// The detailed match's state of one decoder.
struct DM_Shared {
    static constexpr int kBatch = 80;
    static constexpr int kMaxWindow = 400;
    static constexpr int kStartFrames = 100;

    DM_Shared();
    DM_Shared(DM_Shared const&) = delete;
    DM_Shared& operator=(DM_Shared const&) = delete;

    // --- the queue (the base)
    int32_t dmState = 0;
    int16_t* labels = nullptr;
    int16_t fen_vec_len = 0;
    int32_t labelStatus = 0;
    int16_t dictation = 0;
    dmResStruct res[kBatch] = {};
    dmResStruct toastRes = {};
    growable_array<dmResultsStem> dmStem;
    ChunkedStore<int16_t> bsfArea;
    ChunkedStore<int16_t> bsfArcArea;
    int32_t strtStemx = 0;
    int32_t pastStemx = 0;

    // --- the scoring (DM_HOST)
    std::vector<uint8_t> probIndex;
    std::vector<int16_t> outputProbs;
    // Alloarcs whose rank the previous frame wrote, cleared at the next.
    int16_t written[256] = {};
    int32_t writtenCount = 0;
    // Clears every entry of probIndex each frame instead (the reference
    // behaviour, for comparisons).
    bool fullProbIndexClear = false;
    int16_t tail_vec[kMaxWindow] = {};
    int32_t startDist[kStartFrames] = {};
    int32_t startDistLen = 0;
    DM_MatchRecord match[kBatch];
    ChunkedStore<int32_t> columnArea;
    ChunkedStore<int16_t> probArea;
    int32_t logScale = 0;
    int32_t global_max_profile = 0;
    int32_t mumbling = 0;
    int32_t saveBsfs = 0;
    int32_t saveTime = 0;
    int32_t silenceMachine[3] = {};
    int32_t silenceCount = 0;
    int32_t silenceState = 0;
    int32_t priorSilenceProb = 0;
    int32_t priorSilenceDiff = 0;
    bool endsInSilence = false;
    // Frames that computed an emission, for statistics.
    int64_t framesScored = 0;
    int64_t stateUpdates = 0;
};

class detailedMatch {
public:
    // Reads the context widths and builds the silence string.  A
    // transducer with a left context below 1, or a silence phone that does
    // not give 1 to 3 alloarcs, is refused: ok() is then false.
    detailedMatch(DecoderContext& context, TelBsfCloud* cloud, LabelBuffer* labels,
                  DC_Vocab_List* vocabs, ParamSet const& parms, deco_parms_struct* deco,
                  reco_parms* reco, Logger* logger);
    virtual ~detailedMatch();
    detailedMatch(detailedMatch const&) = delete;
    detailedMatch& operator=(detailedMatch const&) = delete;

    bool ok() const { return okM; }

    virtual int getRankProb(int16_t r) = 0;
    virtual int getSelfTrans(int16_t arc) = 0;
    virtual int getForwardTrans(int16_t arc) = 0;
    virtual int runMatch(bndy* b, int n) = 0;
    virtual int runMumbleMatch(bndy* b) = 0;
    virtual int runSilenceMatch(bndy* b) = 0;
    virtual int continueMatch(bndy* b) = 0;

    // Queues the element: 0, or 1 when its pronunciation yields no
    // alloarc.  The cloud argument is not used.
    int submitBaseform(sel* element, int context, TelBsfCloud* cloud);
    // Queues a mumble request (on an empty queue); ignored while one is
    // queued.
    void submitMumble(sel* element);
    // Runs or continues the match and hands out the next batch: the items
    // handed out, 0 when the queue is exhausted, or a negative code.
    int getResults(bndy* b, dmResultsStem*& items, int dictation);
    // Scores a silence from the boundary: 0 or a negative code.
    int getSilence(bndy* b, dmResStruct*& result);
    // Reads a label window: 0, -1, -2 or -3.
    int getLabels(int start, int maxNum, int minNum, int finalNum);
    // Returns the queued elements to the pool and drops the queue: 0.
    int abortMatch();

    // The element pools abortMatch returns elements to.
    SearchPools* pools() const { return poolsM; }

    TelBsfCloud* cloudM;
    BsfTransApi* transM;
    LabelBuffer* labelBufferM;
    DC_Vocab_List* vocabListM;
    Logger* loggerM;
    deco_parms_struct* decoParmsM;
    reco_parms* recoParmsM;
    int32_t leftContextM;
    int32_t rightContextM;
    int16_t maxAlloarcsM;
    int16_t silenceAlloarcsM[4];
    int16_t* silenceStringM;
    int16_t silenceArcsM[3];
    double fudgeTransM;
    int32_t implicitXXM;
    int32_t fesLowLimitM;
    int32_t arcCountM;
    int32_t alloarcCountM;
    DM_Shared& dm;

protected:
    void resetQueue();
    // Reads labels into the window: 0 or the negative code.
    int readWindow(int maxNum, int minNum, int finalNum, int start);
    void sortQueue();
    void buildBatch(bndy* b, int& nres);
    void dump(int from, int time);

    bool okM = false;

private:
    SearchPools* poolsM;
};

}  // namespace Kado

#endif
