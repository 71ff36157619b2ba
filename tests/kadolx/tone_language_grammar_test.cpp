// The tone language's grammars compiled by the grammar compiler with the
// units' leaf table and read back by the independent decoder: the word
// list, the emitting states of every pronunciation and the final states;
// with the phone table, the dictionary holds the boundary phone and the
// transducer's phones of every pronunciation.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "grammar_compile.h"
#include "grammar_test_util.h"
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

}  // namespace
