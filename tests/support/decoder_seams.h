// Helpers of the decoder's tests that fill the vocabulary list.
#ifndef KADO_TESTS_DECODER_SEAMS_H
#define KADO_TESTS_DECODER_SEAMS_H

#include <string>
#include <vector>

class DC_Vocab;

namespace kado_test {

// Adds a vocabulary of `owner` to the first free slot of Vocab_List; its
// slot.
int add_vocab(const char* name, int owner, int flags, int enable_state = 0);
// The names of the vocabularies in the list, slot by slot ("-" free).
std::string vocab_names();

// Empties the vocabulary list (and its slots).
void reset_decoder_seams();

}  // namespace kado_test

#endif
