// Enrollment scripts and training-status files on arbitrary input: a script
// file of any bytes through every query of Script (the utterances, the
// texts, numbers and flags, the listings in both forms, Exists and the
// recordings), and a training-status file of any bytes through the listing
// of enrollments (which merges a finished training into the record) and
// the per-script training status.  Every answer is one of the codes its
// operation may give, every text lies whole in its buffer, no utterance
// hands out more tags than words, and nothing is read or written outside a
// buffer (the sanitizer build checks that).
//
// Input: byte 0 sets the training flag of the server (bit 0) and the engine
// log levels (bit 1); bytes 1 and 2 are the little-endian length of the
// script file that follows; the rest is the training-status file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "enrollid.h"
#include "filelist.h"
#include "logfile.h"
#include "record_scratch.h"
#include "record_tree.h"
#include "script.h"
#include "strlst.h"
#include "sysvars.h"
#include "wsi.h"

namespace {

using kado_fuzz::check;
using kado_fuzz::checkText;
using kado_fuzz::noPause;
using kado_fuzz::oneOf;

kado_test::RecordTree& scratch()
{
    return kado_fuzz::scratchTree("scripts", [](kado_test::RecordTree& tree) {
        tree.language("fl", "Info:\n\tDescription = fuzz\n");
        tree.user("fz", "User:\n\tName = fuzz\n");
        tree.file("users/fz/fs.001", "a");
        tree.file("users/fz/fs.017", "ab");
    });
}

volatile unsigned sink = 0;

void scriptQueries(const std::string& dir)
{
    Script scripts;
    const char* d = dir.c_str();
    if (scripts.Open_For_Enroll("fs", d) == 0) {
        for (int n = -1; n <= 12; ++n) {
            int count = -1;
            char** words = nullptr;
            char* comment = nullptr;
            int* tags = nullptr;
            int* bounce = nullptr;
            int result = scripts.Query_Utterance(n, count, words, comment, tags, bounce);
            check(oneOf(result, {0, -2}));
            if (result != 0) continue;
            check(count >= 0);
            for (int i = 0; i < count; ++i) {
                check(words[i] != nullptr && *words[i] != '\0');
                sink = sink + unsigned(tags[i] ^ bounce[i]);  // every entry readable
            }
            if (comment != nullptr) check(std::strlen(comment) < (1u << 20));
        }
        scripts.Close_For_Enroll();
    }
    using Query = int (Script::*)(const char*, const char*, char*&);
    const std::pair<Query, size_t> queries[] = {
        {&Script::Query_Type, 128},        {&Script::Query_Monitor, 128},
        {&Script::Query_Shell, 512},       {&Script::Query_Program, 512},
        {&Script::Query_Description, 512}, {&Script::Query_Alphabet, 512},
        {&Script::Query_Language, 512},
    };
    for (const auto& query : queries) {
        char* out = nullptr;
        check((scripts.*query.first)("fs", d, out) == 0);
        checkText(out, query.second);
    }
    double a = 0, b = 0, c = 0;
    check(scripts.Query_Required("fs", d, a, b, c) == 0);
    check(scripts.Query_Estimated("fs", d, a, b, c) == 0);
    int sentences = 0, increment = 0;
    check(scripts.Query_Size("fs", d, sentences, increment) == 0);
    check(oneOf(scripts.Displayable("fs", d), {0, 1}));
    char* out = nullptr;
    check(scripts.Exists("fs", "fl", out) == 1);
    checkText(out, 512);
    check(scripts.Exists("fs", out) == 1);

    StrLst names, descriptions, languages, tasks;
    ShortLst flags, sizes, increments;
    for (StrLst* list : {&names, &descriptions, &languages, &tasks})
        list->Initialize(2, 8);
    for (ShortLst* list : {&flags, &sizes, &increments})
        list->Initialize(2);
    for (const char* task : {"", "t"}) {
        check(scripts.List("fl", task, names, descriptions, languages, tasks, flags, sizes,
                           increments) == 0);
        check(names.Size() <= 1 && tasks.Size() == names.Size() && flags.Size() == names.Size());
        for (int i = 0; i < names.Size(); ++i) {
            check(std::strcmp(names.Member(i), "fs") == 0);
            checkText(descriptions.Member(i), 512);
            check(oneOf(flags.Member(i), {0, 32, 64, 128, 256, 512, 1024}));
        }
    }
    check(scripts.List("", names, languages, descriptions, sizes) == 0);
    check(names.Size() <= 1 && sizes.Size() == names.Size());

    LongLst recorded, bytes;
    recorded.Initialize(2);
    bytes.Initialize(2);
    check(scripts.Query_Recorded("fs", "fs", scratch().userDir("fz").c_str(), 20, recorded,
                                 &bytes) == 0);
    check(recorded.Size() == 2 && bytes.Size() == 2);
}

void enrollmentQueries()
{
    Enrollid enrollid;
    StrLst ids, languages, descriptions, scripts, alphabets;
    ShortLst statuses, percentages, rates;
    for (StrLst* list : {&ids, &languages, &descriptions, &scripts, &alphabets})
        list->Initialize(2, 8);
    for (ShortLst* list : {&statuses, &percentages, &rates})
        list->Initialize(2);
    check(enrollid.List("fz", "", "", ids, languages, descriptions, scripts, alphabets, statuses,
                        percentages, rates) == 0);
    check(ids.Size() == 1 && statuses.Size() == 1 && percentages.Size() == 1);
    check(oneOf(statuses.Member(0), {107, 108, 109, 110}));
    checkText(languages.Member(0), 512);

    int status = 0, processed = 0, percent = 0, recorded = 0, iterations = 0;
    int result = enrollid.Query_Script_Status("fz", "fe", "FS", status, processed, percent,
                                              &recorded, &iterations);
    check(oneOf(result, {0, -1}));
    if (result == 0) check(status >= 1 && status <= 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 1 << 16) return 0;
    kado_test::RecordTree& tree = scratch();
    sysvset(SPCH_USERS, tree.users().c_str());
    sysvset(SPCH_RO, tree.readOnly().c_str());
    enrollRetryPause = noPause;
    wsi_parms.training_active = data[0] & 1;
    wsi_parms.training_pid = (data[0] & 1) ? getpid() : 0;
    LoggerP->level = (data[0] & 2) ? LOG_LEVEL_3 : 0;

    size_t length = (size_t)(data[1] | data[2] << 8);
    if (length > size - 3) length = size - 3;
    const std::string script(reinterpret_cast<const char*>(data + 3), length);
    const std::string status(reinterpret_cast<const char*>(data + 3 + length), size - 3 - length);
    tree.file("ro/langs/fl/scripts/fs.scr", script);
    // The listing may merge and delete the training-status file: both are
    // written anew for every input.
    tree.enrollment("fz", "fe",
                    "Enroll:\n\tLanguage = fl\nStatus:\n\tEnrollment = Training\n"
                    "script.fs:\n\tEnrollment = Training\n");
    tree.status("fz", "fe", status);

    scriptQueries(tree.languageDir("fl") + "/scripts");
    enrollmentQueries();
    return 0;
}
