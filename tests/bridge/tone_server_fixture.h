// The server core over the real bridge in a process of its own, with the
// tone language's records: our audio library as the engine's default audio
// library under a name of the test's choosing, an audio root for the
// recordings, and user u3 with enrollment e3 and task tt of the tone
// language, whose package is the tone package.
#ifndef KADO_TESTS_BRIDGE_TONE_SERVER_FIXTURE_H
#define KADO_TESTS_BRIDGE_TONE_SERVER_FIXTURE_H

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../engine/reco_fixture.h"
#include "audio_files.h"
#include "build_tree.h"
#include "smmsgcnv.h"
#include "tone_fixture.h"

namespace kado_test {

class ToneServerTest : public reco_test::RecoServerTest {
protected:
    explicit ToneServerTest(std::string library) : library_(std::move(library)) {}

    void SetUp() override
    {
        RecoServerTest::SetUp();
        setenv("KADO_SERVER_PROGRAM", kado_test::binary_path("tests/server_engine_bridged").c_str(),
               1);
        write_file(dir_.file("bin") + "/" + library_,
                   read_file(kado_test::binary_path("audio_library/audlinux.so")));
        root_ = dir_.file("audio");
        mkdir(root_.c_str(), 0775);
        setenv("KADO_AUDIO_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KADO_AUDIO_ROOT");
        unsetenv("KADO_SERVER_PROGRAM");
        RecoServerTest::TearDown();
    }

    void toneTree(const ToneFixture& tone)
    {
        const std::string language = kado_tools::kToneLanguageName;
        tree_->language(language, "Info:\n\tDescription = Tones\n\tCodepage = 1252\n");
        std::string record = tree_->task(
            language, "tt",
            "Info:\n\tLanguage = " + language + "\nFiles:\n\tKado-Package = tone.pkg\n");
        write_file(record.substr(0, record.rfind('/')) + "/tone.pkg", tone.packageBytes());
        tree_->user("u3", "User:\n\tName = Tia\nDefaults:\n\tDefault_Enrollid = e3\n");
        tree_->enrollment("u3", "e3",
                          "Enroll:\n\tLanguage = " + language + "\n\tSample_Rate = 8000\n");
    }

    // The tone language's records (toneTree) and its isolated-word grammar
    // in the test's folder; the grammar's path.
    std::string toneTreeAndGrammar(const ToneFixture& tone)
    {
        toneTree(tone);
        std::string grammar = dir_.file("isolated.gpk");
        write_file(grammar, tone.isolated);
        return grammar;
    }

    // A recording of `utterance` as a wave file `name` in the audio root.
    void wav(const std::string& name, const kado_tools::ToneUtterance& utterance)
    {
        const std::vector<int16_t>& samples = utterance.samples;
        std::string data(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
        kado_test::write_file(root_ + "/" + name,
                              kado_test::wav_image(data, kado_tools::kToneRate));
    }

    // Task tt's parameters leave the tone package without its end-pointed
    // audio: the engine hands no audio back to be saved.
    void toneTaskWithoutEndpointedAudio()
    {
        const std::string language = kado_tools::kToneLanguageName;
        tree_->task(language, "tt",
                    "Info:\n\tLanguage = " + language +
                        "\nFiles:\n\tKado-Package = tone.pkg\n\tKado-Parameters = unsaved.par\n");
        write_file(tree_->tasksDir(language) + "/unsaved.par",
                   "composition.endpointed_audio.source = \"\";\n");
    }

    // The words of the phrase of one utterance of `client` (the microphone
    // on until the engine turns it off), each message awaited at most
    // timeout_ms; "(no answer)" or "(microphone refused CODE)" instead when
    // the utterance fails.  With numbered, the utterance number the
    // microphone's reply names ("#N") goes ahead of the words.
    static std::vector<std::string> utterance(reco_test::RawClient& client, int timeout_ms = 10000,
                                              bool numbered = false)
    {
        std::vector<std::string> words;
        if (!client.request(SM_MIC_ON)) return words;
        for (;;) {
            reco_test::Message message = client.receive(timeout_ms);
            if (!message) return {"(no answer)"};
            if (message->type == SM_MIC_ON_REPLY && message->rc != 0)
                return {"(microphone refused " + std::to_string(message->rc) + ")"};
            if (message->type == SM_MIC_ON_REPLY && numbered)
                words.push_back(
                    "#" + std::to_string(spch_body_int32(message.get(), SmMicOnReply::UTTNO)));
            if (message->type == SM_RECOGNIZED_PHRASE)
                for (std::string& spelling : firmWords(message.get()))
                    words.push_back(std::move(spelling));
            if (message->type == SM_MIC_STATE &&
                spch_body_int32(message.get(), SmMicState::MIC_STATE) == 1)
                return words;
        }
    }

    // The firm words of a phrase, its silences left out.
    static std::vector<std::string> firmWords(_SPCH_MSG* phrase)
    {
        std::vector<std::string> words;
        int count = 0;
        _SM_WORD* firm = nullptr;
        if (SmGetFirmWords(phrase, &count, &firm) == 0)
            for (int k = 0; k < count; ++k)
                if (firm[k].spelling && std::string(firm[k].spelling) != "sil")
                    words.push_back(firm[k].spelling);
        return words;
    }

    std::string library_;
    std::string root_;
};

}  // namespace kado_test

#endif
