// The speaker side of a decoder session: the speaker record (decoder
// parameters read from the front-end data of the session's acoustic id),
// and the shared word buffer through which vocabulary operations hand word
// lists to the request handlers.  The loading and set-up are operations of
// Session (session.h); they are defined here.
#ifndef KADO_ENGINE_DECO_SPEAKER_H
#define KADO_ENGINE_DECO_SPEAKER_H

#include <cstdint>

#include "spchacom.h"

// Decoder parameters of a speaker, read from the "DC-" keys of the
// front-end data.  Scores are fixed point (x256) unless said otherwise.
struct SpeakerRecord {
    int32_t envelope_delta = 0;
    int32_t envelope_delta_speed = 0;
    int32_t envelope_delta_accuracy = 0;
    int32_t envelope_delta0 = 0;
    int32_t bad_dm_score = 0;
    int32_t good_dm_score = 0;
    int32_t average_dm_score = 0;
    int32_t quality_score_thresh = 0;
    int32_t command_advantage = 0;
    int16_t incomplete_command_penalty = 0;
    int16_t incomplete_text_penalty = 0;
    int16_t lm_weight2 = 0;
    int16_t fm_weight2 = 0;
    int16_t dm_weight2 = 0;
    int16_t lm_weight1 = 0;
    int16_t fm_weight1 = 0;
    int16_t extn_backup = 0;
    int16_t max_stack_depth = 0;
    int16_t max_stack_depth_speed = 0;
    int16_t max_stack_depth_accuracy = 0;
    int16_t fm_min_rank = 0;
    int16_t fm_max_rank = 0;
    int16_t fm_max_rank_speed = 0;
    int16_t fm_max_rank_accuracy = 0;
    int16_t wfm_min_score = 0;
    int16_t wfm_max_below = 0;
    int16_t wfm_max_below_speed = 0;
    int16_t wfm_max_below_accuracy = 0;
    int16_t same_sil_prob = 0;
    int16_t const_grammar_score = 0;  // log form
    int16_t const_lm_score = 0;       // log form
    int16_t min_silence_length = 0;
    int16_t altword_fuzziness = 0;
    int16_t matcher_context = 0;
    int16_t command_acknowledge = 0;
    int16_t continuous_speech = 0;
    int16_t hide_infirm_words = 0;
    int16_t start_on_firmup = 0;
    int16_t score_to_return = 0;
    int16_t score_to_return_read = 0;
    float confidence_weight = 0;
    float lo_frame_dlik = 0;
    float hi_frame_dlik = 0;
    float lo_raw_conf_score = 0;
    float hi_raw_conf_score = 0;
    int16_t trainer_min_conf = 0;
    float mllr_pre_count = 0;
    char* interword_silence = nullptr;  // owned (malloc)
    int32_t background_noise_rejection = 0;
    int32_t favour_complete_path = 0;
    int32_t threshold = 0;
    int32_t rejection_type = 0;
};

// The fixed-point forms of the speaker record, each held to `low`..`high`
// (a value that is not a number gives 0): x256 rounds 256 v half away from
// zero; the log form is 256 log10(v) - 0.5 truncated for v > 0, else
// 0x8100 (-32512).
int32_t speaker_x256(double v, int32_t low, int32_t high);
int32_t speaker_log256(double v);

// The liaison flags of a word: the liaison class its spelling's patterns
// give (class k as k x 2^24) and 0x8000000 when the first phone of its
// baseform (an id of the current session's pool cloud, negative for none)
// accepts a liaison.  0 without a pool cloud or its transducer.
int32_t liaisonFlags(const char* spelling, int baseform);

// The shared word buffer: room for n records of the kind (12 bytes for
// _SM_VOCWORD, 24 for _SM_WORD), or null after "INTERNAL ERROR Missing
// sm_delete?" while the buffer is handed out (or for a count it cannot
// hold).
_SM_VOCWORD* sm_new(_SM_VOCWORD*, int n);
_SM_WORD* sm_new(_SM_WORD*, int n);
// Gives the buffer back (kept for the next sm_new).
void sm_delete(_SM_VOCWORD*);
void sm_delete(_SM_WORD*);
// Frees the shared word buffer.
void sm_delete();

extern char* shbuff;
extern int shbuff_size;
extern int shbuff_inuse;

#endif
