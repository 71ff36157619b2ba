// Scripted matchers for the iteration's tests: a fast match that hands out
// a fixed candidate list per vocabulary (or a scripted result code), and a
// detailed match that answers every queued candidate from a table of
// results by word (candidates without one fail) and records what was
// submitted.  Header only.
#ifndef KADO_TESTS_SCRIPTED_MATCHERS_H
#define KADO_TESTS_SCRIPTED_MATCHERS_H

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "dc_iter.h"
#include "fm_base.h"
#include "param_set_kado.h"
#include "search_pools.h"

namespace kado_test {

// Stands in for the two matching stages of a search, so that a test decides which candidates
// appear and how each one scores. The fast match writes its candidates into the shared score
// table, grouped by vocabulary. The detailed match queues submitted elements and answers the whole
// queue in one getResults call, or deletes them in abortMatch. In both, a queue of codes can make
// single calls return early, before any list or result is produced.
class ScriptedFastMatch : public Kado::FM_Class {
public:
    struct Entry {
        int voc;
        int lexeme;
        int16_t score;
        uint8_t liaison;
    };

    explicit ScriptedFastMatch(Kado::FM_Shared& shared)
        : Kado::FM_Class(shared, nullptr, nullptr, Kado::ParamSet())
    {}

    int Run_Match(int nvocs, int* vocs, Kado::bndy* b, int paced) override
    {
        ++calls;
        lastVocabularies.assign(vocs, vocs + nvocs);
        lastPaced = paced;
        lastBoundary = b ? b->time : -1;
        if (!codes.empty()) {
            int const rc = codes.front();
            codes.pop_front();
            // A nonzero code leaves the shared tables as they were; a queued 0 goes on to deliver
            // the list.
            if (rc != 0) return rc;
        }
        int n = 0;
        for (int j = 0; j < nvocs; ++j) {
            // Candidates of vocs[j] occupy FM_Scores from cum_match[j] up to, but not including,
            // cum_match[j + 1], which is why one more offset is written after the loop. With
            // entries for vocabularies 5, 7, 5 and a request for 5, 7 the offsets are 0, 2, 3.
            // Entries beyond kMaxScores are dropped.
            shared.cum_match[j] = n;
            for (Entry const& e : entries)
                if (e.voc == vocs[j] && n < Kado::FM_Shared::kMaxScores) {
                    ::FM_ScoreStruct& f = shared.FM_Scores[n++];
                    f = ::FM_ScoreStruct();
                    f.lexeme = e.lexeme;
                    f.score = e.score;
                    f.liaison = e.liaison;
                }
        }
        shared.cum_match[nvocs] = n;
        return 0;
    }

    std::vector<Entry> entries;
    std::deque<int> codes;  // results of the next calls before any list
    int calls = 0;
    std::vector<int> lastVocabularies;
    int lastPaced = -1;
    int32_t lastBoundary = -1;
};

class ScriptedDetailedMatch : public Kado::DM_Port {
public:
    struct Result {
        int32_t status = Kado::kDmFinished;
        int32_t end = 0;
        int32_t score = 0;
        int32_t start = 0;
        int32_t first = 0;
        std::vector<int16_t> values{0};
    };
    // A copy of the element's fields at submission, so a test can still check them after the
    // element has been changed or deleted; the two pointers may by then be stale.
    struct Submission {
        Kado::sel* element;
        int context;
        int32_t word;
        int16_t voc;
        int32_t mark;
        int16_t lm;
        int16_t fm;
        int32_t bsf;
        uint32_t flags;
        Kado::sel* pending;
    };

    explicit ScriptedDetailedMatch(Kado::SearchPools& pools) : poolsM(pools) {}

    int submitBaseform(Kado::sel* e, int context, Kado::TelBsfCloud*) override
    {
        queue.push_back(e);
        submitted.push_back(
            {e, context, e->word, e->voc, e->mark, e->lm, e->fm, e->bsf, e->flags, e->pending});
        return 0;
    }
    void submitMumble(Kado::sel* e) override
    {
        queue.push_back(e);
        submitted.push_back(
            {e, 0, e->word, e->voc, e->mark, e->lm, e->fm, e->bsf, e->flags, e->pending});
        ++mumbles;
    }
    int getResults(Kado::bndy*, Kado::dmResultsStem*& items, int) override
    {
        ++calls;
        if (!codes.empty()) {
            int const rc = codes.front();
            codes.pop_front();
            // The queue is kept on this path, so the same candidates are still there for a later
            // call.
            if (rc != 1) return rc;
        }
        if (queue.empty()) return endCode;
        stems.clear();
        out.clear();
        // The stems hold pointers into out, so it must not reallocate while the loop runs; at most
        // one result is added per queued element. The next delivery clears both vectors, which
        // ends the life of the items handed out here.
        out.reserve(queue.size() * 2);
        for (Kado::sel* e : queue) {
            auto range = results.equal_range(e->word);
            if (range.first == range.second) {
                failed.status = Kado::kDmFailed;
                // All candidates without a result share this one record, whose other fields stay
                // zero.
                stems.push_back({e, &failed});
                continue;
            }
            Result const& r = range.first->second;
            out.push_back(Kado::dmResStruct());
            Kado::dmResStruct& d = out.back();
            d.status = r.status;
            d.end = r.end;
            d.score = r.score;
            d.start = r.start;
            d.first = r.first;
            d.count = int16_t(r.values.size());
            // The values are not copied: they belong to the entry in results, which must stay
            // unchanged while the caller reads them.
            d.values = const_cast<int16_t*>(r.values.data());
            stems.push_back({e, &d});
        }
        queue.clear();
        items = stems.data();
        return int(stems.size());
    }
    int abortMatch() override
    {
        ++aborts;
        // Only elements still queued are deleted; those already delivered have left the queue and
        // are not touched here.
        for (Kado::sel* e : queue)
            Kado::dc_delete(poolsM, e);
        queue.clear();
        return 0;
    }
    int labelStatus() const override { return label_status; }
    int32_t firstResultEnd() const override { return first_end; }

    // The results by word (the first one of a word counts).
    std::multimap<int32_t, Result> results;
    std::deque<int> codes;  // returned before the next batch (1: deliver)
    int endCode = 0;        // after the queue is delivered
    int label_status = 0;
    int32_t first_end = 0;
    std::vector<Kado::sel*> queue;
    std::vector<Submission> submitted;
    int calls = 0;
    int aborts = 0;
    int mumbles = 0;

private:
    Kado::SearchPools& poolsM;
    std::vector<Kado::dmResultsStem> stems;
    std::vector<Kado::dmResStruct> out;
    Kado::dmResStruct failed{};
};

}  // namespace kado_test

#endif
