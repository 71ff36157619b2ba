/*
 * Loads the front-end parameter files of a session's acoustic id, turns their values into the
 * fixed-point speaker record the decoder works from, and manages one process-wide word buffer.
 * Session::loadProtData must come first: it creates the record and the resolver that
 * Session::DC_Speaker_Initialize reads, and keeps that resolver only when loading is deferred.
 * DC_Speaker_Initialize then fills the record key by key through the small read helpers and the
 * x256 and log conversions. The word buffer is independent of this: sm_new hands it to one holder
 * at a time and sm_delete takes it back.
 */
#include "deco_speaker.h"

#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "bsfcloud.h"
#include "dec.h"
#include "deco_log.h"
#include "enrollid.h"
#include "getreg.h"
#include "logfile.h"
#include "resolve.h"
#include "server_text.h"
#include "session.h"
#include "stanza.h"
#include "sysvars.h"

// The three variables change together: shbuff_size is the capacity in bytes, shbuff_inuse the
// bytes handed out, and 0 in the latter means the buffer is free. The capacity grows on demand and
// falls back only when the buffer is freed.
char* shbuff = nullptr;
int shbuff_size = 0;
int shbuff_inuse = 0;

namespace {

const char kLoader[] = "Session::loadProtData";
const int kIntLow = -2147483647;
const int kIntHigh = 2147483647;

void loadOpenFailure(const char* path)
{
    // The arguments after the message number are pairs of a kind and a value, closed by the final
    // 0. The path goes through escape_log_controls, since it is partly built from configured
    // names.
    LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_TEXT,
                     kLoader, LOG_ARG_TEXT, escape_log_controls(path).c_str(), 0);
}

// The current two-bit level of a log type.
int typeLevel(int type)
{
    uint32_t mask = Logfile::StaticLogTypes[type].mask;
    // Isolates the lowest set bit of the mask; dividing by it moves the field down to bit 0. With
    // mask 0x30 and level 0x20, low is 0x10 and the result 2. The mask must not be 0, or the
    // division fails.
    uint32_t low = mask & (~mask + 1);
    return static_cast<int>((LoggerP->level & mask) / low);
}

// The log keys of the speaker set-up, in their reading order.
struct LogKey {
    const char* key;
    // Index into Logfile::StaticLogTypes, whose mask picks the bits of the level word that this
    // key sets.
    int type;
};
const LogKey kLogKeys[16] = {
    {"Eng-log", LOG_ENG},    {"Wsi-log", LOG_WSI},    {"Aud-log", LOG_AUD},
    {"Sigpro-log", LOG_SIG}, {"Lm-log", LOG_LM},      {"Aw-log", LOG_AW},
    {"Train-log", LOG_TRN},  {"Nbest-log", LOG_NBST}, {"Conf-log", LOG_CONF},
    {"Srch-log", LOG_SRCH},  {"Vocab-log", LOG_VOC},  {"Api-log", LOG_API},
    {"Seq-log", LOG_SEQ},    {"Lat-log", LOG_LAT},    {"Cmpnts-log", LOG_CMPNTS},
    {"stck-log", LOG_STCK},
};

double readReal(Resolve& from, const char* key, double deflt, double low = -DBL_MAX,
                double high = DBL_MAX, short secondary = 0)
{
    // Starting from the default keeps the result defined even if the lookup leaves the variable
    // alone; the other read helpers do the same.
    double value = deflt;
    from.Parameter(key, value, deflt, low, high, secondary);
    return value;
}

short readShort(Resolve& from, const char* key, int deflt, int low = kIntLow, int high = kIntHigh,
                short secondary = 0)
{
    short value = static_cast<short>(deflt);
    from.Parameter(key, value, deflt, low, high, secondary);
    return value;
}

float readFloat(Resolve& from, const char* key, double deflt)
{
    float value = static_cast<float>(deflt);
    from.Parameter(key, value, deflt, -DBL_MAX, DBL_MAX, 0);
    return value;
}

int readInt(Resolve& from, const char* key, int deflt)
{
    int value = deflt;
    from.Parameter(key, value, deflt, kIntLow, kIntHigh, 0);
    return value;
}

// Fields of 16 bits hold at most about 128 in real units: 0.25 becomes 64, while 200 would be
// 51200 and is held to 32767.
int16_t x256s(double v) { return static_cast<int16_t>(speaker_x256(v, INT16_MIN, INT16_MAX)); }
int32_t x256i(double v) { return speaker_x256(v, INT32_MIN, INT32_MAX); }
// The negated form: the x256 result negated, held to the field.
int16_t minus_x256s(double v)
{
    // The lower bound is -32767 rather than -32768, because negating -32768 gives 32768, which
    // does not fit the field.
    return static_cast<int16_t>(-speaker_x256(v, -INT16_MAX, INT16_MAX));
}

template <typename T>
T* room(int n)
{
    // Checked before the multiplication, so that the byte size below cannot overflow an int.
    if (n < 0 || static_cast<size_t>(n) > static_cast<size_t>(INT_MAX) / sizeof(T)) return nullptr;
    int size = n * static_cast<int>(sizeof(T));
    // A second request is refused, whichever record kind holds the buffer, since both kinds share
    // the same bytes.
    if (shbuff_inuse > 0) {
        LoggerP->Error("INTERNAL ERROR Missing sm_delete?");
        return nullptr;
    }
    if (shbuff_size < size) {
        // Allocates anew instead of resizing: the old contents are not needed, and if the
        // allocation fails the old buffer and its size stay valid.
        char* grown = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
        if (!grown) return nullptr;
        std::free(shbuff);
        shbuff = grown;
        shbuff_size = size;
    }
    // A count of 0 leaves this at 0, so the buffer still counts as free; the pointer returned is
    // then null if nothing has been allocated yet.
    shbuff_inuse = size;
    return reinterpret_cast<T*>(shbuff);
}

}  // namespace

int32_t speaker_x256(double v, int32_t low, int32_t high)
{
    // Must precede the range tests: comparisons with NaN are false, so it would otherwise reach
    // the integer cast.
    if (std::isnan(v)) return 0;
    // The cut toward zero after adding or taking 0.5 does the rounding: 0.12 gives 30.72, then
    // 31.22, then 31; -4 gives -1024.5, then -1024.
    double scaled = v > 0 ? std::trunc(256.0 * v + 0.5) : std::trunc(256.0 * v - 0.5);
    // The limits are applied while the value is still a double, because converting an out-of-range
    // double or an infinity to an integer is undefined.
    if (scaled < low) return low;
    if (scaled > high) return high;
    return static_cast<int32_t>(scaled);
}

int32_t speaker_log256(double v)
{
    // Written as a negated test so that NaN takes this path along with zero and negative values.
    // The cast makes the constant the negative number -32512.
    if (!(v > 0)) return static_cast<int16_t>(0x8100);
    // The 0.5 is subtracted whatever the sign, so results are not rounded symmetrically: 0.1 gives
    // -256.5, cut to -256, and 10 gives 255.5, cut to 255.
    double scaled = std::trunc(256.0 * std::log10(v) - 0.5);
    if (scaled < INT16_MIN) return INT16_MIN;
    if (scaled > INT16_MAX) return INT16_MAX;
    return static_cast<int32_t>(scaled);
}

// Returns 0 when the data is loaded or already was, -1 without an acoustic id or while another one
// is loaded, and PROT_DATA_NO_FILE when a parameter file does not open. A non-zero defer keeps the
// resolver open for DC_Speaker_Initialize.
int Session::loadProtData(int defer, const char* path)
{
    if (!aid || !*aid) return -1;
    if (loaded_aid) {
        if (std::strcmp(loaded_aid, aid) != 0) return -1;
        // Only an enrollment session counts a repeated load as a further user; otherwise the
        // repeat succeeds and changes nothing.
        if (enrollment_mode) {
            deco_log(LOG_ENG, 2, "    >>%s aid %s (%d) already loaded with %d other users\n",
                     " enroll", escape_log_controls(aid).c_str(), 0, aid_users);
            ++aid_users;
        }
        return 0;
    }
    deco_header(LOG_ENG, 2, "Loading front-end data");
    // A rate the session already has wins; the enrollment file is asked only when the rate is 0
    // and a path is given.
    if (sampling_rate == 0 && path) {
        Enrollid record;
        int16_t rate = 0;
        record.Query_SamplingRate(path, rate);
        sampling_rate = rate;
    }
    // The suffix is handed to each resolver open below, for example "8000" for recognition at 8000
    // and "8000Enroll" for enrollment.
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "%d%s", static_cast<int>(sampling_rate),
                  enrollment_mode ? "Enroll" : "");
    const char* root = sysvget(SPCH_RO);
    const char* alphabet_name = language_alphabet ? language_alphabet : "";
    char aid_file[4097];
    std::snprintf(aid_file, sizeof(aid_file), "%s/langs/%.5s/models/%s.aid", root ? root : "",
                  alphabet_name, aid);
    deco_log(LOG_ENG, 2, "    %s (%s)\t\t%s\n", escape_log_controls(aid).c_str(), suffix,
             escape_log_controls(aid_file).c_str());

    aid_users = 0;
    // From here on the session counts as loaded. Each failure below must therefore call
    // unloadProtData, or a retry with the same acoustic id would meet the test at the top and
    // report success.
    loaded_aid = strdup(aid);
    if (!loaded_aid) throw std::bad_alloc();
    speaker_resolver = new Resolve("Parameters", 6, 30);
    speaker_record = new SpeakerRecord();
    // The session's pool cloud converts with the session's phone
    // transducer.
    if (bsf_cloud) bsf_cloud->Set_Transducer(bsf_trans);

    // The private parameter file of the language, when the configuration
    // names one that can be read.
    char private_file[4097] = {};
    // This step is optional: a missing or unreadable configuration, stanza or file just leaves
    // private_file empty, and the load goes on without it.
    const char* configuration = getreg("SPCH_CFG");
    if (configuration && *configuration && access(configuration, R_OK) == 0) {
        Stanza cfg;
        if (cfg.open(configuration, 0) == 0) {
            char stanza[8];
            std::snprintf(stanza, sizeof(stanza), "%.5s", alphabet_name);
            const char* value = cfg.Get(stanza, "Private-Parameters-File");
            if (value && *value && access(value, R_OK) == 0)
                std::snprintf(private_file, sizeof(private_file), "%s", value);
            // The path has been copied into private_file by now, so nothing depends on the stanza
            // file after it closes.
            cfg.close();
        }
    }

    // An acoustic id names a file of the models directory, never a path.
    bool opened = !std::strchr(aid, '/') && std::strcmp(aid, "..") != 0 &&
                  speaker_resolver->open(aid_file, 0, suffix) == 0;
    if (!opened) {
        loadOpenFailure(aid_file);
        aid_users = 0;
        unloadProtData(0);
        return PROT_DATA_NO_FILE;
    }
    // Opened into the same resolver, after the acoustic id's own file. A private file that was
    // readable above but does not open here fails the whole load.
    if (private_file[0] && speaker_resolver->open(private_file, 0, suffix) != 0) {
        loadOpenFailure(private_file);
        aid_users = 0;
        unloadProtData(0);
        return PROT_DATA_NO_FILE;
    }
    aid_users = 1;
    if (defer) {
        deco_log(LOG_ENG, 2, "    --- AP prototypes will be loaded later\n\n");
    } else {
        // Without a resolver of its own, the session can then be initialised only by a batch call
        // that passes one; a non-batch call returns -1.
        delete speaker_resolver;
        speaker_resolver = nullptr;
    }
    return 0;
}

// Two sources are in play: log levels and time-outs come from `resolver`, while the record comes
// from `source`, which is the session's own resolver unless batch is set. Returns -1 when the
// record or a source is missing, before anything is changed.
int Session::DC_Speaker_Initialize(Resolve* resolver, int batch)
{
    deco_header(LOG_ENG, 2, "Initializing a Speaker");
    if (!resolver) resolver = speaker_resolver;
    Resolve* source = batch ? resolver : speaker_resolver;
    if (!speaker_record || !source || !resolver) return -1;

    // Log levels and time-outs are taken only while no speaker has been counted; later calls
    // reread the record but leave these settings alone.
    if (speaker_count == 0) {
        if (deco_parms.trace_flags & DECO_TRACE_FLAG)
            Corvane::Trace.Set_Log_Level(readInt(*resolver, "DC-log", 1));
        for (const LogKey& key : kLogKeys) {
            // The present level serves as the default, so a key that is not set leaves its log
            // type as it was.
            int level = readInt(*resolver, key.key, typeLevel(key.type));
            LoggerP->Set_Log_Level(Logfile::StaticLogTypes[key.type].mask, level);
        }
        deco_parms.command_timeout = readInt(*resolver, "Command-Timeout", 25);
        deco_parms.text_timeout = readInt(*resolver, "Text-Timeout", 200);
        deco_parms.unambig_cmd_timeout =
            readInt(*resolver, "Unambiguous-Command-Timeout", deco_parms.command_timeout);
        // Together with the next test this keeps unambiguous <= command <= text. With a command
        // time-out of 300 and the default text time-out of 200, the text time-out is raised to
        // 300.
        if (deco_parms.unambig_cmd_timeout > deco_parms.command_timeout)
            deco_parms.unambig_cmd_timeout = deco_parms.command_timeout;
        if (deco_parms.text_timeout < deco_parms.command_timeout)
            deco_parms.text_timeout = deco_parms.command_timeout;
    }
    if (batch) {
        // Read for the log only; the batch time-outs are not used.
        int command = readInt(*resolver, "Command-Timeout", 100);
        readInt(*resolver, "Text-Timeout", 250);
        readInt(*resolver, "Unambiguous-Command-Timeout", command);
    }

    Resolve& from = *source;
    SpeakerRecord& r = *speaker_record;
    // Bit 2 of batch only switches the bad and average dm scores to their "-batch" keys; any
    // non-zero batch already changes the source.
    const bool batch_scores = (batch & 2) != 0;
    from.SetStanza("Parameters");
    r.fm_weight1 = x256s(readReal(from, "DC-fm-weight1", 0.25));
    r.lm_weight1 = x256s(readReal(from, "DC-lm-weight1", 0.75));
    r.fm_weight2 = x256s(readReal(from, "DC-fm-weight2", 0.12));
    r.lm_weight2 = x256s(readReal(from, "DC-lm-weight2", 1.0));
    r.dm_weight2 = x256s(readReal(from, "DC-dm-weight2", 0.25));
    r.wfm_min_score = x256s(readReal(from, "DC-wfm-min-score", -4));
    // Kept unscaled as well, because it is the default for the speed and accuracy stanzas, and
    // readReal expects real units. The envelope delta, stack depth and rank are kept for the same
    // reason.
    double wfm_max_below = readReal(from, "DC-wfm-max-below", 4, -100, 100, 1);
    r.wfm_max_below = x256s(wfm_max_below);
    double envelope_delta = readReal(from, "DC-envelope-delta", 2.5, 0.1, 10, 1);
    r.envelope_delta = x256i(envelope_delta);
    r.envelope_delta0 = x256i(readReal(from, "DC-envelope-delta0", envelope_delta));
    r.good_dm_score = x256i(readReal(from, "DC-good-dm-score", 35));
    r.bad_dm_score = x256i(batch_scores ? readReal(from, "DC-bad-dm-score-batch", -100)
                                        : readReal(from, "DC-bad-dm-score", 20));
    r.average_dm_score = x256i(batch_scores ? readReal(from, "DC-average-dm-score-batch", -100)
                                            : readReal(from, "DC-average-dm-score", -1));
    r.quality_score_thresh = x256i(readReal(from, "DC-quality-score-thresh", 50));
    short max_stack_depth = readShort(from, "DC-max-stack-depth", 10, 1, 50, 1);
    r.max_stack_depth = max_stack_depth;
    short fm_max_rank = readShort(from, "DC-fm-max-rank", 40, 1, 2000, 1);
    r.fm_max_rank = fm_max_rank;
    r.fm_min_rank = readShort(from, "DC-fm-min-rank", 2);
    r.extn_backup = readShort(from, "DC-extn-backup", 100);
    r.hide_infirm_words = readShort(from, "DC-hide-infirm-words", 1);
    const char* silence = nullptr;
    from.Parameter("DC-Interword-Silence", silence, "<silence>", 0);
    // The record owns its copy of the text, so the one from an earlier call is released before the
    // new one is made.
    std::free(r.interword_silence);
    r.interword_silence = strdup(silence ? silence : "<silence>");
    if (!r.interword_silence) throw std::bad_alloc();
    r.same_sil_prob = x256s(readReal(from, "DC-same-sil-prob", -2));
    r.const_grammar_score =
        static_cast<int16_t>(speaker_log256(readReal(from, "DC-const-grammar-prob", 0.1)));
    r.command_acknowledge = readShort(from, "DC-command-acknowledge", 0);
    r.min_silence_length = readShort(from, "DC-min-silence-length", 1);
    r.matcher_context = readShort(from, "DC-matcher-context", 0);
    r.continuous_speech = readShort(from, "DC-continuous-speech", 0);
    r.altword_fuzziness = readShort(from, "DC-altword-fuzziness", 0);
    r.score_to_return_read = readShort(from, "DC-Score-To-Return", 0);
    r.score_to_return = r.score_to_return_read;
    r.confidence_weight = readFloat(from, "DC-Confidence-Weight", 1);
    r.lo_frame_dlik = readFloat(from, "DC-lo-frame-dlik", -0.5);
    r.hi_frame_dlik = readFloat(from, "DC-hi-frame-dlik", 0.5);
    r.lo_raw_conf_score = readFloat(from, "DC-lo-raw-conf-score", 0);
    r.hi_raw_conf_score = readFloat(from, "DC-hi-raw-conf-score", 500);
    // The default of 0 has no logarithm, so an unset key stores -32512.
    r.const_lm_score =
        static_cast<int16_t>(speaker_log256(readReal(from, "DC-const-lmprob-dlik", 0)));
    r.rejection_type = readInt(from, "DC-rejection-type", 0);
    r.trainer_min_conf = readShort(from, "DC-trainer-min-conf", 160);
    r.mllr_pre_count = readFloat(from, "DC-mllr-pre-count", 1000);
    r.favour_complete_path = readInt(from, "DC-Favour-Complete-Path", 0);
    // Penalties are configured as positive numbers and stored negated: 2 becomes -512.
    r.incomplete_command_penalty = minus_x256s(readReal(from, "DC-Incomplete-Command-Penalty", 0));
    r.incomplete_text_penalty = minus_x256s(readReal(from, "DC-Incomplete-Text-Penalty", 0));
    r.command_advantage = x256i(readReal(from, "DC-Command-Advantage", 2.5));
    r.start_on_firmup = readShort(from, "DC-Start-On-Firmup", 1);

    // The speed and accuracy variants default to the values just read.
    struct Variant {
        const char* stanza;
        // The pointers lead straight into the speaker record, so the loop below fills its fields
        // without a further copy.
        int32_t* envelope;
        int16_t* wfm;
        int16_t* depth;
        int16_t* rank;
    };
    const Variant variants[2] = {
        {"SpeedParameters", &r.envelope_delta_speed, &r.wfm_max_below_speed,
         &r.max_stack_depth_speed, &r.fm_max_rank_speed},
        {"AccuracyParameters", &r.envelope_delta_accuracy, &r.wfm_max_below_accuracy,
         &r.max_stack_depth_accuracy, &r.fm_max_rank_accuracy},
    };
    for (const Variant& variant : variants) {
        deco_log(LOG_ENG, 2, "%s\n", variant.stanza);
        // The same key names are now looked up in the variant's stanza. If "Parameters" gives an
        // envelope delta of 2.5 and the variant has none, both fields hold 640.
        from.SetStanza(variant.stanza);
        *variant.envelope = x256i(readReal(from, "DC-envelope-delta", envelope_delta, 0.1, 10, 1));
        *variant.wfm = x256s(readReal(from, "DC-wfm-max-below", wfm_max_below, -100, 100, 1));
        *variant.depth = readShort(from, "DC-max-stack-depth", max_stack_depth, 1, 50, 1);
        *variant.rank = readShort(from, "DC-fm-max-rank", fm_max_rank, 1, 2000, 1);
    }
    // Puts the resolver back on the main stanza, so that a later reader does not look in
    // "AccuracyParameters".
    from.SetStanza("Parameters");
    // Counted only after the whole record is read; the early -1 return leaves the count, and so
    // the first-speaker set-up, untouched.
    ++speaker_count;
    return 0;
}

// The pointer argument only selects the overload and is not read. The records are raw bytes,
// possibly left over from the last use, so the caller must fill them.
_SM_VOCWORD* sm_new(_SM_VOCWORD*, int n) { return room<_SM_VOCWORD>(n); }
_SM_WORD* sm_new(_SM_WORD*, int n) { return room<_SM_WORD>(n); }
// Only marks the buffer free; the memory stays, but the next sm_new may overwrite or replace it,
// so the old pointer must no longer be used.
void sm_delete(_SM_VOCWORD*) { shbuff_inuse = 0; }
void sm_delete(_SM_WORD*) { shbuff_inuse = 0; }

void sm_delete()
{
    // Frees the memory even while it is handed out, so any pointer from sm_new is dead afterwards.
    // Resetting all three variables lets the next sm_new start afresh.
    std::free(shbuff);
    shbuff = nullptr;
    shbuff_size = 0;
    shbuff_inuse = 0;
}

int32_t liaisonFlags(const char* spelling, int baseform)
{
    Session* session = getGlobalSession();
    BsfCloud* cloud = session ? session->bsf_cloud : nullptr;
    // A null spelling also gives 0, so the result does not tell a missing cloud from a word
    // without liaison.
    if (!cloud || !spelling) return 0;
    return cloud->Liaison_Flags(spelling, baseform);
}
