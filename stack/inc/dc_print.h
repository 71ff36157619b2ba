// Kado::DC_Print, the stack decoder's diagnostic dumps: one search element
// on a line, all stacks with their elements, the best path of an utterance
// word by word, and a path on one line.  Every record is a DEBUG record
// with its source position, written only while the decoder's logger stands
// at DEBUG exactly; at any other level nothing is formatted.  The dumps
// change nothing in the search apart from the best-path dump's memory of
// what it printed last.
//
// Scores are shown divided by 256, vocabulary numbers plus 1 (V1 is
// vocabulary 0), times as label indices.
#ifndef KADO_STACK_DC_PRINT_H
#define KADO_STACK_DC_PRINT_H

#include <cstdint>
#include <string>

#include "decoder_params.h"
#include "logger_kado.h"
#include "search_pools.h"

namespace Kado {

class DC_Vocab_List;

class DC_Print {
public:
    // Widest path text on one line before older words are left out.
    static constexpr int kPathWidth = 71;

    DC_Print(deco_parms_struct* deco, reco_parms* reco, Logger* logger);
    // 0.
    int Initialize(DC_Vocab_List* vocabs);

    // One element line, tagged with the caller's label.
    void dc_print(sel* e, const char* label);
    // With s null, every stack from stack_head with its elements; any other
    // s writes nothing.
    void dc_print(stack* s);
    // The best path from the last printed element to end; next_newutt not 0
    // makes the next call start a new utterance.
    void dc_print(sel* end, int next_newutt);
    // The path ending at e, oldest words first; callers pass 0 and 0.
    void dc_print(sel* e, short width, short level);

    // The spelling a dump shows for e (word 0 as mumble, silence,
    // completion or null element).
    const char* spelling(sel const* e) const;
    // The weighted fast-match value: fm and lm under the first-pass weights,
    // added with 16-bit saturation.
    int16_t wfm(sel const* e) const;
    // Whether the dumps are on: the logger stands at DEBUG exactly.
    bool on() const;

    DC_Vocab_List* vocabs;
    deco_parms_struct* deco;
    reco_parms* reco;
    Logger* logger;

    // The best-path dump's memory (one decoder each): the next call starts
    // an utterance; the pending silence start; the last element printed.
    int16_t newutt = 1;
    int32_t tsil = 0x7fffffff;
    int32_t last_selid = -1;

private:
    void write(const char* file, int line, std::string const& text);
    void pathElement(sel* e, const char* file, int line);
};

}  // namespace Kado

#endif
