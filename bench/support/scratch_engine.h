// The server core in a process of its own with the scripted bridge, on a
// scratch folder of its own: a run directory, a user tree (user u1 with
// enrollment e1 and task t1 of En_US) and the tests' fault library as the
// engine's default audio library.  Everything is removed afterwards.
#ifndef KADO_BENCH_SCRATCH_ENGINE_H
#define KADO_BENCH_SCRATCH_ENGINE_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "message_line.h"
#include "record_tree.h"
#include "server_process.h"
#include "smlayout.h"
#include "smmsg.h"

namespace kado_bench {

class ScratchEngine {
public:
    // `pattern` is mkdtemp's ("/tmp/name-XXXXXX"), `config` the engine's
    // configuration.
    ScratchEngine(const std::string& pattern, const std::string& config)
    {
        std::string name = pattern;
        const char* made = mkdtemp(&name[0]);
        if (!made) return;
        dir_ = made;
        for (const char* sub : {"/run", "/log", "/db", "/bin"})
            mkdir((dir_ + sub).c_str(), 0775);
        // The engine's default audio library: the tests' fault library of
        // the build tree (beside the engine's folder).
        std::string engine = kado_test::ServerProcess::program();
        std::ifstream library(
            engine.substr(0, engine.rfind("/tests/")) + "/audio_library/audfault.so",
            std::ios::binary);
        std::ofstream(dir_ + "/bin/audlinux.so", std::ios::binary) << library.rdbuf();
        setenv("SPCH_BIN", (dir_ + "/bin").c_str(), 1);
        kado_test::RecordTree tree(dir_ + "/db");
        tree.language("En_US", "Info:\n\tCodepage = 1252\n");
        tree.task("En_US", "t1", "Info:\n\tLanguage = En_US\nFiles:\n\tKado-Package = t1.pkg\n");
        tree.user("u1", "User:\n\tName = Ann\n");
        tree.enrollment("u1", "e1", "Enroll:\n\tLanguage = En_US\n");
        std::ofstream(dir_ + "/engine.cfg") << config;
        setenv("SPCH_USERS", tree.users().c_str(), 1);
        setenv("SPCH_RO", tree.readOnly().c_str(), 1);
        unsetenv("KADO_BRIDGE_LOG");
        unsetenv("KADO_SEAM_LOG");
        unsetenv("KADO_BRIDGE_SCRIPT");
        process_.reset(
            new kado_test::ServerProcess(dir_ + "/run", dir_ + "/engine.cfg", dir_ + "/log"));
    }
    ~ScratchEngine()
    {
        process_.reset();
        unsetenv("SPCH_BIN");
        if (!dir_.empty()) nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    ScratchEngine(const ScratchEngine&) = delete;
    ScratchEngine& operator=(const ScratchEngine&) = delete;

    bool ok() const { return process_ && process_->ok(); }
    std::string address() const { return process_->address(); }
    std::string run() const { return dir_ + "/run"; }

private:
    static int removeEntry(const char* path, const struct stat*, int, struct FTW*)
    {
        return remove(path);
    }

    std::string dir_;
    std::unique_ptr<kado_test::ServerProcess> process_;
};

// SM_INIT_RECOGNIZER for user u1, enrollment e1 and task t1 of the scratch
// engine's tree.
inline Message InitRecognizerRequest(int32_t override_lock = 0)
{
    Message message(make_spch_msg_with_data_area(256));
    int used = 0;
    // The audio session over the tests' fault library, whose descriptor
    // never becomes ready.
    const int fields[] = {SmInitRecognizer::USER_ID, SmInitRecognizer::ENROLLID,
                          SmInitRecognizer::TASK, SmInitRecognizer::AUDIO_SOURCE};
    const char* texts[] = {"u1", "e1", "t1", "pcm;audlinux.so;;fd=never"};
    for (int i = 0; i < 4; ++i)
        spch_set_body_int32(message.get(), fields[i],
                            spch_copy_string(nullptr, message.get(), texts[i], used));
    spch_set_body_int32(message.get(), SmInitRecognizer::OVERRIDE_LOCK, override_lock);
    build_spch_msg_hdr(message.get(), nullptr, SM_INIT_RECOGNIZER, SPCH_MSG_DATA_START + used, 1);
    return message;
}

}  // namespace kado_bench

#endif
