// The package object builder: handles on package bytes, shared or copied,
// and its failed handles.
#include "package_object_builder_kado.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packagemngr_kado.h"
#include "vector_kadolx.h"

namespace {

// A stand-alone object "am" of 40 bytes, entered as a pointer and a length. The ".data" entry
// points into image, so image must not be resized or reallocated while params is in use. The bytes
// follow a pattern that wraps at 256, for example 39 * 7 = 273 is stored as 17, which makes a
// shifted copy show up in a comparison.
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
        // Shared, the handle gives out the address of the package bytes themselves; otherwise a
        // buffer of its own with equal contents. A shared handle is therefore only good for as
        // long as the image lives.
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
    // Replaces the length of 40 from the constructor while the data pointer stays. Length 0 counts
    // as a valid object, unlike a missing or a negative length.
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
    // Either entry missing gives code 3 and the same message naming both; a length that is present
    // but negative gives code 6 and is quoted in the message.
    Case const cases[] = {
        {"no length", "am.length", 40, 3, "Missing package information am.data or am.length."},
        {"no data", "am.data", 40, 3, "Missing package information am.data or am.length."},
        {"negative length", nullptr, -4, 6, "Invalid package object length -4 under am.length."},
    };
    for (Case const& c : cases) {
        PackageEntries p;
        // The insertion has to come before the removal: the other way round it would put
        // "am.length" back and the first case would no longer lack it.
        p.params.insert("am.length", c.length);
        if (c.erase) p.params.erase(c.erase);
        Kado::ObjectBuilderHandle* h = p.builder.create("am", p.params, "vector_float", true);
        EXPECT_TRUE(h->fail()) << c.what;
        EXPECT_EQ(h->get_data(), nullptr) << c.what;
        EXPECT_EQ(h->get_size(), 0) << c.what;
        EXPECT_EQ(h->get_properties(), nullptr) << c.what;
        EXPECT_EQ(h->get_error_info().get_code(), c.code) << c.what;
        // Checks only the start of the text. The message is followed by " [[" and further details
        // that the test does not fix.
        EXPECT_EQ(h->get_error_info().get_message().rfind(c.message + " [[", 0), 0u)
            << h->get_error_info().get_message();
        // Released through the general function this time, which finds the builder through the
        // handle, so failed handles must carry it too.
        EXPECT_TRUE(Kado::ObjectBuilderReleaseG(h)) << c.what;
    }
}

TEST(PackageObjectBuilderTest, EntriesOfTheWrongTypeFail)
{
    PackageEntries p;
    // The entry exists under the right name but holds a string instead of a pointer. This gives
    // code 6, not the code 3 of a missing entry.
    p.params.insert("am.data", "not a pointer");
    Kado::ObjectBuilderHandle* h = p.builder.create("am", p.params, "vector_float", true);
    EXPECT_TRUE(h->fail());
    EXPECT_EQ(h->get_error_info().get_code(), 6);
    EXPECT_TRUE(p.builder.release(h));
}

TEST(PackageObjectBuilderTest, ReleaseOfNull)
{
    // Releasing null counts as success and needs no state of the builder, so a temporary one will
    // do.
    EXPECT_TRUE(Kado::PackageObjectBuilder().release(nullptr));
}

// Objects packed into a package come back through the parameter entries,
// the builder lookup and the bounded unpack.
TEST(PackageObjectBuilderTest, PackedObjectsRoundTripThroughAPackage)
{
    KadoLx::vector<float> v;
    for (float f : {1.5f, -2.f, 3.25f})
        v.push_back(f);
    // Each element encodes its position as 10 * x + y, so the 12 read back at (1, 2) would be 21
    // if the axes were swapped, and the unequal sides expose a mix-up of the two sizes.
    Kado::Matrix<float> m(2, 3);
    for (uint32_t x = 0; x < 2; ++x)
        for (uint32_t y = 0; y < 3; ++y)
            m(x, y) = float(10 * x + y);
    std::vector<char> vblob(static_cast<size_t>(Kado::size_memory_kado(v)));
    Kado::pack_memory_kado(v, vblob.data());
    std::vector<char> mblob(static_cast<size_t>(Kado::size_memory_kado(m)));
    Kado::pack_memory_kado(m, mblob.data());

    Kado::PackageBuilder b;
    b.addParamString("a = 1;", nullptr);
    b.addComponent("LIST", vblob.data(), static_cast<int>(vblob.size()), "prior");
    b.addComponent("LIST", mblob.data(), static_cast<int>(mblob.size()), "fmllr_matrix");
    // Words rather than chars, so that the package starts on a 4-byte boundary and floats in it
    // can be used in place. The division requires the size to be a multiple of 4, or dump would
    // run past the end.
    std::vector<uint32_t> image(static_cast<size_t>(b.size()) / 4);
    b.dump(image.data(), b.size());

    Kado::PackageMngr manager(image.data(), static_cast<size_t>(b.size()));
    Kado::ParamSet params;
    manager.extractParam(params, "");
    Kado::PackageObjectBuilder builder;
    // The pointer is converted to the interface type before it becomes void*, since the reader can
    // only turn it back correctly into the type it was stored from.
    params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    for (bool share : {true, false}) {
        Kado::ObjectBuilderHandle* hv =
            Kado::ObjectBuilderCreateG("prior", params, "vector_float", share);
        ASSERT_FALSE(hv->fail()) << hv->get_error_info().get_message();
        KadoLx::vector<float> vback;
        // The blob is 16 bytes; shared, the elements are seen in place.
        EXPECT_EQ(Kado::unpack_memory_kado(vback, hv->get_data(), hv->get_size()), 16);
        EXPECT_EQ(std::vector<float>(vback.begin(), vback.end()),
                  std::vector<float>(v.begin(), v.end()));
        // The elements lie inside the image, at byte 60, exactly when the handle is shared. This
        // also ties the test to the package layout: a longer parameter string or another component
        // before "prior" may move that offset.
        EXPECT_EQ(share, static_cast<void*>(vback.begin()) ==
                             static_cast<void*>(reinterpret_cast<char*>(image.data()) + 60));

        Kado::ObjectBuilderHandle* hm =
            Kado::ObjectBuilderCreateG("fmllr_matrix", params, "matrix_float", share);
        ASSERT_FALSE(hm->fail());
        Kado::Matrix<float> mback;
        // unpack returns the number of bytes it used, which must be the whole object; the handle's
        // size is passed in as its bound.
        EXPECT_EQ(Kado::unpack_memory_kado(mback, hm->get_data(), hm->get_size()), hm->get_size());
        ASSERT_EQ(mback.x_size(), 2u);
        ASSERT_EQ(mback.y_size(), 3u);
        EXPECT_EQ(mback(1, 2), 12.f);
        EXPECT_TRUE(Kado::ObjectBuilderReleaseG(hv));
        EXPECT_TRUE(Kado::ObjectBuilderReleaseG(hm));
    }
}

}  // namespace
