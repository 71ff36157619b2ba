#include "decoder_seams.h"

#include <cstdlib>
#include <cstring>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "server_seams.h"
#include "spchacom.h"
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

int WSI_Direct::Recognize_Event_Reply(const char* request_id, int type, int phrases, int words,
                                      int rc, char** names, int*, int* starts,
                                      _SM_EVENT_WORD* records, char**, char** texts)
{
    count("WSI_Direct::Recognize_Event_Reply");
    kado_test::RecognitionReply reply;
    reply.request_id = request_id ? request_id : "";
    reply.type = type;
    reply.rc = rc;
    for (int k = 0; k < phrases; ++k) {
        reply.names.push_back(names && names[k] ? names[k] : "");
        reply.texts.push_back(texts && texts[k] ? texts[k] : "(null)");
    }
    if (starts) reply.starts.assign(starts, starts + phrases + 1);
    for (int k = 0; k < words && records; ++k)
        reply.spellings.push_back(records[k].spelling ? records[k].spelling : "");
    kado_test::recognition_replies().push_back(reply);
    return 0;
}

int WSI_Direct::Decoding_Completed(const char* request_id, unsigned long utterance)
{
    count("WSI_Direct::Decoding_Completed");
    kado_test::completed_decodings().push_back(
        {request_id ? request_id : "", static_cast<int>(utterance), 0});
    return 0;
}

namespace kado_test {

std::vector<RecognitionReply>& recognition_replies()
{
    static std::vector<RecognitionReply> calls;
    return calls;
}

std::vector<FailedDecoding>& completed_decodings()
{
    static std::vector<FailedDecoding> calls;
    return calls;
}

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
    recognition_replies().clear();
    completed_decodings().clear();
}

}  // namespace kado_test
