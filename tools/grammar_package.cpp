// grammar_package: writes a binary grammar from a rule description, or a
// grammar package of members.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "grammar_package.h"

namespace {

char const kUsage[] =
    "usage: grammar_package [--lbg1] [--rules RULES] --out FILE [NAME=PATH...]\n"
    "\n"
    "Without members, writes the binary grammar of the rule description RULES\n"
    "into FILE (\"LBG2\" with its tables, or \"LBG1\" with --lbg1).  With members,\n"
    "writes a \"PKG1\" package: the member \"bgf\" with the binary grammar of\n"
    "RULES when given, then each member NAME (at most three characters) with\n"
    "the bytes of PATH, in order.\n";

// An empty file counts as success with empty bytes. Inserting an empty buffer sets the fail state
// of the string stream, while the result here depends on the input stream alone.
bool ReadBytes(std::string const& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    bytes = out.str();
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv)
{
    bool lbg2 = true;
    std::string rules_path, out;
    std::vector<std::pair<std::string, std::string>> members;
    // An option given last without its value matches no branch that stores anything and ends in
    // the usage text. When an option is repeated, the later value replaces the earlier one.
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--lbg1") {
            lbg2 = false;
        } else if ((a == "--rules" || a == "--out") && i + 1 < argc) {
            (a == "--rules" ? rules_path : out) = argv[++i];
        } else if (a.find('=') != std::string::npos && a[0] != '-') {
            // The split is at the first '=', so a=b=c gives the name a and the path b=c. An empty
            // name gets through here and is refused by WritePackage.
            members.push_back({a.substr(0, a.find('=')), a.substr(a.find('=') + 1)});
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (out.empty() || (rules_path.empty() && members.empty())) {
        std::cerr << kUsage;
        return 2;
    }
    std::string error, grammar;
    if (!rules_path.empty()) {
        std::string text;
        if (!ReadBytes(rules_path, text)) {
            std::cerr << "grammar_package: cannot read " << rules_path << '\n';
            return 1;
        }
        if (!kado_tools::WriteBinaryGrammar(text, lbg2, grammar, error)) {
            std::cerr << "grammar_package: " << rules_path << ": " << error << '\n';
            return 1;
        }
    }
    std::string image = grammar;
    if (!members.empty()) {
        std::vector<kado_tools::PackageMember> list;
        // The grammar goes in ahead of the named members because WritePackage keeps the order of
        // the list, both in the directory and in the data.
        if (!rules_path.empty()) list.push_back({"bgf", grammar});
        for (auto const& m : members) {
            kado_tools::PackageMember member{m.first, ""};
            if (!ReadBytes(m.second, member.bytes)) {
                std::cerr << "grammar_package: cannot read " << m.second << '\n';
                return 1;
            }
            list.push_back(member);
        }
        if (!kado_tools::WritePackage(list, image, error)) {
            std::cerr << "grammar_package: " << error << '\n';
            return 1;
        }
    }
    // The output is opened only once the image is complete, so a failure in reading, parsing or
    // packing leaves an existing file as it was.
    std::ofstream file(out, std::ios::binary);
    file.write(image.data(), std::streamsize(image.size()));
    // Flushing before the test brings out errors that buffering would hide until the destructor,
    // where nobody could report them. A failed open is caught here too, since the stream then
    // stays in its fail state.
    if (!file.flush()) {
        std::cerr << "grammar_package: cannot write " << out << '\n';
        return 1;
    }
    return 0;
}
