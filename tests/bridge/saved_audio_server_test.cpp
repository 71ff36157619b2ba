// Saved audio through the server: the server core in a process of its own
// over the real bridge and the scripted speech engine (which hands every
// packet back through the save call-back, as speech or silence by a
// schedule), audio saving switched on in the configuration's variables, our
// audio library playing generated 16 kHz files at fast pace, and the files
// of the utterances read back by the independent reader and by sox.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../engine/reco_fixture.h"
#include "../engine/saved_audio_fixture.h"
#include "audio_files.h"
#include "build_tree.h"
#include "engine_package.h"
#include "grammar_package.h"
#include "run_program.h"
#include "smlayout.h"
#include "test_util.h"

namespace {

// Where two byte strings first differ (npos when equal), for a short report.
size_t firstDifference(const std::string& a, const std::string& b)
{
    if (a == b) return std::string::npos;
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k])
        ++k;
    return k;
}

uint32_t little(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;
using Fields = std::map<std::string, std::vector<std::string>>;

const int kRate = 16000;
const int kUtteranceSamples = 2 * kRate;

// The samples of utterance k (from 1): a tone of its own.
std::vector<int16_t> played(int k)
{
    return saved_audio::tone(kUtteranceSamples, 300.0 + 170.0 * k, kRate, 9000.0);
}

class SavedAudioServerTest : public reco_test::RecoServerTest {
protected:
    void SetUp() override
    {
        RecoServerTest::SetUp();
        setenv("KADO_SERVER_PROGRAM",
               kado_test::binary_path("tests/server_engine_scripted").c_str(), 1);
        kado_test::write_file(
            dir_.file("bin") + "/audfile.so",
            kado_test::read_file(kado_test::binary_path("audio_library/audlinux.so")));
        root_ = dir_.file("audio");
        mkdir(root_.c_str(), 0775);
        setenv("KADO_AUDIO_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        for (const char* name : {"KADO_AUDIO_ROOT", "KADO_SERVER_PROGRAM", "KADO_SCRIPTED_SPEECH",
                                 "KADO_SCRIPTED_RATE"})
            unsetenv(name);
        RecoServerTest::TearDown();
    }

    // The records of user u3 with a task of language EnUs whose package the
    // scripted engine takes as it is; the playlist of `utterances` files.
    void makeRecords(int utterances)
    {
        tree_->language("EnUs", "Info:\n\tDescription = Scripted\n\tCodepage = 1252\n");
        std::string task = tree_->task(
            "EnUs", "tt", "Info:\n\tLanguage = EnUs\nFiles:\n\tKado-Package = task.pkg\n");
        Kado::ParamSet description;
        description.insert("language", "EnUs");
        kado_test::PackageImage image = kado_test::PackageImage::Make(description, false);
        kado_test::write_file(task.substr(0, task.rfind('/')) + "/task.pkg",
                              std::string(image.data(), image.size()));
        tree_->user("u3", "User:\n\tName = Tia\nDefaults:\n\tDefault_Enrollid = e3\n");
        tree_->enrollment("u3", "e3", "Enroll:\n\tLanguage = EnUs\n\tSample_Rate = 16000\n");
        std::string list;
        for (int k = 1; k <= utterances; ++k) {
            std::vector<int16_t> samples = played(k);
            std::string data(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
            std::string name = "u" + std::to_string(k) + ".wav";
            kado_test::write_file(root_ + "/" + name, kado_test::wav_image(data, kRate));
            list += name + "\n";
        }
        kado_test::write_file(root_ + "/list.txt", list);
    }

    // Starts the server saving in `format` with the speech schedule given,
    // attaches a client and readies it to recognise.
    std::unique_ptr<RawClient> ready(const std::string& format, const std::string& schedule)
    {
        setenv("KADO_SCRIPTED_SPEECH", schedule.c_str(), 1);
        setenv("KADO_SCRIPTED_RATE", "16000", 1);
        std::string variables = "Variables:\n\tSPCH_PCMSAV = true\n";
        if (!format.empty()) variables += "\tSPCH_PCMFMT = " + format + "\n";
        startEngine("\tdiscard_session_data = false\n", variables);
        std::unique_ptr<RawClient> a = client(0x101);
        std::string bgf, image, error;
        EXPECT_TRUE(kado_tools::WriteBinaryGrammar("language EnUs;\n<r> = alpha | beta;\n", true,
                                                   bgf, error))
            << error;
        EXPECT_TRUE(kado_tools::WritePackage({{"bgf", bgf}, {"fsm", "GRAPH"}}, image, error))
            << error;
        std::string grammar = dir_.file("words.pkg");
        kado_test::write_file(grammar, image);
        // The microphone's state is notified to this client.
        EXPECT_TRUE(openSession(
            *a, "EnUs",
            std::string("pcm;audfile.so;;playlist=list.txt") + (pace_ ? ",pace=fast" : ""), "words",
            grammar));
        return a;
    }

    // Turns the microphone on and reads until the utterance is completed
    // and the microphone is off (the file is finished after the completion
    // is sent); the utterance's number (0 without one).
    int utterance(RawClient& a)
    {
        if (!a.request(SM_MIC_ON)) return 0;
        int number = 0;
        for (;;) {
            Message message = a.receive(20000);
            if (!message) return 0;
            if (message->type == SM_UTTERANCE_COMPLETED)
                number = spch_body_int32(message.get(), SmUtteranceCompleted::UTTNO);
            if (message->type == SM_MIC_STATE &&
                spch_body_int32(message.get(), SmMicState::MIC_STATE) == 1 && number != 0)
                return number;
        }
    }

    // The saved file of utterance n in the session's directory.
    std::string savedFile(int n)
    {
        const std::string name = std::to_string(n) + ".pcm";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
            if (entry.path().filename() == name) return entry.path().string();
        return "";
    }

    // Removes the saved files of earlier sessions.
    void removeSavedFiles()
    {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
            if (entry.path().extension() == ".pcm") found.push_back(entry.path());
        for (const auto& path : found)
            std::filesystem::remove(path);
    }

    // The independent reader's fields of a file, its samples decoded into
    // `samples`.
    static Fields readBack(const std::string& path, std::vector<int16_t>& samples)
    {
        std::string out, decoded = path + ".samples";
        EXPECT_EQ(kado_test::run_python("tools/saved_audio_read.py", {path, "--samples", decoded},
                                        out, true),
                  0)
            << out;
        Fields fields;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            size_t blank = line.find(' ');
            fields[line.substr(0, blank)].push_back(
                blank == std::string::npos ? "" : line.substr(blank + 1));
        }
        samples = saved_audio::samplesOf(kado_test::read_file(decoded));
        return fields;
    }
    static std::string one(const Fields& fields, const std::string& key)
    {
        auto it = fields.find(key);
        return it == fields.end() || it->second.empty() ? "(none)" : it->second[0];
    }
    static std::vector<std::string> all(const Fields& fields, const std::string& key)
    {
        auto it = fields.find(key);
        return it == fields.end() ? std::vector<std::string>() : it->second;
    }

    // sox accepts the WAV file and decodes it to the samples the reader gave.
    void soxAgrees(const std::string& path, const std::vector<int16_t>& samples)
    {
        std::string out, error;
        ASSERT_EQ(kado_tools::RunProgramCollect({"sox", "--i", path}, true, out, error), 0)
            << out << error;
        std::string raw = path + ".sox.raw";
        ASSERT_EQ(kado_tools::RunProgramCollect(
                      {"sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", raw}, true,
                      out, error),
                  0)
            << out << error;
        std::vector<int16_t> decoded = saved_audio::samplesOf(kado_test::read_file(raw));
        EXPECT_TRUE(decoded == samples) << decoded.size() << " against " << samples.size();
    }

    std::string root_;
    bool pace_ = true;  // fast pace
};

TEST_F(SavedAudioServerTest, EachUtterancesSpeechIsSavedInEachFormat)
{
    struct Format {
        const char* name;
        int tag;  // 0: the raw linear file
    };
    const int from = kRate / 2, to = 3 * kRate / 2;  // 0.5 s to 1.5 s
    for (Format f : {Format{"", 7}, Format{"adpcm", 17}, Format{"16BIT", 0}}) {
        SCOPED_TRACE(f.name);
        makeRecords(3);
        std::unique_ptr<RawClient> a = ready(f.name, "500-1500");
        ASSERT_TRUE(a);
        Aud_Conv reference;  // one converter for the session, as the server's
        if (f.tag == 17) saved_audio::initialize(reference, 9, 1010, 256);
        if (f.tag == 7) saved_audio::initialize(reference, 5, 512, 256);
        for (int k = 1; k <= 3; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(utterance(*a), k) << records();
            std::string path = savedFile(k);
            ASSERT_FALSE(path.empty()) << records();
            std::string file = kado_test::read_file(path);
            std::vector<int16_t> all_played = played(k);
            std::vector<int16_t> speech(all_played.begin() + from, all_played.begin() + to);
            std::vector<int16_t> samples;
            Fields fields = readBack(path, samples);
            if (f.tag == 0) {
                EXPECT_EQ(one(fields, "raw_tag"), "PCM8");
                EXPECT_EQ(one(fields, "raw_count"), std::to_string(speech.size()));
                EXPECT_TRUE(saved_audio::samplesOf(file.substr(16)) == speech);
                continue;
            }
            EXPECT_EQ(one(fields, "riff_size"), std::to_string(file.size() - 8));
            EXPECT_EQ(one(fields, "format_tag"), std::to_string(f.tag));
            EXPECT_EQ(one(fields, "channels"), "1");
            EXPECT_EQ(one(fields, "rate"), std::to_string(kRate));
            // The data: the speech converted as one stream.
            size_t stored = f.tag == 7 ? speech.size() : 256 * ((speech.size() + 504) / 505);
            saved_audio::Bytes expected =
                saved_audio::convert(reference, saved_audio::bytesOf(speech), stored);
            size_t at = std::stoul(one(fields, "data_offset"));
            std::string data = file.substr(at, std::stoul(one(fields, "data_size")));
            std::string want(expected.begin(), expected.end());
            EXPECT_EQ(firstDifference(data, want), std::string::npos)
                << data.size() << " bytes against " << want.size();
            if (f.tag == 7) {
                EXPECT_EQ(samples.size(), speech.size());
            }
            // One cue point and label where speech starts and one where it
            // ends: sample positions in the stored data, byte offsets in
            // the speech counted.
            const int linear = 2 * (to - from);
            const int end = f.tag == 7 ? linear / 2 : 2 * (linear * 256 / 1010);
            EXPECT_EQ(all(fields, "cue"),
                      (std::vector<std::string>{
                          "0 0 0", "1 " + std::to_string(end) + " " + std::to_string(end)}));
            EXPECT_EQ(all(fields, "label"),
                      (std::vector<std::string>{"0 0", "1 " + std::to_string(linear)}));
            soxAgrees(path, samples);
        }
        a.reset();
        server_.reset();
        removeSavedFiles();
    }
}

// Two speech segments give four cue points and labels; an utterance
// without speech an empty data chunk and the 24-byte tail; a client that
// detaches while it speaks leaves a complete file of what was saved.
TEST_F(SavedAudioServerTest, SegmentsNoSpeechAndADetachedClient)
{
    // 0.2 s to 0.6 s and 1.0 s to 1.4 s: 6400 samples each.
    makeRecords(1);
    std::unique_ptr<RawClient> a = ready("", "200-600,1000-1400");
    ASSERT_TRUE(a);
    ASSERT_EQ(utterance(*a), 1) << records();
    std::vector<int16_t> samples;
    Fields fields = readBack(savedFile(1), samples);
    EXPECT_EQ(one(fields, "data_size"), "12800");
    EXPECT_EQ(all(fields, "cue"),
              (std::vector<std::string>{"0 0 0", "1 6400 6400", "2 6400 6400", "3 12800 12800"}));
    EXPECT_EQ(all(fields, "label"),
              (std::vector<std::string>{"0 0", "1 12800", "2 12800", "3 25600"}));
    a.reset();
    server_.reset();
    removeSavedFiles();

    makeRecords(1);
    a = ready("", "");
    ASSERT_TRUE(a);
    ASSERT_EQ(utterance(*a), 1) << records();
    std::string path = savedFile(1);
    fields = readBack(path, samples);
    EXPECT_EQ(one(fields, "data_size"), "0");
    EXPECT_EQ(one(fields, "cues"), "0");
    EXPECT_EQ(kado_test::read_file(path).size(), 46u + 24u);
    a.reset();
    server_.reset();
    removeSavedFiles();

    // At the real pace the client leaves 1.2 s into the utterance.
    makeRecords(1);
    pace_ = false;
    a = ready("", "500-1500");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->request(SM_MIC_ON));
    ASSERT_TRUE(receiveType(*a, SM_MIC_ON_REPLY));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    a.reset();
    // The server finishes the file when it sees the client gone.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(server_test::kPromptMs);
    std::string file;
    for (;;) {
        path = savedFile(1);
        file = path.empty() ? "" : kado_test::read_file(path);
        if (file.size() > 46 && little(file, 4) == file.size() - 8 &&
            file.size() > 46 + little(file, 42))
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << records();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fields = readBack(path, samples);
    const size_t saved = std::stoul(one(fields, "data_size"));
    EXPECT_GT(saved, 0u);
    EXPECT_LE(saved, 16000u);
    std::vector<int16_t> speech = played(1);
    speech.erase(speech.begin(), speech.begin() + kRate / 2);
    speech.resize(saved);
    Aud_Conv reference;
    saved_audio::initialize(reference, 5, 512, 256);
    saved_audio::Bytes expected =
        saved_audio::convert(reference, saved_audio::bytesOf(speech), saved);
    EXPECT_EQ(firstDifference(kado_test::read_file(path).substr(46, saved),
                              std::string(expected.begin(), expected.end())),
              std::string::npos);
    EXPECT_EQ(all(fields, "cue").size(), 2u);
}

// With the RECO log type at level 2 and an audit directory, the utterance's
// diagnostic copy holds the saved file's bytes, and the binary query's
// timing report gives its duration (from the format and the rate) and its
// size.
TEST_F(SavedAudioServerTest, TheDiagnosticCopyAndItsDurationAndSize)
{
    struct Format {
        const char* name;
        const char* duration;  // milliseconds of the stored data
    };
    // Mu-law: 16000 bytes, a sample each; ADPCM: 32 blocks of 505 samples.
    for (Format f : {Format{"", "1000.00"}, Format{"adpcm", "1010.00"}}) {
        SCOPED_TRACE(f.name);
        makeRecords(1);
        std::unique_ptr<RawClient> a = ready(f.name, "500-1500");
        ASSERT_TRUE(a);
        // RECO (which shares the bits of LAT) at level 2, ENG and API at 1.
        ASSERT_TRUE(a->request(SM_SET, 52, 0x40000010 | 2));
        Message set = receiveType(*a, SM_SET_REPLY);
        ASSERT_TRUE(set && set->rc == 0);
        EXPECT_EQ(binary(*a, SM_SET_BINARY, SM_SET_BINARY_REPLY, 11, "audit").first, 0);
        // At this level the utterance is saved under the end-pointed name
        // in the log directory.
        mkdir(dir_.file("temp").c_str(), 0775);
        ASSERT_EQ(utterance(*a), 1) << records();
        std::string saved = kado_test::read_file(dir_.file("temp") + "/1.ep.pcm");
        ASSERT_GT(saved.size(), 46u);
        const std::string copy = run_dir() + "/audit/1.ep.pcm";
        EXPECT_TRUE(saved == kado_test::read_file(copy)) << copy;
        std::pair<int, std::string> report =
            binary(*a, SM_QUERY_BINARY, SM_QUERY_BINARY_REPLY, 12, "");
        EXPECT_EQ(report.first, 0);
        EXPECT_NE(report.second.find("epaudio-file=" + copy + ", epaudio-duration=" + f.duration +
                                     ", epaudio-bytes=" + std::to_string(saved.size()) + ","),
                  std::string::npos)
            << report.second;
        a.reset();
        server_.reset();
        removeSavedFiles();
        std::filesystem::remove_all(dir_.file("temp"));
    }
}

// The engine's time-out errors go to the client whose utterance timed out,
// not to the client served last.
TEST_F(SavedAudioServerTest, ATimeOutGoesToTheUtterancesClient)
{
    makeRecords(1);
    pace_ = false;
    std::unique_ptr<RawClient> a = ready("", "");
    ASSERT_TRUE(a);
    // The no-speech time-out, set through the audio source's settings.
    const std::string timeout("SD:No-Input-Timeout=300", 24);
    Message set(make_spch_msg_with_data_area(static_cast<int>(timeout.size()) + 8));
    std::memcpy(reinterpret_cast<char*>(set.get()) + SPCH_MSG_DATA_START, timeout.data(),
                timeout.size());
    spch_set_body_int16(set.get(), SmSetBinary::ITEM, 1);
    spch_set_body_int16(set.get(), SmSetBinary::LENGTH, static_cast<int16_t>(timeout.size()));
    spch_set_body_int32(set.get(), SmSetBinary::VALUE, SPCH_MSG_DATA_START);
    build_spch_msg_hdr(set.get(), nullptr, SM_SET_BINARY,
                       SPCH_MSG_DATA_START + static_cast<int>(timeout.size()), 1);
    set->appid = a->appid();
    set->handle = a->handle();
    ASSERT_TRUE(a->send_bytes(
        std::string(reinterpret_cast<const char*>(set.get()), static_cast<size_t>(set->length))));
    Message reply = receiveType(*a, SM_SET_BINARY_REPLY);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->rc, 0);
    std::unique_ptr<RawClient> b = client(0x202);
    ASSERT_TRUE(a->request(SM_MIC_ON));
    ASSERT_TRUE(receiveType(*a, SM_MIC_ON_REPLY));
    // B is served while A's utterance runs.
    ASSERT_TRUE(b->request(SM_QUERY, 14, 0));
    ASSERT_TRUE(receiveType(*b, SM_QUERY_REPLY));
    std::vector<Message> before;
    Message error = receiveType(*a, SM_REPORT_ENGINE_ERROR, &before, 10000);
    ASSERT_TRUE(error) << records();
    EXPECT_EQ(error->rc, SM_ENGINE_ERROR_NO_SPEECH);
    EXPECT_FALSE(b->receive(200));
}

// The save flags are their client's: what one client asked to be saved is
// not saved of the next client's utterance, the next client of its user
// starting from none.  (A client of another user attached beside it has a
// session of its own, whose flags are its own.)
TEST_F(SavedAudioServerTest, SaveFlagsEndWithTheirClient)
{
    makeRecords(2);
    setenv("KADO_SCRIPTED_SPEECH", "500-1500", 1);
    setenv("KADO_SCRIPTED_RATE", "16000", 1);
    // No saving in the configuration: only the clients ask for it.
    startEngine("\tdiscard_session_data = false\n");
    std::string bgf, image, error;
    ASSERT_TRUE(
        kado_tools::WriteBinaryGrammar("language EnUs;\n<r> = alpha | beta;\n", true, bgf, error))
        << error;
    ASSERT_TRUE(kado_tools::WritePackage({{"bgf", bgf}, {"fsm", "GRAPH"}}, image, error)) << error;
    const std::string grammar = dir_.file("words.pkg");
    kado_test::write_file(grammar, image);
    const std::string audio = "pcm;audfile.so;;playlist=list.txt,pace=fast";
    auto saveFlags = [](RawClient& client, int item, int value) {
        if (!client.request(item == 1 ? SM_SET : SM_QUERY, 1, value)) return -1;
        Message reply = receiveType(client, item == 1 ? SM_SET_REPLY : SM_QUERY_REPLY);
        if (!reply) return -1;
        return item == 1 ? reply->rc : spch_body_int32(reply.get(), SmSetReply::VALUE);
    };

    // A asks for the audio of its utterances and has it.
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_TRUE(openSession(*a, "EnUs", audio, "words", grammar));
    ASSERT_EQ(saveFlags(*a, 1, 2), 0);
    ASSERT_EQ(utterance(*a), 1) << records();
    EXPECT_NE(savedFile(1), "") << records();
    removeSavedFiles();
    ASSERT_TRUE(a->send_bytes(Request(SM_CLIENT_DETACH).bytes(a->appid(), a->handle())));
    EXPECT_TRUE(a->closed_by_server(server_test::kPromptMs));
    a.reset();
    ASSERT_TRUE(eventually([&] { return !userLocked("u3"); }));

    // B, the next client of the same user, starts from none.
    std::unique_ptr<RawClient> b = client(0x102);
    ASSERT_TRUE(openSession(*b, "EnUs", audio, "words", grammar));
    EXPECT_EQ(saveFlags(*b, 0, 0), 0);
    ASSERT_EQ(utterance(*b), 1) << records();
    EXPECT_EQ(savedFile(1), "") << records();
}

}  // namespace
