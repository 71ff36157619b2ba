// The fast match's parameters and label window.
#include "fm_base.h"

#include <algorithm>
#include <cmath>

#include "logger_kado.h"
#include "printf_kado.h"
#include "score_arithmetic.h"

namespace Kado {

namespace {

// trunc(v) saturated to the int64 range; 0 for not a number.
int64_t Trunc(double v)
{
    // Not a number fails both range tests below, and casting it to an integer is undefined, so it
    // is caught first.
    if (std::isnan(v)) return 0;
    // The bound lies just under 2^63 (about 9.223e18), so a value that reaches the cast fits
    // int64_t.
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return int64_t(v);
}

// The phone count of the cloud's baseform transducer; 0 without either.
int32_t PhoneCount(TelBsfCloud const* cloud)
{
    BsfTrans const* trans = cloud ? cloud->Transducer() : nullptr;
    return trans ? trans->phoneCountM : 0;
}

}  // namespace

// Scores and thresholds are held in units of 1/256, truncated toward zero: 0.3 gives 76 (from
// 76.8) and -20.0 gives -5120. From 128.0 up the product no longer fits int16_t.
int16_t FmX256(double value) { return wrap16(Trunc(256.0 * value)); }

int32_t FmLog(double value)
{
    // The negated test also catches not a number. The 0 returned is the log of 1, so a zero or
    // negative parameter acts as a factor of one.
    if (!(value > 0)) return 0;
    return clamp32(Trunc(256.0 * std::log10(value)));
}

FM_Class::FM_Class(FM_Shared& shared_arrays, TelBsfCloud* cloud, LabelBuffer* labels,
                   ParamSet const& parms)
    : shared(shared_arrays),
      label_buffer(labels),
      FM_Static_Path_Cutoff(parms.find_float("FM_Static_Path_Cutoff", 0.0)),
      FM_Dynamic_Path_Cutoff(parms.find_float("FM_Dynamic_Path_Cutoff", 0.0)),
      FM_Relative_Cutoff_Delta(parms.find_float("FM_Relative_Cutoff_Delta", 100.0)),
      FM_Paced_Path_Cutoff(parms.find_float("FM_Paced_Path_Cutoff", 0.0)),
      FM_Tail_Scale_Exponent(parms.find_float("FM_Tail_Scale_Exponent", 0.3)),
      FM_List_Threshold(parms.find_float("FM_List_Threshold", -20.0)),
      FM_Bad_Best_Score(parms.find_float("FM_Bad_Best_Score", 0.0)),
      FM_Rematch_Delta(parms.find_float("FM_Rematch_Delta", -10.0)),
      FM_Static_Loop_Cutoff(parms.find_float("FM_Static_Loop_Cutoff", 1e-15)),
      FM_Dynamic_Loop_Cutoff(parms.find_float("FM_Dynamic_Loop_Cutoff", 1e-20)),
      FM_Output_Truncation(parms.find_float("FM_Output_Truncation", 1e-8)),
      FM_Overflow_Scale(parms.find_float("FM_Overflow_Scale", 1e-15)),
      num_phones(PhoneCount(cloud)),
      FM_Bad_List_Length(parms.find_int("FM_Bad_List_Length", 25)),
      FM_Min_List_Length(parms.find_int("FM_Min_List_Length", 400)),
      FM_Max_Extendable(parms.find_int("FM_Max_Extendable", 100)),
      FM_Min_Extendable(parms.find_int("FM_Min_Extendable", 40)),
      FM_Implicit_XX(parms.find_int("FM_Implicit_XX", 1)),
      FM_Use_Dynamic(parms.find_int("FM_Use_Dynamic", 1)),
      last_mlb(-99),
      FM_Reuse_Delta(parms.find_int("FM_Reuse_Delta", 10)),
      FM_Max_Penalty(0)
{
    // The cap of 16 is applied before the scaling, so the default gives 64 per penalty unit. The
    // product is taken in 64 bits because the parameter has no lower bound here.
    int64_t const penalty = std::min(parms.find_int("FM_Max_Penalty", 16), 16);
    FM_Max_Penalty = clamp32(penalty * 4);
}

FM_Class::~FM_Class() {}

// Returns 0 once shared.labels and shared.numFrames are set. Otherwise 1 stands for bioShortE, 2
// for bioWaitE, 3 for a refused vocabulary count, 5 for a missing or out-of-range boundary and 6
// for another label result.
int FM_Class::Run_Match(int nvocs, int* /*vocs*/, bndy* b, int paced)
{
    if (nvocs < 1) return 3;
    if (nvocs > FM_Shared::kMaxVocabularies) {
        KADO_TRACEF(*getLogger(), ERROR, "fm refused %d vocabularies (at most %d)", nvocs,
                    FM_Shared::kMaxVocabularies);
        return 3;
    }
    shared.start = b;
    if (!b || b->count < 1 || b->count > kBoundaryFrames) return 5;
    int64_t const span = int64_t(b->time) - int64_t(b->first);
    shared.paced_mode = paced;
    // With first 100 and time 120 the span is 20, so the defaults ask for 121 frames, or 61 when
    // paced; finalNum is then 22.
    int64_t wanted = span + 1 + (paced ? FM_Min_Extendable : FM_Max_Extendable);
    // Never more than the window, never an empty (unbounded) request.
    wanted = std::max<int64_t>(1, std::min<int64_t>(wanted, kMaxWindow));
    int const window = int(wanted);
    int const finalNum = clamp32(span + 2);
    int16_t* labels = nullptr;
    int frames = 0;
    BIO_RC const rc = label_buffer->readLabels(window, window, finalNum, b->first, labels, frames);
    switch (rc) {
        case bioWaitE:
            return 2;
        case bioShortE:
            return 1;
        case bioOkE:
        case bioEndE:
            break;
        default:
            return 6;
    }
    shared.labels = labels;
    shared.numFrames = int16_t(std::min(frames, int(kMaxWindow)));
    Logger& log = *getLogger();
    if (log.iflog(VERBOSE) && frames > 0) {
        // Positions of the label array; a one-frame window of one label
        // has no second value, which then repeats the last one.
        auto at = [&](int k) {
            // The cast to uint16_t prints a negative label as four hex digits instead of a
            // sign-extended int.
            return int(uint16_t(labels[std::min(std::max(k, 0), frames - 1)]));
        };
        log.trace(VERBOSE, "fm got %d labels at %d: %x %x .. %x %x (%smore)\n", frames,
                  int(b->first), at(0), at(1), at(frames - 2), at(frames - 1),
                  rc == bioEndE ? "no" : "");
    }
    return 0;
}

// Hands out the shared arrays themselves, not copies, so a later match overwrites what the caller
// sees. The words of vocabulary v are list[cum[v]] up to, but not including, list[cum[v + 1]].
int FM_Class::Get_Matched(int32_t** cum, FM_ScoreStruct** list)
{
    *cum = shared.cum_match;
    *list = shared.FM_Scores;
    return 0;
}

// Passes the current value as the default, so a parameter that is not given keeps its setting.
// FM_Host rescales both cutoffs in each match that it really searches, so a change takes effect
// there and not in a reused list.
int FM_Class::set_params(ParamSet const& parms)
{
    FM_Relative_Cutoff_Delta =
        parms.find_float("FM_Relative_Cutoff_Delta", FM_Relative_Cutoff_Delta);
    FM_Dynamic_Path_Cutoff = parms.find_float("FM_Dynamic_Path_Cutoff", FM_Dynamic_Path_Cutoff);
    FM_Reuse_Delta = parms.find_int("FM_Reuse_Delta", FM_Reuse_Delta);
    return 1;
}

}  // namespace Kado
