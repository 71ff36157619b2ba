// The stack decoder's two parameter records: reco_parms, the recognition
// parameters read from the "DC-" keys, and deco_parms_struct, the three
// time-outs and the state of the search in progress.  Every part of the
// decoder receives pointers to both; DecoderParams holds them with the text
// that interphrase_silence points into, and fills them.
//
// Scores are on the integer scale of score_arithmetic.h (256 = one decade);
// times are label indices.
#ifndef KADO_STACK_DECODER_PARAMS_H
#define KADO_STACK_DECODER_PARAMS_H

#include <cstdint>
#include <string>

#include "param_set_kado.h"

namespace Kado {

struct stack;

// Conversions of a key's value (a double) into a stored score.  Values
// beyond the 64-bit range saturate there (not a number gives 0) before a
// field keeps its low bits or is clamped, so hostile text never reaches an
// undefined conversion.
//   x256: 256 * value rounded to nearest, halves away from zero.
int64_t ConvertX256(double value);
//   log: trunc(256 * log10(value) - 0.5) for value > 0, else -32512.
int64_t ConvertLog(double value);
//   negated: trunc(-value), no scaling.
int64_t ConvertNegated(double value);
//   truncated: trunc(value), no scaling.
int64_t ConvertTruncated(double value);
// A 32-bit field's value: v clamped to the int32 range.
int32_t ClampToInt32(int64_t v);

struct reco_parms {
    int32_t envelope_delta;
    int32_t firmup_k1;
    int32_t firmup_k2;
    int32_t firmup_k3;
    int32_t command_advantage;
    int16_t incomplete_command_penalty;
    int16_t incomplete_text_penalty;
    int16_t lm_weight2;
    int16_t fm_weight2;
    int16_t dm_weight2;
    int16_t lm_weight1;
    int16_t fm_weight1;
    int16_t extn_backup;
    int16_t max_stack_depth;
    int16_t fm_min_rank;
    int16_t fm_max_rank;
    int16_t wfm_min_score;
    int16_t wfm_max_below;
    int16_t same_sil_prob;
    int16_t const_lmprob_dlik;
    int16_t min_silence_length;
    int16_t altword_fuzziness;
    int16_t matcher_context;
    int16_t continuous_speech;
    int16_t hide_infirm_words;
    int16_t score_to_return2;
    float confidence_weight;
    float lo_frame_dlik;
    float hi_frame_dlik;
    float lo_raw_conf_score;
    float hi_raw_conf_score;
    char const* interphrase_silence;
    int32_t favour_complete_path;
    int32_t rejection_level;
    int32_t rejection_type;
};

struct deco_parms_struct {
    char seg_name[64];
    int32_t uttno;
    int32_t iteration;
    int32_t dictation;
    stack* stack_head;
    stack* dawn;
    int32_t free_mark;
    int32_t seg_state;
    int8_t speech_started;
    stack* free_from;
    int32_t min_alt_score;
    int32_t command_timeout;
    int32_t text_timeout;
    int32_t unambiguous_timeout;
};

// The two records of one decoder and the text behind interphrase_silence.
// Not copyable: interphrase_silence points into the object.
class DecoderParams {
public:
    // Every field zero (null), the three time-outs 100.
    DecoderParams();
    DecoderParams(DecoderParams const&) = delete;
    DecoderParams& operator=(DecoderParams const&) = delete;

    // Fills every field of reco from params: a missing key takes its
    // default, which goes through the same conversion.  0.
    int setStackRecoParams(ParamSet const& params);
    // Reads the three time-outs, each defaulting to its value in force,
    // raises the text time-out to at least the command time-out, lowers the
    // unambiguous one to at most it, and clears free_from.  0.
    int setStackDecoParams(ParamSet const& params);
    // The per-segment overrides of reco ("DC-envelope-delta",
    // "DC-max-stack-depth", "DC-fm-max-rank"), each defaulting to its value
    // in force, then setStackDecoParams.  0.
    int setSegmentParams(ParamSet const& params);

    reco_parms reco;
    deco_parms_struct deco;

private:
    std::string interphraseSilenceM;
};

}  // namespace Kado

#endif
