// Result delivery.  BM_RecognizePhraseReply: a phrase of 10 words with 5
// alternates of 10 words built and written to a socket pair that is
// drained after every result (microseconds and allocations per result).
// BM_ResultLatency: over loopback TCP against the server core in a process
// of its own with the scripted bridge, our audio library playing a 0.2 s
// WAV file at fast pace; from the moment the bridge is told the audio has
// ended (right after the last packet the library handed over; the bridge
// writes the time in its call log) to the client having read the
// SM_RECOGNIZED_PHRASE (p50 and p99 in microseconds over 200 utterances).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio_files.h"
#include "corvane.h"
#include "latency.h"
#include "message_line.h"
#include "record_tree.h"
#include "server_process.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "spchsock.h"
#include "wsi.h"
#include "wsi_direct.h"

namespace {

// ---- In-process: the phrase reply.

using Line = kado_bench::MessageLine;

void BM_RecognizePhraseReply(benchmark::State& state)
{
    static Line line;
    const int kPhrases = 6;
    const int kWords = 10 * kPhrases;
    static const char* const kSpellings[] = {"zero", "one", "two",   "three", "four",
                                             "five", "six", "seven", "eight", "nine"};
    std::vector<_SM_EVENT_WORD> words(kWords);
    for (int i = 0; i < kWords; ++i) {
        _SM_EVENT_WORD& word = words[i];
        word = _SM_EVENT_WORD{};
        word.tag = (1 << 16) | (i + 1);
        word.start_time = static_cast<uint32_t>(1000 + 120 * (i % 10));
        word.end_time = word.start_time + 110;
        word.vocab = "digits";
        word.spelling = kSpellings[i % 10];
        word.soundslike = kSpellings[i % 10];
    }
    std::vector<int32_t> boundaries;
    std::vector<int32_t> scores;
    std::vector<const char*> vocabs;
    for (int k = 0; k <= kPhrases; ++k)
        boundaries.push_back(10 * k);
    for (int k = 0; k < kPhrases; ++k) {
        scores.push_back(-100 - k);
        vocabs.push_back("digits");
    }
    WSI_Result result;
    result.words = words.data();
    result.word_entries = kWords;
    result.boundaries = boundaries.data();
    result.boundary_entries = static_cast<int>(boundaries.size());
    result.scores = scores.data();
    result.score_entries = kPhrases;
    result.vocabs = vocabs.data();
    result.vocab_entries = kPhrases;
    wsi_current.current_slot = line.slot();
    long before = kado_bench::allocations();
    for (auto _ : state) {
        WSI_Dir.Recognize_Phrase_Reply(kPhrases, kWords, 0, result);
        line.drain();
    }
    state.counters["allocs_per_result"] = static_cast<double>(kado_bench::allocations() - before) /
                                          static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecognizePhraseReply)->Unit(benchmark::kMicrosecond);

// ---- Over loopback TCP: the latency of a result.

using kado_bench::Message;

Message makeRequest(int type, int data = 0)
{
    Message message(make_spch_msg_with_data_area(data));
    build_spch_msg_hdr(message.get(), nullptr, type, SPCH_MSG_DATA_START, 1);
    return message;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A run directory, a user tree, our audio library with its file, the
// scripted bridge with a three-word phrase, the engine on them, and one
// recognition client.
class Engine {
public:
    Engine()
    {
        char pattern[] = "/tmp/kado-bench-result-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) return;
        dir_ = made;
        for (const char* sub : {"/run", "/log", "/db", "/bin", "/audio"})
            mkdir((dir_ + sub).c_str(), 0775);
        kado_test::RecordTree tree(dir_ + "/db");
        tree.language("En_US", "Info:\n\tCodepage = 1252\n");
        tree.task("En_US", "t1", "Info:\n\tLanguage = En_US\n");
        tree.user("u1", "User:\n\tName = Ann\n");
        tree.enrollment("u1", "e1", "Enroll:\n\tLanguage = En_US\n\tSample_Rate = 8000\n");
        std::ofstream(dir_ + "/engine.cfg") << "defaults:\n\tautokill_engine = false\n";
        // Our audio library of the build tree (beside the engine's folder).
        std::string engine = kado_test::ServerProcess::program();
        std::string build = engine.substr(0, engine.rfind("/tests/"));
        library_ = readFile(build + "/audio_library/audlinux.so");
        writeFile(dir_ + "/bin/audfile.so", library_);
        writeFile(dir_ + "/audio/short.wav",
                  kado_test::wav_image(kado_test::tone_bytes(0.2, 8000), 8000));
        writeFile(dir_ + "/bridge.script",
                  "result_word one digits 1 4\nresult_word two digits 5 9\n"
                  "result_word three digits 10 15\n");
        setenv("SPCH_USERS", tree.users().c_str(), 1);
        setenv("SPCH_RO", tree.readOnly().c_str(), 1);
        setenv("SPCH_BIN", (dir_ + "/bin").c_str(), 1);
        setenv("KADO_AUDIO_ROOT", (dir_ + "/audio").c_str(), 1);
        setenv("KADO_BRIDGE_SCRIPT", (dir_ + "/bridge.script").c_str(), 1);
        setenv("KADO_BRIDGE_LOG", log().c_str(), 1);
        unsetenv("KADO_SEAM_LOG");
        process_.reset(
            new kado_test::ServerProcess(dir_ + "/run", dir_ + "/engine.cfg", dir_ + "/log"));
    }
    ~Engine()
    {
        if (socket_ >= 0) close(socket_);
        process_.reset();
        for (const char* name :
             {"SPCH_BIN", "KADO_AUDIO_ROOT", "KADO_BRIDGE_SCRIPT", "KADO_BRIDGE_LOG"})
            unsetenv(name);
        if (!dir_.empty()) nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string log() const { return dir_ + "/bridge.log"; }

    // Attaches and initialises the client; false when either fails.
    bool client()
    {
        if (library_.empty() || !process_ || !process_->ok()) return false;
        socket_ = spch_socket_connect(process_->address().c_str());
        if (socket_ < 0) return false;
        Message attach(make_spch_msg_with_data_area(64));
        int used = 0;
        const int fields[] = {SmClient::HOST, SmClient::APP, SmClient::API};
        const char* texts[] = {"bench", "bench", "10.0"};
        for (int i = 0; i < 3; ++i)
            spch_set_body_int32(attach.get(), fields[i],
                                spch_copy_string(nullptr, attach.get(), texts[i], used));
        spch_set_body_int32(attach.get(), SmClient::SERVICES, 1);
        build_spch_msg_hdr(attach.get(), nullptr, SM_CLIENT, SPCH_MSG_DATA_START + used, 1);
        attach->appid = kAppId;
        if (!kado_bench::SendMessage(socket_, attach.get())) return false;
        Message reply = kado_bench::ReceiveMessage(socket_, SM_ROUTER);
        if (!reply || reinterpret_cast<const unsigned char*>(reply.get())[SmRouter::ACCEPT] != 'Y')
            return false;
        handle_ = spch_body_int32(reply.get(), SmRouter::HANDLE);

        Message init(make_spch_msg_with_data_area(256));
        used = 0;
        const int init_fields[] = {SmInitRecognizer::USER_ID, SmInitRecognizer::ENROLLID,
                                   SmInitRecognizer::TASK, SmInitRecognizer::AUDIO_SOURCE};
        const char* init_texts[] = {"u1", "e1", "t1", "pcm;audfile.so;;file=short.wav,pace=fast"};
        for (int i = 0; i < 4; ++i)
            spch_set_body_int32(init.get(), init_fields[i],
                                spch_copy_string(nullptr, init.get(), init_texts[i], used));
        build_spch_msg_hdr(init.get(), nullptr, SM_INIT_RECOGNIZER, SPCH_MSG_DATA_START + used, 1);
        return ask(std::move(init), SM_INIT_RECOGNIZER_REPLY) == 0;
    }
    int ask(Message message, int reply_type)
    {
        message->appid = kAppId;
        message->handle = handle_;
        if (!kado_bench::SendMessage(socket_, message.get())) return -1;
        Message reply = kado_bench::ReceiveMessage(socket_, reply_type);
        return reply ? reply->rc : -1;
    }
    // One utterance: the microseconds from the bridge's end of audio to the
    // phrase read, or a negative value when something failed.
    double utterance()
    {
        if (ask(makeRequest(SM_MIC_ON), SM_MIC_ON_REPLY) != 0) return -1;
        Message phrase = kado_bench::ReceiveMessage(socket_, SM_RECOGNIZED_PHRASE);
        auto read_at = std::chrono::steady_clock::now().time_since_epoch();
        if (!phrase || !kado_bench::ReceiveMessage(socket_, SM_UTTERANCE_COMPLETED)) return -1;
        long long ended = lastResultTime();
        if (ended <= 0) return -1;
        return static_cast<double>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(read_at).count() - ended) /
               1000.0;
    }

private:
    // The time the bridge logged with its last result (steady clock, ns).
    long long lastResultTime() const
    {
        std::ifstream in(log());
        std::string line;
        long long found = 0;
        while (std::getline(in, line)) {
            if (line.compare(0, 7, "result ") != 0) continue;
            std::istringstream fields(line.substr(7));
            long long kind = 0, phrases = 0, words = 0, at = 0;
            if (fields >> kind >> phrases >> words >> at) found = at;
        }
        return found;
    }

    static const int32_t kAppId = 0x100;
    std::string dir_;
    std::string library_;
    std::unique_ptr<kado_test::ServerProcess> process_;
    int socket_ = -1;
    int32_t handle_ = 0;
};

void BM_ResultLatency(benchmark::State& state)
{
    Engine engine;
    if (!engine.client()) return state.SkipWithError("no recognition client");
    std::vector<double> latencies;
    for (auto _ : state) {
        double us = engine.utterance();
        if (us < 0) return state.SkipWithError("an utterance failed");
        latencies.push_back(us);
    }
    kado_bench::ReportLatency(state, latencies);
}
BENCHMARK(BM_ResultLatency)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
