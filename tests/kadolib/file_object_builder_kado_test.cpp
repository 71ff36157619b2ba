// The file object builder: typed object files packed into blobs, the cache
// of shared handles and its reference counts, failed handles, and the
// composite and raw object types.
#include "file_object_builder_kado.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "byte_stream_util.h"
#include "file_header_kado.h"
#include "file_io_kado.h"
#include "kado_log_capture.h"
#include "matrix_kado.h"
#include "test_util.h"
#include "vector_kadolx.h"

using kado_test::RuntimeErrorOf;

namespace {
namespace file_object_builder_kado_test {

// ---------------------------------------------------------------------------
// Files laid out by hand.

std::string Header(std::string const& type, bool little, Kado::ParamSet const* params = nullptr)
{
    // The expectation reports a header that could not be written right here, before it shows up as
    // a puzzling read failure in a test.
    std::ostringstream os;
    EXPECT_TRUE(Kado::write_header(os, type, 1, little, params, nullptr));
    return os.str();
}

// The four bytes of u in the chosen order, independent of the machine. For u = 6 little endian
// gives 06 00 00 00 (shifts 0, 8, 16, 24) and big endian 00 00 00 06 (shifts 24, 16, 8, 0).
std::string Word(uint32_t u, bool little)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(u >> (little ? 8 * i : 24 - 8 * i)));
    return s;
}

std::string Int(int32_t v, bool little) { return Word(static_cast<uint32_t>(v), little); }

std::string Float(float f, bool little)
{
    uint32_t u;
    // Copies the bit pattern; converting the float to an integer would change it, 0.25 to 0 for
    // example.
    std::memcpy(&u, &f, 4);
    return Word(u, little);
}

// A vector body of floats: count, values.
std::string FloatVector(std::initializer_list<float> values, bool little)
{
    std::string s = Int(static_cast<int32_t>(values.size()), little);
    for (float f : values)
        s += Float(f, little);
    return s;
}

// A matrix body of floats as files hold it: columns, rows, values row after
// row (value i is base + i).
std::string FloatMatrix(int rows, int cols, float base, bool little)
{
    // Columns come before rows here, while a packed blob has rows first. Two rows of three columns
    // from base 10 give 3, 2, then 10 to 15.
    std::string s = Int(cols, little) + Int(rows, little);
    for (int i = 0; i < rows * cols; ++i)
        s += Float(base + static_cast<float>(i), little);
    return s;
}

// Takes the length from the handle, since a blob may contain zero bytes. The result is a copy that
// outlives the handle.
std::string Blob(Kado::ObjectBuilderHandle const* h)
{
    return std::string(h->get_data(), static_cast<size_t>(h->get_size()));
}

// The message's lines without their location tags.
std::vector<std::string> Lines(Kado::ErrorInfo const& err)
{
    std::vector<std::string> lines;
    std::istringstream is(err.get_message());
    std::string line;
    while (std::getline(is, line))
        lines.push_back(kado_test::message_text(line));
    return lines;
}

// Unpacks a blob that holds exactly one vector of floats. The number of bytes used must equal the
// blob's size, so trailing bytes count as a failure. The values are copied out, so they stay valid
// after a release.
std::vector<float> Floats(Kado::ObjectBuilderHandle const* h)
{
    KadoLx::vector<float> v;
    EXPECT_EQ(Kado::unpack_memory_kado(v, h->get_data(), h->get_size()), h->get_size());
    return std::vector<float>(v.begin(), v.end());
}

// A builder, a directory and parameters that name files in it.
struct Fixture {
    // Names the file under the object name key.
    std::string put(std::string const& key, std::string const& bytes)
    {
        // The key serves both as the file's name in the directory and as the parameter that points
        // to it. Writing the same key again replaces the file's content.
        std::string const name = dir.file(key);
        kado_test::write_file(name, bytes);
        params.insert(key, name);
        return name;
    }
    std::string put_floats(std::string const& key, std::initializer_list<float> values)
    {
        return put(key, Header("vector_float", true) + FloatVector(values, true));
    }
    // Requests an object and checks that the handle refers back to this builder. A null result is
    // let through because an unknown type gives no handle. Each handle obtained has to be given
    // back with release(), failed ones included.
    Kado::FileObjectHandle* create(std::string const& key, std::string const& type, bool share)
    {
        Kado::ObjectBuilderHandle* h = builder.create(key, params, type, share);
        EXPECT_TRUE(h == nullptr || h->builderM == &builder);
        return static_cast<Kado::FileObjectHandle*>(h);
    }

    kado_test::TempDir dir;
    Kado::ParamSet params;
    // Declared last and so destroyed first, while the directory and the parameters are still
    // there.
    Kado::FileObjectBuilder builder;
};

// ---------------------------------------------------------------------------
// Requests, the cache and releases.

TEST(FileObjectBuilder, AbsentOrEmptyEntryGivesCode3AndNothingCached)
{
    Fixture f;
    f.params.insert("empty_file", "");
    // The first key was never inserted, the second one holds an empty name. Both count as missing,
    // with the same code and message.
    for (char const* key : {"expmodel_file", "empty_file"}) {
        SCOPED_TRACE(key);
        Kado::FileObjectHandle* h = f.create(key, "vector_float", true);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(h->fail());
        EXPECT_EQ(h->get_error_info().get_code(), 3);
        EXPECT_EQ(
            Lines(h->get_error_info()),
            std::vector<std::string>{std::string("Missing entry in param set for ") + key + "."});
        // A failed handle has neither data nor properties, so callers must ask fail() before using
        // them.
        EXPECT_EQ(h->get_data(), nullptr);
        EXPECT_EQ(h->get_properties(), nullptr);
        // No reference is counted for a failed handle, yet it still has to be released, and that
        // succeeds. Releasing null is accepted too.
        EXPECT_EQ(h->iRefCountM, 0);
        EXPECT_EQ(f.builder.cache_size(), 0u);
        EXPECT_TRUE(f.builder.release(h));
    }
    EXPECT_TRUE(f.builder.release(nullptr));
}

// Traces the count of one shared handle through 1, 2, 1 and its removal. The file is rewritten in
// between with other values and the other byte order, so the values show whether a request read it
// again.
TEST(FileObjectBuilder, SharedRequestsReadTheFileOnceUntilTheLastRelease)
{
    Fixture f;
    std::string const name = f.put_floats("mean_file", {1.0f, 2.0f});
    Kado::FileObjectHandle* first = f.create("mean_file", "vector_float", true);
    ASSERT_FALSE(first->fail()) << first->get_error_info().get_message();
    // The file changes: a shared request does not look at it again.
    kado_test::write_file(name, Header("vector_float", false) + FloatVector({5, 6, 7}, false));
    Kado::FileObjectHandle* second = f.create("mean_file", "vector_float", true);
    // The same object, not an equal copy: both pointers share one count, and each request needs
    // its own release.
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->iRefCountM, 2);
    EXPECT_EQ(f.builder.cache_size(), 1u);

    EXPECT_TRUE(f.builder.release(first));
    // One reference remains and first is the same object, so the data must still be there with the
    // values from the first read.
    EXPECT_EQ(Floats(second), (std::vector<float>{1, 2}));
    EXPECT_EQ(f.builder.cache_size(), 1u);
    EXPECT_TRUE(f.builder.release(second));
    // The last release removes the entry, and the pointers must not be used any more. The next
    // request loads the file anew.
    EXPECT_EQ(f.builder.cache_size(), 0u);

    Kado::FileObjectHandle* third = f.create("mean_file", "vector_float", true);
    ASSERT_FALSE(third->fail());
    // Three values instead of two: the changed file has been read, in its new byte order.
    EXPECT_EQ(Floats(third), (std::vector<float>{5, 6, 7}));
    EXPECT_EQ(third->iRefCountM, 1);
    f.builder.release(third);
}

// A request without sharing bypasses the cache, the object type is part of what identifies an
// entry, and a load that fails is not remembered.
TEST(FileObjectBuilder, PrivateRequestsTypesAndFailedLoadsAreSeparateFromTheCache)
{
    Fixture f;
    f.put_floats("mean_file", {1.0f});

    // Unshared: a fresh handle each time, none cached.
    Kado::FileObjectHandle* a = f.create("mean_file", "vector_float", false);
    Kado::FileObjectHandle* b = f.create("mean_file", "vector_float", false);
    ASSERT_FALSE(a->fail());
    ASSERT_FALSE(b->fail());
    EXPECT_NE(a, b);
    // Each handle has its own copy of the data, so releasing one cannot affect the other.
    EXPECT_NE(a->get_data(), b->get_data());
    EXPECT_EQ(f.builder.cache_size(), 0u);
    f.builder.release(a);
    f.builder.release(b);

    // One file as two types: two entries.
    Kado::FileObjectHandle* asVector = f.create("mean_file", "vector_float", true);
    // As "binaryblob" the file is served whole with its header, as "vector_float" it is parsed, so
    // one handle could not serve both.
    Kado::FileObjectHandle* asBytes = f.create("mean_file", "binaryblob", true);
    EXPECT_NE(asVector, asBytes);
    EXPECT_EQ(f.builder.cache_size(), 2u);
    f.builder.release(asVector);
    f.builder.release(asBytes);
    EXPECT_EQ(f.builder.cache_size(), 0u);

    // A failed shared load leaves no entry; the next request tries again.
    f.params.insert("late_file", f.dir.file("late"));
    // The name is in the parameters, but no such file has been written yet.
    Kado::FileObjectHandle* failed = f.create("late_file", "vector_float", true);
    EXPECT_TRUE(failed->fail());
    EXPECT_EQ(failed->iRefCountM, 0);
    // The failed handle carries no file name, so its release has no cache entry to look for.
    EXPECT_TRUE(failed->szFileM.empty());
    EXPECT_EQ(f.builder.cache_size(), 0u);
    f.builder.release(failed);
    f.put_floats("late_file", {3.0f});
    // The same key and type as before succeed now that the file exists, so the earlier failure was
    // not kept.
    Kado::FileObjectHandle* retried = f.create("late_file", "vector_float", true);
    EXPECT_FALSE(retried->fail());
    EXPECT_EQ(f.builder.cache_size(), 1u);
    f.builder.release(retried);
}

// Both handles belong to the same file and type. Releasing the private one must not take the
// shared entry with it, or a later request would load a second copy while the first is still in
// use.
TEST(FileObjectBuilder, ReleasingAPrivateHandleLeavesTheSharedOneCached)
{
    Fixture f;
    std::string const name = f.put_floats("mean_file", {1.0f, 2.0f});
    Kado::FileObjectHandle* shared = f.create("mean_file", "vector_float", true);
    Kado::FileObjectHandle* own = f.create("mean_file", "vector_float", false);
    ASSERT_FALSE(own->fail());
    EXPECT_TRUE(f.builder.release(own));
    // Still one entry, the shared handle, which the private release has not touched.
    EXPECT_EQ(f.builder.cache_size(), 1u);

    // The next shared request is served from the cache, not from the file.
    kado_test::write_file(name, Header("vector_float", true) + FloatVector({9}, true));
    Kado::FileObjectHandle* again = f.create("mean_file", "vector_float", true);
    EXPECT_EQ(again, shared);
    // The private request never counted here; only the two shared ones did. Both are released
    // below before the cache is empty.
    EXPECT_EQ(shared->iRefCountM, 2);
    EXPECT_EQ(Floats(again), (std::vector<float>{1, 2}));
    f.builder.release(shared);
    f.builder.release(again);
    EXPECT_EQ(f.builder.cache_size(), 0u);
}

TEST(FileObjectBuilder, PropertiesAreEmptyEvenWhenTheHeaderHasParameters)
{
    Fixture f;
    Kado::ParamSet header;
    header.insert("source", "training run 7");
    // The header's parameters are written to the file, but a reader of the handle does not get to
    // see them.
    f.put("mean_file", Header("vector_float", false, &header) + FloatVector({1}, false));
    Kado::FileObjectHandle* h = f.create("mean_file", "vector_float", false);
    ASSERT_FALSE(h->fail());
    // A successful load gives a parameter set that is empty, not a null pointer as a failed one
    // does.
    ASSERT_NE(h->get_properties(), nullptr);
    EXPECT_TRUE(h->get_properties()->empty());
    f.builder.release(h);
}

TEST(FileObjectBuilder, FailedLoadPutsTheFileInFrontOfTheReadersMessage)
{
    Fixture f;
    // The header alone decides: it announces doubles where floats are requested, so the body does
    // not matter.
    std::string const name = f.put("mean_file", Header("vector_double", true) + Int(1, true));
    Kado::FileObjectHandle* h = f.create("mean_file", "vector_float", true);
    ASSERT_TRUE(h->fail());
    EXPECT_EQ(h->get_error_info().get_code(), -1);
    // The outer line names the file and the reader's own line follows, so the message tells both
    // where and why.
    EXPECT_EQ(Lines(h->get_error_info()),
              (std::vector<std::string>{"could not read file " + name + ".",
                                        "Object type specified (vector_float) does not match "
                                        "object type in file (vector_double)."}));
    EXPECT_EQ(h->get_data(), nullptr);
    EXPECT_EQ(f.builder.cache_size(), 0u);
    f.builder.release(h);
}

// With no handle to carry the error, the log is the only place where the reason appears. Callers
// must check for null before they ask fail().
TEST(FileObjectBuilder, UnknownTypeGivesNoHandleAndAnError)
{
    Fixture f;
    f.put_floats("mean_file", {1.0f});
    kado_test::LogCapture log("ERROR");
    EXPECT_EQ(f.create("mean_file", "vector_quaternion", true), nullptr);
    EXPECT_TRUE(log.contains("Unsupported object type: vector_quaternion"));
    EXPECT_EQ(f.builder.cache_size(), 0u);
}

// A body that ends too early leaves create() by an exception, not by a failed handle. The caller
// gets nothing to release, and the cache must not keep a half-loaded entry.
TEST(FileObjectBuilder, BodyCutInsideItsElementsThrowsAndCachesNothing)
{
    Fixture f;
    // The byte order opposite to the machine's, chosen at run time so that the test takes the same
    // path on both kinds.
    bool const other = Kado::IsLittleEndian() ? false : true;
    // Three floats announced, two there, in the byte order read number by
    // number.
    std::string const full = Header("vector_float", other) + FloatVector({1, 2, 3}, other);
    // Four bytes are one float, so the count of 3 is intact and the third value is missing.
    f.put("mean_file", full.substr(0, full.size() - 4));
    EXPECT_EQ(RuntimeErrorOf([&] { f.create("mean_file", "vector_float", true); }),
              "Stream read failed");
    EXPECT_EQ(f.builder.cache_size(), 0u);
    // The same for a composite.
    f.put("prior_file", Header("FmllrPrior", false) + Int(1, false) + FloatVector({1}, false) +
                            Int(2, false) + Float(1, false));
    // Here the first vector is complete; the second announces two floats and has one.
    EXPECT_EQ(RuntimeErrorOf([&] { f.create("prior_file", "FmllrPrior", true); }),
              "Stream read failed");
    EXPECT_EQ(f.builder.cache_size(), 0u);
}

// A vector blob is a 4-byte count and its elements. A matrix has two 4-byte counts, and a nested
// vector repeats the scheme for each inner one. There is no header and no padding in these sizes.
TEST(FileObjectBuilder, BlobSizesOfTheTypedObjects)
{
    Fixture f;
    kado_test::TempDir& dir = f.dir;
    Kado::ErrorInfo err;

    KadoLx::vector<float> floats;
    for (int i = 0; i < 5; ++i)
        floats.push_back(0.5f * i);
    ASSERT_TRUE(Kado::write_file_kado(floats, dir.file("f"), false, nullptr, &err));
    f.params.insert("floats", dir.file("f"));

    Kado::Matrix<double> doubles(3, 4, 0.0);
    // One value other than zero, in the last cell, shows whether the rows and columns are in the
    // right place later on.
    doubles(2, 3) = 7.5;
    ASSERT_TRUE(Kado::write_file_kado(doubles, dir.file("d"), true, nullptr, &err));
    f.params.insert("doubles", dir.file("d"));

    KadoLx::vector<Kado::Long32> longs;
    longs.push_back(-1);
    longs.push_back(2);
    ASSERT_TRUE(Kado::write_file_kado(longs, dir.file("l"), false, nullptr, &err));
    f.params.insert("longs", dir.file("l"));

    KadoLx::vector<KadoLx::vector<float>> nested;
    nested.push_back(floats);
    // Lengths 5 and 2 differ on purpose. They add up to 4 + (4 + 20) + (4 + 8) = 40 bytes.
    nested.push_back(KadoLx::vector<float>(2, 1.0f));
    ASSERT_TRUE(Kado::write_file_kado(nested, dir.file("n"), false, nullptr, &err));
    f.params.insert("nested", dir.file("n"));

    // Three elements of 16 zero bytes each, laid out by hand. The expected size is 4 + 48 = 52.
    f.put("nodes",
          Header("vector_bsftrans_treenode", false) + Int(3, false) + std::string(48, '\0'));

    struct Case {
        char const* key;
        char const* type;
        int size;
    } const cases[] = {
        {"floats", "vector_float", 4 + 4 * 5},
        {"doubles", "matrix_double", 8 + 8 * 3 * 4},
        {"longs", "vector_long", 4 + 4 * 2},
        {"nested", "vector_vector_float", 4 + (4 + 20) + (4 + 8)},
        {"nodes", "vector_bsftrans_treenode", 4 + 16 * 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type);
        Kado::FileObjectHandle* h = f.create(c.key, c.type, false);
        ASSERT_FALSE(h->fail()) << h->get_error_info().get_message();
        EXPECT_EQ(h->get_size(), c.size);
        // A private handle counts its one user as well, although it is not in the cache.
        EXPECT_EQ(h->iRefCountM, 1);
        f.builder.release(h);
    }

    // The packed matrix begins with its rows and shows the values in place.
    Kado::FileObjectHandle* h = f.create("doubles", "matrix_double", false);
    Kado::Matrix<double> view;
    // The return value is the number of bytes used, which must cover the whole blob: 8 + 8 * 12 =
    // 104.
    ASSERT_EQ(Kado::unpack_memory_kado(view, h->get_data(), h->get_size()), h->get_size());
    EXPECT_EQ(view.x_size(), 3u);
    EXPECT_EQ(view.y_size(), 4u);
    EXPECT_EQ(view(2, 3), 7.5);
    // The view shows values inside the blob, so the handle is released only after the last look at
    // it.
    f.builder.release(h);
}

// ---------------------------------------------------------------------------
// Composite and raw objects.

std::string PriorBody(bool little)
{
    // A count followed by three vectors of different lengths, 2, 3 and 1, so that parts in the
    // wrong order cannot go unnoticed.
    return Int(6, little) + FloatVector({1, 2}, little) + FloatVector({3, 4, 5}, little) +
           FloatVector({6}, little);
}

std::string StatsBody(bool little)
{
    // A scalar and two matrices. The bases 10 and 20 keep their values apart.
    return Float(0.25f, little) + FloatMatrix(2, 3, 10, little) + FloatMatrix(1, 1, 20, little);
}

std::string ExpModelBody(bool little)
{
    // Five map entries 0, 3, 6, 9, 12, then a matrix of 8 rows and 27 columns.
    std::string s = Int(5, little);
    for (int i = 0; i < 5; ++i)
        s += Int(i * 3, little);
    return s + FloatMatrix(8, 27, 0, little);
}

// The parts of a composite lie one behind another in the blob, each in the same form as a single
// vector or matrix. To find a part, unpack those before it and move on by the bytes each one used.
TEST(FileObjectBuilderComposite, PriorStatsAndExpModelPackPartAfterPart)
{
    Fixture f;
    // Each object is written in both byte orders. The big-endian files are examined in detail, the
    // little-endian ones are compared with them at the end.
    for (bool little : {false, true}) {
        SCOPED_TRACE(little ? "little" : "big");
        f.put(little ? "prior_le" : "prior_be", Header("FmllrPrior", little) + PriorBody(little));
        f.put(little ? "stats_le" : "stats_be", Header("FmllrStats", little) + StatsBody(little));
        f.put(little ? "exp_le" : "exp_be", Header("ExpModel", little) + ExpModelBody(little));
    }

    // The prior: int32, then D, Y and k with their counts.
    Kado::FileObjectHandle* prior = f.create("prior_be", "FmllrPrior", true);
    ASSERT_FALSE(prior->fail()) << prior->get_error_info().get_message();
    // The count takes 4 bytes; the vectors of 2, 3 and 1 floats take 4 more each for their own
    // counts: 12, 16 and 8, together 40.
    ASSERT_EQ(prior->get_size(), 4 + 12 + 16 + 8);
    EXPECT_EQ(prior->iRefCountM, 1);
    ASSERT_NE(prior->get_properties(), nullptr);
    EXPECT_TRUE(prior->get_properties()->empty());
    int32_t count;
    // A plain copy gives 6 from a big-endian file, so the blob holds numbers in the machine's own
    // order.
    std::memcpy(&count, prior->get_data(), 4);
    EXPECT_EQ(count, 6);
    char const* p = prior->get_data() + 4;
    int64_t left = prior->get_size() - 4;
    std::vector<std::vector<float>> parts;
    for (int i = 0; i < 3; ++i) {
        KadoLx::vector<float> v;
        int const used = Kado::unpack_memory_kado(v, p, left);
        // Stops on a failed unpacking, which would otherwise leave the position unchanged or move
        // it backwards.
        ASSERT_GT(used, 0);
        parts.emplace_back(v.begin(), v.end());
        p += used;
        left -= used;
    }
    // All bytes are used up, so nothing follows the third vector.
    EXPECT_EQ(left, 0);
    EXPECT_EQ(parts, (std::vector<std::vector<float>>{{1, 2}, {3, 4, 5}, {6}}));

    // The statistics: the scalar's 4 bytes, then two matrices, rows first.
    Kado::FileObjectHandle* stats = f.create("stats_be", "FmllrStats", true);
    ASSERT_FALSE(stats->fail()) << stats->get_error_info().get_message();
    ASSERT_EQ(stats->get_size(), 48);
    float scalar;
    std::memcpy(&scalar, stats->get_data(), 4);
    EXPECT_EQ(scalar, 0.25f);
    Kado::Matrix<float> kStats, gStats;
    int const kBytes = Kado::unpack_memory_kado(kStats, stats->get_data() + 4, 44);
    // Two counts and six floats: 8 + 24 = 32. The second matrix therefore starts at 4 + 32 = 36
    // and has the remaining 12 bytes.
    ASSERT_EQ(kBytes, 32);
    EXPECT_EQ(kStats.x_size(), 2u);
    EXPECT_EQ(kStats.y_size(), 3u);
    // Row 1, column 2 is value 1 * 3 + 2 = 5, and 10 + 5 = 15. Mixed-up rows and columns would
    // give another number.
    EXPECT_EQ(kStats(1, 2), 15.0f);
    ASSERT_EQ(Kado::unpack_memory_kado(gStats, stats->get_data() + 36, 12), 12);
    EXPECT_EQ(gStats(0, 0), 20.0f);

    // The exponential model: 4 classes of dimension 13.
    Kado::FileObjectHandle* exp = f.create("exp_be", "ExpModel", true);
    ASSERT_FALSE(exp->fail()) << exp->get_error_info().get_message();
    // The map is 4 + 5 * 4 = 24 bytes, and the matrix 8 + 8 * 27 * 4 = 872.
    ASSERT_EQ(exp->get_size(), 24 + 872);
    KadoLx::vector<int> map;
    Kado::Matrix<float> parameters;
    int const mapBytes = Kado::unpack_memory_kado(map, exp->get_data(), exp->get_size());
    ASSERT_EQ(mapBytes, 24);
    ASSERT_EQ(
        Kado::unpack_memory_kado(parameters, exp->get_data() + mapBytes, exp->get_size() - 24),
        872);
    // Five map entries make four classes, and 27 columns give (27 - 1) / 2 = 13.
    EXPECT_EQ(map.size() - 1, 4u);
    EXPECT_EQ(map[4], 12);
    EXPECT_EQ((parameters.y_size() - 1) / 2, 13u);
    EXPECT_EQ(parameters.x_size(), 8u);

    // The other byte order gives the same bytes.
    struct Pair {
        char const* big;
        char const* little;
        char const* type;
        // The shared handle from above, held until its blob has been compared and released in the
        // loop.
        Kado::FileObjectHandle* h;
    } const pairs[] = {{"prior_be", "prior_le", "FmllrPrior", prior},
                       {"stats_be", "stats_le", "FmllrStats", stats},
                       {"exp_be", "exp_le", "ExpModel", exp}};
    for (Pair const& pair : pairs) {
        SCOPED_TRACE(pair.type);
        Kado::FileObjectHandle* other = f.create(pair.little, pair.type, false);
        ASSERT_FALSE(other->fail());
        // Equal byte for byte, so users of a blob need not know the byte order of the file it came
        // from.
        EXPECT_EQ(Blob(other), Blob(pair.h));
        f.builder.release(other);
        f.builder.release(pair.h);
    }
    EXPECT_EQ(f.builder.cache_size(), 0u);
}

// Each file has one defect, placed at a different stage of the load: opening, header, counts or
// contents. Every case must give a failed handle with its code and leading message, no data and no
// cache entry.
TEST(FileObjectBuilderComposite, RefusedFiles)
{
    Fixture f;
    std::string const stats = f.put("stats", Header("FmllrStats", false) + StatsBody(false));
    // Only the first byte of the header is replaced; the type name and the body behind it are
    // intact.
    std::string const noMagic =
        f.put("no_magic", "\x9B" + Header("FmllrPrior", false).substr(1) + PriorBody(false));
    // The count is fine, but the first vector announces no elements, which is refused and not
    // taken as an empty vector. The vector behind it is not reached.
    std::string const zeroD = f.put("zero_d", Header("FmllrPrior", true) + Int(6, true) +
                                                  Int(0, true) + FloatVector({1}, true));
    // Ends right after the header, so the first number is absent altogether. The next file has one
    // byte of the four its scalar needs.
    std::string const noCount = f.put("no_count", Header("FmllrPrior", true));
    std::string const noScalar = f.put("no_scalar", Header("FmllrStats", true) + "\x01");
    // The first matrix is valid. The second has 0 columns and 4 rows, so the failure belongs to
    // that part and is named after it.
    std::string const emptyG =
        f.put("empty_g", Header("FmllrStats", true) + Float(1, true) + FloatMatrix(1, 1, 0, true) +
                             Int(0, true) + Int(4, true));
    // A map with no entries. The following file has a valid map of one entry, but its matrix has
    // no columns.
    std::string const badMap = f.put("bad_map", Header("ExpModel", false) + Int(0, false));
    std::string const badMatrix =
        f.put("bad_matrix", Header("ExpModel", false) + Int(1, false) + Int(1, false) +
                                Int(0, false) + Int(1, false));
    std::string const missing = f.dir.file("missing");
    // The name is given but nothing is written under it. The composite type fails on opening with
    // code 11, the raw type already on asking for the size, with -1.
    f.params.insert("missing", missing);

    struct Case {
        char const* key;
        char const* type;
        int code;
        // Further lines may follow these in the actual message and are not compared.
        std::vector<std::string> lines;  // the first lines of the message
    } const cases[] = {
        {"stats",
         "FmllrPrior",
         6,
         {"Wrong header FmllrStats (expected FmllrPrior) in file " + stats}},
        {"stats", "ExpModel", 6, {"Wrong header FmllrStats (expected ExpModel) in file " + stats}},
        {"no_magic", "FmllrPrior", -1, {"could not header from file " + noMagic + "."}},
        {"zero_d",
         "FmllrPrior",
         -1,
         {"could not D from file " + zeroD + ".",
          "Error while reading number vector element: vector element is zero (0)."}},
        {"no_count", "FmllrPrior", -1, {"Failed binary read in file " + noCount}},
        {"no_scalar", "FmllrStats", -1, {"Failed binary read in file " + noScalar}},
        {"empty_g", "FmllrStats", -1, {"could not g_stats from file " + emptyG + "."}},
        {"bad_map", "ExpModel", -1, {"could not read map from file " + badMap + "."}},
        {"bad_matrix", "ExpModel", -1, {"could not read expmodel file " + badMatrix + "."}},
        {"missing", "FmllrStats", 11, {"Unable to open file: " + missing}},
        {"missing", "ArcGraph", -1, {"Unable to stat file: " + missing}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " as " + c.type);
        // Requested as shared, since only then could a failed handle have ended up in the cache.
        Kado::FileObjectHandle* h = f.create(c.key, c.type, true);
        ASSERT_TRUE(h->fail());
        EXPECT_EQ(h->get_error_info().get_code(), c.code);
        std::vector<std::string> lines = Lines(h->get_error_info());
        // Checked first because resize() would fill a message that is too short with empty lines
        // and hide its real length.
        ASSERT_GE(lines.size(), c.lines.size()) << h->get_error_info().get_message();
        lines.resize(c.lines.size());
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(h->get_data(), nullptr);
        EXPECT_EQ(h->iRefCountM, 0);
        f.builder.release(h);
    }
    EXPECT_EQ(f.builder.cache_size(), 0u);
}

// Raw types have no header check and no byte order: the blob is the file, byte for byte.
TEST(FileObjectBuilderComposite, RawFilesAreServedAsTheyAre)
{
    Fixture f;
    // The length of 19 is given explicitly because the second byte is zero and would end the
    // string after one character.
    std::string const bytes = std::string("\x9A\x00 anything at all\xFF", 19);
    f.put("graph_file", bytes);
    Kado::FileObjectHandle* graph = f.create("graph_file", "ArcGraph", true);
    Kado::FileObjectHandle* blob = f.create("graph_file", "binaryblob", true);
    ASSERT_FALSE(graph->fail());
    ASSERT_FALSE(blob->fail());
    // The contents are equal, but the two types are cached as separate entries, each with its own
    // count.
    EXPECT_NE(graph, blob);
    EXPECT_EQ(f.builder.cache_size(), 2u);
    EXPECT_EQ(Blob(graph), bytes);
    EXPECT_EQ(Blob(blob), bytes);
    ASSERT_NE(graph->get_properties(), nullptr);
    EXPECT_TRUE(graph->get_properties()->empty());
    f.builder.release(graph);
    f.builder.release(blob);

    f.put("empty_file", "");
    Kado::FileObjectHandle* empty = f.create("empty_file", "binaryblob", false);
    EXPECT_FALSE(empty->fail());
    // A file without content is a valid raw object of size 0. An empty file name, by contrast, is
    // an error.
    EXPECT_EQ(empty->get_size(), 0);
    f.builder.release(empty);
}

TEST(FileObjectBuilderComposite, RawFileOfTwoGigabytesIsRefused)
{
    Fixture f;
    // A sparse file: its size is what counts, nothing is read.
    std::string const name = f.put("huge_file", "");
    // Extends the file to 2147483648 bytes, one more than a signed 32-bit size can hold. The shift
    // is done in 64 bits because the result does not fit in an int.
    ASSERT_EQ(truncate(name.c_str(), int64_t(1) << 31), 0);
    Kado::FileObjectHandle* h = f.create("huge_file", "binaryblob", true);
    ASSERT_TRUE(h->fail());
    // The same code as for a composite file that cannot be opened, so the message is what tells
    // the two apart.
    EXPECT_EQ(h->get_error_info().get_code(), 11);
    EXPECT_EQ(Lines(h->get_error_info()),
              std::vector<std::string>{"Unable to read from file: " + name});
    f.builder.release(h);
}

}  // namespace file_object_builder_kado_test
}  // namespace
