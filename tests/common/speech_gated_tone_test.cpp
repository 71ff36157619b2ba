// Speech detection end to end, through the engine alone: the tone
// language's package with a composition of the PCM connector, power
// spectrum, mel cepstrum, the three-class exp-model, the model-based speech
// detector and the speech-gated filter over the PCM connector's frames,
// whose frames a frame buffer takes.  Utterances of 0.5 to 1.5 s of silence,
// then speech: the client hears the onset through its speech call-back and
// sees where the gated audio starts through its save-audio call-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adaptation_fixtures.h"
#include "blob_object_builder.h"
#include "engine_driver.h"
#include "kado_log_capture.h"
#include "labeler_model.h"
#include "object_builder_itf_kado.h"
#include "scripted_callbacks.h"
#include "test_util.h"
#include "tone_exp_model.h"
#include "tone_language.h"

namespace {

int const kShift = kado_tools::kToneShift;
// 20 ms packets.
int const kPacket = kado_tools::kToneRate / 50;

// An utterance whose speech starts after `silence` samples of the
// utterance's own silence (repeated as needed); false when it has none.
bool Delayed(kado_tools::ToneUtterance const& u, int64_t silence, std::vector<int16_t>& out)
{
    std::vector<int16_t> quiet;
    int64_t onset = -1;
    for (kado_tools::ToneSegment const& s : u.segments) {
        if (s.unit == 0) {
            quiet.insert(quiet.end(), u.samples.begin() + s.begin, u.samples.begin() + s.end);
        } else if (onset < 0) {
            onset = s.begin;
        }
    }
    if (quiet.size() < 400 || onset < 0) return false;
    out.clear();
    for (int64_t i = 0; i < silence; ++i)
        out.push_back(quiet[size_t(i) % quiet.size()]);
    out.insert(out.end(), u.samples.begin() + onset, u.samples.end());
    return true;
}

struct Errors {
    std::vector<int> values;
    int within(int bound) const
    {
        return int(std::count_if(values.begin(), values.end(),
                                 [bound](int e) { return std::abs(e) <= bound; }));
    }
    void report(char const* what) const
    {
        std::vector<int> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        double mean = 0;
        for (int e : sorted)
            mean += e;
        mean /= double(std::max<size_t>(sorted.size(), 1));
        std::printf(
            "%s: onset error over %zu utterances: mean %.2f frames, 10th percentile %d, "
            "90th percentile %d, within 10 frames %d\n",
            what, sorted.size(), mean, sorted[sorted.size() / 10], sorted[sorted.size() * 9 / 10],
            within(10));
    }
};

TEST(SpeechGatedToneTest, OnsetsOfTheDetectorAndTheGatedAudio)
{
    kado_test::ensure_master_logger();
    kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(7);
    kado_tools::ToneTraining training;
    training.utterances = 30;
    kado_tools::LabelerModelRecipe labeler;
    std::vector<float> init_mean;
    kado_tools::LabelerModel model;
    std::string error;
    ASSERT_TRUE(kado_tools::TrainToneModel(language, training, labeler, init_mean, error) &&
                kado_tools::BuildLabelerModel(labeler, model, error))
        << error;
    std::vector<uint32_t> const package = kado_tools::TonePackageImage(model, init_mean);

    kado_test::BlobObjectBuilder builder;
    builder.put_bytes("tone_expmodel", "ExpModel",
                      kado_tools::ExpModelBlob(kado_test::ToneExpModel(language)));
    // The composition: no labeler and no search; the frame buffer pulls the
    // gated PCM frames.  Detector and PCM frames are one to one.
    Kado::ParamSet params;
    params.insert("rec.modules", "fft + cep + expm + spdet + gate + buf");
    params.insert("rec.fft.input.1.source", "pcm_connector");
    params.insert("rec.producers", "buf");
    params.insert("composition.search.source", "");
    params.insert("rec.pcm.buffer.size", 2000);
    params.insert("rec.expm.type", "exp_model");
    params.insert("rec.expm.input.1.source", "cep");
    params.insert("rec.expm.expmodel_file", "tone_expmodel");
    params.insert("rec.expm.builder_type", "tone_objects");
    params.insert("rec.expm.tone_objects.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<Kado::ObjectBuilderItf*>(&builder));
    params.insert("rec.spdet.type", "spdet");
    params.insert("rec.spdet.input.1.source", "expm");
    params.insert("rec.spdet.window_len", 6);
    params.insert("rec.spdet.min_decision_time", 3);
    params.insert("rec.gate.type", "spdet_filter");
    params.insert("rec.gate.input.1.source", "pcm_connector");
    params.insert("rec.gate.input.1.name", "secondary");
    params.insert("rec.gate.input.2.source", "spdet");
    params.insert("rec.gate.input.2.name", "primary");
    params.insert("rec.gate.frame_rate_ratio_pri2sec", 1.0);
    params.insert("rec.gate.make_save_audio_callback", true);
    params.insert("rec.buf.type", "frame_buffer_float");
    params.insert("rec.buf.input.1.source", "gate");

    kado_test::ScriptedCallbacks client;
    kado_tools::EngineDriver driver(&client);
    ASSERT_TRUE(driver.initialize(package.data(), package.size() * 4, error, params)) << error;
    Kado::KadoLxEngine& engine = driver.engine();

    Errors detector, gate;
    int utterances = 0;
    for (uint64_t seed = 5001; utterances < 100 && seed < 5300; ++seed) {
        kado_tools::ToneUtterance const u = kado_tools::GenerateRandomToneUtterance(
            language, 3, kado_tools::ToneConditions(), seed);
        // 0.5 to 1.5 s of silence, a whole number of frames.
        int64_t const silence = (50 + int64_t(seed * 37 % 101)) * kShift;
        std::vector<int16_t> samples;
        if (!Delayed(u, silence, samples)) continue;
        ++utterances;
        int const onset = int(silence / kShift);
        client.speech.clear();
        client.saved.clear();
        client.saved_speech.clear();
        for (size_t at = 0; at < samples.size(); at += size_t(kPacket)) {
            int const count = int(std::min(samples.size() - at, size_t(kPacket)));
            ASSERT_TRUE(engine.addAudio(samples.data() + at, count, false));
            ASSERT_NE(engine.run(Kado::runUntilIdleE), Kado::statusErrE) << "seed " << seed;
        }
        ASSERT_TRUE(engine.addAudio(nullptr, 0, false));
        ASSERT_NE(engine.run(Kado::runUntilIdleE), Kado::statusErrE) << "seed " << seed;
        ASSERT_TRUE(engine.stop(Kado::stopSegmentE));

        // The detector's first speech call, at 10 ms per frame.
        int heard = -1;
        for (auto const& call : client.speech) {
            if (call.value) {
                heard = call.time / 10;
                break;
            }
        }
        // The gated audio: one call without samples per frame skipped, then
        // the frames from the onset on, 80 samples each.
        int skipped = 0;
        while (skipped < int(client.saved.size()) && client.saved[size_t(skipped)].time == 0)
            ++skipped;
        ASSERT_LT(skipped, int(client.saved.size())) << "seed " << seed << ": no gated audio";
        EXPECT_EQ(client.saved[size_t(skipped)].value, kShift);
        detector.values.push_back(heard < 0 ? 1000 : heard - onset);
        gate.values.push_back(skipped - onset);
    }
    ASSERT_EQ(utterances, 100);
    detector.report("speech call-back");
    gate.report("gated audio");
    EXPECT_GE(detector.within(10), 95);
    EXPECT_GE(gate.within(10), 95);
}

}  // namespace
