// Doubles of what the decoder control calls in later parts: the delivery
// facade's decoding-failed report, result reply and end of utterance.  Each counts its calls in
// seam_calls() (server_seams.h) and keeps what the tests look at.  Beside them, helpers that fill
// the vocabulary list.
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

struct FailedDecoding {
    std::string request_id;
    int utterance;
    int code;
};
std::vector<FailedDecoding>& failed_decodings();

// The results handed to the delivery facade, and the utterances reported
// completed (code 0).
struct RecognitionReply {
    std::string request_id;
    int type = 0;
    int rc = 0;
    std::vector<std::string> names;
    std::vector<std::string> texts;
    std::vector<int> starts;
    std::vector<std::string> spellings;
};
std::vector<RecognitionReply>& recognition_replies();
std::vector<FailedDecoding>& completed_decodings();

// Empties the vocabulary list (and its slots) and the records above.
void reset_decoder_seams();

}  // namespace kado_test

#endif
