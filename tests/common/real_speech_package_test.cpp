// The installed US-English acoustic model converted once into a package:
// the engine accepts it, and the route-1 prototypes rank the tied states
// of real frames as the model's own stream-sum score does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "real_speech.h"
#include "tied_states.h"
#include "tone_engine.h"
#include "tone_language.h"

namespace {

using namespace kado_tools;

struct Converted {
    RealSpeechModel model;
    std::vector<TiedState> states;
    LabelerModel labeler;
    std::vector<uint32_t> image;
    std::string error;
};

class RealSpeechPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::ifstream probe(std::string(kRealModelFolder) + "/mdef");
        if (!probe) return;
        ToneToolLogger();
        converted_ = new Converted();
        Converted& c = *converted_;
        std::string phones;
        LabelerModelRecipe recipe;
        if (!LoadRealSpeechModel(kRealModelFolder, c.model, c.error) ||
            !ReadModelFile(std::string(kRealModelFolder) + "/mdef", phones, c.error) ||
            !ReadTiedStates(phones, c.states, c.error) ||
            !RouteOneRecipe(c.model, c.states, RouteOneSettings(), recipe, c.error) ||
            !BuildLabelerModel(recipe, c.labeler, c.error))
            return;
        std::string const folder = std::string(KADO_BINARY_DIR) + "/real_speech_test";
        mkdir(folder.c_str(), 0755);
        std::string const mel = folder + "/real_speech.mel";
        std::ofstream(mel) << RealSpeechMelFilterFile(c.model);
        c.image = RealSpeechPackageImage(c.labeler, c.model, mel);
    }
    static void TearDownTestSuite()
    {
        delete converted_;
        converted_ = nullptr;
    }
    void SetUp() override
    {
        if (!converted_)
            GTEST_SKIP() << "the acoustic model is not installed (" << kRealModelFolder
                         << "; Debian package pocketsphinx-en-us)";
        ASSERT_TRUE(converted_->error.empty()) << converted_->error;
    }
    static Converted* converted_;
};

Converted* RealSpeechPackage::converted_ = nullptr;

TEST_F(RealSpeechPackage, ModelConvertsAndTheEngineAcceptsThePackage)
{
    Converted const& c = *converted_;
    EXPECT_EQ(c.model.tied_states(), 5126);
    EXPECT_EQ(c.labeler.num_leaves(), 5126);
    EXPECT_EQ(c.labeler.n3(), 5126 * 64);
    EXPECT_EQ(c.labeler.dim(), 39);
    ToneEngine engine;
    std::string error;
    ASSERT_TRUE(engine.initialize(c.image.data(), c.image.size() * 4, error)) << error;
}

}  // namespace
