// The engine-state package: the chunk tree of the image, its parameter
// text, refused keys, and the way back through the package manager and the
// package object builder.
#include "engine_state_package_kado.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "matrix_kado.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "test_util.h"
#include "vector_kadolx.h"

namespace {

// One chunk of an image, decoded independently of the package manager.
struct Chunk {
    std::string id;
    // The low bit marks a leaf and the other bits give the chunk's size, its 8 header bytes
    // included: 25 is a leaf of 24 bytes.
    uint32_t word;  // the size word as stored
    std::string payload;
    std::vector<Chunk> children;
};

// Recurses through a container, whose children lie end to end after its 8-byte header. No buffer
// length is passed in, so p must point at a whole, well-formed chunk whose size is at least 8.
Chunk Decode(char const* p)
{
    Chunk c;
    c.id.assign(p, 4);
    std::memcpy(&c.word, p + 4, 4);
    uint32_t const size = c.word & ~1u;
    c.payload.assign(p + 8, size - 8);
    if (!(c.word & 1u)) {
        // Each step advances by the child's own size without its flag bit. In a container of 56
        // bytes with two leaves of 24, at goes 8, 32, 56 and the loop stops.
        for (uint32_t at = 8; at < size;) {
            c.children.push_back(Decode(p + at));
            at += c.children.back().word & ~1u;
        }
    }
    return c;
}

std::string PointerType(char const* type) { return type; }

struct StateFixture {
    StateFixture() : transform(2, 3, 0.0f)
    {
        for (float v : {1.5f, -2.0f, 0.25f})
            mean.push_back(v);
        for (int v : {7, -9})
            counts.push_back(v);
        // Fills 0, 1, 2 and 10, 11, 12, so swapped indices show: (0, 1) holds 1 and (1, 0) holds
        // 10.
        for (uint32_t x = 0; x < 2; ++x)
            for (uint32_t y = 0; y < 3; ++y)
                transform(x, y) = static_cast<float>(10 * x + y);
    }
    KadoLx::vector<float> mean;
    KadoLx::vector<int> counts;
    Kado::Matrix<float> transform;
    Kado::ParamSet state;
    Kado::EngineStatePackage package;
    char* data = nullptr;
    int size = -1;
};

TEST(EngineStatePackage, EmptyStateHoldsTheLanguageTwice)
{
    StateFixture f;
    ASSERT_TRUE(f.package.create(f.state, "En_US", f.data, f.size));
    ASSERT_NE(f.data, nullptr);
    Chunk const root = Decode(f.data);
    EXPECT_EQ(root.id, "AAAA");
    EXPECT_EQ(root.word, static_cast<uint32_t>(f.size));
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].id, "INST");
    // The name takes 6 bytes with its terminator and is padded to 8; with the header that makes
    // 16, and the low bit marks the leaf.
    EXPECT_EQ(root.children[0].word, 16u | 1u);
    EXPECT_EQ(root.children[0].payload.substr(0, 6), std::string("En_US\0", 6));
    EXPECT_EQ(root.children[1].id, "PARS");
    EXPECT_TRUE(root.children[1].word & 1u);
    EXPECT_EQ(std::string(root.children[1].payload.c_str()), "language = \"En_US\";\n");
}

// The last dot of a key splits it: the part before names the component, the part after tells the
// kind of object behind the pointer. Each entry becomes a container with an INST name and a data
// leaf, in the order of insertion.
TEST(EngineStatePackage, VectorsAndMatricesBecomeNamedComponents)
{
    StateFixture f;
    f.state.insert("current_mean.vector_float_ptr", PointerType("Kado::vector<float>*"), &f.mean);
    f.state.insert("front.end.counts.vector_int_ptr", PointerType("Kado::vector<int>*"), &f.counts);
    f.state.insert("transform.matrix_float_ptr", PointerType("Kado::Matrix<float>*"), &f.transform);
    ASSERT_TRUE(f.package.create(f.state, "En_US", f.data, f.size))
        << f.package.get_error_info().get_message();
    Chunk const root = Decode(f.data);
    ASSERT_EQ(root.children.size(), 5u);
    EXPECT_EQ(root.children[4].id, "PARS");

    Chunk const& mean = root.children[1];
    EXPECT_EQ(mean.id, "AAAA");
    // 8 for the header, 24 for the INST leaf and 24 for the data leaf.
    EXPECT_EQ(mean.word, 56u);
    ASSERT_EQ(mean.children.size(), 2u);
    EXPECT_EQ(mean.children[0].id, "INST");
    // The name with its terminator is 13 bytes, padded to 16, plus the header of 8.
    EXPECT_EQ(mean.children[0].word, 24u | 1u);
    EXPECT_EQ(std::string(mean.children[0].payload.c_str()), "current_mean");
    EXPECT_EQ(mean.children[1].id, "data");
    // Header 8, element count 4 and three floats of 4 bytes each.
    EXPECT_EQ(mean.children[1].word, 24u | 1u);
    int32_t count;
    std::memcpy(&count, mean.children[1].payload.data(), 4);
    EXPECT_EQ(count, 3);

    // A name holding a dot keeps it.
    EXPECT_EQ(std::string(root.children[2].children[0].payload.c_str()), "front.end.counts");
    EXPECT_EQ(std::string(root.children[3].children[0].payload.c_str()), "transform");
    // Header 8, then 8 bytes besides the values, where a vector has 4, then 2 x 3 floats in 24
    // bytes: 40 in all. The mask removes the leaf bit.
    EXPECT_EQ(root.children[3].children[1].word & ~1u, 8u + 8 + 24);
}

// Scalars add no chunks of their own: only the vector stands between INST and PARS. The key's
// suffix decides the form, int and float bare and char in quotes, and language closes the text.
TEST(EngineStatePackage, ScalarsGoIntoTheParameterTextBeforeTheLanguage)
{
    StateFixture f;
    f.state.insert("silence_detected.int", 1);
    f.state.insert("SN_threshold.float", "0.5");
    f.state.insert("gender.char", "f");
    f.state.insert("current_mean.vector_float_ptr", PointerType("Kado::vector<float>*"), &f.mean);
    ASSERT_TRUE(f.package.create(f.state, "En_US", f.data, f.size));
    Chunk const root = Decode(f.data);
    ASSERT_EQ(root.children.size(), 3u);
    EXPECT_EQ(std::string(root.children[2].payload.c_str()),
              "silence_detected = 1;\nSN_threshold = 0.5;\ngender = \"f\";\nlanguage = "
              "\"En_US\";\n");
}

// A create is all or nothing: a refused state returns false, and the caller's pointer, size and
// image bytes stay those of the last success.
TEST(EngineStatePackage, RefusedKeysKeepThePreviousImage)
{
    StateFixture f;
    ASSERT_TRUE(f.package.create(f.state, "En_US", f.data, f.size));
    // A copy of the bytes, because comparing the pointer alone would miss an image overwritten in
    // place.
    std::string const image(f.data, static_cast<size_t>(f.size));
    char* const data = f.data;
    int const size = f.size;

    struct Case {
        char const* key;
        std::string message;
    } const cases[] = {
        {"x.double", "Unknown key type (double) for key (x.double) and name (x)."},
        {"nodot", "key (nodot) cannot be parsed properly. No \".\" was found in the key string."},
        {"mean.vector_float_ptr",
         "Key (mean.vector_float_ptr) holds no pointer of type "
         "Kado::vector<float>*."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key);
        Kado::ParamSet bad;
        bad.insert("fine.int", 3);
        // Here the key is well formed but the pointer is tagged as a vector of int, so it is the
        // type text that gets refused.
        if (std::string(c.key) == "mean.vector_float_ptr")
            bad.insert(c.key, PointerType("Kado::vector<int>*"), &f.counts);
        else
            bad.insert(c.key, "1");
        EXPECT_FALSE(f.package.create(bad, "De_DE", f.data, f.size));
        EXPECT_EQ(kado_test::message_text(f.package.get_error_info().get_message()), c.message);
        EXPECT_EQ(f.data, data);
        EXPECT_EQ(f.size, size);
        EXPECT_EQ(std::string(f.data, static_cast<size_t>(f.size)), image);
    }
}

TEST(EngineStatePackage, SecondCreateReplacesTheFirst)
{
    StateFixture f;
    f.state.insert("current_mean.vector_float_ptr", PointerType("Kado::vector<float>*"), &f.mean);
    ASSERT_TRUE(f.package.create(f.state, "En_US", f.data, f.size));
    int const first = f.size;
    Kado::ParamSet smaller;
    ASSERT_TRUE(f.package.create(smaller, "Fr_FR", f.data, f.size));
    // The second state is empty, so the vector's chunk is gone; the root word below must match the
    // new, smaller size.
    EXPECT_LT(f.size, first);
    Chunk const root = Decode(f.data);
    EXPECT_EQ(root.word, static_cast<uint32_t>(f.size));
    EXPECT_EQ(std::string(root.children[0].payload.c_str()), "Fr_FR");
    ASSERT_EQ(root.children.size(), 2u);
}

// The vector served under name, unpacked within its size and copied.
template <class T>
std::vector<T> VectorBack(Kado::PackageObjectBuilder& builder, Kado::ParamSet const& params,
                          char const* name, char const* type)
{
    // EXPECT is used because gtest's fatal ASSERT macros do not compile in a function that returns
    // a value.
    Kado::ObjectBuilderHandle* h = builder.create(name, params, type, true);
    EXPECT_FALSE(h->fail()) << h->get_error_info().get_message();
    KadoLx::vector<T> v;
    // The unpacking returns the bytes it used; equality with the handle's size shows that nothing
    // was left over.
    EXPECT_EQ(Kado::unpack_memory_kado(v, h->get_data(), h->get_size()), h->get_size());
    std::vector<T> out(v.begin(), v.end());
    builder.release(h);
    return out;
}

TEST(EngineStatePackage, ReadBackThroughThePackageObjectBuilder)
{
    StateFixture f;
    f.state.insert("current_mean.vector_float_ptr", PointerType("Kado::vector<float>*"), &f.mean);
    f.state.insert("counts.vector_int_ptr", PointerType("Kado::vector<int>*"), &f.counts);
    f.state.insert("transform.matrix_float_ptr", PointerType("Kado::Matrix<float>*"), &f.transform);
    f.state.insert("frames.int", 120);
    ASSERT_TRUE(f.package.create(f.state, "En_US", f.data, f.size));

    Kado::PackageMngr mngr(f.data, static_cast<size_t>(f.size));
    ASSERT_TRUE(mngr.is_valid()) << mngr.get_error_info().get_message();
    Kado::ParamSet text;
    // This extraction gives the parameter text as settings; extractParam further down gives the
    // entries from which the builder serves the objects.
    mngr.extractParamDump(text, "", "");
    EXPECT_EQ(text.find_string("language", ""), "En_US");
    EXPECT_EQ(text.find_int("frames", -1), 120);

    Kado::ParamSet entries;
    mngr.extractParam(entries, "");
    // Takes the entries for the language the package was created with, so the builder is asked for
    // bare component names.
    Kado::ParamSet language(entries, "En_US", false);
    Kado::PackageObjectBuilder builder;

    EXPECT_EQ(VectorBack<float>(builder, language, "current_mean", "vector_float"),
              std::vector<float>(f.mean.begin(), f.mean.end()));
    EXPECT_EQ(VectorBack<int>(builder, language, "counts", "vector_int"),
              std::vector<int>(f.counts.begin(), f.counts.end()));

    Kado::ObjectBuilderHandle* h = builder.create("transform", language, "matrix_float", true);
    ASSERT_FALSE(h->fail());
    Kado::Matrix<float> transform;
    EXPECT_EQ(Kado::unpack_memory_kado(transform, h->get_data(), h->get_size()), h->get_size());
    ASSERT_EQ(transform.x_size(), 2u);
    ASSERT_EQ(transform.y_size(), 3u);
    for (uint32_t x = 0; x < 2; ++x)
        for (uint32_t y = 0; y < 3; ++y)
            EXPECT_EQ(transform(x, y), f.transform(x, y));
    builder.release(h);
}

// Scalar text holding quotes, separators, a line break and a backslash
// comes back as it went in: it cannot end its entry early and add entries
// of its own (another language above all).
TEST(EngineStatePackage, ScalarTextComesBackWhole)
{
    StateFixture f;
    std::string const tricky = "a\"b; language = \"Xx_XX\";\nc\\d";
    f.state.insert("note.char", tricky);
    f.state.insert("empty.char", "");
    ASSERT_TRUE(f.package.create(f.state, "En_US", f.data, f.size));
    Kado::PackageMngr mngr(f.data, static_cast<size_t>(f.size));
    ASSERT_TRUE(mngr.is_valid()) << mngr.get_error_info().get_message();
    Kado::ParamSet text;
    mngr.extractParamDump(text, "", "");
    EXPECT_EQ(text.find_string("note", ""), tricky);
    // The default differs from the empty string, so an entry that was lost would answer absent.
    EXPECT_EQ(text.find_string("empty", "absent"), "");
    EXPECT_EQ(text.find_string("language", ""), "En_US");
    // These are note, empty and language; a fourth entry would mean the tricky text had been
    // split.
    EXPECT_EQ(text.size(), 3u);
}

}  // namespace
