/*
 * Runs the build tree's grammar compiler on a text written to a TempDir, one for each call. Both
 * public functions share one runner: one wants the image and fails the test on any nonzero status,
 * the other hands the status back, so a test can expect a refusal.
 */
#include "grammar_compile.h"

#include <gtest/gtest.h>

#include "build_tree.h"
#include "run_program.h"
#include "test_util.h"

namespace kado_test {

namespace {

std::string compiler_path() { return kado_test::binary_path("tools/grammar_compiler"); }

int run_compiler(std::string const& mode, std::string const& text,
                 std::vector<std::string> const& options, TempDir const& dir)
{
    write_file(dir.file("in.txt"), text);
    std::vector<std::string> argv{compiler_path(), mode};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir.file("in.txt"));
    argv.push_back(dir.file("out.img"));
    std::string error;
    int const status = kado_tools::RunProgram(argv, dir.file("err.txt"), error);
    // A negative status fails the test here, for both callers; a positive one is the caller's to
    // judge.
    if (status < 0) ADD_FAILURE() << error;
    return status;
}

}  // namespace

std::string compile_grammar(std::string const& mode, std::string const& text,
                            std::vector<std::string> const& options)
{
    TempDir dir;
    int const status = run_compiler(mode, text, options, dir);
    if (status != 0) {
        ADD_FAILURE() << "grammar compiler failed: " << read_file(dir.file("err.txt")) << "\n"
                      << text;
        return "";
    }
    // The image is read while dir, which holds it, is still in scope.
    return read_file(dir.file("out.img"));
}

int compiler_status(std::string const& mode, std::string const& text,
                    std::vector<std::string> const& options)
{
    TempDir dir;
    return run_compiler(mode, text, options, dir);
}

}  // namespace kado_test
