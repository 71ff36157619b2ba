// Arbitrary scripted results through the bridge's result message: any
// number of hypotheses and tokens, spellings of any bytes, token ids
// (entity markers among them), frames, confidences and grammar handles
// known and unknown, with grammar-process handles for the known grammars
// and an embedded grammar.  The reply must stay inside its arrays, and
// every annotation is released (the sanitizers' leak check).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "grammar_package.h"
#include "kado_log_capture.h"
#include "kadolx_bridge.h"
#include "lxgp.h"
#include "scripted_asr_engine.h"

namespace {

// The error pointer refers to a member of the engine itself, so it is valid only as long as that
// engine lives.
KadoLxEngineMade makeScripted(Kado::AsrEngine::Callbacks* callbacks)
{
    auto* engine = new kado_test::ScriptedAsrEngine(callbacks);
    KadoLxEngineMade made;
    made.engine = engine;
    made.error = &engine->errorInfo;
    return made;
}

// Compiles a grammar description and opens a handle on it, aborting on failure since the
// descriptions are fixed. The image stays in static storage after the return. There are two slots,
// used in turn, so a third call would overwrite the first image; bridge() calls this exactly
// twice.
void* open(const std::string& description)
{
    static std::string images[2];
    static int used = 0;
    std::string error;
    std::string& image = images[used++ % 2];
    if (!kado_tools::WriteBinaryGrammar(description, true, image, error)) std::abort();
    void* handle = nullptr;
    if (lxgpOpen(image.data(), static_cast<int>(image.size()), 8, &handle) != 0) std::abort();
    return handle;
}

KadoLxEngineWrapper& bridge()
{
    // Built once and kept for every later input. The scripted factory is installed only while the
    // wrapper is constructed, then the regular one is put back.
    static KadoLxEngineWrapper* made = [] {
        kadolxEngineFactory = makeScripted;
        KadoLxEngineWrapper* w = new KadoLxEngineWrapper();
        kadolxEngineFactory = MakeKadoLxEngine;
        KadoLxBridgeState& s = BridgeState(*w);
        s.grammarNamesM[1] = "G";
        // H has a name but no tag and no parse handle, so results also meet a grammar that cannot
        // be parsed.
        s.grammarNamesM[2] = "H";
        s.grammarTagsM[1] = 0x51;
        s.parseHandlesM["G"] = open("language EnUs;\n<r> = go to @city {to} | a b c {abc};\n");
        s.externalParseHandlesM["G"]["city"] =
            open("language EnUs;\n<c> = new york {ny} | boston {bos};\n");
        return w;
    }();
    return *made;
}

// Bytes read in turn; zeros past the end.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    // Input that runs out still yields a complete result, filled up with zeros.
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int16_t half()
    {
        // The cast makes the value signed: bytes ff ff give -1, so frames and confidences can be
        // negative.
        int16_t v = static_cast<int16_t>(byte() | byte() << 8);
        return v;
    }
};

const char* const kSpellings[] = {"go", "to", "X.city", "new",  "york", "boston", "a",
                                  "b",  "c",  "<s>",    "~SIL", "city", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool kLogger = (kado_test::ensure_master_logger(), true);
    (void)kLogger;
    KadoLxEngineWrapper& w = bridge();
    KadoLxBridgeState& s = BridgeState(w);
    Reader in{data, size};
    uint8_t flags = in.byte();
    // The bridge state outlives each input, so whatever the flags control is set afresh here.
    // Flags 0x35, for example, enable handle 1, leave the frame length 0, set 16 samples per ms
    // and add three packets, ending at 960 samples and 60 ms.
    s.enabledHandlesM.clear();
    if (flags & 1) s.enabledHandlesM.push_back(1);
    s.msecPerFrameM = (flags & 2) ? 10.0 : 0.0;
    s.samplesPerMsM = (flags & 4) ? 16 : 0;
    s.packetSamplesM.clear();
    s.packetTimesM.clear();
    for (int k = 0; k < (flags >> 4); ++k) {
        s.packetSamplesM.push_back(320.0 * (k + 1));
        s.packetTimesM.push_back(20.0 * (k + 1));
    }
    s.totalSamplesM = static_cast<int>(320 * (flags >> 4));

    kado_test::ScriptedAsrEngine::Result hyps(in.byte() % 8);
    for (auto& hyp : hyps) {
        // The remainder keeps the sign, giving -3 to 3: the named handles 1 and 2 as well as
        // unknown ones.
        hyp.handle = static_cast<int8_t>(in.byte()) % 4;
        hyp.confidence = static_cast<float>(in.half()) / 100.0f;
        hyp.tokens.resize(in.byte() % 12);
        for (auto& token : hyp.tokens) {
            // Bit 7 selects a raw spelling whose length is the low four bits; otherwise the byte
            // indexes the table. Bit 6 forces id -2 and reads no id byte. So 0x42 (66 % 13 = 1) is
            // "to" with id -2.
            uint8_t kind = in.byte();
            if (kind & 0x80) {
                // Clamped to the bytes left, so the position never passes the end of the input.
                size_t length = std::min<size_t>(kind & 0x0F, in.size - std::min(in.at, in.size));
                token.spelling.assign(reinterpret_cast<const char*>(in.data + in.at), length);
                in.at += length;
            } else {
                token.spelling = kSpellings[kind % (sizeof(kSpellings) / sizeof(kSpellings[0]))];
            }
            token.id = (kind & 0x40) ? -2 : static_cast<int8_t>(in.byte());
            token.handle = static_cast<int8_t>(in.byte()) % 4;
            // Start and end are read independently, so a token may end before it starts.
            token.start = in.half();
            token.end = in.half();
            token.score = static_cast<float>(in.half());
            token.confidence = static_cast<float>(in.half()) / 10.0f;
        }
    }
    Kado::BasicSearchResult<float> result;
    kado_test::ScriptedAsrEngine::fill(result, hyps);
    {
        ResultReply reply;
        build_result_reply(result, s, reply);
        size_t phrases = reply.names.size();
        // The starts array needs one entry more than there are phrases, as its last entry closes
        // the last phrase: phrases of 3 and 0 words give 0, 3, 3.
        if (reply.values.size() != phrases || reply.annotations.size() != phrases ||
            reply.texts.size() != phrases || reply.starts.size() != phrases + 1)
            std::abort();
        if (reply.starts.front() != 0 ||
            reply.starts.back() != static_cast<int>(reply.words.size()))
            std::abort();
        for (size_t k = 0; k + 1 < reply.starts.size(); ++k)
            if (reply.starts[k] > reply.starts[k + 1]) std::abort();
        // An empty spelling is acceptable here, a null pointer is not.
        for (const _SM_EVENT_WORD& word : reply.words)
            if (!word.spelling || !word.vocab) std::abort();
    }
    send_results_message(result, s);
    return 0;
}
