// The package writer of tools/grammar_package against the independent
// reader tools/grammar_package_dump.py, and the writer's refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "grammar_package.h"
#include "test_util.h"

namespace {

// Lower-case digits without leading zeros, as the reader prints them: 26 gives 0x1a and 0 gives
// 0x0. The longest result has ten characters, so the buffer has room to spare.
std::string hexed(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string hexBytes(const std::string& s)
{
    std::string out;
    char two[3];
    // The unsigned type matters where char is signed: byte e9 would otherwise widen to ffffffe9
    // and be cut to ff in the three-character buffer.
    for (unsigned char c : s) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// The reader's lines for files of these bytes, in one run of the reader
// (each file's lines follow a line "--- <path>").
std::vector<std::string> dump(const std::vector<std::string>& files)
{
    kado_test::TempDir dir;
    std::vector<std::string> paths;
    for (size_t i = 0; i < files.size(); ++i) {
        paths.push_back(dir.file("g" + std::to_string(i) + ".bin"));
        kado_test::write_file(paths.back(), files[i]);
    }
    // There is one entry for each file from the start, so a failed run or a missing section leaves
    // an empty string, which then differs from the expected lines, and the caller can index
    // without a check.
    std::vector<std::string> outputs(files.size());
    std::string out;
    if (kado_test::run_python("tools/grammar_package_dump.py", paths, out, true) < 0)
        return outputs;
    for (size_t i = 0; i < files.size(); ++i) {
        // The mark takes in its line end, so the section begins exactly at the reader's first line
        // for that file.
        std::string mark = "--- " + paths[i] + "\n";
        size_t at = out.find(mark);
        if (at == std::string::npos) continue;
        at += mark.size();
        // A section runs to the next mark, or to the end of the output for the last file. This
        // holds only as long as no line of the reader's own contains the mark's dashes and space.
        size_t end = out.find("--- ", at);
        outputs[i] = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return outputs;
}

// What the reader must print for the grammar as the writer encoded it.
std::string expectedGrammar(const kado_tools::BinaryGrammar& g, bool lbg2, size_t start,
                            size_t size, int32_t pairs)
{
    std::ostringstream out;
    out << "grammar " << (lbg2 ? "LBG2 " : "LBG1 ") << start << ' ' << size << '\n';
    // Words 0 and 2 depend on the image's size and form, so they are set in a copy; the other
    // words are expected just as the encoder left them.
    std::vector<uint32_t> header = g.header;
    header[0] = uint32_t(size);
    // In little-endian order 0x3247424C is stored as the bytes 4C 42 47 32, which read LBG2; the
    // other form differs only in its last byte, 31.
    header[2] = lbg2 ? 0x3247424Cu : 0x3147424Cu;  // the mark, little-endian
    for (size_t i = 0; i < header.size(); ++i)
        out << "header " << i << ' ' << hexed(header[i]) << '\n';
    for (size_t i = 0; i < g.tokens.size(); ++i)
        out << "token " << i << ' ' << hexed(g.tokens[i]) << '\n';
    for (size_t i = 0; i < g.strings.size(); ++i)
        out << "string " << i << ' ' << hexBytes(g.strings[i]) << '\n';
    // Four entries of the start sequence do not count as prologue, so a sequence of six gives 2.
    // One shorter than four would wrap around, as the type is unsigned.
    size_t prologue = g.start_sequence.size() - 4;
    // Each trailer pair takes two tokens off the scanned count: the trailer 2 of the first
    // description leaves out the last four.
    out << "scan " << g.tokens.size() - 2 * size_t(pairs) << ' ' << prologue << ' '
        << g.group_starts.size() << '\n';
    // Only the LBG2 form is expected to list its tables, and the order here is the order in which
    // the reader must print them.
    if (lbg2) {
        const std::pair<const char*, const std::vector<uint32_t>*> tables[] = {
            {"stringoffset", &g.string_offsets},
            {"rulestart", &g.rule_starts},
            {"groupstart", &g.group_starts},
            {"start", &g.start_sequence}};
        for (const auto& table : tables)
            for (size_t i = 0; i < table.second->size(); ++i)
                out << table.first << ' ' << i << ' ' << hexed((*table.second)[i]) << '\n';
    }
    return out.str();
}

// Two descriptions, each in two forms, each bare and inside a package, make eight files. They are
// gathered first so that the reader is started only once.
TEST(GrammarPackageWriter, TheIndependentReaderAgrees)
{
    const char* descriptions[] = {
        "format semantics/1.0; language EnUs 7; prologue {start} {more};\n"
        "<order> = <count> (coffee | tea) [please] {$.drink = $} | call @contact;\n"
        "<count> = one | two+ | <digit>{2,3} | \"#\"*;\n<digit> = zero | nine?;\n"
        "trailer 2;\n",
        "format ECMAScript-ActionTags/1.0; language Tone;\n"
        "root (<a> | <b>); <a> = x y | x; <b> = [y z] <a>;\n",
    };
    std::vector<std::string> files, expected, what;
    for (const char* description : descriptions) {
        kado_tools::GrammarRules rules;
        kado_tools::BinaryGrammar g;
        std::string error;
        ASSERT_TRUE(kado_tools::ParseGrammarRules(description, rules, error)) << error;
        ASSERT_TRUE(kado_tools::EncodeGrammar(rules, g, error)) << error;
        for (bool lbg2 : {false, true}) {
            std::string image = kado_tools::BinaryGrammarImage(g, lbg2);
            files.push_back(image);
            expected.push_back(expectedGrammar(g, lbg2, 0, image.size(), rules.trailer_pairs));
            what.push_back(description);
            std::string pkg;
            // The empty member checks that a length of zero still gets its entry, and the member
            // after it that the offsets go on correctly.
            ASSERT_TRUE(kado_tools::WritePackage(
                {{"fsm", "graph"}, {"bgf", image}, {"vid", ""}, {"tlb", "x"}}, pkg, error));
            // Eight bytes come before the table and eight belong to each of the four members, so
            // the data starts at 40. The five bytes of the first member then put the grammar at
            // 45.
            size_t d = 8 + 8 * 4;
            size_t bgf = d + 5;
            std::ostringstream lines;
            // An entry line gives the offset where its member ends, a member line its start and
            // length. For an image of 100 bytes the ends are 45, 145, 145 and 146, and the starts
            // 40, 45, 145 and 145.
            lines << "package " << d << '\n'
                  << "entry 1 fsm " << bgf << "\nmember fsm " << d << " 5\n"
                  << "entry 2 bgf " << bgf + image.size() << "\nmember bgf " << bgf << ' '
                  << image.size() << '\n'
                  << "entry 3 vid " << bgf + image.size() << "\nmember vid " << bgf + image.size()
                  << " 0\n"
                  << "entry 4 tlb " << bgf + image.size() + 1 << "\nmember tlb "
                  << bgf + image.size() << " 1\n"
                  << expectedGrammar(g, lbg2, bgf, image.size(), rules.trailer_pairs);
            files.push_back(pkg);
            expected.push_back(lines.str());
            what.push_back(std::string(description) + " (package)");
        }
    }
    std::vector<std::string> outputs = dump(files);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(outputs[i], expected[i]) << what[i];
}

// The reason is only a part of the error message, so the wording around it may change without
// breaking a case.
struct RefusedCase {
    const char* what;
    const char* rules;
    const char* reason;
};

TEST(GrammarPackageWriter, RefusedDescriptions)
{
    const RefusedCase cases[] = {
        {"no rule", "format f;", "no rule"},
        {"undefined rule", "<s> = <t>;", "undefined rule <t>"},
        {"rule twice", "<s> = a; <s> = b;", "defined twice"},
        {"empty alternative", "<s> = a | ;", "empty alternative"},
        {"missing end", "<s> = a", "expected ';'"},
        {"repeated tag", "<s> = a {t}*;", "cannot repeat"},
        {"repeated external", "<s> = @e+;", "cannot repeat"},
        {"two repeats", "<s> = a?*;", "two repeats"},
        {"bad bounds", "<s> = a{3,2};", "bad repeat bounds"},
        {"unknown root", "root <t>; <s> = a;", "no root rule <t>"},
        {"open tag", "<s> = a {t;", "tag without '}'"},
        {"open comment", "<s> = a; /* x", "comment without an end"},
        {"unknown statement", "grammar g; <s> = a;", "expected a statement"},
    };
    for (const RefusedCase& c : cases) {
        // The error is fresh for each case, so a message left by an earlier one cannot satisfy the
        // check.
        std::string image, error;
        EXPECT_FALSE(kado_tools::WriteBinaryGrammar(c.rules, true, image, error)) << c.what;
        EXPECT_TRUE(kado_test::contains(error, c.reason)) << c.what << ": " << error;
    }
    std::string pkg, error;
    // Names of four letters and of none are refused, while the members accepted in the test above
    // all have three letters.
    EXPECT_FALSE(kado_tools::WritePackage({{"long", "x"}}, pkg, error));
    EXPECT_TRUE(kado_test::contains(error, "bad member name")) << error;
    EXPECT_FALSE(kado_tools::WritePackage({{"", "x"}}, pkg, error));
}

}  // namespace
