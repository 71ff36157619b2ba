// Grammar images for the benchmarks: word lists compiled once by the
// grammar compiler of the build tree.
#ifndef KADO_BENCH_BENCH_GRAMMAR_H
#define KADO_BENCH_BENCH_GRAMMAR_H

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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

// Compiles a word list (the compiler's "--words" form) into a word loop
// image; the files are named after name beside the program.  "" when the
// compiler refuses it.
inline std::string CompileWordLoop(std::string const& name, std::string const& wordList)
{
    std::string const dir = ProgramDir();
    std::string const words = dir + "/" + name + "_words.txt";
    std::string const out = dir + "/" + name + "_loop.img";
    {
        std::ofstream list(words);
        list << wordList;
    }
    std::string const command =
        "'" + dir + "/../tools/grammar_compiler' --words '" + words + "' '" + out + "'";
    if (std::system(command.c_str()) != 0) return std::string();
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kado_bench

#endif
