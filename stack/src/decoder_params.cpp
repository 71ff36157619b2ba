// Filling the stack decoder's parameter records.
#include "decoder_params.h"

#include <cfloat>
#include <cmath>

#include "score_arithmetic.h"

namespace Kado {

namespace {

// trunc(v) saturated to the int64 range; 0 for not a number.
int64_t SaturatingTrunc(double v)
{
    // NaN fails both comparisons below and would reach the cast, whose result is then undefined.
    if (std::isnan(v)) return 0;
    // The bound lies a little under 2^63 (about 9.223e18), so whatever passes fits the cast.
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return int64_t(v);
}

int16_t Low16(int64_t v) { return wrap16(v); }

int16_t IntKey16(ParamSet const& params, char const* key, int def)
{
    return wrap16(params.find_int(key, def));
}

int16_t X256Key16(ParamSet const& params, char const* key, double def)
{
    // The scaled value leaves the 16-bit range from 128.0 on, since 128 x 256 is 32768; the
    // default -100.0 gives -25600 and fits.
    return Low16(ConvertX256(params.find_float(key, def)));
}

// v in single precision; beyond the float range, the infinity of its sign
// (a plain conversion of such a value is undefined).
float ToFloat(double v)
{
    if (v > double(FLT_MAX)) return HUGE_VALF;
    if (v < -double(FLT_MAX)) return -HUGE_VALF;
    // NaN passes both tests and stays NaN.
    return float(v);
}

float FloatKey(ParamSet const& params, char const* key, double def)
{
    return ToFloat(params.find_float(key, def));
}

}  // namespace

int64_t ConvertX256(double value)
{
    // The half is added away from zero, so the truncation rounds to nearest: 0.12 gives 30.72 +
    // 0.5 and then 31, -4.0 gives -1024.5 and then -1024. NaN takes the second branch and ends as
    // 0.
    return value > 0 ? SaturatingTrunc(256.0 * value + 0.5) : SaturatingTrunc(256.0 * value - 0.5);
}

int64_t ConvertLog(double value)
{
    // The negated test gives NaN kLogZeroScore as well. For 0.1 the result is -256 - 0.5, cut to
    // -256.
    if (!(value > 0)) return kLogZeroScore;
    return SaturatingTrunc(256.0 * std::log10(value) - 0.5);
}

int64_t ConvertNegated(double value) { return SaturatingTrunc(-value); }

int64_t ConvertTruncated(double value) { return SaturatingTrunc(value); }

int32_t ClampToInt32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

DecoderParams::DecoderParams() : reco(), deco()
{
    // The record holds a bare pointer into interphraseSilenceM, so it must be set again after each
    // assignment to that string.
    reco.interphrase_silence = interphraseSilenceM.c_str();
    // These values serve as the defaults of the first setStackDecoParams call.
    deco.command_timeout = 100;
    deco.text_timeout = 100;
    deco.unambiguous_timeout = 100;
}

// Overwrites the record: a key that is absent goes back to the default written here, not to the
// value in force, which setSegmentParams keeps.
int DecoderParams::setStackRecoParams(ParamSet const& params)
{
    reco_parms& r = reco;
    r.envelope_delta = ClampToInt32(ConvertX256(params.find_float("DC-envelope-delta", 3.5)));
    r.firmup_k1 = -100;
    r.firmup_k2 = 35;
    r.firmup_k3 = -100;
    r.command_advantage =
        ClampToInt32(ConvertTruncated(params.find_float("DC-Command-Advantage", 2.5)));
    r.incomplete_command_penalty =
        Low16(ConvertNegated(params.find_float("DC-Incomplete-Command-Penalty", 0.0)));
    r.incomplete_text_penalty =
        Low16(ConvertNegated(params.find_float("DC-Incomplete-Text-Penalty", 0.0)));
    r.lm_weight2 = X256Key16(params, "DC-lm-weight2", 1.0);
    r.fm_weight2 = X256Key16(params, "DC-fm-weight2", 0.12);
    r.dm_weight2 = X256Key16(params, "DC-dm-weight2", 0.25);
    r.lm_weight1 = X256Key16(params, "DC-lm-weight1", 0.75);
    r.fm_weight1 = X256Key16(params, "DC-fm-weight1", 0.25);
    r.extn_backup = IntKey16(params, "DC-extn-backup", 100);
    r.max_stack_depth = IntKey16(params, "DC-max-stack-depth", 50);
    r.fm_min_rank = IntKey16(params, "DC-fm-min-rank", 2);
    r.fm_max_rank = IntKey16(params, "DC-fm-max-rank", 40);
    r.wfm_min_score = X256Key16(params, "DC-wfm-min-score", -4.0);
    r.wfm_max_below = X256Key16(params, "DC-wfm-max-below", -100.0);
    r.same_sil_prob = X256Key16(params, "DC-same-sil-prob", -2.0);
    r.const_lmprob_dlik = Low16(ConvertLog(params.find_float("DC-const-lmprob-dlik", 0.1)));
    r.min_silence_length = IntKey16(params, "DC-min-silence-length", 1);
    r.altword_fuzziness = IntKey16(params, "DC-altword-fuzziness", 0);
    r.matcher_context = IntKey16(params, "DC-matcher-context", 0);
    r.continuous_speech = IntKey16(params, "DC-continuous-speech", 0);
    r.hide_infirm_words = IntKey16(params, "DC-hide-infirm-words", 0);
    r.score_to_return2 = IntKey16(params, "DC-Score-To-Return", 0);
    r.confidence_weight = FloatKey(params, "DC-Confidence-Weight", 1.0);
    r.lo_frame_dlik = FloatKey(params, "DC-lo-frame-dlik", -0.5);
    r.hi_frame_dlik = FloatKey(params, "DC-hi-frame-dlik", 0.5);
    r.lo_raw_conf_score = FloatKey(params, "DC-lo-raw-conf-score", 0.0);
    r.hi_raw_conf_score = FloatKey(params, "DC-hi-raw-conf-score", 500.0);
    interphraseSilenceM = params.find_string("DC-Interphrase-Silence", "");
    r.interphrase_silence = interphraseSilenceM.c_str();
    r.favour_complete_path = params.find_int("DC-Favour-Complete-Path", 0);
    r.rejection_level = 0;
    r.rejection_type = wrap16(params.find_int("DC-rejection-type", 0));
    // Read as well; nothing in this decoder depends on them.
    (void)params.find_float("DC-const-grammar-prob", 0.1);
    (void)params.find_int("DC-command-acknowledge", 0);
    (void)params.find_int("DC-Start-On-Firmup", 1);
    return 0;
}

int DecoderParams::setStackDecoParams(ParamSet const& params)
{
    // Absent keys keep the present values. The two corrections leave unambiguous <= command <=
    // text: from 100 each, a Command-Timeout of 50 lowers the unambiguous one to 50, and one of
    // 200 raises the text one to 200. The corrected values are stored and become the next call's
    // defaults.
    int c = params.find_int("Command-Timeout", deco.command_timeout);
    int t = params.find_int("Text-Timeout", deco.text_timeout);
    int u = params.find_int("Unambiguous-Command-Timeout", deco.unambiguous_timeout);
    if (c < u) u = c;
    if (t < c) t = c;
    deco.command_timeout = c;
    deco.text_timeout = t;
    deco.unambiguous_timeout = u;
    deco.free_from = nullptr;
    return 0;
}

// Changes three recognition fields and the timeouts; the remaining recognition fields keep what
// was set before. An envelope of 896 is offered as the default 3.5 and converts back to 896, so
// here an absent key changes nothing.
int DecoderParams::setSegmentParams(ParamSet const& params)
{
    // The envelope's value in force, as the key gives it, rounded to single
    // precision before the conversion.
    float const envelope =
        ToFloat(params.find_float("DC-envelope-delta", double(reco.envelope_delta) / 256.0));
    reco.envelope_delta = ClampToInt32(ConvertX256(double(envelope)));
    reco.max_stack_depth = IntKey16(params, "DC-max-stack-depth", reco.max_stack_depth);
    reco.fm_max_rank = IntKey16(params, "DC-fm-max-rank", reco.fm_max_rank);
    return setStackDecoParams(params);
}

}  // namespace Kado
