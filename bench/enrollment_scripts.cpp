// An enrollment session's script reads: opening a script of 1,000
// sentences and walking every utterance with its tags and bounce numbers;
// and the listing of a user's 100 enrollments with their training status.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "alloc_counter.h"
#include "enrollid.h"
#include "filelist.h"
#include "logfile.h"
#include "record_tree.h"
#include "script.h"
#include "strlst.h"
#include "sysvars.h"

namespace {

// Writes a tree of records to disk, holding one language, one long script and one user with 100
// enrollments, and times how Script and Enrollid read it back. The first call of setUp makes the
// tree, whose constructor also points the system variables SPCH_USERS and SPCH_RO at it, so a
// benchmark must call setUp before it reads anything. The walk opens, reads and closes the script
// in each iteration, while the listing fills the same list objects again and again.
const int kSentences = 1000;
const int kEnrollments = 100;

// Called by nftw for each entry. std::remove takes files and empty directories alike, and the
// returned 0 lets the walk go on even when an entry could not be removed.
int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    std::remove(path);
    return 0;
}

// The tree, made once for the program and removed at exit.
class Tree {
public:
    Tree()
    {
        // An empty TMPDIR counts as unset and gives /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kado-bench-XXXXXX";
        // mkdtemp writes the final name over the X characters in place, so it needs the string's
        // own writable buffer, and root_ can be set only afterwards.
        if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        tree_.reset(new kado_test::RecordTree(root_));
        tree_->language("enu", "Info:\n\tCodepage = 1252\n\tDescription = Language\n");
        // The sentence count is written out in this header and again as Processed in the
        // enrollments below, so both texts must change together with kSentences.
        std::string script =
            "script:\n\tversion = 1\n\ttype = mb\n\tsentences = 1000\n\tincrement = 10\n";
        // Sentences are numbered from 1, as the walk asks for them. Each text has ten words,
        // counting its number, to go with the ten tags and ten bounce values.
        for (int n = 1; n <= kSentences; ++n)
            script += std::to_string(n) + ":\n\ttext = please read the words of sentence number " +
                      std::to_string(n) +
                      " aloud now\n\ttags = 1 2 3 4 5 6 7 8 9 10\n"
                      "\tbounce = 0 0 1 0 0 1 0 0 1 0\n\tcomment = a sentence\n";
        tree_->file("ro/langs/enu/scripts/long.scr", script);
        tree_->user("u", "User:\n\tName = A user\n");
        for (int i = 0; i < kEnrollments; ++i)
            tree_->enrollment("u", "enr" + std::to_string(i),
                              "Enroll:\n\tLanguage = enu\n\tDescription = Office\n"
                              "\tScript = long\n\tAlphabet = abc\n\tSample_Rate = 16000\n"
                              "\tVersion = 01\nInfo:\n\tVersion = 10.0\n"
                              "Status:\n\tEnrollment = Complete\n\tPercent = 100\n"
                              "script.long:\n\tEnrollment = Complete\n\tProcessed = 1000\n");
        scripts_ = tree_->languageDir("enu") + "/scripts";
        sysvset(SPCH_USERS, tree_->users().c_str());
        sysvset(SPCH_RO, tree_->readOnly().c_str());
    }
    // FTW_DEPTH visits a directory after its contents, so it is empty by the time it is removed.
    // FTW_PHYS does not follow symbolic links, which keeps the removal inside the tree. At most 16
    // directories are held open at once.
    ~Tree() { nftw(root_.c_str(), removeEntry, 16, FTW_PHYS | FTW_DEPTH); }

    const std::string& scripts() const { return scripts_; }

private:
    std::string root_;
    std::string scripts_;
    std::unique_ptr<kado_test::RecordTree> tree_;
};

// The static tree is built on the first call and destroyed at program exit, so both benchmarks and
// their repeated runs share one copy on disk.
const Tree& setUp()
{
    static Tree tree;
    LoggerP->Set_Log_Level(0xffffffffu, 0);
    return tree;
}

void BM_ScriptWalk(benchmark::State& state)
{
    const Tree& tree = setUp();
    long words = 0;
    for (auto _ : state) {
        Script script;
        if (script.Open_For_Enroll("long", tree.scripts().c_str()) != 0) {
            state.SkipWithError("the script did not open");
            break;
        }
        for (int n = 1; n <= kSentences; ++n) {
            int count = 0;
            char** text = nullptr;
            char* comment = nullptr;
            int* tags = nullptr;
            int* bounce = nullptr;
            // Every generated sentence carries ten tags, so another count means that the script
            // was misread. The check also keeps the index count - 1 below within the arrays.
            if (script.Query_Utterance(n, count, text, comment, tags, bounce) != 0 || count != 10) {
                state.SkipWithError("an utterance was not read");
                return;
            }
            words += count;
            benchmark::DoNotOptimize(tags[count - 1] + bounce[count - 1]);
        }
        script.Close_For_Enroll();
    }
    state.SetItemsProcessed(state.iterations() * kSentences);
    // The total is divided by the iterations: a full walk gives 1000 sentences * 10 = 10000 words.
    state.counters["words"] = benchmark::Counter((double)words, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ScriptWalk)->Unit(benchmark::kMillisecond);

void BM_EnrollmentList(benchmark::State& state)
{
    setUp();
    StrLst ids, languages, descriptions, scripts, alphabets;
    ShortLst statuses, percentages, rates;
    // The lists are prepared once, before the allocation count is taken, and then reused by every
    // iteration.
    for (StrLst* list : {&ids, &languages, &descriptions, &scripts, &alphabets})
        list->Initialize(128, 16);
    for (ShortLst* list : {&statuses, &percentages, &rates})
        list->Initialize(128);
    long before = kado_bench::allocations();
    for (auto _ : state) {
        Enrollid enrollid;
        // As the lists are reused, the size check holds on the second pass only if List starts
        // them afresh; appending would give 200 ids instead of 100.
        if (enrollid.List("u", "", "", ids, languages, descriptions, scripts, alphabets, statuses,
                          percentages, rates) != 0 ||
            ids.Size() != kEnrollments) {
            state.SkipWithError("the listing failed");
            break;
        }
    }
    long after = kado_bench::allocations();
    state.SetItemsProcessed(state.iterations() * kEnrollments);
    // The count includes what making an Enrollid allocates. For example, 5000 allocations over 10
    // iterations give 5000 / (10 * 100) = 5 per enrollment.
    state.counters["allocs_per_enrollment"] =
        benchmark::Counter((double)(after - before) / (double)(state.iterations() * kEnrollments));
}
BENCHMARK(BM_EnrollmentList)->Unit(benchmark::kMillisecond);

}  // namespace
