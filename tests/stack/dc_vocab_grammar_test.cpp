// Grammar vocabularies in a recognising stack decoder: a scripted
// utterance through an "fsg_stack" package, where the grammar decides which
// word may follow which.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "basic_search_result.h"
#include "dc_vocab.h"
#include "grammar_package_writer.h"
#include "kado_log_capture.h"
#include "ngram_package.h"
#include "stack_decoder_world.h"
#include "vocabulary_package_writer.h"

namespace {

using kado_test::StackDecoderWorld;

std::string Words(Kado::SearchResult<float>& r, int hyp)
{
    std::string text;
    for (int t = 0; t < r.get_tok_count(hyp); ++t) {
        std::string const s = r(hyp, t)->get_spelling();
        if (s.empty() || s == "<silence>") continue;
        if (!text.empty()) text += ' ';
        text += s;
    }
    return text;
}

// S0 -w7|w3-> S1 -w13|w5-> S2 over the pronunciations of the scripted words.
kado_tools::GrammarPackage* TwoSlotGrammar()
{
    auto const words = kado_test::Words(25, 2);
    std::map<std::string, std::vector<std::vector<unsigned char>>> prons;
    for (int i : {3, 5, 7, 13})
        prons[words[size_t(i)].spelling] = {words[size_t(i)].phones};
    kado_tools::GrammarShape shape;
    shape.states = 3;
    shape.arcs = {
        {0, "w7", 1, -77, 0}, {0, "w3", 1, -77, 0}, {1, "w13", 2, -77, 0}, {1, "w5", 2, -77, 0}};
    auto* g = new kado_tools::GrammarPackage;
    g->load(shape, prons, 0, kado_test::kMatcherPhones, 0, "two.fsg");
    return g;
}

// Scripted utterances through the grammar: the allowed sequences are
// recognised, an order the grammar does not allow never comes out.
TEST(DcVocabGrammarTest, ScriptedUtterancesThroughAGrammar)
{
    struct Case {
        std::vector<int> said;
        const char* expected;  // null: anything but the words said
    } const cases[] = {{{7, 13}, "w7 w13"}, {{3, 5}, "w3 w5"}, {{13, 7}, nullptr}};
    auto const words = kado_test::Words(25, 2);
    for (Case const& c : cases) {
        kado_test::LogCapture log(getenv("DUMPLOG") ? "DEBUG" : "WARNING");
        Kado::ParamSet parms;
        parms.insert("DC-Interphrase-Silence", "~SIL");
        // The scripted words are far too short and too well matched for the
        // acceptance test of real commands: grammar phrases are taken whole.
        parms.insert("DC-rejection-type", 1);
        // The package outlives the decoder that uses it.
        std::unique_ptr<kado_tools::GrammarPackage> g(TwoSlotGrammar());
        StackDecoderWorld w(parms);
        ASSERT_TRUE(w.init());
        Kado::ParamSet out;
        ASSERT_TRUE(w.decoder->define_vocabulary(1, g->params, out)) << log.text();
        ASSERT_TRUE(w.decoder->enable_vocabulary(1, Kado::ParamSet(), 100, 100));
        ASSERT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
        std::string said;
        w.silence(10);
        for (int i : c.said) {
            std::vector<int> p;
            for (unsigned char ph : words[size_t(i)].phones)
                p.push_back(ph);
            w.phones(p);
            said += (said.empty() ? "" : " ") + words[size_t(i)].spelling;
        }
        w.silence(40, 4);
        w.stream.end();
        EXPECT_EQ(w.run(), -1) << log.text();
        Kado::BasicSearchResult<float> r;
        ASSERT_TRUE(w.decoder->get_result(r, 10));
        if (c.expected) {
            ASSERT_GE(r.get_hyp_count(), 1) << log.text();
            EXPECT_EQ(Words(r, 0), c.expected);
        } else {
            for (int h = 0; h < r.get_hyp_count(); ++h)
                EXPECT_NE(Words(r, h), said);
        }
        if (getenv("DUMPLOG")) std::printf("%s\n", log.text().c_str());
    }
}

// A static vocabulary "w0" .. "w14" with the placeholder "num" bound to an
// embedded grammar of the words "d1" and "d2" (one of them, then the end).
struct EmbeddingPackage {
    EmbeddingPackage()
    {
        auto const all = kado_test::Words(25, 2);
        std::vector<kado_tools::VocabularyWord> words;
        for (int i = 0; i < 15; ++i)
            words.push_back({all[size_t(i)].spelling, {all[size_t(i)].phones}, 0});
        words.push_back({"num", {{1, 2}}, Kado::kWordPlaceholder});
        kado_tools::VocabularyOptions options;
        options.phone_count = kado_test::kMatcherPhones;
        options.silence_phone = 0;
        host.load(words, options);
        // The placeholder stands for the grammar: its lexeme stays out of
        // the fast-match tree.
        std::vector<kado_tools::TreeEntry> entries;
        for (size_t x = 1; x < host.lexeme_to_word.size(); ++x)
            if (!(host.word_flags[x] & Kado::kWordPlaceholder))
                entries.push_back(
                    {int(x), host.words[size_t(host.lexeme_to_word[x])].pronunciations[0]});
        host.tree = kado_tools::FmTreeWords(entries, int(host.lexeme_to_word.size()),
                                            kado_test::kMatcherPhones, 0);
        host.params.insert("fmc.data", "int*", host.tree.data());
        host.params.insert("fmc.length", int(host.tree.size() * 4));
        kado_test::PublishFlatWordLm(lm, int(words.size()), host.params);

        kado_tools::GrammarShape shape;
        shape.states = 2;
        shape.arcs = {{0, "d1", 1, -77, 0}, {0, "d2", 1, -77, 0}};
        grammar.load(shape, {{"d1", {all[20].phones}}, {"d2", {all[21].phones}}}, 0,
                     kado_test::kMatcherPhones, 0, "digits");
        host.params.insert("num_externals", 1);
        host.params.insert(grammar.params, "externals.num");
        host.params.insert("externals.num.file_name", "digits");
    }
    kado_tools::StaticVocabularyPackage host;
    kado_test::NgramPackage lm;
    kado_tools::GrammarPackage grammar;
};

// The embedded grammar is entered through its placeholder and left back
// into the static vocabulary: the implicit element is named
// "<vocabulary>.<placeholder>" in the result.
TEST(DcVocabGrammarTest, EmbeddedGrammarThroughItsPlaceholder)
{
    kado_test::LogCapture log(getenv("DUMPLOG") ? "DEBUG" : "WARNING");
    Kado::ParamSet parms;
    parms.insert("DC-Interphrase-Silence", "~SIL");
    EmbeddingPackage package;
    StackDecoderWorld w(parms);
    ASSERT_TRUE(w.init());
    Kado::ParamSet out;
    ASSERT_TRUE(w.decoder->define_vocabulary(1, package.host.params, out)) << log.text();
    ASSERT_TRUE(w.decoder->enable_vocabulary(1, Kado::ParamSet(), 100, 100));
    ASSERT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
    auto const words = kado_test::Words(25, 2);
    w.silence(10);
    for (int i : {7, 20, 13}) {
        std::vector<int> p;
        for (unsigned char ph : words[size_t(i)].phones)
            p.push_back(ph);
        w.phones(p);
    }
    w.silence(40, 4);
    w.stream.end();
    EXPECT_EQ(w.run(), -1) << log.text();
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(w.decoder->get_result(r, 10));
    ASSERT_GE(r.get_hyp_count(), 1) << log.text();
    // The implicit element marks where the grammar is entered and left.
    EXPECT_EQ(Words(r, 0), "w7 1.num d1 1.num w13") << log.text();
    if (getenv("DUMPLOG")) std::printf("%s\n", log.text().c_str());
}

// A definition that fails after its embedded grammar was loaded takes that
// grammar with it: nothing named after the vocabulary stays in the list, and
// the same handle is then defined without a clash.
TEST(DcVocabGrammarTest, FailedDefinitionTakesItsEmbeddedGrammarAlong)
{
    kado_test::LogCapture log("INFO");
    EmbeddingPackage package;
    StackDecoderWorld w;
    ASSERT_TRUE(w.init());
    int const before = w.decoder->vocabularies().count;
    struct Case {
        char const* what;
        char const* drop;    // a key the package loses
        char const* reason;  // what the log says
    } const cases[] = {
        {"no fast-match tree", "fmc.data", "FM define failed."},
        {"no language model", "language_model.number_of_language_models", "LM define failed 1."},
    };
    for (Case const& c : cases) {
        Kado::ParamSet bad = package.host.params;
        bad.erase(c.drop);
        Kado::ParamSet out;
        EXPECT_FALSE(w.decoder->define_vocabulary(1, bad, out)) << c.what;
        EXPECT_TRUE(log.contains(c.reason)) << c.what << "\n" << log.text();
        EXPECT_TRUE(log.contains("Loaded 1 external vocabularies for '1'")) << c.what;
        EXPECT_EQ(w.decoder->vocabularies().count, before) << c.what;
        EXPECT_EQ(w.decoder->vocabularies().Find("1", 0, 0), nullptr) << c.what;
        EXPECT_EQ(w.decoder->vocabularies().Find("1.num", 0, 0), nullptr) << c.what;
    }
    Kado::ParamSet out;
    ASSERT_TRUE(w.decoder->define_vocabulary(1, package.host.params, out)) << log.text();
    EXPECT_FALSE(log.contains("is already defined but needs to be defined as an external"));
    EXPECT_NE(w.decoder->vocabularies().Find("1.num", 0, 0), nullptr);
    EXPECT_EQ(w.decoder->vocabularies().count, before + 2);
}

}  // namespace
