// Grammars and hypotheses for the tests of the merged lattice and of the
// matching in it.
#ifndef KADO_TESTS_KADOLX_MERGE_LATTICE_TEST_UTIL_H
#define KADO_TESTS_KADOLX_MERGE_LATTICE_TEST_UTIL_H

#include <memory>
#include <vector>

#include "ViteCore.h"
#include "basic_search_result.h"
#include "lattice_test_util.h"
#include "trace_container.h"

namespace kado_test {

// The test vocabulary under a core that holds its graph, so that a trace
// container answers for its lexemes.
struct TestGrammar {
    TestGrammar() : core(new Kado::ViteCore), container(core.get()) { core->graphM = &vocab.graph; }
    TestGrammar(TestGrammar const&) = delete;
    TestGrammar& operator=(TestGrammar const&) = delete;

    TestVocab vocab;
    std::unique_ptr<Kado::ViteCore> core;
    Kado::TraceRecordContainer container;
};

// A token of hypothesis 0: lexeme, frames [start, end), score.
struct TestToken {
    int32_t lexeme;
    int start;
    int end;
    float score;
};

// A result whose hypothesis 0 holds tokens of vocabulary handle handle;
// every confidence -1.
inline Kado::BasicSearchResult<float> TestHypothesis(std::vector<TestToken> const& tokens,
                                                     int handle = 1)
{
    Kado::BasicSearchResult<float> r;
    r.allocate_hyp(1);
    r.allocate_tok(0, int(tokens.size()));
    for (size_t t = 0; t < tokens.size(); ++t) {
        auto tok = r(0, int(t));
        tok->set_token(tokens[t].lexeme);
        tok->set_vocabulary_handle(handle);
        tok->set_start_frame(tokens[t].start);
        tok->set_end_frame(tokens[t].end);
        tok->set_score(tokens[t].score);
        tok->set_conf_score(-1.0f);
    }
    r.set_conf_score(0, -1.0f);
    return r;
}

}  // namespace kado_test

#endif
