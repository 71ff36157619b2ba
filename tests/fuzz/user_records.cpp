// The user database's records on arbitrary input: the user, enrollment,
// training-status, task (also as a topic) and acoustic-id record of one
// user and task, of any bytes, through every query of the user, defaults,
// task and enrollment records and the listings of users and tasks.  Every
// answer is one of the codes its operation may give, every text answer
// lies whole in its buffer, and nothing is read or written outside a
// buffer (the sanitizer build checks that).
//
// Input: byte 0 chooses the initialisation state (bit 0) and the engine log
// levels (bit 1); bytes 1 to 8 are four little-endian 16-bit lengths of the
// user, enrollment, training-status and task records that follow in this
// order; the rest is the acoustic-id record.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "defaults.h"
#include "enrollid.h"
#include "filelist.h"
#include "logfile.h"
#include "record_scratch.h"
#include "record_tree.h"
#include "strlst.h"
#include "sysvars.h"
#include "taskid.h"
#include "userid.h"
#include "wsi.h"

namespace {

using kado_fuzz::check;
using kado_fuzz::checkText;
using kado_fuzz::noPause;
using kado_fuzz::oneOf;

// Everything below works on one tree of record files. The entry point cuts its input into five
// records and writes them into this tree; users, tasks and enrollments then query them by the
// fixed names fz, fl, ft, fe and fa and check the answers. The tree outlives a run, so records
// whose bytes did not change stay in place. The language record set up here is constant text and
// takes nothing from the input.
kado_test::RecordTree& scratch()
{
    return kado_fuzz::scratchTree("records", [](kado_test::RecordTree& tree) {
        tree.language("fl", "Info:\n\tDescription = fuzz\n");
        kado_test::RecordTree::makeDirectory(tree.userDir("fz"));
    });
}

// Queries by name first, then the listing, then the defaults. Failed queries must still leave a
// valid text in out, because checkText runs whatever the code was.
void users(const char* user)
{
    Userid users;
    char* out = nullptr;
    check(oneOf(users.Exists(user), {0, 1}));
    check(oneOf(users.Query_Name(user, out), {0, -1}));
    checkText(out, 512);
    check(oneOf(users.Query_Description(user, out), {0, -1}));
    checkText(out, 512);
    for (const char* item : {"Version", "sm_user_directory", "Name"}) {
        check(oneOf(users.Query_Info(user, item, out), {0, -1}));
        checkText(out, 512);
    }
    check(oneOf(users.Displayable(user), {0, 1}));
    check(oneOf(users.Is_Sys_Admin(user, nullptr), {0, -1}));

    StrLst ids, names, descriptions;
    for (StrLst* list : {&ids, &names, &descriptions})
        list->Initialize(2, 8);
    check(users.List(ids, names, descriptions) == 0);
    // The tree holds the single user fz, so a listing has one entry or none, and the three lists
    // must stay parallel because the loop below uses one index for all.
    check(ids.Size() <= 1 && names.Size() == ids.Size() && descriptions.Size() == ids.Size());
    for (int i = 0; i < ids.Size(); ++i) {
        check(std::strcmp(ids.Member(i), "fz") == 0);
        checkText(names.Member(i), 512);
        checkText(descriptions.Member(i), 512);
    }

    Defaults defaults;
    using Query = int (Defaults::*)(const char*, char*&);
    for (Query query :
         {&Defaults::Query_Topics, &Defaults::Query_Taskid, &Defaults::Query_Enrollid}) {
        out = nullptr;
        int result = (defaults.*query)(user, out);
        check(oneOf(result, {0, 62, 64}));
        checkText(out, 512);
        // A refusal must answer with an empty string, not a null pointer: out was reset to null
        // above and is dereferenced here.
        check(result == 0 || *out == '\0');
    }
}

// The directory names the task folder of language fl. Task and topic are written from the same
// bytes, so Exists must find both, whatever the record says.
void tasks(const std::string& directory)
{
    const char* dir = directory.c_str();
    Taskid taskid;
    char* out = nullptr;
    for (int topic : {0, 1}) {
        check(taskid.Exists("ft", "", out, topic) == 1);
        check(out != nullptr && std::strlen(out) > 6);
    }
    using Query = int (Taskid::*)(const char*, const char*, char*&);
    for (Query query :
         {&Taskid::Query_Language, &Taskid::Query_Description, &Taskid::Query_Preferred,
          &Taskid::Query_AcousticID, &Taskid::Query_Alphabet}) {
        out = nullptr;
        check(oneOf((taskid.*query)("ft", dir, out), {0, -1}));
        // Unlike the user queries, these may leave out null, so the text is checked only when one
        // was set.
        if (out != nullptr) checkText(out, 512);
    }
    unsigned int bits = 0;
    check(taskid.Query_Attributes("ft", dir, bits) == 0);
    // Just the three lowest bits may be set, for any record content.
    check(bits < 8);
    int16_t rate = 0;
    check(oneOf(taskid.Query_SampleRate("ft", dir, rate), {0, -1}));
    // Cleared so that a rate left by Query_SampleRate, perhaps a negative one, cannot decide the
    // check below.
    rate = 0;
    check(taskid.GetAidRate(scratch().acousticIdRecord("fl", "fa").c_str(), rate) == 0);
    check(rate >= 0);
    check(oneOf(taskid.Displayable("ft", dir), {0, 1}));

    StrLst ids, languages, descriptions, alphabets;
    for (StrLst* list : {&ids, &languages, &descriptions, &alphabets})
        list->Initialize(2, 8);
    ShortLst rates;
    rates.Initialize(2);
    growable_array<unsigned int> attributes;
    int count = -1;
    check(taskid.List("", ids, languages, descriptions, alphabets, &rates, attributes, count, 0) ==
          0);
    check(ids.Size() <= 1 && attributes.count == ids.Size() && rates.Size() == ids.Size());
    check(languages.Size() == ids.Size() && alphabets.Size() == ids.Size());
    for (int i = 0; i < ids.Size(); ++i) {
        check(std::strcmp(ids.Member(i), "ft") == 0 && attributes.items[i] < 8);
        check(*languages.Member(i) != '\0' && *descriptions.Member(i) != '\0');
    }
    count = -1;
    // The lists are passed again without being initialized anew, so the size limit of one also
    // fails if this call adds its entry to one from the first listing. Here 62 is an accepted
    // answer, and count is checked only on success.
    int listed =
        taskid.List("ft", ids, languages, descriptions, alphabets, nullptr, attributes, count, 1);
    check(oneOf(listed, {0, 62}));
    if (listed == 0) check(count >= 0 && count <= ids.Size() && ids.Size() <= 1);
}

// The record file exists whatever its bytes are, so Exists and the mapping to a path must succeed;
// the queries of its content may refuse.
void enrollments(const char* user, const char* enroll)
{
    Enrollid enrollid;
    char* out = nullptr;
    check(enrollid.Exists(user, enroll) == 1);
    char* path = nullptr;
    check(enrollid.Map_To_Edes_File(user, enroll, path) == 0);
    // A copy, so the name stays usable for Query_AliasName whatever later calls do to the buffer
    // behind path.
    const std::string record = path;
    int16_t rate = 0;
    check(enrollid.Query_SamplingRate(record.c_str(), rate) == 0);

    using Text = int (Enrollid::*)(const char*, const char*, char*&);
    for (Text query :
         {&Enrollid::Query_SignalNoise, &Enrollid::Query_Language, &Enrollid::Query_Description,
          &Enrollid::Query_Script, &Enrollid::Query_Alphabet}) {
        out = nullptr;
        check(oneOf((enrollid.*query)(user, enroll, out), {0, -1}));
        checkText(out, 512);
    }
    int value = 0;
    check(oneOf(enrollid.Query_Percent(user, enroll, value), {0, -1}));
    check(oneOf(enrollid.Query_Optimize(user, enroll, value), {0, -1}));
    for (int16_t item : {35, 36, 37, 39}) {
        check(oneOf(enrollid.Query_Command_Timeout(user, enroll, item, value), {0, -1}));
        // Item 37 must give -1 with either return code. The variable still holds what item 36
        // left, so the call has to set it itself.
        if (item == 37) check(value == -1);
    }
    for (int16_t item : {11, 12, 50}) {
        check(oneOf(enrollid.Query_Rejection_Threshold(user, enroll, item, value), {0, -1}));
        if (item == 12) check(value == 5);
    }
    for (const char* stanza : {"Status", "Enroll", "script.a", "Info"}) {
        check(oneOf(enrollid.Query_Processed(user, enroll, stanza, value), {0, -1}));
        check(oneOf(enrollid.Query_Cluster(user, enroll, stanza, value), {0, -1}));
        int status = 0;
        int result = enrollid.Query_Status(user, enroll, status, stanza);
        check(oneOf(result, {0, -1}));
        // Success gives 1 to 4, refusal -1 or 110. The starting 0 is in neither set, so a call
        // that leaves status untouched fails here.
        check(result == 0 ? status >= 1 && status <= 4 : oneOf(status, {-1, 110}));
        // Room for five characters and the terminator. The array starts uninitialized and is
        // checked after a refusal too, so the call must terminate it in both cases.
        char version[6];
        check(
            oneOf(enrollid.Query_Version(user, enroll, version, sizeof(version), stanza), {0, -2}));
        checkText(version, sizeof(version));
        check(oneOf(enrollid.Query_AliasName(record.c_str(), stanza, out), {0, -1}));
        checkText(out, 22);
    }
    check(oneOf(enrollid.Displayable(user, enroll), {0, 1}));
    for (const char* item : {"Version", "samplingrate", "sm_user_trained"}) {
        out = nullptr;
        int result = enrollid.Query_Info(user, enroll, item, out);
        check(oneOf(result, {0, -1}));
        checkText(out, 512);
        if (result == 0 && std::strcmp(item, "sm_user_trained") == 0)
            check(std::strcmp(out, "TRUE") == 0 || std::strcmp(out, "FALSE") == 0);
    }
    // The record kept open: queries under both rules read it, and closing
    // it unchanged writes nothing.
    check(enrollid.Open(user, enroll, 0, 1) == 0);
    check(oneOf(enrollid.Query_Language(user, enroll, out), {0, -1}));
    check(oneOf(enrollid.Query_Optimize(user, enroll, value), {0, -1}));
    check(enrollid.Close() == 0);
}

}  // namespace

// Needs the nine header bytes before any record can be cut. The paths and global settings are set
// on each run before the queries, and the records are on disk before the first query reads them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9 || size > 1 << 16) return 0;
    kado_test::RecordTree& tree = scratch();
    sysvset(SPCH_USERS, tree.users().c_str());
    sysvset(SPCH_RO, tree.readOnly().c_str());
    enrollRetryPause = noPause;
    wsi_status.init_state = (data[0] & 1) ? 2 : 0;
    LoggerP->level = (data[0] & 2) ? LOG_LEVEL_3 : 0;

    std::string parts[5];
    size_t at = 9;
    for (int i = 0; i < 4; ++i) {
        // Low byte first: bytes 5 and 1 give 5 + 256 = 261. With i = 3 this reads bytes 7 and 8,
        // the last of the header.
        size_t length = (size_t)(data[1 + 2 * i] | data[2 + 2 * i] << 8);
        // A length past the end is cut: with size 20 and at 9, 261 becomes 11, and the records
        // after it are empty.
        if (length > size - at) length = size - at;
        parts[i].assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    parts[4].assign(reinterpret_cast<const char*>(data + at), size - at);
    // A record is written again only when it changed (a mutation mostly
    // changes one).
    static std::string written[5];
    // The first run must write all five records, even empty ones. An empty part equals the initial
    // empty entry in written, so without this flag its file would not be created and the existence
    // checks would fail.
    static bool fresh = true;
    for (int i = 0; i < 5; ++i) {
        if (!fresh && parts[i] == written[i]) continue;
        switch (i) {
            case 0:
                tree.user("fz", parts[0]);
                break;
            case 1:
                tree.enrollment("fz", "fe", parts[1]);
                break;
            case 2:
                tree.status("fz", "fe", parts[2]);
                break;
            case 3:
                tree.task("fl", "ft", parts[3]);
                tree.topic("fl", "ft", parts[3]);
                break;
            default:
                tree.acousticId("fl", "fa", parts[4]);
        }
        written[i] = parts[i];
    }
    fresh = false;

    users("fz");
    tasks(tree.tasksDir("fl"));
    enrollments("fz", "fe");
    return 0;
}
