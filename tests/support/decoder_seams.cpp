#include "decoder_seams.h"

#include <cstdlib>
#include <cstring>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "server_seams.h"
#include "wsi_direct.h"

WSI_Direct WSI_Dir;

namespace {

void count(const char* name) { ++kado_test::seam_calls()[name]; }

}  // namespace

int WSI_Direct::Decoding_Failed(const char* request_id, int utterance, int code)
{
    count("WSI_Direct::Decoding_Failed");
    kado_test::failed_decodings().push_back({request_id ? request_id : "", utterance, code});
    return 0;
}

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
        out += vocab ? (vocab->vocab_name ? vocab->vocab_name : "") : "-";
    }
    return out;
}

std::vector<FailedDecoding>& failed_decodings()
{
    static std::vector<FailedDecoding> calls;
    return calls;
}

void reset_decoder_seams()
{
    Vocab_List.Cleanup();
    Vocab_List.slots.clear();
    Vocab_List.list_cursor = 0;
    failed_decodings().clear();
}

}  // namespace kado_test
