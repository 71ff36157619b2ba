// Rank observation model: the rank table, the leaf tables of labelled
// frames, labelling in blocks of four as the consumers pull, the rank
// stream, the speech-score buffer, the log-probability view it hands out,
// and its construction errors.
#include "obsmodel_rlabelbq_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "blob_object_builder.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"
#include "rlabelbq_micro_model.h"
#include "scripted_frame_source.h"
#include "test_util.h"

using kado_test::BlobObjectBuilder;
using kado_test::RLabelBQMicroModel;
using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;

namespace {

uint32_t const kOk = Kado::dataOkE;
uint32_t const kSilence = Kado::dataSilenceE;

// The rank probabilities of ten leaves.
std::vector<float> const kTenRanks = {0.0f,  0.3f,  0.2f,  0.15f, 0.1f, 0.08f,
                                      0.06f, 0.05f, 0.03f, 0.02f, 0.01f};

// A frame at (x0, x1) with a status.
ScriptedFrame At(float x0, float x1, uint32_t status = kOk) { return {{x0, x1}, status}; }

class ObsModelRLabeBQTest : public ::testing::Test {
protected:
    // The micro model with ten leaves: at the origin the candidates are
    // prototypes 0 to 3, scoring 0.2 (leaf 7), 0.0 (leaf 2), -0.5 (leaf 9)
    // and -1.0 (leaf 9 again), so the list is (7, 2, 9).
    ObsModelRLabeBQTest()
    {
        kado_test::ensure_master_logger();
        model.set_sizes(2, 4, 8, 10);
        model.l3_map = {7, 2, 9, 9, 4, 0, 1, 2};
        model.l3_pr = {0.4f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        rank_probs = kTenRanks;
        params.insert("ac_weight", 1.0);
    }

    // Installs the model and makes the observation model over the frames.
    Kado::ObsModelRLabeBQ& Make(std::vector<ScriptedFrame> frames,
                                Kado::StatusCode after = Kado::statusEofE)
    {
        model.install(builder, params);
        params.insert("rank_prob_file", "rank_prob_file");
        builder.put_bytes("rank_prob_file", "vector_float",
                          BlobObjectBuilder::PackFloats(rank_probs));
        input.reset(new ScriptedFrameSource(2, std::move(frames), after));
        obs.reset(new Kado::ObsModelRLabeBQ(params, input.get()));
        return *obs;
    }
    // Make, then the view and the rank stream, then a segment.
    Kado::ObsModelRLabeBQ& Open(std::vector<ScriptedFrame> frames,
                                Kado::StatusCode after = Kado::statusEofE)
    {
        Make(std::move(frames), after);
        EXPECT_EQ(obs->get_error_info().get_code(), 0) << obs->get_error_info().get_message();
        view = obs->get_likelihood_itf();
        ranks = obs->get_rank_itf();
        EXPECT_TRUE(obs->open_segment(Kado::ParamSet()));
        return *obs;
    }
    float Log(double p) const { return static_cast<float>(std::log10(p)); }

    RLabelBQMicroModel model;
    BlobObjectBuilder builder;
    Kado::ParamSet params;
    std::vector<float> rank_probs;
    std::unique_ptr<ScriptedFrameSource> input;
    std::unique_ptr<Kado::ObsModelRLabeBQ> obs;
    Kado::ObsModelLogProbItf* view = nullptr;
    Kado::FrontEndItf<short>* ranks = nullptr;
};

TEST_F(ObsModelRLabeBQTest, RankTableAndUnlistedLeaves)
{
    model.set_sizes(2, 4, 8, 3);
    model.l3_map = {0, 1, 2, 0, 1, 2, 0, 1};
    rank_probs = {0.0f, 0.5f, 0.25f, 0.125f};
    kado_test::LogCapture log("WARNING");
    Kado::ObsModelRLabeBQ& m = Make({});
    ASSERT_EQ(m.get_error_info().get_code(), 0) << m.get_error_info().get_message();
    EXPECT_EQ(m.get_id_count(), 3);
    EXPECT_TRUE(log.contains("Default rank 500 is greater than number of leaves 3. Using 2"));
    EXPECT_EQ(m.get_rank_no_thrsh(), 2);
    EXPECT_FLOAT_EQ(m.get_rank_log_prob(0), Log(0.5));
    EXPECT_FLOAT_EQ(m.get_rank_log_prob(1), Log(0.25));
    EXPECT_FLOAT_EQ(m.get_rank_log_prob(2), Log(0.125));
}

// The list (7, 2, 9): those leaves take ranks 0, 1, 2, every other leaf the
// unlisted value; the view gives the labeler's own scores.
TEST_F(ObsModelRLabeBQTest, LeafTableOfAFrame)
{
    Kado::ObsModelRLabeBQ& m = Open({At(0, 0), At(0, 0), At(0, 0), At(0, 0)});
    Kado::DataStatus status;
    ASSERT_EQ(m.prep_frame(true, &status), Kado::statusOkE);
    EXPECT_EQ(status.get_word(), kOk);
    float const unlisted = m.get_rank_log_prob(m.get_rank_no_thrsh() - 1);
    EXPECT_EQ(m.get_rank_no_thrsh(), 9);
    for (int id = 0; id < 10; ++id) {
        float const expected = id == 7   ? Log(0.3)
                               : id == 2 ? Log(0.2)
                               : id == 9 ? Log(0.15)
                                         : unlisted;
        EXPECT_FLOAT_EQ(m.get_log_prob(id), expected) << id;
    }
    int best = -1;
    float score = 0.0f;
    EXPECT_TRUE(m.get_best_id(best, score));
    EXPECT_EQ(best, 7);
    EXPECT_FLOAT_EQ(score, Log(0.3));
    // Ids outside the model answer without reading.
    EXPECT_EQ(m.get_log_prob(-1), -1.0e10f);
    EXPECT_EQ(m.get_log_prob(10), -1.0e10f);

    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->get_id_count(), 10);
    ASSERT_EQ(view->prep_frame(false, &status), Kado::statusOkE);
    EXPECT_FLOAT_EQ(view->get_log_prob(7), 0.2f);
    EXPECT_FLOAT_EQ(view->get_log_prob(2), 0.0f);
    EXPECT_FLOAT_EQ(view->get_log_prob(9), -0.5f);
    EXPECT_FLOAT_EQ(view->get_log_prob(4), -0.5f);
    EXPECT_EQ(view->get_log_prob(10), -1.0e10f);
}

// A silence frame keeps the leaf table of the frame before it; the next
// speech frame loads its own.
TEST_F(ObsModelRLabeBQTest, SilenceKeepsThePreviousTable)
{
    Kado::ObsModelRLabeBQ& m = Open({At(0, 0), At(9, 9, kSilence), At(3, -3), At(3, -3), At(0, 0)});
    std::vector<float> first(10), second(10), third(10);
    Kado::DataStatus status;
    ASSERT_EQ(m.read_frame(first.data(), true, &status), Kado::statusOkE);
    ASSERT_EQ(m.read_frame(second.data(), true, &status), Kado::statusOkE);
    EXPECT_EQ(status.get_word(), kSilence);
    EXPECT_EQ(second, first);
    ASSERT_EQ(m.read_frame(third.data(), true, &status), Kado::statusOkE);
    EXPECT_NE(third, first);
    EXPECT_EQ(third[7], m.get_rank_log_prob(m.get_rank_no_thrsh() - 1));
    EXPECT_EQ(m.get_frame_index(), 3);
}

// Six frames: the second block reads two frames, meets the end and labels
// them with the last ok row in the two free rows, which are not stored.
TEST_F(ObsModelRLabeBQTest, PartialLastBlock)
{
    std::vector<ScriptedFrame> frames(6, At(0, 0));
    Kado::ObsModelRLabeBQ& m = Open(frames);
    for (int f = 0; f < 6; ++f) {
        m.set_frame_index(f);
        ASSERT_EQ(m.prep_frame(true, nullptr), Kado::statusOkE) << f;
    }
    EXPECT_EQ(m.get_labelled_frames(), 6);
    EXPECT_EQ(m.get_rank_buffer().get_last_published_frame(), 5);
    EXPECT_EQ(m.get_score_buffer().get_last_published_frame(), 5);
    EXPECT_EQ(m.get_labeler().get_frames_labelled(), 8);
    EXPECT_EQ(m.get_frame_count(), 6);
    m.set_frame_index(6);
    EXPECT_EQ(m.prep_frame(true, nullptr), Kado::statusEofE);
    m.set_frame_index(7);
    EXPECT_EQ(m.prep_frame(true, nullptr), Kado::statusErrE);
    m.set_frame_index(-1);
    EXPECT_EQ(m.prep_frame(true, nullptr), Kado::statusErrE);
}

// Labelling ahead: one prep_frame labels every frame the input delivers.
TEST_F(ObsModelRLabeBQTest, PrepFrameLabelsAhead)
{
    Kado::ObsModelRLabeBQ& m = Open(std::vector<ScriptedFrame>(9, At(0, 0)));
    ASSERT_EQ(m.prep_frame(true, nullptr), Kado::statusOkE);
    EXPECT_EQ(m.get_labelled_frames(), 9);
    EXPECT_EQ(m.get_frame_count(), 9);
}

// With circular rank and score buffers a segment many times the ring's
// length is read frame by frame as with growable buffers: the labelling
// runs at most half the ring (and a block) ahead of the frame asked for.
TEST_F(ObsModelRLabeBQTest, CircularBuffersLabelHalfTheRingAhead)
{
    constexpr int n = 200, ring = 16;
    std::vector<ScriptedFrame> frames;
    for (int f = 0; f < n; ++f)
        frames.push_back(f % 3 ? At(5, 5) : At(f % 5 == 0 ? 3 : 0, 0, f % 7 ? kOk : kSilence));
    // Every leaf's answer for every frame, and the frames labelled once
    // each frame was prepared.
    auto const walk = [](Kado::ObsModelRLabeBQ& m, std::vector<int>* labelled) {
        std::vector<float> out;
        for (int f = 0; f < n; ++f) {
            EXPECT_EQ(m.prep_frame(true, nullptr), Kado::statusOkE) << f;
            if (labelled) labelled->push_back(m.get_labelled_frames());
            for (int id = 0; id < 10; ++id)
                out.push_back(m.get_log_prob(id));
            m.advance_frame();
        }
        EXPECT_EQ(m.prep_frame(true, nullptr), Kado::statusEofE);
        return out;
    };
    std::vector<float> const growable = walk(Open(frames), nullptr);
    params.insert("rank_buffer.circular", true);
    params.insert("rank_buffer.size", ring);
    std::vector<int> labelled;
    Kado::ObsModelRLabeBQ& m = Open(frames);
    ASSERT_TRUE(m.get_rank_buffer().is_circular());
    EXPECT_EQ(walk(m, &labelled), growable);
    for (int f = 0; f < n; ++f) {
        EXPECT_GT(labelled[size_t(f)], f);
        EXPECT_LE(labelled[size_t(f)], f + ring / 2 + Kado::ObsModelRLabeBQ::cBlockSizeM) << f;
    }
}

// A segment longer than a plain frame buffer keeps from one segment to the
// next: the rank and score buffers keep their storage for the next
// utterance, which reads as a first one would.
TEST_F(ObsModelRLabeBQTest, LongSegmentKeepsTheBufferStorage)
{
    int const n = 900;
    std::vector<ScriptedFrame> frames;
    for (int f = 0; f < n; ++f)
        frames.push_back(f % 3 ? At(5, 5) : At(0, 0, f % 2 ? kSilence : kOk));
    Kado::ObsModelRLabeBQ& m = Open(frames);
    size_t const dim = size_t(m.get_list_length());
    // Every frame's ranks, scores and status words, segment by segment.
    auto const read_all = [&m, dim, n](std::vector<short>& ids, std::vector<float>& scores,
                                       std::vector<uint32_t>& words) {
        EXPECT_EQ(m.get_frame_count(), n);
        ids.assign(n * dim, 0);
        scores.assign(n * dim, 0.0f);
        words.assign(n, 0);
        for (int f = 0; f < n; ++f) {
            Kado::DataStatus status;
            EXPECT_EQ(m.get_rank_buffer().get_frame(f, ids.data() + f * dim, &status), 1);
            words[size_t(f)] = status.get_word();
            EXPECT_EQ(m.get_score_buffer().get_frame(f, scores.data() + f * dim, nullptr), 1);
        }
    };
    std::vector<short> ids, ids_again;
    std::vector<float> scores, scores_again;
    std::vector<uint32_t> words, words_again;
    read_all(ids, scores, words);
    ASSERT_TRUE(input->open_segment(Kado::ParamSet()));
    ASSERT_TRUE(m.open_segment(Kado::ParamSet()));
    EXPECT_GE(m.get_rank_buffer().get_frame_capacity(), size_t(n / 2) * dim);
    EXPECT_GE(m.get_score_buffer().get_frame_capacity(), size_t(n / 2) * dim);
    EXPECT_EQ(m.get_rank_buffer().get_last_written_frame(), -1);
    EXPECT_EQ(m.get_score_buffer().get_last_written_frame(), -1);
    read_all(ids_again, scores_again, words_again);
    EXPECT_EQ(ids_again, ids);
    EXPECT_EQ(scores_again, scores);
    EXPECT_EQ(words_again, words);
}

// The rank and score buffers do not zero the storage they grow into: every
// value of every frame is written.  A model that ran a long segment of other
// speech reads a second segment (silence, a block without an ok row, speech
// and a partial last block) exactly as a new model does, so no value of the
// first segment is left behind in it, whatever the list's length.
TEST_F(ObsModelRLabeBQTest, ReusedBufferStorageHoldsNothingOfTheLastSegment)
{
    uint32_t const invalid = Kado::dataInvalidE;
    std::vector<ScriptedFrame> const second = {
        At(9, 9, kSilence), At(0, 0),           At(3, -3, kSilence), At(5, 5),  At(0, 0, invalid),
        At(0, 0, invalid),  At(0, 0, invalid),  At(0, 0, invalid),   At(3, -3), At(0, 0, kSilence),
        At(0, 0, kSilence), At(0, 0, kSilence), At(0, 0, kSilence),  At(5, 5),  At(3, -3)};
    int const n = int(second.size());
    // Every frame's ranks, scores and status word of the segment just run.
    struct Read {
        std::vector<short> ids;
        std::vector<float> scores;
        std::vector<uint32_t> words;
    };
    auto const read_all = [n](Kado::ObsModelRLabeBQ& m) {
        Read r;
        size_t const dim = size_t(m.get_list_length());
        r.ids.assign(size_t(n) * dim, -99);
        r.scores.assign(size_t(n) * dim, -99.0f);
        EXPECT_EQ(m.get_frame_count(), n);
        for (int f = 0; f < n; ++f) {
            Kado::DataStatus status;
            EXPECT_EQ(m.get_rank_buffer().get_frame(f, r.ids.data() + size_t(f) * dim, &status), 1);
            r.words.push_back(status.get_word());
            short* ids = nullptr;
            float* scores = nullptr;
            Kado::DataStatus* words = nullptr;
            // The score rows directly: a copying read skips silence frames.
            if (m.get_score_buffer().get_n_frames_internal(f, scores, 1, &words) == 1 && scores)
                std::copy(scores, scores + dim, r.scores.begin() + long(size_t(f) * dim));
            if (m.get_rank_buffer().get_n_frames_internal(f, ids, 1, &words) == 1 && ids)
                std::copy(ids, ids + dim, r.ids.begin() + long(size_t(f) * dim));
        }
        return r;
    };
    // The list of every leaf (end marks after the active ones, as the
    // converted model's), a cut-off at the active leaves and one beyond.
    for (int cutoff : {0, 3, 8}) {
        SCOPED_TRACE(cutoff);
        model.cnfg[14] = cutoff;
        Read const fresh = read_all(Open(second));

        // The other speech first, ended by the source after its last frame;
        // the second segment starts where it ended.
        int const long_run = 901;
        std::vector<ScriptedFrame> frames;
        for (int f = 0; f < long_run; ++f)
            frames.push_back(f % 2 ? At(3, -3) : At(5, 5));
        frames.insert(frames.end(), second.begin(), second.end());
        obs.reset();
        input.reset(new ScriptedFrameSource(2, frames, Kado::statusEofE, true));
        obs.reset(new Kado::ObsModelRLabeBQ(params, input.get()));
        ASSERT_TRUE(obs->open_segment(Kado::ParamSet()));
        std::vector<int> answers(size_t(long_run), 1);
        answers.push_back(Kado::statusEofE);
        input->script_answers(answers);
        EXPECT_EQ(obs->get_frame_count(), long_run);
        ASSERT_TRUE(input->open_segment(Kado::ParamSet()));
        ASSERT_TRUE(input->set_frame_index(long_run));
        ASSERT_TRUE(obs->open_segment(Kado::ParamSet()));
        Read const reused = read_all(*obs);
        EXPECT_EQ(reused.words, fresh.words);
        EXPECT_EQ(reused.ids, fresh.ids);
        EXPECT_EQ(reused.scores, fresh.scores);
    }
}

TEST_F(ObsModelRLabeBQTest, AcousticWeightRescalesAtSegmentOpen)
{
    params.erase("ac_weight");
    Kado::ObsModelRLabeBQ& m = Make({});
    EXPECT_EQ(m.get_ac_weight(), 0.26);
    std::vector<float> before;
    for (int r = 0; r < m.get_id_count(); ++r)
        before.push_back(m.get_rank_log_prob(r));
    EXPECT_FLOAT_EQ(before[0], float(std::log10(0.3) * 0.26));
    Kado::ParamSet segment;
    segment.insert("ac_weight", 0.52);
    ASSERT_TRUE(m.open_segment(segment));
    for (int r = 0; r < m.get_id_count(); ++r)
        EXPECT_EQ(m.get_rank_log_prob(r), 2.0f * before[size_t(r)]) << r;
    // The same weight again, or none, changes nothing.
    ASSERT_TRUE(m.open_segment(segment));
    ASSERT_TRUE(m.open_segment(Kado::ParamSet()));
    EXPECT_EQ(m.get_rank_log_prob(0), 2.0f * before[0]);
}

// A search that reads only the view of the labeler's scores: the view has
// the frames labelled as it asks for them (nobody calls the model's own
// prep_frame), passes on a wait of the input, and ends with the segment;
// an input error is an error of the view.
TEST_F(ObsModelRLabeBQTest, ViewAloneLabelsItsFrames)
{
    std::vector<ScriptedFrame> frames = {At(0, 0), At(3, -3), At(0, 0), At(0, 0), At(0, 0)};
    Kado::ObsModelRLabeBQ& m = Open(frames, Kado::statusWaitE);
    ASSERT_NE(view, nullptr);
    input->script_answers({1, 1, 0});
    EXPECT_EQ(view->prep_frame(false, nullptr), Kado::statusWaitE);
    Kado::DataStatus status;
    ASSERT_EQ(view->prep_frame(false, &status), Kado::statusOkE);
    EXPECT_EQ(status.get_word(), kOk);
    EXPECT_EQ(m.get_labelled_frames(), 4);
    EXPECT_FLOAT_EQ(view->get_log_prob(7), 0.2f);
    EXPECT_FLOAT_EQ(view->get_log_prob(9), -0.5f);
    EXPECT_EQ(m.get_frame_index(), 0) << "the model's own cursor stays";

    Open(frames);
    int read = 0;
    Kado::StatusCode rc = Kado::statusOkE;
    while ((rc = view->prep_frame(true, nullptr)) == Kado::statusOkE) {
        EXPECT_GT(view->get_log_prob(7), -1.0e10f) << read;
        view->advance_frame();
        ASSERT_LE(++read, 5);
    }
    EXPECT_EQ(rc, Kado::statusEofE);
    EXPECT_EQ(read, 5);

    Open(frames, Kado::statusErrE);
    input->script_answers({1, -2});
    EXPECT_EQ(view->prep_frame(true, nullptr), Kado::statusErrE);
    EXPECT_NE(view->get_error_info().get_code(), 0);
}

// A wait of the input returns 0 and keeps the partial block; an input error
// returns -2 with the input's reason under the model's context.
TEST_F(ObsModelRLabeBQTest, InputWaitAndError)
{
    std::vector<ScriptedFrame> frames = {At(0, 0), At(3, -3), At(0, 0), At(3, -3)};
    Kado::ObsModelRLabeBQ& m = Open(frames, Kado::statusWaitE);
    input->script_answers({1, 1, 0});
    EXPECT_EQ(m.prep_frame(false, nullptr), Kado::statusWaitE);
    EXPECT_EQ(m.get_labelled_frames(), 0);
    ASSERT_EQ(m.prep_frame(false, nullptr), Kado::statusOkE);
    EXPECT_EQ(m.get_labelled_frames(), 4);
    // Frames 0 and 1 of the block are the first two read, in order.
    EXPECT_EQ(m.get_log_prob(7), m.get_rank_log_prob(0));
    m.advance_frame();
    ASSERT_EQ(m.prep_frame(false, nullptr), Kado::statusOkE);
    EXPECT_NE(m.get_log_prob(7), m.get_rank_log_prob(0));

    Kado::ObsModelRLabeBQ& failing = Open(frames, Kado::statusErrE);
    input->script_answers({1, -2});
    EXPECT_EQ(failing.prep_frame(true, nullptr), Kado::statusErrE);
    std::string const message = failing.get_error_info().get_message();
    EXPECT_TRUE(kado_test::contains(message, "scripted source failure")) << message;
    EXPECT_TRUE(kado_test::contains(message, "ObsModelRLabeBQ::compute_data()")) << message;
}

// The rank stream: the list of every frame as 16-bit ids, with the input's
// statuses, and the list length as its dimension from the first segment.
TEST_F(ObsModelRLabeBQTest, RankStream)
{
    uint32_t const prompt = kOk | 0x100u;
    Kado::ObsModelRLabeBQ& m = Open({At(0, 0), At(0, 0, prompt), At(3, -3), At(0, 0)});
    ASSERT_NE(ranks, nullptr);
    EXPECT_EQ(ranks->get_dim(), 3);
    std::vector<short> ids(3);
    Kado::DataStatus status;
    ASSERT_EQ(ranks->read_frame(ids.data(), true, &status), Kado::statusOkE);
    EXPECT_EQ(ids, (std::vector<short>{7, 2, 9}));
    EXPECT_EQ(status.get_word(), kOk);
    ASSERT_EQ(ranks->read_frame(ids.data(), true, &status), Kado::statusOkE);
    EXPECT_EQ(status.get_word(), prompt);
    ASSERT_EQ(ranks->read_frame(ids.data(), true, &status), Kado::statusOkE);
    EXPECT_NE(ids[0], 7);
    EXPECT_EQ(m.get_labelled_frames(), 4);
    EXPECT_EQ(m.get_frame_index(), 0);
}

// Frames without the ok bit in a whole block are not labelled: their lists
// are those of a frame without an active leaf.
TEST_F(ObsModelRLabeBQTest, BlockWithoutOkRow)
{
    uint32_t const invalid = Kado::dataInvalidE;
    Kado::ObsModelRLabeBQ& m =
        Open({At(0, 0, invalid), At(0, 0, invalid), At(0, 0, invalid), At(0, 0, invalid)});
    ASSERT_EQ(m.prep_frame(true, nullptr), Kado::statusOkE);
    EXPECT_EQ(m.get_labeler().get_frames_labelled(), 0);
    for (int f = 0; f < 4; ++f) {
        short* ids = nullptr;
        float* scores = nullptr;
        Kado::DataStatus* words = nullptr;
        ASSERT_EQ(m.get_rank_buffer().get_n_frames_internal(f, ids, 1, &words), 1);
        ASSERT_EQ(m.get_score_buffer().get_n_frames_internal(f, scores, 1, &words), 1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ids[i], 0);
            EXPECT_EQ(scores[i], -400.0f);
        }
    }
    // The view answers -400.0 for every leaf of such a frame.
    EXPECT_EQ(view->get_log_prob(5), -400.0f);
}

TEST_F(ObsModelRLabeBQTest, SpeechScoreBuffer)
{
    params.insert("enable_spdet", 1);
    Kado::ObsModelRLabeBQ& m = Open({At(0, 0), At(0, 0, kSilence), At(0, 0), At(0, 0)});
    ASSERT_EQ(m.prep_frame(true, nullptr), Kado::statusOkE);
    Kado::FrameBuffer<float>* spdet = m.get_spdet_buffer();
    ASSERT_NE(spdet, nullptr);
    EXPECT_EQ(spdet->get_dim(), 6);
    EXPECT_EQ(spdet->get_last_published_frame(), 3);
    EXPECT_EQ(spdet->get_n_data_status(1)->get_word(), kSilence);
    std::vector<float> values(6);
    ASSERT_EQ(spdet->get_frame(0, values.data(), nullptr), Kado::statusOkE);
    // Candidates 0 to 3 are of classes 0, 0, 1, 1.
    EXPECT_NEAR(values[0], std::log(3.0 / 6.0), 1e-6);
    EXPECT_NEAR(values[3], std::log(3.0 / 6.0), 1e-6);

    // Without speech detection the buffer stays empty.
    params.erase("enable_spdet");
    Kado::ObsModelRLabeBQ& plain = Open({At(0, 0)});
    ASSERT_EQ(plain.prep_frame(true, nullptr), Kado::statusOkE);
    EXPECT_EQ(plain.get_spdet_buffer()->get_last_published_frame(), -1);
}

TEST_F(ObsModelRLabeBQTest, OnlyOneViewAndOneRankStream)
{
    kado_test::LogCapture log("WARNING");
    Kado::ObsModelRLabeBQ& m = Open({});
    EXPECT_EQ(m.get_likelihood_itf(), nullptr);
    EXPECT_TRUE(kado_test::contains(m.get_error_info().get_message(),
                                    "Can get only one interface to likelihood labeler"));
    EXPECT_EQ(m.get_rank_itf(), nullptr);
    EXPECT_TRUE(log.contains("Can get only one rank interface."));
    EXPECT_NE(view, nullptr);
    EXPECT_NE(ranks, nullptr);
}

TEST_F(ObsModelRLabeBQTest, ConstructionErrors)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        char const* what;
        std::vector<float> probs;
        int code;
        char const* message;
    } const cases[] = {
        {"first value",
         {0.1f, 0.3f, 0.2f, 0.15f, 0.1f, 0.08f, 0.06f, 0.05f, 0.03f, 0.02f, 0.01f},
         10,
         "ObsModelRlabelBQ(): First value of rank prob file must be 0.0!"},
        {"zero",
         {0.0f, 0.3f, 0.2f, 0.0f, 0.1f, 0.08f, 0.06f, 0.05f, 0.03f, 0.02f, 0.01f},
         10,
         "ObsModelRlabelBQ(): Values in rank prob file must be > 0.0!"},
        {"not a number",
         {0.0f, 0.3f, nan, 0.15f, 0.1f, 0.08f, 0.06f, 0.05f, 0.03f, 0.02f, 0.01f},
         10,
         "ObsModelRlabelBQ(): Values in rank prob file must be > 0.0!"},
        {"fewer ids than leaves",
         {0.0f, 0.3f, 0.2f},
         5,
         "ObsModelRlabelBQ(): numLeavesM must be >= to labeler num_leaves!"},
        {"empty", {}, 5, "ObsModelRlabelBQ(): numLeavesM must be >= to labeler num_leaves!"},
    };
    for (Case const& c : cases) {
        rank_probs = c.probs;
        Kado::ObsModelRLabeBQ& m = Make({});
        EXPECT_EQ(m.get_error_info().get_code(), c.code) << c.what;
        EXPECT_TRUE(kado_test::contains(m.get_error_info().get_message(), c.message))
            << c.what << ": " << m.get_error_info().get_message();
        EXPECT_FALSE(m.open_segment(Kado::ParamSet())) << c.what;
    }

    // Bytes beyond the packed vector.
    rank_probs = kTenRanks;
    Make({});
    builder.put_bytes("rank_prob_file", "vector_float",
                      BlobObjectBuilder::PackFloats(kTenRanks) + std::string(4, '\0'));
    Kado::ObsModelRLabeBQ padded(params, input.get());
    EXPECT_EQ(padded.get_error_info().get_code(), 5);
    EXPECT_TRUE(kado_test::contains(padded.get_error_info().get_message(),
                                    "ObsModelRlabelBQ(): Size mismatch when reading "
                                    "rank_probs_file"));
    // No rank probabilities at all.
    builder.remove("rank_prob_file");
    Kado::ObsModelRLabeBQ missing(params, input.get());
    EXPECT_EQ(missing.get_error_info().get_code(), 3);
    EXPECT_TRUE(kado_test::contains(missing.get_error_info().get_message(),
                                    "ObsModelRlabelBQ(): Unable to open rank_probs_file"));
    // A labeler that cannot be initialised.
    builder.remove("cnfg");
    Kado::ObsModelRLabeBQ unready(params, input.get());
    EXPECT_EQ(unready.get_error_info().get_code(), 13);
    EXPECT_TRUE(kado_test::contains(unready.get_error_info().get_message(),
                                    "ObsModelRlabelBQ(): Unable to init labeler"));
    EXPECT_TRUE(kado_test::contains(unready.get_error_info().get_message(),
                                    "RlabelBQ::init(): Unable to read config file."));
}

// An unreadable gender map leaves the labeler's record clear; the model
// still fails, with code 13.
TEST_F(ObsModelRLabeBQTest, UnreadableGenderMapFailsTheModel)
{
    params.insert("bqmapg", "/nonexistent/genders.bqmapg");
    Kado::ObsModelRLabeBQ& m = Make({});
    EXPECT_EQ(m.get_error_info().get_code(), 13);
    EXPECT_TRUE(kado_test::contains(m.get_error_info().get_message(),
                                    "ObsModelRlabelBQ(): Unable to init labeler"));
}

TEST_F(ObsModelRLabeBQTest, RankThresholdBelowOneIsClamped)
{
    params.insert("rank_no_thrsh", 0);
    kado_test::LogCapture log("WARNING");
    Kado::ObsModelRLabeBQ& m = Make({});
    EXPECT_EQ(m.get_error_info().get_code(), 0);
    EXPECT_EQ(m.get_rank_no_thrsh(), 1);
    EXPECT_TRUE(log.contains("rank_no_thrsh 0 is below 1. Using 1"));
}

TEST_F(ObsModelRLabeBQTest, InputOfAnotherDimensionIsRefused)
{
    Kado::ObsModelRLabeBQ& m = Make({});
    ScriptedFrameSource wide(3, {}, Kado::statusEofE);
    Kado::ObsModelRLabeBQ other(params, &wide);
    ASSERT_EQ(other.get_error_info().get_code(), 0);
    EXPECT_FALSE(other.open_segment(Kado::ParamSet()));
    EXPECT_TRUE(kado_test::contains(other.get_error_info().get_message(), "input dimension 3"));
    EXPECT_TRUE(m.open_segment(Kado::ParamSet()));
}

}  // namespace
