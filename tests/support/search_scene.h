// A search scene for the stack search's steps: the decoder's parameter
// records and pools, a vocabulary list of small vocabularies with spelled
// words, a root stack at time 0 holding the two root elements, and helpers
// that make elements and stacks.  check() verifies the scene's invariants:
// the stacks are ordered by strictly decreasing time, every element lies in
// the stack of its time, best first, and every nchild counts the element's
// children in the stacks.  Header only.
#ifndef KADO_TESTS_SEARCH_SCENE_H
#define KADO_TESTS_SEARCH_SCENE_H

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "decoder_params.h"
#include "quiet_master_logger.h"
#include "search_pools.h"
#include "wordlst_kado.h"

namespace kado_test {

struct SearchScene {
    SearchScene()
    {
        quiet_master_logger();
        decoder.reco.max_stack_depth = 50;
        decoder.reco.continuous_speech = 1;
        decoder.deco.iteration = 1;
        Kado::dc_free(pools, nullptr, &decoder.deco, &decoder.reco);
        stack* s = Kado::dc_new(pools, static_cast<stack*>(nullptr));
        s->time = 0;
        decoder.deco.stack_head = s;
        root0 = newSel(0, 0, 0);
        root0->parent = nullptr;
        root0->mark = Kado::kRootMark;
        root0->bsf = -1;
        root0->flags = 0x80000000u;
        root0->nchild = 1;
        root = newSel(0, 0, 0);
        root->parent = root0;
        root->mark = Kado::kRootMark;
        root->bsf = -1;
        root->flags = 0x80000000u;
        root->nchild = -1;
        root->xflags = 7;
        root->stk = s;
        root0->stk = s;
        s->sels = root;
        root->next = root0;
        root0->next = nullptr;
    }

    typedef Kado::stack stack;
    typedef Kado::sel sel;

    // A vocabulary of the given words (word i + 1 is spellings[i]) with its
    // kind flags, owner's client key and enable sequence number: its number.
    int vocabulary(std::vector<std::string> const& spellings, int flags = Kado::kVocabStatic,
                   int key = 0, int seq = 1)
    {
        auto* v = new Kado::DC_Vocab("v", nullptr, &vocabs, nullptr, nullptr, flags);
        texts.emplace_back(std::string(1, '\0'));
        for (auto const& s : spellings)
            texts.back() += s + std::string(1, '\0');
        v->words.reset(new Word_List("v"));
        v->words->Initialize(int(texts.back().size()), texts.back().data(), 0,
                             int(spellings.size()) + 1, nullptr, 0, nullptr);
        v->word_count = int(spellings.size()) + 1;
        int const n = vocabs.Add(v, key);
        v->key = key;
        v->state = seq;
        return n;
    }

    // Lexeme tables for vocabulary n: lexeme i is word words[i] with
    // baseform bsfs[i] and word flags flags[i] (lexeme 0 the mumble
    // lexeme); the tables live in the scene.
    void lexemes(int n, std::vector<int32_t> const& words, std::vector<int32_t> const& bsfs,
                 std::vector<int32_t> const& flags)
    {
        Kado::DC_Vocab* v = vocabs.Get(n);
        tables.push_back(words);
        v->lexeme_to_word = tables.back().data();
        tables.push_back(bsfs);
        v->lexeme_to_baseform = tables.back().data();
        tables.push_back(flags);
        v->word_flags = tables.back().data();
        v->lexeme_entries = v->lexeme_count = v->flag_count = int(words.size());
    }

    // Gives vocabulary n another name (the result's vocabulary handle is
    // read from it).
    void rename(int n, std::string const& name)
    {
        Kado::DC_Vocab* v = vocabs.Get(n);
        v->name_text = name;
        v->name = v->name_text.c_str();
    }

    // A new element with its scores and fields cleared.
    sel* newSel(int32_t time, int word, int voc, int32_t lik = 0)
    {
        sel* e = Kado::dc_new(pools, static_cast<sel*>(nullptr));
        int32_t const id = e->id;
        *e = sel{};
        e->id = id;
        e->lmstate = -1;
        e->time = e->start = time;
        e->word = word;
        e->voc = int16_t(voc);
        e->lik = lik;
        e->bsf = word;
        e->dmsum = lik;
        e->scored = 1;
        e->nchild = -1;
        return e;
    }

    stack* stackAt(int32_t time) const
    {
        for (stack* s = decoder.deco.stack_head; s; s = s->next)
            if (s->time == time) return s;
        return nullptr;
    }
    std::vector<sel*> sels(int32_t time) const
    {
        std::vector<sel*> out;
        if (stack* s = stackAt(time))
            for (sel* x = s->sels; x; x = x->next)
                out.push_back(x);
        return out;
    }
    std::vector<int32_t> times() const
    {
        std::vector<int32_t> out;
        for (stack* s = decoder.deco.stack_head; s; s = s->next)
            out.push_back(s->time);
        return out;
    }

    // The invariants; a test failure for each one broken.
    void check() const
    {
        std::map<sel const*, int> children;
        std::vector<sel const*> all;
        int32_t last = 0x7fffffff;
        bool first = true;
        for (stack* s = decoder.deco.stack_head; s; s = s->next) {
            if (!first) {
                EXPECT_LT(s->time, last) << "stacks out of order";
            }
            first = false;
            last = s->time;
            int32_t lik = 0x7fffffff;
            for (sel* x = s->sels; x; x = x->next) {
                EXPECT_EQ(x->time, s->time) << "element " << x->id;
                EXPECT_EQ(x->stk, s) << "element " << x->id;
                EXPECT_LE(x->lik, lik) << "element " << x->id << " out of order";
                lik = x->lik;
                all.push_back(x);
                if (x->parent) ++children[x->parent];
            }
        }
        for (sel const* x : all) {
            auto it = children.find(x);
            int const n = it == children.end() ? 0 : it->second;
            if (n > 0)
                EXPECT_EQ(x->nchild, n) << "element " << x->id;
            else
                EXPECT_LE(x->nchild, 0) << "element " << x->id;
        }
    }

    std::deque<std::string> texts;  // outlive the word lists over them
    Kado::DC_Vocab_List vocabs;
    Kado::DecoderParams decoder;
    Kado::SearchPools pools;
    sel* root0 = nullptr;
    sel* root = nullptr;

    // The tables lexemes() gives the vocabularies.
    std::deque<std::vector<int32_t>> tables;
};

}  // namespace kado_test

#endif
