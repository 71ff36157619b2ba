#include "decoder_seams.h"

#include <cstdlib>
#include <cstring>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "server_seams.h"
#include "wsi_direct.h"

DC_Vocab_List Vocab_List;
WSI_Direct WSI_Dir;

namespace {

void count(const char* name) { ++kado_test::seam_calls()[name]; }

std::vector<DC_Vocab*>& slots()
{
    static std::vector<DC_Vocab*> table;
    return table;
}

int visibleTo(const DC_Vocab* vocab, int client)
{
    return client == 0 || (vocab->vocab_flags & DC_VOCAB_PERMANENT) ||
           vocab->parent_vocab->owner_client == client;
}

void destroy(DC_Vocab* vocab)
{
    std::free(vocab->vocab_name);
    delete vocab;
}

}  // namespace

void DC_Vocab::SetState(int state, int owner, short)
{
    count("DC_Vocab::SetState");
    enable_state = state;
    if (owner != 0) owner_client = owner;
}

DC_Vocab* DC_Vocab_List::Get(int n)
{
    if (n < 0 || n >= static_cast<int>(slots().size())) return nullptr;
    return slots()[static_cast<size_t>(n)];
}

int DC_Vocab_List::Next(int client)
{
    count("DC_Vocab_List::Next");
    int size = static_cast<int>(slots().size());
    while (++list_cursor < size) {
        DC_Vocab* vocab = slots()[static_cast<size_t>(list_cursor)];
        if (vocab && visibleTo(vocab, client)) return list_cursor;
    }
    list_cursor = size;
    return -1;
}

void DC_Vocab_List::Drop(int n)
{
    count("DC_Vocab_List::Drop");
    DC_Vocab* vocab = Get(n);
    if (!vocab) return;
    destroy(vocab);
    slots()[static_cast<size_t>(n)] = nullptr;
    --vocab_count;
}

int DC_Vocab_List::Enabled(int* count_out, int*)
{
    count("DC_Vocab_List::Enabled");
    if (count_out) *count_out = 0;
    return 0;
}

void DC_Vocab_List::Cleanup()
{
    count("DC_Vocab_List::Cleanup");
    for (DC_Vocab*& vocab : slots()) {
        if (vocab) destroy(vocab);
        vocab = nullptr;
    }
    vocab_count = 0;
}

int WSI_Direct::Decoding_Failed(const char* request_id, int utterance, int code)
{
    count("WSI_Direct::Decoding_Failed");
    kado_test::failed_decodings().push_back({request_id ? request_id : "", utterance, code});
    return 0;
}

namespace kado_test {

int add_vocab(const char* name, int owner, int flags, int enable_state)
{
    DC_Vocab* vocab = new DC_Vocab();
    vocab->vocab_name = name ? strdup(name) : nullptr;
    vocab->vocab_flags = flags;
    vocab->owner_client = owner;
    vocab->parent_vocab = vocab;
    vocab->enable_state = enable_state;
    std::vector<DC_Vocab*>& table = slots();
    size_t n = 0;
    while (n < table.size() && table[n])
        ++n;
    if (n == table.size()) table.push_back(nullptr);
    table[n] = vocab;
    vocab->vocab_number = static_cast<int>(n);
    ++Vocab_List.vocab_count;
    return static_cast<int>(n);
}

std::string vocab_names()
{
    std::string out;
    for (DC_Vocab* vocab : slots()) {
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
    slots().clear();
    Vocab_List.list_cursor = 0;
    failed_decodings().clear();
}

}  // namespace kado_test
