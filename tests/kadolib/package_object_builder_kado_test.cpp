// The package object builder: handles on package bytes, shared or copied,
// and its failed handles.
#include "package_object_builder_kado.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct PackageEntries {
    PackageEntries() : image(40)
    {
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<char>(i * 7);
        params.insert("am.data", "void*", static_cast<void const*>(image.data()));
        params.insert("am.length", 40);
    }
    std::vector<char> image;
    Kado::ParamSet params;
    Kado::PackageObjectBuilder builder;
};

TEST(PackageObjectBuilderTest, SharedOrCopiedBytes)
{
    for (bool share : {true, false}) {
        PackageEntries p;
        std::vector<char> const before = p.image;
        Kado::ObjectBuilderHandle* h = p.builder.create("am", p.params, "vector_float", share);
        ASSERT_FALSE(h->fail()) << h->get_error_info().get_message();
        EXPECT_EQ(h->builderM, &p.builder);
        EXPECT_EQ(h->get_size(), 40);
        ASSERT_NE(h->get_properties(), nullptr);
        EXPECT_TRUE(h->get_properties()->empty());
        if (share)
            EXPECT_EQ(h->get_data(), p.image.data());
        else
            EXPECT_NE(h->get_data(), p.image.data());
        EXPECT_EQ(std::memcmp(h->get_data(), p.image.data(), 40), 0);
        EXPECT_TRUE(p.builder.release(h));
        // Releasing leaves the package image untouched.
        EXPECT_EQ(p.image, before);
    }
}

TEST(PackageObjectBuilderTest, EmptyCopyIsAValidObject)
{
    PackageEntries p;
    p.params.insert("am.length", 0);
    Kado::ObjectBuilderHandle* h = p.builder.create("am", p.params, "binaryblob", false);
    EXPECT_FALSE(h->fail());
    EXPECT_EQ(h->get_size(), 0);
    EXPECT_TRUE(p.builder.release(h));
}

TEST(PackageObjectBuilderTest, FailedHandles)
{
    struct Case {
        std::string what;
        char const* erase;  // entry removed first
        int length;         // the ".length" value when kept
        int code;
        std::string message;
    };
    Case const cases[] = {
        {"no length", "am.length", 40, 3, "Missing package information am.data or am.length."},
        {"no data", "am.data", 40, 3, "Missing package information am.data or am.length."},
        {"negative length", nullptr, -4, 6, "Invalid package object length -4 under am.length."},
    };
    for (Case const& c : cases) {
        PackageEntries p;
        p.params.insert("am.length", c.length);
        if (c.erase) p.params.erase(c.erase);
        Kado::ObjectBuilderHandle* h = p.builder.create("am", p.params, "vector_float", true);
        EXPECT_TRUE(h->fail()) << c.what;
        EXPECT_EQ(h->get_data(), nullptr) << c.what;
        EXPECT_EQ(h->get_size(), 0) << c.what;
        EXPECT_EQ(h->get_properties(), nullptr) << c.what;
        EXPECT_EQ(h->get_error_info().get_code(), c.code) << c.what;
        EXPECT_EQ(h->get_error_info().get_message().rfind(c.message + " [[", 0), 0u)
            << h->get_error_info().get_message();
        EXPECT_TRUE(Kado::ObjectBuilderReleaseG(h)) << c.what;
    }
}

TEST(PackageObjectBuilderTest, EntriesOfTheWrongTypeFail)
{
    PackageEntries p;
    p.params.insert("am.data", "not a pointer");
    Kado::ObjectBuilderHandle* h = p.builder.create("am", p.params, "vector_float", true);
    EXPECT_TRUE(h->fail());
    EXPECT_EQ(h->get_error_info().get_code(), 6);
    EXPECT_TRUE(p.builder.release(h));
}

TEST(PackageObjectBuilderTest, ReleaseOfNull)
{
    EXPECT_TRUE(Kado::PackageObjectBuilder().release(nullptr));
}

}  // namespace
