// The stack decoder's transducer of a public model's phone definition, read
// back by the decoder's own transducer: the tied states it gives a phone in
// its contexts against the triphone the grammar front picks, on a small
// hand-made phone definition and on the installed US-English model; and
// the transition model with one distribution per arc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bsftrans_kado.h"
#include "grammar_front.h"
#include "model_files.h"
#include "phone_set_file.h"
#include "phonetic.h"
#include "real_speech.h"
#include "speech_set.h"
#include "stack_package.h"
#include "test_util.h"
#include "tied_states.h"
#include "transducer.h"

namespace {

using kado_tools::PhoneSet;
using kado_tools::RealTransducer;

// A transducer served as the decoder is served it, and read by the
// decoder's transducer.
struct Served {
    explicit Served(RealTransducer const& transducer)
    {
        package.load(transducer.packed);
        result = trans.Initialize(package.params);
    }
    kado_tools::TransducerPackage package;
    Kado::BsfTrans trans;
    int result = -1;
};

// The alloarcs of phones (transducer phone numbers) between the given left
// and right context phones.
std::vector<int32_t> Convert(Kado::BsfTrans const& trans, short left,
                             std::vector<short> const& phones, short right)
{
    std::vector<short> row;
    row.push_back(left);
    row.insert(row.end(), phones.begin(), phones.end());
    row.push_back(right);
    std::vector<short> out(3 * phones.size() + 3, -1);
    int const n = trans.Phones2Alloarcs(int(phones.size()), row.data() + 1, out.data());
    return std::vector<int32_t>(out.begin(), out.begin() + std::max(n, 0));
}

TEST(RealTransducer, SmallPhoneSetGivesTheGrammarFrontsTriphones)
{
    // Bases SIL, A, B; triphones A(SIL,B) begin {9,10,5}, B(A,SIL) end
    // {6,11,8}, A(SIL,SIL) single {9,10,5}, A(B,B) internal {9,10,5}; and
    // the same contexts inside a word: A(SIL,B) internal {12,4,13}, B(A,SIL)
    // internal {6,7,8}.
    kado_test::PhoneSetLayout layout;
    layout.tied = 14;
    layout.phones.push_back({0, 1, 0, 2, 1, 5});
    layout.phones.push_back({0, 2, 1, 0, 2, 2});
    layout.sequences.push_back({12, 4, 13});
    PhoneSet phones;
    std::string error;
    ASSERT_TRUE(phones.read(kado_test::BuildPhoneSetFile(layout, false), error)) << error;
    RealTransducer transducer;
    ASSERT_TRUE(kado_tools::BuildRealTransducer(phones, transducer, error)) << error;
    EXPECT_EQ(transducer.phones, (std::vector<std::string>{"|", "D$", "SIL", "A", "B"}));
    EXPECT_EQ(transducer.silence_phone, 2);
    Served served(transducer);
    ASSERT_EQ(served.result, 0);
    Kado::BsfTrans& trans = served.trans;

    short const edge = 0, dd = 1, sil = 2, a = 3, b = 4;
    struct Case {
        char const* name;
        short left;
        std::vector<short> phones;
        short right;
        std::vector<int32_t> states;
    };
    Case const cases[] = {
        {"first phone", edge, {a}, b, {9, 10, 5}},
        {"last phone", a, {b}, edge, {6, 11, 8}},
        {"last phone before the silence word", a, {b}, dd, {6, 11, 8}},
        {"one-phone word", edge, {a}, edge, {9, 10, 5}},
        {"internal", b, {a}, b, {9, 10, 5}},
        {"internal, no triphone anywhere", a, {a}, a, {3, 4, 5}},
        {"last phone, no triphone", b, {a}, edge, {3, 4, 5}},
        {"one-phone word, no triphone", dd, {b}, edge, {6, 7, 8}},
        // Silence inside the word: the internal triphones.
        {"silence as a context", a, {b}, sil, {6, 7, 8}},
        {"silence before, inside the word", sil, {a}, b, {12, 4, 13}},
        {"silence around, no internal triphone", sil, {a}, sil, {9, 10, 5}},
        {"silence word", edge, {dd}, edge, {0, 1, 2}},
        {"silence phone", edge, {sil}, a, {0, 1, 2}},
        {"two-phone word", edge, {a, b}, edge, {9, 10, 5, 6, 11, 8}},
        // The boundary phone gives no tied state: a word written between
        // two of them has its edges whatever its neighbours are.
        {"two-phone word with its boundaries", b, {edge, a, b, edge}, a, {9, 10, 5, 6, 11, 8}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Convert(trans, c.left, c.phones, c.right), c.states) << c.name;

    // Every tied state is an alloarc on the arc of its base phone and state.
    int32_t const arcs[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 3, 4, 7, 3, 5};
    ASSERT_EQ(transducer.arc_of_state.size(), 14u);
    for (short t = 0; t < 14; ++t) {
        EXPECT_EQ(trans.ArcofAlloarc(t), arcs[t]) << "tied state " << t;
        EXPECT_EQ(transducer.arc_of_state[size_t(t)], arcs[t]) << "tied state " << t;
    }
}

TEST(RealTransducer, PackageTextTranslatesTheObjectsAndNamesTheSilencePhone)
{
    PhoneSet phones;
    std::string error;
    ASSERT_TRUE(
        phones.read(kado_test::BuildPhoneSetFile(kado_test::PhoneSetLayout(), false), error))
        << error;
    RealTransducer transducer;
    ASSERT_TRUE(kado_tools::BuildRealTransducer(phones, transducer, error)) << error;
    std::istringstream text(kado_tools::RealTransducerText(transducer, "rec.search", "acoustic"));
    Kado::ParamSet const params(text, "transducer", "transducer");
    ASSERT_EQ(transducer.packed.size(), 7u);
    for (kado_tools::PackedObject const& object : transducer.packed)
        EXPECT_EQ(
            params.find_string("package_translate.rec.search.BsfTrans_Files." + object.name, ""),
            "acoustic." + object.name);
    // The decoder's transducer takes the model's silence phone from the
    // search's section.
    Served served(transducer);
    Kado::ParamSet with_silence = served.package.params;
    with_silence.insert(Kado::ParamSet(params, "rec.search", true), std::string());
    Kado::BsfTrans trans;
    ASSERT_EQ(trans.Initialize(with_silence), 0);
    EXPECT_EQ(trans.silencePhoneM, 2);
    EXPECT_EQ(trans.ddollarPhoneM, 1);
    EXPECT_EQ(trans.boundaryPhoneM, 0);
    EXPECT_EQ(served.trans.silencePhoneM, -1);  // "X" is no phone here
}

TEST(RealTransducer, ATiedStateOfTwoArcsOrOfNoneStopsTheConverter)
{
    struct Case {
        char const* name;
        std::vector<std::vector<int16_t>> sequences;
        char const* reason;
    };
    Case const cases[] = {
        {"two base phones",
         {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 5}, {6, 4, 8}},
         "tied state 4"},
        {"two positions",
         {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 5}, {6, 11, 11}},
         "tied state 11"},
        {"unused", {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 5}, {6, 7, 8}}, "tied state 11"},
    };
    for (Case const& c : cases) {
        kado_test::PhoneSetLayout layout;
        layout.sequences = c.sequences;
        PhoneSet phones;
        std::string error;
        ASSERT_TRUE(phones.read(kado_test::BuildPhoneSetFile(layout, false), error)) << error;
        RealTransducer transducer;
        EXPECT_FALSE(kado_tools::BuildRealTransducer(phones, transducer, error)) << c.name;
        EXPECT_TRUE(kado_test::contains(error, c.reason)) << c.name << ": " << error;
    }
}

// The installed model's phone definition and its transducer, made once.
struct PublicModel {
    std::string skip;
    std::string error;
    std::string mdef;
    PhoneSet phones;
    RealTransducer transducer;
    std::unique_ptr<Served> served;
};

PublicModel& ThePublicModel()
{
    static PublicModel* m = [] {
        auto* p = new PublicModel;
        std::string const missing =
            kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
        if (!missing.empty()) {
            p->skip =
                "the public US-English model and test data are not installed (scripts/test "
                "installs them): missing " +
                missing;
            return p;
        }
        std::string const folder = kado_tools::AcousticModelFolder(kado_tools::kPublicModelDir);
        if (!kado_tools::ReadModelFile(folder + "/mdef", p->mdef, p->error) ||
            !p->phones.read(p->mdef, p->error) ||
            !kado_tools::BuildRealTransducer(p->phones, p->transducer, p->error))
            return p;
        p->served.reset(new Served(p->transducer));
        if (p->served->result != 0) p->error = "the decoder's transducer refused the objects";
        return p;
    }();
    return *m;
}

#define REAL_MODEL_OR_SKIP(m)                    \
    PublicModel& m = ThePublicModel();           \
    if (!m.skip.empty()) GTEST_SKIP() << m.skip; \
    ASSERT_TRUE(m.error.empty()) << m.error;

TEST(RealTransducerPublicModel, EveryListedTriphoneGivesItsOwnTiedStates)
{
    REAL_MODEL_OR_SKIP(m);
    Kado::BsfTrans& trans = m.served->trans;
    PhoneSet const& phones = m.phones;
    auto phone = [](int32_t base) { return short(kado_tools::RealTransducerPhone(base)); };
    short const edge = kado_tools::kRealBoundaryPhone;
    int32_t const sil = phones.silence();
    // Word-internal triphones in their contexts; those of the word edges
    // whose outer context is silence with the boundary there.
    int checked[4] = {0, 0, 0, 0};
    for (int32_t id = phones.base_count(); id < phones.phone_count(); ++id) {
        kado_tools::PhoneDefinition const& p = phones.phone(id);
        bool const left_edge = p.position == kado_tools::WordPosition::kBegin ||
                               p.position == kado_tools::WordPosition::kSingle;
        bool const right_edge = p.position == kado_tools::WordPosition::kEnd ||
                                p.position == kado_tools::WordPosition::kSingle;
        if ((left_edge && p.left != sil) || (right_edge && p.right != sil)) continue;
        short const left = left_edge ? edge : phone(p.left);
        short const right = right_edge ? edge : phone(p.right);
        std::vector<int32_t> const got = Convert(trans, left, {phone(p.base)}, right);
        ASSERT_EQ(got, phones.tied_states(id))
            << phones.base_name(p.base) << " between " << phones.base_name(p.left) << " and "
            << phones.base_name(p.right) << ", position "
            << kado_tools::WordPositionName(p.position);
        ++checked[int(p.position)];
    }
    // The model lists tens of thousands of internal triphones.
    EXPECT_GT(checked[int(kado_tools::WordPosition::kInternal)], 10000);
    std::cout << "internal / begin / end / single triphones converted: " << checked[0] << " / "
              << checked[1] << " / " << checked[2] << " / " << checked[3] << "\n";

    // Every tied state is an alloarc of its base phone's arc at its state.
    for (int32_t t = 0; t < phones.tied_state_count(); ++t)
        ASSERT_EQ(trans.ArcofAlloarc(short(t)), m.transducer.arc_of_state[size_t(t)]);
    // The silence word's phone is silence itself.
    EXPECT_EQ(Convert(trans, edge, {short(kado_tools::kRealDDollarPhone)}, edge),
              phones.tied_states(sil));
}

std::string Lowered(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// For every word of words: the transducer's alloarcs of each of its
// pronunciations against the tied states of the grammar front's units for
// the same word, in the dictionary's order.  The number of pronunciations
// compared.
int CompareWords(PublicModel const& m, kado_tools::PronunciationDictionary const& dictionary,
                 std::vector<std::string> const& words)
{
    kado_tools::CompilerInput input;
    std::string error;
    EXPECT_TRUE(kado_tools::MakeCompilerInput(kado_tools::WordLoop(words), m.phones, dictionary,
                                              input, error))
        << error;
    std::map<int, std::vector<int32_t>> unit_states;
    std::istringstream leaves(input.leaf_table);
    for (std::string line; std::getline(leaves, line);) {
        std::istringstream fields(line);
        int unit = 0;
        fields >> unit;
        for (int32_t s = 0; fields >> s;)
            unit_states[unit].push_back(s);
    }
    std::map<std::string, std::vector<std::vector<int32_t>>> front;
    std::istringstream grammar(input.grammar);
    for (std::string line; std::getline(grammar, line);) {
        std::istringstream fields(line);
        std::string kind, word;
        fields >> kind >> word;
        if (kind != "word" || word == kado_tools::kSilenceWord) continue;
        std::vector<int32_t> states;
        for (int unit = 0; fields >> unit;)
            states.insert(states.end(), unit_states[unit].begin(), unit_states[unit].end());
        front[word].push_back(states);
    }
    int compared = 0;
    for (std::string const& word : words) {
        auto const* prons = dictionary.find(word);
        if (!prons) prons = dictionary.find(Lowered(word));
        if (!prons) {
            ADD_FAILURE() << word << " is not in the dictionary";
            continue;
        }
        EXPECT_EQ(front[word].size(), prons->size()) << word;
        for (size_t k = 0; k < prons->size() && k < front[word].size(); ++k) {
            std::vector<short> phones;
            for (std::string const& name : (*prons)[k])
                phones.push_back(short(kado_tools::RealTransducerPhone(m.phones.base_id(name))));
            short const edge = kado_tools::kRealBoundaryPhone;
            EXPECT_EQ(Convert(m.served->trans, edge, phones, edge), front[word][k])
                << word << " pronunciation " << k + 1;
            ++compared;
        }
    }
    return compared;
}

TEST(RealTransducerPublicModel, WordsGiveTheGrammarFrontsTiedStates)
{
    REAL_MODEL_OR_SKIP(m);
    std::string const data = kado_tools::kPublicDataDir;
    struct Case {
        char const* name;
        std::string dictionary;
        std::vector<std::string> words;
    };
    kado_tools::WordGraph cards;
    std::string error;
    ASSERT_TRUE(
        kado_tools::ParseJsgf(kado_test::read_file(data + "/cards/cards.gram"), cards, error))
        << error;
    // Every word of the turtle dictionary.
    std::vector<std::string> turtle;
    std::istringstream lines(kado_test::read_file(data + "/turtle.dic"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string word;
        if (!(fields >> word)) continue;
        size_t const open = word.find('(');
        if (open != std::string::npos && open > 0) word.erase(open);
        if (std::find(turtle.begin(), turtle.end(), word) == turtle.end()) turtle.push_back(word);
    }
    Case const cases[] = {
        {"turtle", data + "/turtle.dic", turtle},
        {"cards", std::string(kado_tools::kPublicModelDir) + "/cmudict-en-us.dict",
         kado_tools::GraphWords(cards)},
    };
    for (Case const& c : cases) {
        kado_tools::PronunciationDictionary dictionary;
        ASSERT_TRUE(dictionary.read(kado_test::read_file(c.dictionary), error)) << c.name << error;
        ASSERT_FALSE(c.words.empty()) << c.name;
        int const compared = CompareWords(m, dictionary, c.words);
        EXPECT_GE(compared, int(c.words.size())) << c.name;
    }
}

TEST(RealTransducerPublicModel, ArcTransitionsGiveEveryTiedStateItsOwnValues)
{
    REAL_MODEL_OR_SKIP(m);
    // The recipe's per-state values are the ones the grammar search read
    // before: through "cpmapp" each tied state must find exactly them.
    kado_tools::RealSpeechModel model;
    std::vector<kado_tools::TiedState> states;
    std::string error;
    ASSERT_TRUE(kado_tools::LoadRealSpeechModel(
        kado_tools::AcousticModelFolder(kado_tools::kPublicModelDir), model, error))
        << error;
    ASSERT_TRUE(kado_tools::ReadTiedStates(m.mdef, states, error)) << error;
    kado_tools::RouteOneSettings settings;
    settings.best = 1;
    kado_tools::LabelerModelRecipe recipe;
    ASSERT_TRUE(kado_tools::RouteOneRecipe(model, states, settings, recipe, error)) << error;
    kado_tools::LabelerModel labeler;
    ASSERT_TRUE(
        kado_tools::SetArcTransitions(model, m.phones, states, m.transducer, labeler, error))
        << error;
    ASSERT_EQ(labeler.transition_model.size(), size_t(m.transducer.arcs));
    ASSERT_EQ(labeler.cpmapp.size(), states.size());
    for (size_t t = 0; t < states.size(); ++t) {
        int32_t const d = labeler.cpmapp[t] - 1;
        ASSERT_EQ(d, m.transducer.arc_of_state[t]);
        std::vector<float> const& values = labeler.transition_model[size_t(d)];
        ASSERT_EQ(values.size(), 2u);
        ASSERT_EQ(values[0], float(recipe.transitions[t].first)) << "tied state " << t;
        ASSERT_EQ(values[1], float(recipe.transitions[t].second)) << "tied state " << t;
    }

    // A tied state whose matrix is not its arc's stops the conversion.
    states[100].matrix = (states[100].matrix + 1) % m.phones.tmat_count();
    EXPECT_FALSE(
        kado_tools::SetArcTransitions(model, m.phones, states, m.transducer, labeler, error));
    EXPECT_TRUE(kado_test::contains(error, "tied state 100")) << error;
}

}  // namespace
