// Running a program without a shell: its arguments go to it as they are, so
// no file name is ever parsed by a shell.
//
// Not linked into the product: the tools, the tests and the benchmarks use
// it.
#ifndef KADO_TOOLS_RUN_PROGRAM_H
#define KADO_TOOLS_RUN_PROGRAM_H

#include <string>
#include <vector>

namespace kado_tools {

// Runs a program (argv[0] is its path, or a name looked up in PATH) with
// its standard error written to error_file (left alone when error_file is
// empty), and waits for it; its exit status, or -1 with the reason in error
// when it could not be run or ended by a signal.
int RunProgram(std::vector<std::string> const& argv, std::string const& error_file,
               std::string& error);

// The same with its standard output written to output_file as well (left
// alone when empty; the same name for both files puts both streams into it).
int RunProgramToFiles(std::vector<std::string> const& argv, std::string const& output_file,
                      std::string const& error_file, std::string& error);

// The same with what the program writes to its standard output collected in
// output, and what it writes to its standard error too when errors_too (else
// its standard error is left alone).
int RunProgramCollect(std::vector<std::string> const& argv, bool errors_too, std::string& output,
                      std::string& error);

}  // namespace kado_tools

#endif
