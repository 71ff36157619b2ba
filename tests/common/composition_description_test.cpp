// Composing an engine composition from its description: the refusals, the
// PCM connector's published names, producers and task connectors, the
// search and endpointed-audio lookups and the translation tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "composer_kado.h"
#include "engine_composition_kado.h"
#include "engine_package.h"
#include "kado_log_capture.h"
#include "kadolx_engine.h"
#include "package_object_builder_kado.h"
#include "param_set_kado.h"
#include "recording_search.h"
#include "scripted_callbacks.h"
#include "test_util.h"

namespace {
namespace composition_description_test {

// Type tag passed to find_ptr next to the key when a front-end output is looked up. The fallback
// there is nullptr, so an output that was not published shows up as a null pointer.
char const kFloat[] = "Kado::FrontEndItf<float>*";

// A composer run over a description, with the engine's API name table and
// a package builder serving the transition model.
class ComposeTest : public ::testing::Test {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }

    // The model objects as the engine's translation would give them, and the
    // package builder that serves them.
    void AddModel(Kado::ParamSet& d)
    {
        // Two float vectors of two values each, and below them three integers, are packed into
        // byte strings as the builder expects to unpack them.
        std::string const tm =
            kado_test::BlobObjectBuilder::PackFloatVectors({{0.5f, 0.5f}, {0.4f, 0.6f}});
        std::string const cp = kado_test::BlobObjectBuilder::PackInts({1, 2, 2});
        // The byte count is rounded up to whole 32-bit words, so 13 bytes would take 4 words. The
        // zero fill defines the padding bytes, and the word storage gives the blob an alignment
        // that a string's characters do not promise.
        tm_bytes.assign((tm.size() + 3) / 4, 0);
        cp_bytes.assign((cp.size() + 3) / 4, 0);
        std::memcpy(tm_bytes.data(), tm.data(), tm.size());
        std::memcpy(cp_bytes.data(), cp.data(), cp.size());
        // Only the address goes into the set, so the two vectors must stay alive and must not be
        // resized while a composition uses the model. The length is the byte count before
        // rounding.
        d.insert("transition_model.data", "void*", tm_bytes.data());
        d.insert("transition_model.length", static_cast<int>(tm.size()));
        d.insert("cpmapp.data", "void*", cp_bytes.data());
        d.insert("cpmapp.length", static_cast<int>(cp.size()));
        // The builder is entered under the wildcard key and under the plain one. The cast stores a
        // pointer to the interface rather than to the concrete builder.
        d.insert("*.package.object_builder", Kado::kObjectBuilderTypeKado,
                 static_cast<Kado::ObjectBuilderItf*>(&builder));
        d.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                 static_cast<Kado::ObjectBuilderItf*>(&builder));
    }
    // Composes d; true when the composer succeeded.
    bool Compose(Kado::ParamSet d)
    {
        // d is a copy, so the caller's description stays as it was. The completed set is kept in
        // params because the composer adds its shared resources to it, and the tests look for them
        // there.
        AddModel(d);
        params = d;
        return composer.compose(composition, params, shared, api_names);
    }
    // Reads the fixture's composer. A test that runs a composer of its own has to query that one
    // instead.
    std::string Error() { return kado_test::message_text(composer.get_error_info().get_message()); }

    // The builder and the objects outlive the composition, whose model
    // hands its objects back when it ends.
    Kado::PackageObjectBuilder builder;
    // Members are destroyed in reverse order of declaration, so these have to stay above
    // composition. Below it they would end first, while the model still has objects to hand back.
    std::vector<uint32_t> tm_bytes;
    std::vector<uint32_t> cp_bytes;
    kado_test::ScriptedCallbacks client;
    // Takes the address of client, which is therefore declared before it.
    Kado::EngineComposition composition{&client};
    Kado::Composer composer;
    Kado::ParamSet params;
    // Receives the outputs and semaphores that the modules publish under their names. A test can
    // also put an object in before composing, as the search test does.
    Kado::ParamSet shared;
    // Maps the API parameter names known to the engine to integers. A params_translate entry whose
    // name is not in here is left out of the translation table.
    Kado::ParamSet api_names = [] {
        Kado::ParamSet names;
        names.insert("speech-complete-timeout", 0);
        names.insert("speed-vs-accuracy", 2);
        return names;
    }();
};

TEST_F(ComposeTest, RefusesDescriptionsWithoutLanguageOrTasks)
{
    struct Case {
        char const* name;
        char const* language;
        char const* tasks;
        char const* message;
    };
    // The last case has only separators and blanks, so the text is not empty but no task name is
    // left after splitting.
    Case const cases[] = {
        {"no language", nullptr, "front", "No language specified for composition."},
        {"empty language", "", "front", "No language specified for composition."},
        {"no tasks", "En_US", nullptr, "No tasks specified"},
        {"blanks and plus signs", "En_US", "  + +  ", "No tasks specified"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Kado::ParamSet d;
        // A null field leaves the key out altogether, which keeps a missing language apart from an
        // empty one.
        if (c.language) d.insert("language", c.language);
        if (c.tasks) d.insert("tasks", c.tasks);
        // Each case gets its own composition and composer, so an error left by one case cannot
        // satisfy the next.
        kado_test::ScriptedCallbacks callbacks;
        Kado::EngineComposition fresh(&callbacks);
        Kado::Composer fresh_composer;
        // The model is added here too, so that its absence cannot be the cause of the refusal.
        AddModel(d);
        EXPECT_FALSE(fresh_composer.compose(fresh, d, shared, api_names));
        EXPECT_EQ(kado_test::message_text(fresh_composer.get_error_info().get_message()),
                  c.message);
    }
}

TEST_F(ComposeTest, PcmConnectorIsPublishedUnderTheFixedNameAndListedUnderItsOwn)
{
    ASSERT_TRUE(Compose(kado_test::AudioDescription("En_US"))) << Error();
    EXPECT_EQ(composition.get_language(), "En_US");
    ASSERT_NE(composition.get_pcm_connector(), nullptr);
    // The cast yields the same interface pointer that was published, so the comparison is between
    // equal types.
    EXPECT_EQ(shared.find_ptr("pcm_connector.output.primary.itf", kFloat, nullptr),
              static_cast<Kado::FrontEndItf<float>*>(composition.get_pcm_connector()));
    EXPECT_NE(shared.find_ptr("pcm_connector.output.secondary.itf", kFloat, nullptr), nullptr);
    // The whole list is compared, so the order counts as well. The connector appears as audio_in
    // here, while its outputs are found under pcm_connector.
    std::vector<std::string> const expected{"audio_in", "cut", "buffer"};
    EXPECT_EQ(composition.get_controls().get_names(), expected);
    // buffer publishes a semaphore and cut does not. A task connector needs the semaphore of the
    // source it names.
    EXPECT_NE(shared.find_ptr("buffer.semaphore", "Kado::Semaphore*", nullptr), nullptr);
    EXPECT_EQ(shared.find_ptr("cut.semaphore", "Kado::Semaphore*", nullptr), nullptr);
    EXPECT_EQ(composition.get_endpointed_audio(),
              shared.find_ptr("buffer.output.primary.itf", kFloat, nullptr));
    EXPECT_EQ(composition.get_search(), nullptr);
    // Defaults of the frame period and the sample rate.
    EXPECT_EQ(composition.get_frame_period(), 15);
    EXPECT_EQ(composition.get_sample_rate(), 8000);
    // The shared resources are published for every module.
    EXPECT_NE(params.find_ptr("*.acmodelitf", "Kado::AcModelItf<float>*", nullptr), nullptr);
    // The wildcard entry points at the composition's own matrix, so modules and composition work
    // on one object.
    EXPECT_EQ(params.find_ptr("*.fmllr_mul.matrix_pointer", "Kado::Matrix<float>*", nullptr),
              composition.get_fmllr_matrix());
    EXPECT_NE(params.find_ptr("engine_callback", "Kado::CallBack*", nullptr), nullptr);
}

TEST_F(ComposeTest, TaskConnectorsNeedAnEarlierProducer)
{
    Kado::ParamSet d = kado_test::AudioDescription("En_US");
    d.insert("front.connectors", "audio_in + link");
    d.insert("front.link.type", "task_connector");
    // link sits in the same task, front, and names buffer as its source. No semaphore for buffer
    // has been published when link is built, so composing stops.
    d.insert("front.link.input.1.source", "buffer");
    EXPECT_FALSE(Compose(d));
    EXPECT_EQ(Error(), "Unable to find semaphore for link");
}

TEST_F(ComposeTest, TaskConnectorReadsAProducerOfAnEarlierTask)
{
    Kado::ParamSet d = kado_test::AudioDescription("En_US");
    // Tasks are composed in the order listed, so buffer is already published when back's connector
    // is built. Link therefore also comes last among the controls.
    d.insert("tasks", "front + back");
    d.insert("back.connectors", "link");
    d.insert("back.link.type", "task_connector");
    d.insert("back.link.input.1.source", "buffer");
    ASSERT_TRUE(Compose(d)) << Error();
    EXPECT_NE(shared.find_ptr("link.output.primary.itf", kFloat, nullptr), nullptr);
    EXPECT_EQ(composition.get_tasks().size(), 2u);
    EXPECT_EQ(composition.get_controls().get_names().back(), "link");
}

TEST_F(ComposeTest, TaskConnectorWithoutItsSourceOutputIsRefused)
{
    Kado::ParamSet d = kado_test::AudioDescription("En_US");
    d.insert("tasks", "front + back");
    d.insert("back.connectors", "link");
    d.insert("back.link.type", "task_connector");
    d.insert("back.link.input.1.source", "buffer");
    // The key is made from the source and this name: buffer and quaternary give
    // buffer.output.quaternary.itf, which nobody published.
    d.insert("back.link.input.1.name", "quaternary");
    EXPECT_FALSE(Compose(d));
    EXPECT_EQ(Error(), "Unable to find  buffer.output.quaternary.itf");
}

TEST_F(ComposeTest, SearchSourceWithoutSearchOutputIsRefused)
{
    // cut is a module but not a search, so looking for a search under its primary output finds
    // nothing.
    EXPECT_FALSE(Compose(kado_test::AudioDescription("En_US", "cut")));
    EXPECT_EQ(Error(), "Unable to find  cut.output.primary.itf");
}

TEST_F(ComposeTest, SearchIsFoundInTheSharedSet)
{
    kado_test::RecordingSearch search;
    // Has to be in the set before Compose, which looks the search up there. The search is a local
    // of the test, so the composition only borrows it.
    shared.insert("grammar_search.output.primary.itf", "Kado::SearchCtrl<float>*",
                  static_cast<Kado::SearchCtrl<float>*>(&search));
    ASSERT_TRUE(Compose(kado_test::AudioDescription("En_US", "grammar_search"))) << Error();
    EXPECT_EQ(composition.get_search(), &search);
}

TEST_F(ComposeTest, TablesAndPresetsAreFilledAndUnknownApiNamesOnlyReported)
{
    Kado::ParamSet d = kado_test::AudioDescription("En_US");
    d.insert("frame_size", 10);
    d.insert("sample_rate", 16000);
    d.insert("params_translate.speech-complete-timeout", "a + b");
    // This name is missing from api_names. Composing still succeeds, and the table ends up with
    // one entry.
    d.insert("params_translate.no-such-parameter", "c");
    d.insert("custom_translate.loudness", "x+y");
    d.insert("speed_params.beam", 10);
    d.insert("accuracy_params.beam", 20);
    d.insert("custom_default_values.loudness", 3);
    ASSERT_TRUE(Compose(d)) << Error();
    EXPECT_EQ(composition.get_frame_period(), 10);
    EXPECT_EQ(composition.get_sample_rate(), 16000);
    ASSERT_EQ(composition.get_api_translation().size(), 1u);
    EXPECT_EQ(composition.get_api_translation()[Kado::speechCompleteTimeoutE], "a + b");
    EXPECT_EQ(composition.get_custom_translation()["loudness"], "x+y");
    // The prefix is stripped, so speed_params.beam is read back as beam. The fallback of -1 tells
    // a missing entry from the value 10.
    EXPECT_EQ(composition.get_speed_params().find_int("beam", -1), 10);
    EXPECT_EQ(composition.get_accuracy_params().find_int("beam", -1), 20);
    EXPECT_EQ(composition.get_custom_defaults().find_int("loudness", -1), 3);
}

TEST_F(ComposeTest, WhatARegistryThrowsBecomesTheComposersError)
{
    Kado::ParamSet d = kado_test::AudioDescription("En_US");
    d.insert("front.cut.type", "fe_pipeline");
    d.insert("front.cut.pipeline.type", "no-such-pipeline");
    // Starts as true, so that a call that threw before assigning would fail the check below as
    // well.
    bool result = true;
    EXPECT_NO_THROW(result = Compose(d));
    EXPECT_FALSE(result);
    EXPECT_TRUE(composer.get_error_info().is_error());
}

TEST_F(ComposeTest, MissingTransitionModelIsRefusedWithoutThrowing)
{
    Kado::ParamSet d;
    d.insert("language", "En_US");
    d.insert("tasks", "front");
    Kado::ParamSet p = d;
    bool result = true;
    // Calls the composer directly, since Compose would add the model this test leaves out.
    EXPECT_NO_THROW(result = composer.compose(composition, p, shared, api_names));
    EXPECT_FALSE(result);
    EXPECT_TRUE(composer.get_error_info().is_error());
}

}  // namespace composition_description_test
}  // namespace
