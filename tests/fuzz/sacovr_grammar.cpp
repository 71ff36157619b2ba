// A grammar vocabulary of the stack decoder defined from a hostile compiled
// grammar buffer: the input after its first byte is "fsg.data" (narrow or
// wide by its own version bytes), and "fsg.length" is its size less the
// first byte's low four bits.  The lexeme tables, tree and pool are those of
// a small fixed grammar package.  When the definition is accepted the
// vocabulary's model fetches, looks up and completes random paths (seeded
// by the input) through the language-model front, also after the buffer's
// graph changes under the model.  Nothing may read outside the buffer,
// recurse without end or leak.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "decoder_params.h"
#include "fsgram.h"
#include "grammar_package_writer.h"
#include "lm_caller.h"
#include "quiet_master_logger.h"
#include "search_pools.h"
#include "stack_lexicon_fixture.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    kado_test::quiet_master_logger();
    if (size < 1 || size > (1u << 20)) return 0;
    static kado_tools::GrammarPackage* package = [] {
        auto* p = new kado_tools::GrammarPackage;
        kado_tools::GrammarShape shape;
        shape.states = 4;
        shape.arcs = {
            {0, "a", 1, -10, 0}, {1, "", 3, -5, 1}, {1, "b", 2, -20, 0}, {2, "c", 3, 0, 0}};
        p->load(shape, {{"a", {{1}}}, {"b", {{2}}}, {"c", {{3}}}, {"<silence>", {{3, 3}}}}, 0, 6, 4,
                "fuzz.fsg");
        return p;
    }();

    // An exact copy, so that a read past the buffer is caught.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size - 1 + 1]);
    std::memcpy(buffer.get(), data + 1, size - 1);
    Kado::ParamSet params = package->params;
    params.insert("fsg.data", "void*", static_cast<void const*>(buffer.get()));
    params.insert("fsg.length", int(size - 1) - int(data[0] & 0x0F));

    kado_test::StackLexicon lexicon({"X", "a", "b", "c", "|", "D$"});
    Check(lexicon.built);
    Kado::reco_parms reco{};
    reco.envelope_delta = 896;
    Kado::LM_Caller lm(nullptr, nullptr, &reco);
    Kado::DC_Vocab_List list;
    lm.vocab_list = &list;
    auto* v = new Kado::DC_Vocab("f", &lm, &list, &lexicon.cloud, &reco, 0);
    list.Add(v, 1);
    if (v->DefineGrammar(params, int(0x80000000u), nullptr) != 0) return 0;
    Check(lm.List(v->number) != nullptr);
    Check(list.SetState("f", 1, -1) == 0);

    // Random paths: chains of elements of this and another vocabulary.
    std::seed_seq seed(data, data + (size < 64 ? size : 64));
    std::mt19937 random(seed);
    int const words = v->word_count > 0 ? v->word_count : 1;
    std::vector<std::unique_ptr<Kado::sel>> elements;
    std::vector<Kado::sel*> paths;
    for (int k = 0; k < 24; ++k) {
        elements.emplace_back(new Kado::sel{});
        Kado::sel* e = elements.back().get();
        uint32_t const r = random();
        e->voc = int16_t((r & 7) == 0 ? v->number + 1 : v->number);
        e->word = int32_t(random() % uint32_t(words + 2)) - 1;
        e->parent = k > 0 && (r & 0x30) ? elements[random() % size_t(k)].get() : nullptr;
        e->flags = (r & 0x700) << 20;
        e->xflags = int16_t((r >> 12) & 0x5);
        e->bsf = int32_t(random() % 4) - 1;
        e->lik = int32_t(random() % 1000);
        e->lmstate = -1;
        e->id = k + 1;
        if ((r & 0xF000) == 0 && k > 0) e->pending = elements[random() % size_t(k)].get();
        paths.push_back(e);
    }
    Kado::pathx px{};
    px.paths = paths.data();
    px.count = int16_t(paths.size());
    std::vector<int> all(static_cast<size_t>(words), 0);
    for (int w = 0; w < words; ++w)
        all[size_t(w)] = w;
    std::vector<short> scores(static_cast<size_t>(words), 0);
    for (int cycle = 0; cycle < 4; ++cycle) {
        if (cycle == 3) {
            // The graph's bytes changed after the definition, as a mapped
            // package file rewritten under the engine: the model keeps to
            // the graph it checked.
            int32_t const header = Kado::fsg::ReadI32(buffer.get() + Kado::fsg::kHeaderAt);
            int32_t const sizeA = Kado::fsg::ReadI32(buffer.get() + Kado::fsg::kSizeAAt);
            int32_t const sizeB = Kado::fsg::ReadI32(buffer.get() + Kado::fsg::kSizeBAt);
            std::reverse(buffer.get() + header + sizeA, buffer.get() + header + sizeA + sizeB);
        }
        int vocabs[1] = {v->number};
        int n = 1;
        lm.Fetch(&px, n, vocabs, -1);
        for (int k = 0; k < px.count; ++k) {
            lm.Lookup(v->number, int16_t(k), words, all.data(), scores.data());
            lm.Complete(paths[size_t(k)], 1);
        }
        int extra = int(random() % uint32_t(px.count));
        lm.Fetch(&px, n, vocabs, extra);
    }
    return 0;
}
