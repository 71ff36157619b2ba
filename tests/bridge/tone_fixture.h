// The tone language for the bridge's tests with the real engine: its task
// package (a small trained model) and its grammar packages made by the
// grammar compiler and the package writer, built once a process.
#ifndef KADO_TESTS_BRIDGE_TONE_FIXTURE_H
#define KADO_TESTS_BRIDGE_TONE_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "grammar_compile.h"
#include "grammar_package.h"
#include "kado_log_capture.h"
#include "labeler_model.h"
#include "test_util.h"
#include "tone_language.h"

namespace kado_test {

// Trains a small tone model and compiles two grammars with the language's leaf table, keeping the
// results in memory for the tests. Tone() fills one ToneFixture on its first call and returns that
// same one afterwards. A failed step ends the build early, so callers check that the grammar they
// need is non-empty.
struct ToneFixture {
    kado_tools::ToneLanguage language;
    std::vector<uint32_t> package;
    // Built in this order: isolated can be set while sequence is still empty.
    std::string isolated, sequence;  // grammar packages
    std::string error;

    std::string packageBytes() const
    {
        // size() counts 32-bit words, so 3 words give 12 bytes, in the machine's own byte order.
        return std::string(reinterpret_cast<const char*>(package.data()), package.size() * 4);
    }
};

inline const ToneFixture& Tone()
{
    // The lambda runs once, even with concurrent first calls; the object is never deleted, so
    // references stay valid through process exit.
    static ToneFixture* fixture = [] {
        auto* f = new ToneFixture;
        ensure_master_logger();
        f->language = kado_tools::MakeToneLanguage(1);
        const kado_tools::ToneLanguage& language = f->language;
        kado_tools::ToneTraining training;
        training.utterances = 20;
        training.kmeans_rounds = 2;
        if (!kado_tools::TrainTonePackage(language, training, f->package, f->error)) return f;
        // Stays in scope across both compilations, which read the leaf table from it.
        TempDir dir;
        write_file(dir.file("leaves.txt"), kado_tools::ToneLeafTable(language));
        std::vector<std::string> const options{"--leaf-table", dir.file("leaves.txt")};
        struct {
            std::string text, rules;
            std::string* out;
        } grammars[] = {
            {kado_tools::ToneIsolatedGrammar(language), kado_tools::ToneIsolatedRules(language),
             &f->isolated},
            {kado_tools::ToneSequenceGrammar(language, 5),
             kado_tools::ToneSequenceRules(language, 5), &f->sequence},
        };
        for (auto& g : grammars) {
            std::string image = compile_grammar("--grammar", g.text, options);
            kado_tools::GrammarRules rules;
            // Short-circuits: a package is made only from a non-empty image and parsed rules.
            if (image.empty() || !kado_tools::ParseGrammarRules(g.rules, rules, f->error) ||
                !kado_tools::GraphGrammarPackage(rules, image, *g.out, f->error))
                return f;
        }
        return f;
    }();
    return *fixture;
}

}  // namespace kado_test

#endif
