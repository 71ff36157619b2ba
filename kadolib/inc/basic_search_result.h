// The result types every search hands its answer over in: the abstract
// n-best result SearchResult with its token cursor NBestIterator, the
// abstract word token ResultToken, and their concrete forms BasicSearchResult
// and HypToken.  A result is a list of hypotheses, best first; each holds its
// word tokens in time order and one summary token with the hypothesis-wide
// values; eight flags say which kinds of value the producer filled in.  Used
// with S = float.
#ifndef KADO_BASIC_SEARCH_RESULT_H
#define KADO_BASIC_SEARCH_RESULT_H

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <typeinfo>

#include "logger_kado.h"
#include "printf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// The abstract word token: no data; every accessor has a default.
template <class S>
class ResultToken {
public:
    virtual ~ResultToken() {}

    // A bare token holds no spelling: one shared empty string.
    virtual std::string const& get_spelling() const
    {
        static std::string const empty;
        return empty;
    }
    virtual void set_spelling(std::string const&) {}
    virtual int get_vocabulary_handle() const { return -1; }
    virtual void set_vocabulary_handle(int) {}
    virtual int get_token() const { return -1; }
    virtual void set_token(int) {}
    virtual int get_start_frame() const { return -1; }
    virtual void set_start_frame(int) {}
    virtual int get_end_frame() const { return -1; }
    virtual void set_end_frame(int) {}
    virtual S get_score() const { return 0.0; }
    virtual void set_score(S) {}
    virtual S get_ac_score() const { return 0.0; }
    virtual void set_ac_score(S) {}
    virtual S get_lm_score() const { return 0.0; }
    virtual void set_lm_score(S) {}
    virtual S get_conf_score() const { return 0.0; }
    virtual void set_conf_score(S) {}
    virtual int get_start_state() const { return -1; }
    virtual void set_start_state(int) {}
    virtual int get_end_state() const { return -1; }
    virtual void set_end_state(int) {}
};

// The concrete token, kept by value in the result's vectors.  A new token has
// an empty spelling, -1 in its integer fields and 0 in its scores.
template <class S>
class HypToken : public ResultToken<S> {
public:
    HypToken() {}

    std::string const& get_spelling() const override { return spellingM; }
    void set_spelling(std::string const& spelling) override { spellingM = spelling; }
    int get_vocabulary_handle() const override { return vocabularyHandleM; }
    void set_vocabulary_handle(int handle) override { vocabularyHandleM = handle; }
    int get_token() const override { return tokenM; }
    void set_token(int token) override { tokenM = token; }
    int get_start_frame() const override { return startFrameM; }
    void set_start_frame(int frame) override { startFrameM = frame; }
    int get_end_frame() const override { return endFrameM; }
    void set_end_frame(int frame) override { endFrameM = frame; }
    S get_score() const override { return scoreM; }
    void set_score(S score) override { scoreM = score; }
    S get_ac_score() const override { return acScoreM; }
    void set_ac_score(S score) override { acScoreM = score; }
    S get_lm_score() const override { return lmScoreM; }
    void set_lm_score(S score) override { lmScoreM = score; }
    S get_conf_score() const override { return confScoreM; }
    void set_conf_score(S score) override { confScoreM = score; }
    int get_start_state() const override { return startStateM; }
    void set_start_state(int state) override { startStateM = state; }
    int get_end_state() const override { return endStateM; }
    void set_end_state(int state) override { endStateM = state; }

private:
    std::string spellingM;
    int32_t tokenM = -1;
    int32_t startFrameM = -1;
    int32_t endFrameM = -1;
    int32_t vocabularyHandleM = -1;
    S scoreM = 0.0;
    S acScoreM = 0.0;
    S lmScoreM = 0.0;
    S confScoreM = 0.0;
    int32_t startStateM = -1;
    int32_t endStateM = -1;
};

// The abstract n-best result.  Hypothesis and token indices count from 0.
template <class S>
class SearchResult {
public:
    // A cursor on one token of a result; it does not own the token and stays
    // valid until that hypothesis's tokens are resized, copied over or
    // destroyed.
    class NBestIterator {
    public:
        explicit NBestIterator(ResultToken<S>* token = nullptr) : tokenM(token) {}
        virtual ~NBestIterator() {}
        NBestIterator(NBestIterator const&) = default;
        NBestIterator& operator=(NBestIterator const&) = default;

        virtual ResultToken<S>* operator->() { return tokenM; }

        // Copies every field of other's token into this cursor's token through
        // the accessors: the target token keeps its own type.
        void copy(NBestIterator other)
        {
            ResultToken<S> const& from = *other.tokenM;
            ResultToken<S>& to = *tokenM;
            to.set_spelling(from.get_spelling());
            to.set_vocabulary_handle(from.get_vocabulary_handle());
            to.set_token(from.get_token());
            to.set_start_frame(from.get_start_frame());
            to.set_end_frame(from.get_end_frame());
            to.set_score(from.get_score());
            to.set_ac_score(from.get_ac_score());
            to.set_lm_score(from.get_lm_score());
            to.set_conf_score(from.get_conf_score());
            to.set_start_state(from.get_start_state());
            to.set_end_state(from.get_end_state());
        }

    private:
        ResultToken<S>* tokenM;
    };

    virtual bool allocate_hyp(int n) = 0;
    virtual bool allocate_tok(int hyp, int n) = 0;
    virtual int get_hyp_count() const = 0;
    virtual int get_tok_count(int hyp) const = 0;
    virtual NBestIterator operator()(int hyp, int tok) = 0;

    virtual int get_vocabulary_handle(int) const { return -1; }
    virtual void set_vocabulary_handle(int, int) {}
    virtual int get_start_frame(int) const { return -1; }
    virtual void set_start_frame(int, int) {}
    virtual int get_end_frame(int) const { return -1; }
    virtual void set_end_frame(int, int) {}
    virtual S get_score(int) const { return 0.0; }
    virtual void set_score(int, S) {}
    virtual S get_ac_score(int) const { return 0.0; }
    virtual void set_ac_score(int, S) {}
    virtual S get_lm_score(int) const { return 0.0; }
    virtual void set_lm_score(int, S) {}
    virtual S get_conf_score(int) const { return 0.0; }
    virtual void set_conf_score(int, S) {}

    virtual bool is_spelling_valid() const { return false; }
    virtual void set_spelling_valid(bool) {}
    virtual bool is_token_valid() const { return false; }
    virtual void set_token_valid(bool) {}
    virtual bool is_frame_valid() const { return false; }
    virtual void set_frame_valid(bool) {}
    virtual bool is_score_valid() const { return false; }
    virtual void set_score_valid(bool) {}
    virtual bool is_ac_score_valid() const { return false; }
    virtual void set_ac_score_valid(bool) {}
    virtual bool is_lm_score_valid() const { return false; }
    virtual void set_lm_score_valid(bool) {}
    virtual bool is_conf_score_valid() const { return false; }
    virtual void set_conf_score_valid(bool) {}
    virtual bool is_state_valid() const { return false; }
    virtual void set_state_valid(bool) {}

    virtual ~SearchResult() {}

    // Takes src's hypotheses, summaries and flags.
    virtual bool copy(SearchResult<S>& src) = 0;
    // Appends src's hypotheses first to last - 1 (last -1: all) and their
    // summaries, and takes src's flags.
    virtual bool insert(SearchResult<S>& src, int first, int last) = 0;
};

// The one concrete result: token vectors by hypothesis, one summary token per
// hypothesis, and the eight flags.  The two vectors always have one length.
template <class S>
class BasicSearchResult : public SearchResult<S> {
public:
    typedef typename SearchResult<S>::NBestIterator NBestIterator;
    typedef KadoLx::vector<HypToken<S>> TokenVector;

    BasicSearchResult() {}
    BasicSearchResult(BasicSearchResult const&) = default;
    BasicSearchResult& operator=(BasicSearchResult const&) = default;
    // The members go in reverse order: the summaries first, then the
    // hypotheses with their tokens.
    ~BasicSearchResult() override {}

    // Keeps hypotheses 0 to n - 1 that exist, with their tokens and
    // summaries; appends empty ones or destroys the surplus.
    bool allocate_hyp(int n) override
    {
        size_t const count = n > 0 ? size_t(n) : 0;
        size_t const old = hypsM.size();
        if (hypsM.resize(count) != 0) throw std::bad_alloc();
        if (summariesM.resize(count) != 0) {
            // Undo the first step so that both vectors keep one length.
            hypsM.resize(old);
            throw std::bad_alloc();
        }
        return true;
    }

    bool allocate_tok(int hyp, int n) override
    {
        if (hyp < 0 || hyp >= get_hyp_count()) {
            KADO_TRACE(*getLogger(), ERROR, (SPrintf("Hyp index %d out of range") << hyp).str());
            return false;
        }
        if (hypsM[size_t(hyp)].resize(n > 0 ? size_t(n) : 0) != 0) throw std::bad_alloc();
        return true;
    }

    int get_hyp_count() const override { return int(hypsM.size()); }
    int get_tok_count(int hyp) const override { return int(hypsM[size_t(hyp)].size()); }
    NBestIterator operator()(int hyp, int tok) override
    {
        return NBestIterator(&hypsM[size_t(hyp)][size_t(tok)]);
    }

    int get_vocabulary_handle(int hyp) const override
    {
        return summary(hyp).get_vocabulary_handle();
    }
    void set_vocabulary_handle(int hyp, int handle) override
    {
        summary(hyp).set_vocabulary_handle(handle);
    }
    int get_start_frame(int hyp) const override { return summary(hyp).get_start_frame(); }
    void set_start_frame(int hyp, int frame) override { summary(hyp).set_start_frame(frame); }
    int get_end_frame(int hyp) const override { return summary(hyp).get_end_frame(); }
    void set_end_frame(int hyp, int frame) override { summary(hyp).set_end_frame(frame); }
    S get_score(int hyp) const override { return summary(hyp).get_score(); }
    void set_score(int hyp, S score) override { summary(hyp).set_score(score); }
    S get_ac_score(int hyp) const override { return summary(hyp).get_ac_score(); }
    void set_ac_score(int hyp, S score) override { summary(hyp).set_ac_score(score); }
    S get_lm_score(int hyp) const override { return summary(hyp).get_lm_score(); }
    void set_lm_score(int hyp, S score) override { summary(hyp).set_lm_score(score); }
    S get_conf_score(int hyp) const override { return summary(hyp).get_conf_score(); }
    void set_conf_score(int hyp, S score) override { summary(hyp).set_conf_score(score); }

    bool is_spelling_valid() const override { return flagsM[0]; }
    void set_spelling_valid(bool valid) override { flagsM[0] = valid; }
    bool is_token_valid() const override { return flagsM[1]; }
    void set_token_valid(bool valid) override { flagsM[1] = valid; }
    bool is_frame_valid() const override { return flagsM[2]; }
    void set_frame_valid(bool valid) override { flagsM[2] = valid; }
    bool is_score_valid() const override { return flagsM[3]; }
    void set_score_valid(bool valid) override { flagsM[3] = valid; }
    bool is_ac_score_valid() const override { return flagsM[4]; }
    void set_ac_score_valid(bool valid) override { flagsM[4] = valid; }
    bool is_lm_score_valid() const override { return flagsM[5]; }
    void set_lm_score_valid(bool valid) override { flagsM[5] = valid; }
    bool is_conf_score_valid() const override { return flagsM[6]; }
    void set_conf_score_valid(bool valid) override { flagsM[6] = valid; }
    bool is_state_valid() const override { return flagsM[7]; }
    void set_state_valid(bool valid) override { flagsM[7] = valid; }

    // src must be a BasicSearchResult (std::bad_cast otherwise, nothing
    // changed).
    bool copy(SearchResult<S>& src) override
    {
        BasicSearchResult const& from = dynamic_cast<BasicSearchResult const&>(src);
        if (&from == this) return true;
        try {
            hypsM = from.hypsM;
            summariesM = from.summariesM;
        } catch (...) {
            keep_pairs();
            throw;
        }
        std::copy(from.flagsM, from.flagsM + kFlagCount, flagsM);
        return true;
    }

    // src must be a BasicSearchResult (std::bad_cast otherwise, nothing
    // changed).  first and last are the caller's to keep within src.
    bool insert(SearchResult<S>& src, int first, int last) override
    {
        BasicSearchResult const& from = dynamic_cast<BasicSearchResult const&>(src);
        if (last == -1) last = from.get_hyp_count();
        if (last > first) {
            size_t const old = hypsM.size();
            if (hypsM.insert(hypsM.end(), from.hypsM.begin() + first, from.hypsM.begin() + last) !=
                0)
                throw std::bad_alloc();
            int status;
            try {
                status = summariesM.insert(summariesM.end(), from.summariesM.begin() + first,
                                           from.summariesM.begin() + last);
            } catch (...) {
                hypsM.resize(old);
                throw;
            }
            if (status != 0) {
                hypsM.resize(old);
                throw std::bad_alloc();
            }
        }
        std::copy(from.flagsM, from.flagsM + kFlagCount, flagsM);
        return true;
    }

private:
    static constexpr int kFlagCount = 8;

    HypToken<S>& summary(int hyp) { return summariesM[size_t(hyp)]; }
    HypToken<S> const& summary(int hyp) const { return summariesM[size_t(hyp)]; }

    // After a failed copy: both vectors cut to the shorter length.
    void keep_pairs()
    {
        size_t const n = std::min(hypsM.size(), summariesM.size());
        hypsM.resize(n);
        summariesM.resize(n);
    }

    KadoLx::vector<TokenVector> hypsM;
    TokenVector summariesM;
    // Valid: spelling, token, frame, score, ac score, lm score, confidence,
    // state.
    bool flagsM[kFlagCount] = {false, false, false, false, false, false, false, false};
};

}  // namespace Kado

#endif
