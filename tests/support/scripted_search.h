// A search whose result is scripted: each hypothesis is a frame span with a
// list of token spans; get_result copies them into the caller's result, or
// fails with a scripted error.
#ifndef KADO_TESTS_SCRIPTED_SEARCH_H
#define KADO_TESTS_SCRIPTED_SEARCH_H

#include <string>
#include <utility>
#include <vector>

#include "basic_search_result.h"
#include "search_itf_kado.h"

namespace kado_test {

// Plays a fixed list of hypotheses back in place of a real search; audio frames and segments have
// no effect on it. The list is given at construction, and get_result only reads it, so repeated
// calls give the same answer until fail_with changes the outcome. No open_segment or
// process_frames has to come before get_result.
class ScriptedSearch : public Kado::SearchCtrl<float> {
public:
    struct Span {
        int start;
        int end;
    };
    struct Hypothesis {
        Span frames;
        std::vector<Span> tokens;
    };

    explicit ScriptedSearch(std::vector<Hypothesis> hypotheses = {})
        : hypothesesM(std::move(hypotheses))
    {}

    // get_result fails with text (code 7) from now on.
    void fail_with(std::string const& text) { failureM = text; }

    int process_frames(int, bool) override { return 0; }
    bool get_result(Kado::SearchResult<float>& result, int nbest) override
    {
        ++callsM;
        // The text alone selects failure, and the return comes before result is touched. The call
        // has already been counted, so calls() includes failed ones.
        if (!failureM.empty()) {
            Kado::SetErrorSubG(this->errorInfoM, failureM, 7, "scripted_search", 1);
            return false;
        }
        // With three scripted hypotheses, nbest 2 gives the first two and nbest 5 gives all three,
        // in script order.
        int const count = std::min(nbest, static_cast<int>(hypothesesM.size()));
        result.allocate_hyp(count);
        for (int h = 0; h < count; ++h) {
            Hypothesis const& hyp = hypothesesM[static_cast<size_t>(h)];
            result.set_start_frame(h, hyp.frames.start);
            result.set_end_frame(h, hyp.frames.end);
            result.allocate_tok(h, static_cast<int>(hyp.tokens.size()));
            for (size_t t = 0; t < hyp.tokens.size(); ++t) {
                auto token = result(h, static_cast<int>(t));
                token->set_start_frame(hyp.tokens[t].start);
                token->set_end_frame(hyp.tokens[t].end);
            }
        }
        // Reached for an empty script too, which succeeds with no hypotheses.
        result.set_frame_valid(true);
        return true;
    }

    bool open_segment(Kado::ParamSet const&) override { return true; }
    void close_segment() override {}
    int get_buffered_frame_count() override { return 0; }
    // The set stays owned by this object, so the pointer is good only while the search lives.
    Kado::ParamSet* get_properties() override { return &propertiesM; }

    int calls() const { return callsM; }

private:
    std::vector<Hypothesis> hypothesesM;
    std::string failureM;
    int callsM = 0;
    Kado::ParamSet propertiesM;
};

}  // namespace kado_test

#endif
