// FuserAssist: a side stream kept in step with an observation model.
#include "fe_fuser_assist_impl_kado.h"

#include <gtest/gtest.h>

#include "connector_log_capture.h"

#include "fe_fuser_assist_fe_impl_kado_doubles.h"
#include "frame_buffer_kado.h"
#include "obs_model_itf_kado.h"

namespace {

using namespace Kado;

// A model that pushes frame i = {i} into its side buffer the first time it
// advances over frame i.  It can prepare `ready` frames.
class SideStreamModel : public ObsModelItf<float> {
public:
    SideStreamModel() : side(kado_test::SideStreamModule::SideParams()) {}

    int get_frame_index() const override { return index; }
    // The request is recorded before seek_ok is looked at, so refused moves show up in seeks as
    // well.
    bool set_frame_index(int frame) override
    {
        seeks.push_back(frame);
        if (!seek_ok) {
            get_error_info().set_error("cannot seek", 110, "", 0);
            return false;
        }
        index = frame;
        return true;
    }
    StatusCode prep_frame(bool, DataStatus* status) override
    {
        ++preps;
        // Tested before ready, so a frame that is both broken and not ready fails instead of
        // waiting.
        if (index >= broken) {
            get_error_info().set_error("model broke", 9, "", 0);
            return statusErrE;
        }
        if (index >= ready) return statusWaitE;
        if (status) status->set_word(2);
        return statusOkE;
    }
    float get_log_prob(int) override { return 0.0f; }
    // Side frames stay without gaps or repeats wherever the index was set: with produced 4 and
    // index 4 one frame is pushed, with produced 2 and index 0 none. The index moves on in either
    // case.
    bool advance_frame() override
    {
        while (produced <= index) {
            float const v = static_cast<float>(produced);
            side.push_frame(&v, 1, DataStatus(2), false);
            ++produced;
        }
        ++index;
        return true;
    }

    FrameBuffer<float> side;
    std::vector<int> seeks;
    int index = 0;
    int produced = 0;
    int ready = 0;
    int preps = 0;
    // Far above the indices used in these tests, so preparation fails only where a test lowers it.
    int broken = 1 << 30;  // frames from here on fail
    bool seek_ok = true;
};

struct FuserAssistFixture : ::testing::Test {
    // The secondary is the model's side buffer itself, without a reader in between. model is
    // declared before fuser because the fuser is given addresses inside it.
    FuserAssistFixture() : fuser(ParamSet(), &model, &model.side)
    {
        model.side.open_segment(ParamSet());
    }
    kado_test::ConnectorLogCapture log{"VERBOSE"};
    SideStreamModel model;
    FuserAssist<float, float> fuser;
    float out = -1.0f;
    DataStatus status;
};

TEST_F(FuserAssistFixture, FrameInTheSecondaryLeavesTheModelAlone)
{
    model.ready = 2;
    model.read_frame(nullptr, false, nullptr);
    // The model's own read has made side frame 0. The record of seeks is cleared and preps noted
    // afterwards, so what follows shows the fuser's calls alone.
    model.seeks.clear();
    int const preps = model.preps;
    ASSERT_EQ(statusOkE, fuser.read_frame(&out, false, &status));
    EXPECT_EQ(0.0f, out);
    EXPECT_EQ(preps, model.preps);
    EXPECT_TRUE(model.seeks.empty());
    EXPECT_EQ(2u, fuser.get_last_status().get_word());
}

TEST_F(FuserAssistFixture, ModelBeyondTheSecondaryIsPositionedAndLeftAfterTheFrame)
{
    model.ready = 10;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(statusOkE, fuser.read_frame(&out, false, &status));
    // The model's consumers moved it on to 7, without a side frame beyond 3.
    model.index = 7;
    model.seeks.clear();
    // The model is moved back from 7 to 4 and advances over frame 4, which pushes it. It then
    // stays at 5 instead of returning to 7; the single entry in seeks proves that no second move
    // took place.
    ASSERT_EQ(statusOkE, fuser.read_frame(&out, false, &status));
    EXPECT_EQ(4.0f, out);
    EXPECT_EQ(std::vector<int>{4}, model.seeks);
    EXPECT_EQ(5, model.get_frame_index());
    EXPECT_EQ(5, fuser.get_frame_index());
}

// The counterpart of the test above: the model starts on the wanted frame, not beyond it. Making
// frame 0 takes it to 1, and the one recorded seek is the return to 0.
TEST_F(FuserAssistFixture, ModelThatMovesOnIsPutBack)
{
    model.ready = 3;
    ASSERT_EQ(statusOkE, fuser.read_frame(&out, false, &status));
    EXPECT_EQ(0.0f, out);
    EXPECT_EQ(0, model.get_frame_index());
    EXPECT_EQ(std::vector<int>{0}, model.seeks);
}

// With no frame ready the model's wait is passed on as it is: no error, no move of the model and
// nothing written to out.
TEST_F(FuserAssistFixture, WaitingModelGivesWait)
{
    model.ready = 0;
    EXPECT_EQ(statusWaitE, fuser.read_frame(&out, false, &status));
    EXPECT_EQ(0, model.get_frame_index());
    EXPECT_EQ(-1.0f, out);
}

TEST_F(FuserAssistFixture, InternalReadCompletesWhatTheSecondaryLacks)
{
    model.ready = 10;
    model.read_frame(nullptr, false, nullptr);
    model.read_frame(nullptr, false, nullptr);  // side frames 0 and 1 exist
    model.index = 0;
    model.seeks.clear();
    // The caller supplies no storage. The call sets both pointers, and a positive result is the
    // number of frames that stand one after the other behind data.
    float* data = nullptr;
    DataStatus* words = nullptr;
    // Frames 0 and 1 are in the side buffer, so the model has to make 2, 3 and 4 only. It is
    // placed on 2, runs to 5 and is put back on 0, while the fuser moves on by all five.
    ASSERT_EQ(5, fuser.read_n_frames_internal(data, 5, false, &words));
    ASSERT_NE(nullptr, data);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(static_cast<float>(i), data[i]);
    EXPECT_EQ(5, model.produced);
    // Positioned at 2, put back on 0.
    EXPECT_EQ((std::vector<int>{2, 0}), model.seeks);
    EXPECT_EQ(5, fuser.get_frame_index());
}

TEST_F(FuserAssistFixture, InternalReadReturnsWhatTheModelCouldMake)
{
    model.ready = 3;
    float* data = nullptr;
    DataStatus* words = nullptr;
    // Five frames are asked for but the model stops after three. A short count is a success,
    // neither wait nor error, and the fuser advances by the three frames returned.
    ASSERT_EQ(3, fuser.read_n_frames_internal(data, 5, false, &words));
    EXPECT_EQ(3, fuser.get_frame_index());
    EXPECT_EQ(0, model.get_frame_index());
}

TEST_F(FuserAssistFixture, ModelThatCannotBePositionedFails)
{
    model.ready = 10;
    // The model stands at 3 while the fuser wants frame 0, so both kinds of read depend on a move
    // that is refused.
    model.index = 3;
    model.seek_ok = false;
    EXPECT_EQ(statusErrE, fuser.read_frame(&out, false, &status));
    EXPECT_EQ(0u,
              fuser.get_error_info().get_message().find("Error setting primary stream to frame 0"));
    float* data = nullptr;
    DataStatus* words = nullptr;
    EXPECT_EQ(statusErrE, fuser.read_n_frames_internal(data, 2, false, &words));
}

// A model that fails to make a frame fails both reads with its own reason;
// the frames the secondary already holds are still served.
TEST_F(FuserAssistFixture, ModelThatFailsAFrameFailsTheRead)
{
    model.ready = 10;
    model.broken = 2;
    float* data = nullptr;
    DataStatus* words = nullptr;
    // The model gets through frames 0 and 1 and fails on 2, and the whole read fails with it. The
    // message names frame 0, where this read began, while code 9 is the model's own.
    EXPECT_EQ(statusErrE, fuser.read_n_frames_internal(data, 4, false, &words));
    EXPECT_EQ(9, fuser.get_error_info().get_code());
    EXPECT_NE(std::string::npos, fuser.get_error_info().get_message().find("model broke"));
    EXPECT_NE(std::string::npos,
              fuser.get_error_info().get_message().find("Error reading primary stream frame 0"));

    // The old error is cleared so that the checks below cannot pass on what the first read left
    // behind.
    fuser.get_error_info().clear();
    model.index = 0;
    ASSERT_EQ(statusOkE, fuser.read_frame(&out, false, &status));
    EXPECT_EQ(0.0f, out);
    ASSERT_EQ(statusOkE, fuser.read_frame(&out, false, &status));
    EXPECT_EQ(1.0f, out);
    // Single reads get frames 0 and 1 from the side buffer and fail on reaching 2. This time the
    // message names frame 2, because that is where the read starts, and the fuser's index stays
    // there.
    EXPECT_EQ(statusErrE, fuser.read_frame(&out, false, &status));
    EXPECT_EQ(9, fuser.get_error_info().get_code());
    EXPECT_NE(std::string::npos,
              fuser.get_error_info().get_message().find("Error reading primary stream frame 2"));
    EXPECT_EQ(2, fuser.get_frame_index());
}

}  // namespace
