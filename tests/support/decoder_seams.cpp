/*
 * Fills, prints and empties the global Vocab_List for the decoder's tests; the list is shared by
 * the whole process, so entries can outlast a test until reset_decoder_seams runs.
 */
#include "decoder_seams.h"

#include <cstdlib>
#include <cstring>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
namespace kado_test {

int add_vocab(const char* name, int owner, int flags, int enable_state)
{
    DC_Vocab* vocab = new DC_Vocab(name, flags);
    int n = Vocab_List.Add(vocab, owner);
    vocab->enable_state = enable_state;
    return n;
}

std::string vocab_names()
{
    std::string out;
    for (DC_Vocab* vocab : Vocab_List.slots) {
        if (!out.empty()) out += ' ';
        // Slots holding a, nothing and b give "a - b".
        out += vocab ? (vocab->vocab_name ? vocab->vocab_name : "") : "-";
    }
    return out;
}

void reset_decoder_seams()
{
    Vocab_List.Cleanup();
    Vocab_List.slots.clear();
    Vocab_List.list_cursor = 0;
}

}  // namespace kado_test
