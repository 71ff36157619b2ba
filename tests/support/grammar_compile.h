// Grammar images for the tests: texts compiled by the grammar compiler of
// the build tree, run without a shell.
#ifndef KADO_TESTS_GRAMMAR_COMPILE_H
#define KADO_TESTS_GRAMMAR_COMPILE_H

#include <string>
#include <vector>

namespace kado_test {

// Compiles text with the grammar compiler in a mode ("--words",
// "--grammar", "--garbage", "--arcs") and extra options; the image bytes,
// or "" with a test failure when the compiler refuses.
std::string compile_grammar(std::string const& mode, std::string const& text,
                            std::vector<std::string> const& options = {});
// The compiler's exit status for text with options (0 when it compiled).
int compiler_status(std::string const& mode, std::string const& text,
                    std::vector<std::string> const& options = {});

}  // namespace kado_test

#endif
