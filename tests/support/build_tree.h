// The trees of this build, for the tests' helpers that run its programs and
// read its files.  Defined in one unit that CMake generates (the only test
// object that carries the trees' absolute paths, so that a compiler cache
// serves the others to a fresh clone).
#ifndef KADO_TESTS_BUILD_TREE_H
#define KADO_TESTS_BUILD_TREE_H

#include <chrono>
#include <string>

namespace kado_test {

// Path of a file of the build tree ("tools/grammar_compiler"): below
// $KADO_BINARY_DIR when it is set (CTest sets it), else below the tree the
// tests were built in.
std::string binary_path(const std::string& relative);

// The source tree the tests were built from.
const char* built_source_dir();

// How long a test waits for the public model's conversion by the
// converter program: over a minute in the sanitizer build on a loaded
// machine, so more than a program's default deadline.
constexpr std::chrono::minutes kConversionDeadline(10);

}  // namespace kado_test

#endif
