// Object builders: choosing the builder through the parameters, the failed
// handle when none is reachable, and releasing handles.
#include "object_builder_itf_kado.h"

#include <gtest/gtest.h>

#include <string>

#include "kado_log_capture.h"
#include "package_object_builder_kado.h"
#include "scripted_object_builder.h"

namespace {

using kado_test::ScriptedObjectBuilder;

// Parameters in which two builders are entered, each under its plain key and under the same key
// with "*." in front. Only the file builder holds "cpmapp" from the start; a test that wants it
// from the package builder has to set it there first. params is declared last and so is destroyed
// first, while the builders entered in it still exist.
struct Published {
    Published()
    {
        file.set_object("cpmapp", "file bytes");
        file.publish(params, "file.object_builder");
        file.publish(params, "*.file.object_builder");
        package.publish(params, "package.object_builder");
        package.publish(params, "*.package.object_builder");
    }
    ScriptedObjectBuilder package;
    ScriptedObjectBuilder file;
    Kado::ParamSet params;
};

TEST(ObjectBuilderTest, BuilderTypeSelectsTheBuilder)
{
    struct Case {
        char const* builder_type;  // null: no entry
        bool from_file;
    };
    // Without a "builder_type" entry the request goes to the package builder, just as it does with
    // "package".
    Case const cases[] = {{nullptr, false}, {"package", false}, {"file", true}};
    for (Case const& c : cases) {
        Published p;
        p.package.set_object("cpmapp", "package bytes");
        if (c.builder_type) p.params.insert("builder_type", c.builder_type);
        Kado::ObjectBuilderHandle* h =
            Kado::ObjectBuilderCreateG("cpmapp", p.params, "vector_int", false);
        ASSERT_FALSE(h->fail());
        EXPECT_EQ(std::string(h->get_data(), static_cast<size_t>(h->get_size())),
                  c.from_file ? "file bytes" : "package bytes");
        ScriptedObjectBuilder& used = c.from_file ? p.file : p.package;
        // The builder records a request as name, type and mode; the false passed as the last
        // argument appears as "copy". Both builders hold "cpmapp" with different bytes, so a wrong
        // choice shows in the data as well as here.
        EXPECT_EQ(used.requests, std::vector<std::string>{"cpmapp:vector_int:copy"});
        EXPECT_EQ(used.live, 1);
        EXPECT_TRUE(Kado::ObjectBuilderReleaseG(h));
        EXPECT_EQ(used.live, 0);
    }
}

TEST(ObjectBuilderTest, AViewDeepBelowFindsTheWildcardBuilder)
{
    ScriptedObjectBuilder package;
    package.set_object("graph_file", "graph");
    Kado::ParamSet top;
    package.publish(top, "*.package.object_builder");
    // Three nested views, none with a builder entry of its own: the lookup that starts in module
    // has to reach the "*." entry in top.
    Kado::ParamSet composition(top, "engine", true);
    Kado::ParamSet component(composition, "search", true);
    Kado::ParamSet module(component, "grammar", true);
    Kado::ObjectBuilderHandle* h =
        Kado::ObjectBuilderCreateG("graph_file", module, "ArcGraph", true);
    EXPECT_FALSE(h->fail());
    EXPECT_EQ(h->builderM, &package);
    EXPECT_TRUE(Kado::ObjectBuilderReleaseG(h));
}

TEST(ObjectBuilderTest, FailedObjectsComeBackAsHandles)
{
    Published p;
    Kado::ObjectBuilderHandle* h =
        Kado::ObjectBuilderCreateG("missing", p.params, "vector_float", true);
    EXPECT_TRUE(h->fail());
    EXPECT_EQ(h->get_error_info().get_code(), 11);
    EXPECT_TRUE(Kado::ObjectBuilderReleaseG(h));
    // A failed handle has to be released like a good one before the builder's count of live
    // handles is back at 0.
    EXPECT_EQ(p.package.live, 0);
}

TEST(ObjectBuilderTest, NoBuilderGivesAFailedHandleNamingTheKey)
{
    struct Case {
        char const* builder_type;
        std::string key;
    };
    // The key named in the message follows the requested type: "file" gives "file.object_builder",
    // and no entry falls back to the package key.
    Case const cases[] = {{nullptr, "package.object_builder"}, {"file", "file.object_builder"}};
    for (Case const& c : cases) {
        kado_test::LogCapture log;
        Kado::ParamSet params;
        if (c.builder_type) params.insert("builder_type", c.builder_type);
        Kado::ObjectBuilderHandle* h =
            Kado::ObjectBuilderCreateG("cnfg", params, "vector_int", true);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(log.contains("We have a problem.")) << log.text();
        EXPECT_TRUE(h->fail());
        EXPECT_EQ(h->get_data(), nullptr);
        EXPECT_EQ(h->get_size(), 0);
        EXPECT_EQ(h->get_error_info().get_code(), 3);
        EXPECT_TRUE(kado_test::contains(h->get_error_info().get_message(), c.key))
            << h->get_error_info().get_message();
        // Release goes through builderM, so even a handle made when no builder was found must name
        // one.
        EXPECT_NE(h->builderM, nullptr);
        // Released like any handle; the sanitizer build checks that nothing leaks.
        EXPECT_TRUE(Kado::ObjectBuilderReleaseG(h));
    }
}

TEST(ObjectBuilderTest, ReleasingNullOrBuilderlessHandles)
{
    EXPECT_TRUE(Kado::ObjectBuilderReleaseG(nullptr));

    kado_test::LogCapture log;
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
    Kado::ObjectBuilderHandle* h = builder.create("x", params, "vector_int", true);
    // With builderM null the release returns false, logs the reason and leaves the handle
    // allocated. The test therefore has to restore the pointer to the builder that created the
    // handle, or it would leak.
    h->builderM = nullptr;
    EXPECT_FALSE(Kado::ObjectBuilderReleaseG(h));
    EXPECT_TRUE(log.contains("Invalid value of ObjectBuilder in the handle")) << log.text();
    // The handle is still alive: it can be put right and released.
    EXPECT_TRUE(h->fail());
    h->builderM = &builder;
    EXPECT_TRUE(Kado::ObjectBuilderReleaseG(h));
}

}  // namespace
