// The side-output streams of the energy modules.  The modules' frame
// processing is played here by small subclasses that fill the buffers the
// way the processing does: one audio frame and one track frame per frame.
#include "energy_silence_trace.h"
#include "energy_trace_kado.h"

#include <gtest/gtest.h>

#include "connector_log_capture.h"

namespace {

using namespace Kado;

// Processing of frame i: audio frame {i, i} into the speech buffer, track
// frame {10 i, ..} into the tracks buffer.  It can process `ready` frames.
template <class Module>
class ProcessingDouble : public Module {
public:
    ProcessingDouble() : Module(Params(), nullptr, nullptr) {}
    static ParamSet Params()
    {
        ParamSet ps;
        ps.insert("speech_buffer.compression_lag", -1);
        ps.insert("tracks_buffer.compression_lag", -1);
        return ps;
    }
    int get_dim() const override { return 2; }
    int get_frame_index() const override { return this->speech_buffer.get_frame_index(); }
    bool set_frame_index(int frame) override { return this->speech_buffer.set_frame_index(frame); }
    StatusCode read_frame(float* out, bool, DataStatus* status) override
    {
        int const index = get_frame_index();
        if (index > this->speech_buffer.get_last_written_frame()) {
            if (processed >= ready) return statusWaitE;
            float const audio[2] = {static_cast<float>(processed), static_cast<float>(processed)};
            float track[9];
            for (int k = 0; k < 9; ++k)
                track[k] = 10.0f * processed + k;
            this->speech_buffer.push_frame(audio, 2, DataStatus(2), false);
            this->tracks_buffer.push_frame(track, 9, DataStatus(2), false);
            ++processed;
        }
        return this->speech_buffer.read_frame(out, false, status);
    }
    bool open_segment(ParamSet const&) override
    {
        this->speech_buffer.open_segment(ParamSet());
        this->tracks_buffer.open_segment(ParamSet());
        if (this->energy_tracks) this->energy_tracks->open_segment(ParamSet());
        return true;
    }

    int processed = 0;
    int ready = 0;
};

template <class Module>
struct EnergyTracksTest : ::testing::Test {};

typedef ::testing::Types<EnergySilenceTrace, EnergyTrace> EnergyModules;
TYPED_TEST_SUITE(EnergyTracksTest, EnergyModules);

TYPED_TEST(EnergyTracksTest, TracksAreHandedOutOnceAndFollowTheModule)
{
    kado_test::ConnectorLogCapture log("WARNING");
    ProcessingDouble<TypeParam> module;
    module.ready = 3;
    FuserAssistFe<float>* tracks = module.get_energy_tracks();
    ASSERT_NE(nullptr, tracks);
    module.open_segment(ParamSet());
    EXPECT_EQ(nullptr, module.get_energy_tracks());
    EXPECT_EQ(1, log.count("get_energy_tracks can only be called once."));

    // The first stream keeps working: reading it runs the module on.
    float track[9] = {0};
    EXPECT_EQ(statusWaitE, tracks->read_frame(track, false, nullptr));
    EXPECT_EQ(1, module.processed);
    EXPECT_EQ(0, module.get_frame_index());
    ASSERT_EQ(statusOkE, tracks->read_frame(track, false, nullptr));
    EXPECT_EQ(0.0f, track[0]);
    ASSERT_EQ(statusOkE, tracks->read_frame(track, true, nullptr));
    EXPECT_EQ(10.0f, track[0]);
    EXPECT_EQ(8.0f + 10.0f, track[8]);

    // The module's own consumer still starts at frame 0.
    float audio[2];
    ASSERT_EQ(statusOkE, module.read_frame(audio, false, nullptr));
    EXPECT_EQ(0.0f, audio[0]);
}

TEST(EnergySilenceTraceTest, FilteredAudioIsHandedOutOnceAsAReaderOfTheSpeechBuffer)
{
    kado_test::ConnectorLogCapture log("WARNING");
    ProcessingDouble<EnergySilenceTrace> module;
    module.ready = 2;
    FuserAssistFe<float>* audio = module.get_filtered_audio();
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ(nullptr, module.get_filtered_audio());
    EXPECT_EQ(1, log.count("can get_filtered_audio only once."));
    // Both getters are independent of each other.
    ASSERT_NE(nullptr, module.get_energy_tracks());

    module.open_segment(ParamSet());
    audio->open_segment(ParamSet());
    float out[2] = {-1.0f, -1.0f};
    ASSERT_EQ(statusOkE, audio->read_frame(out, true, nullptr));
    EXPECT_EQ(0.0f, out[0]);
    ASSERT_EQ(statusOkE, audio->read_frame(out, true, nullptr));
    EXPECT_EQ(1.0f, out[0]);
    EXPECT_EQ(statusErrE, audio->read_frame(out, true, nullptr));  // nothing more to process
    EXPECT_EQ(0, module.get_frame_index());
}

}  // namespace
