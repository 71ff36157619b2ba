// DC_Nbest gathers the alternates of a delivered phrase and scores them.
// From the stacks around the phrase's end it walks the back-pointer tree
// of the living elements, following sibling elements that could replace a
// word, and keeps the best distinct word sequences in a small sorted list
// (at most 100 alternates besides the decoded path).  Depending on
// "DC-Score-To-Return" it then accumulates path weights over the time each
// word covers into a per-word confidence written to the element's wscore,
// and turns the word scores into one phrase score per list entry.
//
// It reads the elements but never frees them: the arrays getAlt hands out
// point to elements owned by the pools and stay valid until the next
// Compute_Alternates.  Scores are on the integer scale of
// score_arithmetic.h; times are label indices.
#ifndef KADO_STACK_DC_NBEST_H
#define KADO_STACK_DC_NBEST_H

#include <cstdint>

#include "decoder_params.h"
#include "growable_array.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "search_pools.h"

namespace Kado {

class DC_Vocab_List;
class LM_Caller;
class TelBsfCloud;

class DC_Nbest {
public:
    // Alternates the list holds at most besides the decoded path.
    static constexpr int kMaxDepth = 100;

    struct entry {
        int32_t lik;     // score the path was found with (entry 0: decoded path)
        uint16_t next;   // next entry in descending order; 0 ends the list
        uint16_t count;  // words of the entry
        uint32_t first;  // its first word in `words` (last word first)
        int16_t hash;    // 16-bit sum of voc + word over its words
        int32_t score;   // phrase score
    };

    struct tempWord {
        int32_t start;
        int32_t end;
        const char* spelling;  // null for silence-like words
        int32_t word;
        float confirmLik;
        sel* element;
    };

    // set: its "logger" names the own logger (default "stack.nbest").
    DC_Nbest(ParamSet const& set, deco_parms_struct* deco, reco_parms* reco);
    DC_Nbest(DC_Nbest const&) = delete;
    DC_Nbest& operator=(DC_Nbest const&) = delete;

    void Initialize(TelBsfCloud* cloud, DC_Vocab_List* vocabs, LM_Caller* lm);
    // Depths outside 0..kMaxDepth are clamped, with a WARNING.
    void setDepth(int n);
    void queryDepth(int* out) const { *out = depth; }

    // Builds the list for the phrase ending at best, runs the confidence
    // pass when the score type asks for it, scores the phrases; the decoded
    // path's phrase score.
    float Compute_Alternates(sel* best);
    // The next alternate's words (last word first) with their count and
    // phrase score; null, outputs untouched, after the last.
    sel** getAlt(int& count, short& score);

    // --- the raw-score-to-percent mapping: 1 .. 99
    int16_t mapRaw(double raw) const;

    uint16_t altCursor = 0;
    uint16_t stamp = 0;
    growable_array<sel*> words;
    growable_array<sel*> path;
    entry entries[kMaxDepth + 1] = {};
    int32_t used = 0;
    int32_t depth = 10;
    int32_t floorLik = -0x40000000;
    int32_t visits = 0;
    growable_array<tempWord> slots;
    int32_t mode = 0;
    float totalLik = 0;
    int32_t startTime = 0;
    int32_t endTime = 0;
    int32_t confValid = 0;
    int32_t bestTotal = 0;
    int16_t bestComplete = 0;
    int32_t accumulated = 0;
    float scoreWeight = 1;
    float hiRaw = 0, loRaw = 0, slope = 0;
    int16_t constLmprob = -32512;
    DC_Vocab_List* vocabs = nullptr;
    TelBsfCloud* cloud = nullptr;
    LM_Caller* lm = nullptr;
    deco_parms_struct* deco;
    reco_parms* reco;
    Logger logger;

private:
    void init();
    void setupMapping();
    void phraseAlts(sel* best);
    void stackAlts(sel* best);
    int followPath(sel* s, int32_t L, int d, int16_t hash, int same, int sibling);
    int addPath(int32_t L, int d, int16_t hash);
    bool sameWords(entry const& e, int d) const;
    void setUpForConf(sel* best);
    int accumulate(int32_t L, int d);
    void accumulateOneWord(float w, int32_t start, int32_t end, const char* spelling, int32_t bsf);
    void computeConf();
    void computePhraseScore();
    void spewPath(int withScores);
    void logPrint();
    void nextStamp();
    int16_t complete(sel* e);
    const char* spellingOf(sel const* e) const;
    bool sameBaseform(int32_t a, int32_t b) const;
    bool debug();
    bool dumps();
};

}  // namespace Kado

#endif
