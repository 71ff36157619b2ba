// The language-model format's own evaluator, for the tests that hold our
// reader and our store to it: the program found in PATH, and the lines of
// its verbose output.
#ifndef KADO_TESTS_LM_EVALUATOR_H
#define KADO_TESTS_LM_EVALUATOR_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kado_test {

// The program's path when PATH names it, else empty.
inline std::string ProgramInPath(std::string const& name)
{
    char const* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string const full = (dir.empty() ? "." : dir) + "/" + name;
        if (std::ifstream(full)) return full;
    }
    return std::string();
}

// A line "log P(w|h1 h2 ) = N" of the evaluator's verbose output: the
// history then the word, N in base 1.0001.
struct EvaluatorLine {
    std::vector<std::string> words;
    long score = 0;
};

inline std::vector<EvaluatorLine> EvaluatorLines(std::string const& text)
{
    std::vector<EvaluatorLine> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t const bar = line.find('|'), close = line.find(") = ");
        if (line.compare(0, 6, "log P(") != 0 || bar == std::string::npos ||
            close == std::string::npos || bar > close)
            continue;
        EvaluatorLine e;
        std::istringstream history(line.substr(bar + 1, close - bar - 1));
        for (std::string w; history >> w;)
            e.words.push_back(w);
        e.words.push_back(line.substr(6, bar - 6));
        e.score = std::stol(line.substr(close + 4));
        out.push_back(e);
    }
    return out;
}

}  // namespace kado_test

#endif
