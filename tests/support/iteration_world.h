// The iteration on the matchers' small world with its real fast and
// detailed match: a static vocabulary of two-phone words ("w0" .. "w24",
// lexeme i + 1 for word i + 1) scored by a small trigram that favours
// one word, the insertion and the iteration over the world's decoder
// context, and a root stack at time 0 whose root is the one path.
// restart() rewinds the pools and builds the roots again without
// allocating.  Header only; links kado_stack_package and the n-gram store
// writer.
#ifndef KADO_TESTS_ITERATION_WORLD_H
#define KADO_TESTS_ITERATION_WORLD_H

#include <memory>
#include <vector>

#include "dc_insel.h"
#include "dc_iter.h"
#include "dc_vocab.h"
#include "lm_caller.h"
#include "matcher_fixture.h"
#include "ngram_package.h"

namespace kado_test {

struct IterationWorld {
    // favoured: the word the trigram prefers (word i + 1 is "w<i>").
    explicit IterationWorld(int favoured = 8) : logger("stack")
    {
        auto const words = Words(25, 2);
        world.addPool("p", words);
        voc = world.addVocabulary(Spellings(words));
        Kado::DC_Vocab* v = world.vocabs.Get(voc);
        lexWords.push_back(0);
        lexBsfs.push_back(-1);
        for (size_t i = 0; i < words.size(); ++i) {
            lexWords.push_back(int32_t(i) + 1);
            lexBsfs.push_back(world.id(words[i].spelling.c_str()));
        }
        lexFlags.assign(lexWords.size(), 0);
        v->lexeme_to_word = lexWords.data();
        v->lexeme_to_baseform = lexBsfs.data();
        v->word_flags = lexFlags.data();
        v->lexeme_entries = v->lexeme_count = v->flag_count = int(lexWords.size());
        v->word_count = int(lexWords.size());
        v->state = 1;

        // Tokens: 0 out of vocabulary, 1 the boundary, 2 the favoured word.
        kado_tools::NgramModel m;
        m.unigrams = {-32768, -300, -100};
        m.blocks.resize(3);
        ngram.store = kado_tools::WriteNgramStore(m, 3);
        ngram.classes.assign(lexWords.size(), 0);
        ngram.classes[size_t(favoured)] = 2;
        ngram.lambdas = kado_tools::LambdaBytes(
            {{0, 0, {-600, -10, -32512, -32512}}, {9, 9, {-600, -1, -1, -1}}});
        Kado::ParamSet p;
        p.insert("number_of_language_models", 1);
        ngram.Publish(p, "0.");
        Kado::deco_parms_struct* deco = &world.decoder.deco;
        Kado::reco_parms* reco = &world.decoder.reco;
        lm.reset(new Kado::LM_Caller(&world.vocabs, deco, reco));
        defined = lm->Define_Vocab(voc, "text", int(lexWords.size()), p, nullptr);
        insel.reset(new Kado::DC_Insel(deco, reco, &world.context->pools));
        insel->Initialize(&world.cloud, &world.vocabs);
        iter.reset(new Kado::DC_Iter(*world.context, deco, reco));
        iter->Initialize(&world.cloud, &world.labels, &world.ranks, &world.vocabs, lm.get(),
                         world.params, insel.get(), -1, &logger, nullptr);
        restart();
    }
    ~IterationWorld() { Kado::pathx_release(paths); }

    // Frames of one phone each (its three arcs' alloarcs at rank 1).
    void phones(std::vector<int> const& ps)
    {
        for (int p : ps)
            for (int16_t a : AlloarcsOf({p}))
                world.frame({a});
    }

    void restart()
    {
        Kado::SearchPools& pools = world.context->pools;
        Kado::deco_parms_struct& deco = world.decoder.deco;
        Kado::dc_free(pools, nullptr, &deco, &world.decoder.reco);
        Kado::stack* s = Kado::dc_new(pools, static_cast<Kado::stack*>(nullptr));
        s->bndy.count = 1;
        deco.stack_head = deco.dawn = s;
        root0 = Kado::dc_new(pools, static_cast<Kado::sel*>(nullptr));
        root = Kado::dc_new(pools, static_cast<Kado::sel*>(nullptr));
        for (Kado::sel* r : {root0, root}) {
            r->mark = Kado::kRootMark;
            r->bsf = -1;
            r->flags = 0x80000000u;
            r->stk = s;
            r->scored = 1;
        }
        root0->nchild = 1;
        root->parent = root0;
        root->nchild = -1;
        root->xflags = 7;
        s->sels = root;
        root->next = root0;
        paths.count = 0;
        Kado::pathx_append(paths, root, 0);
        paths.stack = s;
        paths.time = 0;
        paths.mumble = 0;
        paths.first_added = paths.after_fetch = paths.before_implicit = -1;
    }
    int step() { return iter->dc_iter(&paths, &world.transducer.trans); }

    MatcherWorld world;
    Kado::Logger logger;
    NgramPackage ngram;
    std::vector<int32_t> lexWords, lexBsfs, lexFlags;
    std::unique_ptr<Kado::LM_Caller> lm;
    std::unique_ptr<Kado::DC_Insel> insel;
    std::unique_ptr<Kado::DC_Iter> iter;
    Kado::pathx paths{};
    Kado::sel* root0 = nullptr;
    Kado::sel* root = nullptr;
    int voc = -1;
    int defined = -1;
};

}  // namespace kado_test

#endif
