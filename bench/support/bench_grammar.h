// Grammar images for the benchmarks: texts compiled once by the grammar
// compiler of the build tree.
#ifndef KADO_BENCH_BENCH_GRAMMAR_H
#define KADO_BENCH_BENCH_GRAMMAR_H

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_program.h"

namespace kado_bench {

// The directory of the running program, in the build tree.
inline std::string ProgramDir()
{
    char path[4096];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string const self(path, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/'));
}

// Compiles text in a mode of the grammar compiler ("--words", "--grammar")
// with extra options, running the compiler without a shell; the files are
// named after name beside the program.  "" when the compiler refuses it.
inline std::string CompileGrammar(std::string const& mode, std::string const& text,
                                  std::string const& name,
                                  std::vector<std::string> const& options = {})
{
    std::string const dir = ProgramDir();
    std::string const input = dir + "/" + name + ".txt";
    std::string const out = dir + "/" + name + ".img";
    {
        std::ofstream file(input);
        file << text;
    }
    std::vector<std::string> argv{dir + "/../tools/grammar_compiler", mode};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(input);
    argv.push_back(out);
    std::string error;
    if (kado_tools::RunProgram(argv, std::string(), error) != 0) return std::string();
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compiles a word list (the compiler's "--words" form) into a word loop
// image.
inline std::string CompileWordLoop(std::string const& name, std::string const& wordList)
{
    return CompileGrammar("--words", wordList, name + "_loop");
}

}  // namespace kado_bench

#endif
