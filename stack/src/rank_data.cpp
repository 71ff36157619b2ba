// Loading the stack decoder's rank probabilities, tail scales and
// transition pairs.
#include "rank_data.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "logger_kado.h"
#include "stack_log.h"

namespace Kado {

namespace {

// Ranks are kept in 8 bits by the detailed match.
constexpr int kMaxArcsPerFrame = 255;
// Arcs are 16-bit numbers.
constexpr int kMaxArcs = 32767;

// Empties a vector that may be a view, without touching what it viewed.
void DropView(KadoLx::vector<float>& v) { KadoLx::vector<float>().swap(v); }

}  // namespace

// Loads nothing; Init does that. Until it succeeds, GetProbList returns -1, and with no tail table
// GetArcTails writes only zeros.
RankData::RankData(AcModelItf<float>* model)
    : arcsPerFrameM(0),
      arcCountM(0),
      alloarcCountM(0),
      dmFloorProbM(0.0f),
      fmFloorProbM(0.0f),
      initializedM(0),
      tailWidthM(0),
      rankProbsM(nullptr),
      minPositionFMM(0),
      minPositionDMM(0),
      numRankProbsM(0),
      bsfTransM(nullptr),
      acModelM(model)
{}

RankData::~RankData()
{
    release_handles();
    drop_tail_table();
    rankProbsM = nullptr;
    numRankProbsM = 0;
    arcCountM = 0;
    arcsPerFrameM = 0;
    alloarcCountM = 0;
}

// Init also calls this when loading fails. rankProbsM points into the same memory as the views, so
// it is cleared before the handles are released.
void RankData::release_handles()
{
    // The views point into the handles' memory.
    DropView(tailVectorM);
    DropView(rankProbVectorM);
    rankProbsM = nullptr;
    for (ObjectBuilderHandle* handle : handlesM)
        ObjectBuilderReleaseG(handle);
    handlesM.clear();
}

void RankData::drop_tail_table()
{
    tailScalesM.reset();
    tailWidthM = 0;
}

// Turns a probability into -256 times its log10, cut toward zero: 0.25 gives 154.
int16_t RankData::TailScale(float x)
{
    float const y = 1.0f / x;
    // Written as a negation so that NaN is caught along with negative values and an infinite x.
    if (!(y > 0.0f)) return 0;
    float const scale = std::log10(y) * 256.0f;
    // Beyond the 16-bit range (a denormal or huge value) the scale saturates.
    if (!(scale < 32767.0f)) return 32767;
    if (!(scale > -32768.0f)) return -32768;
    return int16_t(scale);
}

// Reads the tail scales, then the rank probabilities, then the transition pairs, and returns 0 or
// -1. Once it has succeeded, further calls return 0 without reading anything.
int RankData::Init(ParamSet const& params, BsfTrans* trans)
{
    if (initializedM) return 0;
    if (!trans || trans->arcCountM < 0 || trans->arcCountM > kMaxArcs || trans->alloarcCountM < 0) {
        KADO_TRACEF(Log(), ERROR, "Failed to read tail scales.");
        return -1;
    }
    // Only the pointer is kept, and GetArcTails calls through it later, so trans must outlive this
    // object's use.
    bsfTransM = trans;
    arcsPerFrameM = params.find_int("Arcs_Per_Frame", 250);
    alloarcCountM = trans->alloarcCountM;
    // The extra row and column stand for arc -1, meaning no arc, which shifts every arc index by
    // one.
    tailWidthM = trans->arcCountM + 1;
    tailScalesM.reset(new int16_t[size_t(tailWidthM) * size_t(tailWidthM)]());

    if (ReadTails(params) != 0) {
        KADO_TRACEF(Log(), ERROR, "Failed to read tail scales.");
        release_handles();
        drop_tail_table();
        return -1;
    }
    minPositionDMM = params.find_int("Min_Position_DM", 200);
    minPositionFMM = params.find_int("Min_Position_FM", 200);
    numRankProbsM = params.find_int("Num_Rank_Probs", 250);
    bool const framesFit =
        arcsPerFrameM >= 1 && arcsPerFrameM <= kMaxArcsPerFrame && arcsPerFrameM <= numRankProbsM;
    if (!framesFit) {
        KADO_TRACEF(Log(), ERROR,
                    "Arcs_Per_Frame (%d) must lie within 1 and 255 and not above "
                    "Num_Rank_Probs (%d).",
                    int(arcsPerFrameM), int(numRankProbsM));
    }
    if (!framesFit || ReadRankProbs(params) != 0) {
        numRankProbsM = 0;
        release_handles();
        drop_tail_table();
        return -1;
    }

    arcCountM = trans->arcCountM;
    TransModelItf<float>* tm = acModelM ? acModelM->get_trans_model() : nullptr;
    // The loop below asks the model for one distribution per arc, so the two counts must agree.
    if (!tm || tm->get_distr_count() != arcCountM) {
        KADO_TRACEF(Log(), ERROR, "size mismatch between transition model and bsf trans.");
        return -1;
    }
    DropView(transPairsM);
    if (transPairsM.resize(size_t(2) * size_t(arcCountM), 0.0f) != 0) return -1;
    float const scale = float(tm->get_scale_factor());
    for (int i = 0; i < arcCountM; ++i) {
        float stay = tm->get_log_prob(i, 0);
        float move = tm->get_log_prob(i, 1);
        // Takes the model's scale factor out of the log probabilities; with a factor of zero the
        // values are used as they are.
        if (scale != 0.0f) {
            stay /= scale;
            move /= scale;
        }
        // Pairs lie side by side: arc 3 has its stay value at 6 and its move value at 7.
        transPairsM[size_t(2 * i)] = stay;
        transPairsM[size_t(2 * i + 1)] = move;
    }
    initializedM = 1;
    return 0;
}

int RankData::ReadTails(ParamSet const& params)
{
    if (initializeVector(tailVectorM, params, "tail_file", "vector_float") == -1) {
        KADO_TRACEF(Log(), ERROR, "Failed initialization of tail scales.");
        return 1;
    }
    // Cells the file leaves unset keep 0; values beyond the table are not
    // used.
    size_t const cells = size_t(tailWidthM) * size_t(tailWidthM);
    size_t const n = std::min(cells, size_t(tailVectorM.size()));
    for (size_t j = 0; j < n; ++j) {
        float const x = tailVectorM[j];
        // Passed to TailScale, a zero would become an infinite reciprocal and saturate at 32767;
        // skipping it keeps the cell at 0.
        if (x == 0.0f) continue;
        tailScalesM[j] = TailScale(x);
    }
    return 0;
}

// Needs numRankProbsM and both floor positions, so Init sets them before the call.
int RankData::ReadRankProbs(ParamSet const& params)
{
    if (initializeVector(rankProbVectorM, params, "rank_prob_file", "vector_float") == -1) {
        KADO_TRACEF(Log(), ERROR, "Failed initialization of rank probs.");
        return -1;
    }
    int64_t const n = int64_t(rankProbVectorM.size());
    // The first float is not a rank probability, so 250 probabilities need at least 251 values.
    if (n < int64_t(numRankProbsM) + 1) {
        KADO_TRACEF(Log(), ERROR, "Wrong size of rank_prob_file.");
        return -1;
    }
    if (minPositionFMM > n || minPositionDMM > n) {
        KADO_TRACEF(Log(), ERROR, "Bad size in rank_prob_file.");
        return -1;
    }
    // Index i here is element i + 1 of the vector, which is why the loop below stops at n - 2.
    rankProbsM = rankProbVectorM.data() + 1;
    // A floor is taken only at a position in the part the matchers do not
    // use as rank probabilities; an untaken floor stays 0.
    fmFloorProbM = 0.0f;
    dmFloorProbM = 0.0f;
    // With 250 probabilities and 300 values, positions 250 to 298 can supply a floor; a position
    // of 200 lies below them and leaves it at 0.
    for (int64_t i = numRankProbsM; i <= n - 2; ++i) {
        if (i == minPositionFMM) fmFloorProbM = rankProbsM[i];
        if (i == minPositionDMM) dmFloorProbM = rankProbsM[i];
    }
    return 0;
}

// Makes vec a view of the floats in the object named by key and returns their count. On failure it
// returns -1 with the handle already released.
int RankData::initializeVector(KadoLx::vector<float>& vec, ParamSet const& params, char const* key,
                               char const* type)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG(key, params, type, true);
    if (handle->fail()) {
        KADO_TRACEF(Log(), WARNING,
                    ">> RankData::initializeVector: - ERROR - unable to find %s: %s", key,
                    handle->get_error_info().get_message().c_str());
        ObjectBuilderReleaseG(handle);
        return -1;
    }
    int const size = handle->get_size();
    char const* const bytes = handle->get_data();
    // The floats are used in place: they must lie on their alignment.
    bool const aligned = reinterpret_cast<uintptr_t>(bytes) % alignof(float) == 0;
    int const taken = size >= 0 && aligned ? unpack_memory_kado(vec, bytes, int64_t(size)) : -1;
    if (taken < 0 || taken != size) {
        // A count that does not fill the object exactly, or floats off
        // their alignment: malformed.
        DropView(vec);
        KADO_TRACEF(Log(), WARNING,
                    ">> RankData::initializeVector: - ERROR - unable to find %s: %s", key,
                    "malformed object");
        ObjectBuilderReleaseG(handle);
        return -1;
    }
    // The view needs the handle's memory, so the handle is held until release_handles.
    handlesM.push_back(handle);
    return taken;
}

// Writes one tail scale per frame for the step from the previous frame's arc to this one. A
// prevArc out of range is treated as -1, no previous arc.
int RankData::GetArcTails(int16_t prevArc, int16_t const* labels, int n, int16_t* out) const
{
    int const arcs = tailWidthM - 1;
    int p = prevArc >= -1 && prevArc < arcs ? prevArc : -1;
    for (int i = 0; i < n; ++i) {
        // Labels are stored arcsPerFrameM to a frame, and only the first of each frame is read.
        int const label = labels[size_t(i) * size_t(arcsPerFrameM)];
        int a = -1;
        if (tailScalesM && label >= 0 && label < alloarcCountM)
            a = bsfTransM->ArcofAlloarc(int16_t(label));
        if (a < 0 || a >= arcs) {
            out[i] = 0;
            // After a label without a usable arc, the next frame is scored as if no arc came
            // before it.
            p = -1;
            continue;
        }
        // With 3 arcs the table is 4 wide, so going from arc 1 to arc 2 reads cell 2 * 4 + 3 = 11.
        out[i] = tailScalesM[size_t(p + 1) * size_t(tailWidthM) + size_t(a) + 1];
        p = a;
    }
    return 0;
}

// Hands out a pointer into this object's data, usable only while the object lives. On -1 neither
// output is written.
int RankData::GetProbList(int* count, float** probs) const
{
    if (!initializedM) return -1;
    *count = numRankProbsM;
    *probs = rankProbsM;
    return 0;
}

}  // namespace Kado
