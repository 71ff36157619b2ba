// The record reads of one recognition initialisation (the user, the
// defaults' topics, the enrollment and its language, the task, its
// language, alphabet and attributes) over a tree of 1,000 users, each
// initialisation for another user; and the listing of the 1,000 users.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "alloc_counter.h"
#include "defaults.h"
#include "enrollid.h"
#include "logfile.h"
#include "record_tree.h"
#include "strlst.h"
#include "sysvars.h"
#include "taskid.h"
#include "userid.h"

namespace {

// Builds a temporary tree of user, enrollment and task records, then times the record classes
// reading it back. Both benchmarks call setUp first, because the tree's constructor also points
// SPCH_USERS and SPCH_RO at the new directories. The user, enrollment, task and language names
// written there appear again as literals in the benchmarks and must stay in step. Allocations are
// the difference of a running counter read just before and after each loop, and a failed read ends
// the benchmark with an error.
const int kUsers = 1000;

// Returning 0 even when the removal fails keeps nftw walking, since any other value would stop it
// and leave the rest of the tree behind.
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
        // An unset and an empty TMPDIR both fall back to /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kado-bench-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so root_ can take the name only after
        // this call.
        if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        tree_.reset(new kado_test::RecordTree(root_));
        for (const char* language : {"deu", "enu"}) {
            tree_->language(language, "Info:\n\tCodepage = 1252\n\tDescription = Language\n");
            tree_->acousticId(language, "a16",
                              "Prototypes:\n\tAlphabet = abc\n\tPCMrate = 16000\n");
        }
        for (const char* task : {"cmd", "dictation", "numbers"})
            tree_->task("enu", task,
                        std::string("Info:\n\tLanguage = enu\n\tDescription = A task\n"
                                    "\tAlphabet = xyz\nFiles:\n\tAcoustic-ID = a16\n"
                                    "Attributes:\n\tNumber_Formatting = yes\n"
                                    "Static Vocabularies:\n\ttext = ") +
                            task + ".voc\n");
        for (int i = 0; i < kUsers; ++i) {
            const std::string user = "user" + std::to_string(i);
            tree_->user(user, "User:\n\tName = User " + std::to_string(i) +
                                  "\n\tDescription = A user\n\tPassword = *\n"
                                  "Info:\n\tVersion = 10.0\n"
                                  "Defaults:\n\tDefault_Topics = office\n\tDefault_Taskid = cmd\n"
                                  "\tDefault_Enrollid = enr01\n");
            tree_->enrollment(user, "enr01",
                              "Enroll:\n\tLanguage = enu\n\tDescription = Office\n\tScript = s\n"
                              "\tAlphabet = abc\n\tVersion = 01\n\tOptimize = 3\n"
                              "Info:\n\tVersion = 10.0\nStatus:\n\tEnrollment = Complete\n");
        }
        sysvset(SPCH_USERS, tree_->users().c_str());
        sysvset(SPCH_RO, tree_->readOnly().c_str());
    }
    // FTW_DEPTH visits a directory after its contents, so it is already empty when remove reaches
    // it; FTW_PHYS keeps the walk from following symbolic links out of the tree.
    ~Tree() { nftw(root_.c_str(), removeEntry, 16, FTW_PHYS | FTW_DEPTH); }

private:
    std::string root_;
    std::unique_ptr<kado_test::RecordTree> tree_;
};

void setUp()
{
    // Built on the first call only, so whichever benchmark runs first pays for it, before its
    // timed loop starts.
    static Tree tree;
    LoggerP->Set_Log_Level(0xffffffffu, 0);
}

void BM_InitialisationRecords(benchmark::State& state)
{
    setUp();
    // The names are made ahead of the first counter reading, which keeps their allocations out of
    // the result.
    std::string users[kUsers];
    for (int i = 0; i < kUsers; ++i)
        users[i] = "user" + std::to_string(i);
    int next = 0;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        const char* user = users[next].c_str();
        // Wraps from user999 back to user0, so a user comes round again only after 1,000
        // iterations.
        next = (next + 1) % kUsers;
        // The record objects are constructed inside the loop, so their setup and destruction count
        // towards each initialisation.
        Userid userid;
        char* text = nullptr;
        bool ok = userid.Exists(user) == 1;
        Defaults defaults;
        // Once one read fails, the && chain skips the later ones. Exists reports success as 1, the
        // queries as 0.
        ok = ok && defaults.Query_Topics(user, text) == 0;
        Enrollid enrollid;
        ok = ok && enrollid.Exists(user, "enr01") == 1;
        ok = ok && enrollid.Query_Language(user, "enr01", text) == 0;
        Taskid taskid;
        // Taskid's Exists receives this pointer before the three queries use it, so that call has
        // to stay first.
        char* dir = nullptr;
        ok = ok && taskid.Exists("cmd", "enu", dir, 0) == 1;
        ok = ok && taskid.Query_Language("cmd", dir, text) == 0;
        ok = ok && taskid.Query_Alphabet("cmd", dir, text) == 0;
        unsigned int bits = 0;
        // A query that succeeds with a mask other than 7 still counts as a failed read.
        ok = ok && taskid.Query_Attributes("cmd", dir, bits) == 0 && bits == 7;
        if (!ok) {
            state.SkipWithError("a record read failed");
            break;
        }
    }
    long after = kado_bench::allocations();
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_init"] =
        benchmark::Counter((double)(after - before) / (double)state.iterations());
}
BENCHMARK(BM_InitialisationRecords)->Unit(benchmark::kMicrosecond);

void BM_UserList(benchmark::State& state)
{
    setUp();
    StrLst ids, names, descriptions;
    for (StrLst* list : {&ids, &names, &descriptions})
        list->Initialize(64, 16);
    long before = kado_bench::allocations();
    for (auto _ : state) {
        Userid userid;
        // The lists are reused between passes, so the size check also catches entries left over
        // from the previous one: a second pass that appended would give 2,000.
        if (userid.List(ids, names, descriptions) != 0 || ids.Size() != kUsers) {
            state.SkipWithError("the listing failed");
            break;
        }
    }
    long after = kado_bench::allocations();
    // One pass counts as 1,000 items, so the rate and the allocation figure are per user, not per
    // listing.
    state.SetItemsProcessed(state.iterations() * kUsers);
    state.counters["allocs_per_user"] =
        benchmark::Counter((double)(after - before) / (double)(state.iterations() * kUsers));
}
BENCHMARK(BM_UserList)->Unit(benchmark::kMillisecond);

}  // namespace
