// The tone language's grammars compiled by the grammar compiler with the
// units' leaf table and read back by the independent decoder: the word
// list, the emitting states of every pronunciation and the final states;
// with the phone table, the dictionary holds the boundary phone and the
// transducer's phones of every pronunciation.  The transducer itself: three
// arcs a sounding phone, each one alloarc, numbered as the leaves.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bsftrans_kado.h"
#include "grammar_compile.h"
#include "grammar_test_util.h"
#include "kado_log_capture.h"
#include "stack_package.h"
#include "test_util.h"
#include "tone_language.h"

namespace {

struct Dump {
    int nstates = 0, nnull = 0, finals = 0;
    // "spelling unit..." of every lexeme, in order.
    std::vector<std::string> lexemes;
};

Dump Read(std::string const& text)
{
    Dump dump;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "header") {
            fields >> dump.nstates >> dump.nnull;
        } else if (kind == "final") {
            ++dump.finals;
        } else if (kind == "lexeme") {
            // lexeme ID FLAGS A B COUNT UNIT... SPELLING
            int skip = 0, count = 0;
            fields >> skip >> skip >> skip >> skip >> count;
            std::vector<int> units(static_cast<size_t>(count));
            for (int& u : units)
                fields >> u;
            std::string spelling;
            fields >> spelling;
            for (int u : units)
                spelling += ' ' + std::to_string(u);
            dump.lexemes.push_back(spelling);
        }
    }
    return dump;
}

TEST(ToneLanguageGrammars, CompileWithTheLeafTableAndListEveryWord)
{
    kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(1);
    kado_test::TempDir dir;
    std::string const table = dir.file("leaves.txt");
    kado_test::write_file(table, kado_tools::ToneLeafTable(language));
    std::vector<std::string> expected = {"sil 0"};
    int units = 0;
    for (kado_tools::ToneWord const& word : language.words) {
        std::string line = word.spelling;
        for (int u : word.units)
            line += ' ' + std::to_string(u);
        expected.push_back(line);
        units += int(word.units.size());
    }
    int const max_words = 5;
    struct Case {
        char const* name;
        std::string text;
        int nstates, nnull, finals;
    } const cases[] = {
        // Every word once, silence on its two edges.
        {"isolated", kado_tools::ToneIsolatedGrammar(language), 3 * units + 2, 4, 1},
        // Every word behind each of the five positions, silence on six edges.
        {"sequence", kado_tools::ToneSequenceGrammar(language, max_words),
         max_words * 3 * units + (max_words + 1), 2 * (max_words + 1), max_words},
    };
    // The phones of the transducer: unit u is phone u, the boundary comes
    // after the units.
    std::string const phones = dir.file("phones.txt");
    kado_test::write_file(phones, kado_tools::TonePhoneTable(language));
    std::string const boundary = std::to_string(language.units + 1);
    std::vector<std::string> withBoundary;
    for (std::string const& line : expected) {
        size_t const blank = line.find(' ');
        withBoundary.push_back(line.substr(0, blank) + ' ' + boundary + line.substr(blank));
    }
    for (Case const& c : cases) {
        for (bool const transducer : {false, true}) {
            std::vector<std::string> options = {"--leaf-table", table};
            if (transducer) options.insert(options.end(), {"--phone-table", phones});
            std::string const image = kado_test::compile_grammar("--grammar", c.text, options);
            ASSERT_FALSE(image.empty()) << c.name;
            Dump const dump = Read(kado_test::python_dump(image));
            // The graph does not depend on how the dictionary stores phones.
            EXPECT_EQ(dump.nstates, c.nstates) << c.name;
            EXPECT_EQ(dump.nnull, c.nnull) << c.name;
            EXPECT_EQ(dump.finals, c.finals) << c.name;
            EXPECT_EQ(dump.lexemes, transducer ? withBoundary : expected) << c.name;
        }
    }
}

// A phone table without the boundary, or missing a unit, is refused.
TEST(ToneLanguageGrammars, PhoneTablesThatCannotServeAreRefused)
{
    kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(1);
    kado_test::TempDir dir;
    std::string const table = dir.file("leaves.txt");
    kado_test::write_file(table, kado_tools::ToneLeafTable(language));
    std::string const full = kado_tools::TonePhoneTable(language);
    std::string const noBoundary = full.substr(0, full.find("boundary"));
    std::string const noUnit = full.substr(full.find('\n') + 1);  // unit 0 gone
    for (std::string const& text : {noBoundary, noUnit, std::string("1 2 3\nboundary 4\n")}) {
        std::string const phones = dir.file("phones.txt");
        kado_test::write_file(phones, text);
        EXPECT_EQ(kado_test::compiler_status("--grammar", kado_tools::ToneIsolatedGrammar(language),
                                             {"--leaf-table", table, "--phone-table", phones}),
                  1)
            << text;
    }
}

// The transducer as the library loads it: phone p (silence 0, the units
// 1 .. units) has arcs 3p .. 3p + 2, each with one alloarc of the same
// number, the leaf of the state; the boundary after the units has none; the
// phone table's phones convert to the leaves of the unit's states, and
// every alloarc maps back to its phone.
TEST(ToneLanguageGrammars, TheTransducerGivesEachPhoneThreeArcsOfItsLeaves)
{
    kado_test::ensure_master_logger();
    kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(1);
    std::vector<kado_tools::PackedObject> const packed = kado_tools::ToneTransducer(language);
    ASSERT_FALSE(packed.empty());
    kado_tools::TransducerPackage package;
    package.load(packed);
    Kado::BsfTrans trans;
    ASSERT_EQ(trans.Initialize(package.params), 0);
    int const leaves = language.leaves();
    EXPECT_EQ(leaves, 3 * (language.units + 1));
    EXPECT_EQ(trans.arcCountM, leaves);
    EXPECT_EQ(trans.alloarcCountM, leaves);
    EXPECT_EQ(trans.phoneCountM, language.units + 2);
    EXPECT_EQ(trans.silencePhoneM, 0);
    EXPECT_EQ(trans.boundaryPhoneM, language.units + 1);
    EXPECT_EQ(trans.arcCountM / 3, language.units + 1) << "the phone loop's phones";
    for (int a = 0; a < leaves; ++a) {
        EXPECT_EQ(trans.ArcofAlloarc(short(a)), a);
        EXPECT_EQ(trans.PhoneofArc(short(a)), a / 3) << "arc " << a;
    }
    // The phone table's phone of each unit converts to its states' leaves.
    std::istringstream table(kado_tools::TonePhoneTable(language));
    std::string unit;
    int phone = -1, units = 0;
    while (table >> unit >> phone) {
        if (unit == "boundary") {
            EXPECT_EQ(phone, trans.boundaryPhoneM);
            EXPECT_EQ(trans.phoneArcStartM[phone + 1] - trans.phoneArcStartM[phone], 3)
                << "three slots without arc";
            continue;
        }
        int const u = std::stoi(unit);
        short const phones[3] = {short(trans.boundaryPhoneM), short(phone),
                                 short(trans.boundaryPhoneM)};
        short out[3] = {-1, -1, -1};
        ASSERT_EQ(trans.Phones2Alloarcs(1, phones + 1, out), 3) << "unit " << u;
        for (int s = 0; s < kado_tools::kToneStates; ++s)
            EXPECT_EQ(out[s], kado_tools::ToneLanguage::Leaf(u, s)) << "unit " << u;
        ++units;
    }
    EXPECT_EQ(units, language.units + 1);
}

}  // namespace
