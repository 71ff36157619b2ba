// MatrixMul: context stacking, the product, binding of the matrix and the
// read errors.
#include "fe_matrix_multiply_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assembly_frames.h"
#include "kado_log_capture.h"
#include "matrix_kado.h"
#include "object_factory_kado.h"
#include "package_object_builder_kado.h"

namespace {

using Kado::DataStatus;
using Kado::Matrix;
using Kado::MatrixMul;
using Kado::ParamSet;
using kado_test::AssemblySource;
using ::testing::HasSubstr;

// A packed "matrix_float": int32 rows, int32 columns, the values.
std::string packed_matrix(int rows, int cols, std::vector<float> const& v)
{
    // Two 4-byte counts come first, then 4 bytes for each value: a 2 by 2 matrix takes 8 + 16 = 24
    // bytes.
    std::string bytes(8 + 4 * v.size(), '\0');
    int32_t const counts[2] = {rows, cols};
    std::memcpy(&bytes[0], counts, 8);
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!v.empty()) std::memcpy(&bytes[8], v.data(), 4 * v.size());
    return bytes;
}

// Values run from -1 to 1 in steps of 0.125 and repeat after 17 elements; all are exact in a
// float. No matrix built from them here has a row length that is a multiple of 17, so neighbouring
// rows differ and a mixed-up index shows in the product.
std::vector<float> ramp(size_t n)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(int(i % 17) - 8) * 0.125f;
    return v;
}

// Parameters with a package builder serving "matrix_filename" from bytes.
struct MatrixParams {
    // params holds raw pointers to builder and bytes, so this object has to outlive the use of its
    // parameters, and a copy of it would still point into the original.
    explicit MatrixParams(std::string const* object = nullptr)
    {
        // The cast to the interface comes before the one to void because a void pointer keeps no
        // type: whoever casts it back to the interface needs the address of exactly that base.
        params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
        if (object) {
            // The blob is copied into a member first, so the pointer inserted next does not depend
            // on the caller's string.
            bytes = *object;
            params.insert("matrix_filename.data", "void*", static_cast<void const*>(&bytes[0]));
            params.insert("matrix_filename.length", static_cast<int>(bytes.size()));
        }
    }
    // Only the address is passed on, so the matrix stays the caller's and must live as long as the
    // module uses it.
    void share(Matrix<float>* m)
    {
        params.insert("matrix_pointer", "Kado::Matrix<float>*", static_cast<void const*>(m));
    }

    Kado::PackageObjectBuilder builder;
    std::string bytes;
    ParamSet params;
};

// Collects one label for each frame until a read gives anything but success, so an end and an
// error both stop it. The module must be open already, since its dimension sets the size of the
// output.
std::vector<std::string> read_labels(MatrixMul& module, int dim)
{
    std::vector<std::string> got;
    std::vector<float> out(static_cast<size_t>(module.get_dim()), -7.0f);
    for (;;) {
        // Refilled before each read, so that a value left over from the previous frame cannot be
        // taken for one written by this read.
        std::fill(out.begin(), out.end(), -7.0f);
        DataStatus word(0);
        int const rc = module.read_frame(out.data(), true, &word);
        if (rc != Kado::statusOkE) break;
        if (word.get_word() == 4) {
            // Silence is expected to leave the output alone. If the first value is no longer -7
            // the label changes to "sil-written", and the comparison with the expected list fails.
            got.push_back(out[0] == -7.0f ? "sil" : "sil-written");
        } else {
            got.push_back(kado_test::frame_labels(out, dim));
        }
    }
    return got;
}

// A run of speech is padded with copies of its own first and last frame and never looks across
// silence. With context 1, "a b c sil d" gives aab, abc and bcc; d stands alone after the silence
// and becomes ddd.
TEST(MatrixMul, StacksEachRunOfSpeechByItself)
{
    struct Case {
        int context;
        char const* inputs;
        std::vector<std::string> outputs;
    } const cases[] = {
        {4, "a b sil", {"aaaaabbbb", "aaaabbbbb", "sil"}},
        {0, "a b sil c", {"a", "b", "sil", "c"}},
        {1, "a b c sil d", {"aab", "abc", "bcc", "sil", "ddd"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.inputs);
        int const dim = 2;
        AssemblySource source(dim);
        source.script(c.inputs).end();
        // With the identity as matrix the output is the stacked vector itself, so the labels show
        // directly which frames were put together.
        Matrix<float> shared;  // empty: becomes the identity
        MatrixParams p;
        p.share(&shared);
        p.params.insert("number_context_frames", c.context);
        MatrixMul module(p.params, nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
        // The context counts frames on each side of the centre: context 4 gives 2 * 4 + 1 = 9
        // frames of 2 values, 18 in all.
        EXPECT_EQ(module.get_dim(), (2 * c.context + 1) * dim);
        EXPECT_EQ(read_labels(module, dim), c.outputs);
        // After the end, always the end.
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusEofE);
        EXPECT_EQ(module.read_frame(nullptr, false, nullptr), Kado::statusEofE);
    }
}

// With context 0 a frame needs no later neighbour, so a is delivered by the first call, before the
// source has been asked for anything else. The wait then belongs to the next frame, and a repeated
// read goes on to b.
TEST(MatrixMul, NoContextDeliversWithoutDelay)
{
    AssemblySource source(2);
    source.script("a wait b");
    Matrix<float> shared;
    MatrixParams p;
    p.share(&shared);
    p.params.insert("number_context_frames", 0);
    MatrixMul module(p.params, nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    std::vector<float> out(2);
    EXPECT_EQ(module.read_frame(out.data(), false, nullptr), Kado::statusOkE);
    EXPECT_EQ(kado_test::frame_labels(out, 2), "a");
    EXPECT_EQ(module.read_frame(out.data(), false, nullptr), Kado::statusWaitE);
    EXPECT_EQ(module.read_frame(out.data(), false, nullptr), Kado::statusOkE);
    EXPECT_EQ(kado_test::frame_labels(out, 2), "b");
}

// y = A v, A^T v and the extended form against a double reference.
TEST(MatrixMul, ProductsEqualADoubleReference)
{
    struct Case {
        bool transpose;
        bool extended;
    } const cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    int const dim = 3;
    int const context = 1;
    int const stacked = (2 * context + 1) * dim;
    int const outDim = 5;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.transpose ? "T" : "N") + (c.extended ? " ext" : ""));
        // The extended form appends a constant 1 to the stacked vector, so its length grows from 9
        // to 10 and the last matrix row or column acts as an offset.
        int const len = stacked + (c.extended ? 1 : 0);
        // The stored shape is turned round for the transposed cases, so that the product has 5
        // values in all four.
        int const rows = c.transpose ? len : outDim;
        int const cols = c.transpose ? outDim : len;
        std::vector<float> const a = ramp(size_t(rows) * cols);
        std::string const object = packed_matrix(rows, cols, a);
        MatrixParams p(&object);
        p.params.insert("number_context_frames", context);
        p.params.insert("transpose_matrix", c.transpose);
        p.params.insert("matrix_extended", c.extended);
        AssemblySource source(dim);
        source.values({1, 2, 3}).values({-1, 0.5f, 4}).end();
        MatrixMul module(p.params, nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
        ASSERT_EQ(module.get_dim(), outDim);
        // Two frames with context 1: the first is repeated on the left of the first stack, the
        // second on the right of the second stack.
        std::vector<std::vector<float>> const stacks = {{1, 2, 3, 1, 2, 3, -1, 0.5f, 4},
                                                        {1, 2, 3, -1, 0.5f, 4, -1, 0.5f, 4}};
        // Taken by value because the extended case appends its 1 to the copy and the list itself
        // is const.
        for (auto stack : stacks) {
            if (c.extended) stack.push_back(1.0f);
            std::vector<float> out(outDim);
            ASSERT_EQ(module.read_frame(out.data(), true, nullptr), Kado::statusOkE);
            for (int i = 0; i < outDim; ++i) {
                double sum = 0.0;
                // The matrix is stored row by row. Element (i, k) is at i * cols + k, and the
                // transposed product reads (k, i) at k * cols + i. Summing in double keeps the
                // reference's own rounding far below the tolerance.
                for (int k = 0; k < len; ++k)
                    sum += double(c.transpose ? a[size_t(k) * cols + i] : a[size_t(i) * cols + k]) *
                           stack[size_t(k)];
                EXPECT_NEAR(out[size_t(i)], sum, 1e-4) << "element " << i;
            }
        }
    }
}

TEST(MatrixMul, EmptySharedMatrixBecomesTheIdentityAndIsUsedLive)
{
    int const dim = 13;
    AssemblySource source(dim);
    source.script("a b c").end();
    Matrix<float> shared;
    MatrixParams p;
    p.share(&shared);
    p.params.insert("number_context_frames", 0);
    p.params.insert("matrix_extended", true);
    MatrixMul module(p.params, nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
    ASSERT_EQ(shared.x_size(), 13u);
    ASSERT_EQ(shared.y_size(), 14u);
    // The module fills the caller's empty matrix in place. Context 0 and the extension give 13
    // rows and 14 columns: an identity with a last column of zeros, which is an offset of nothing.
    for (uint32_t i = 0; i < 13; ++i)
        for (uint32_t j = 0; j < 14; ++j)
            EXPECT_EQ(shared(i, j), i == j ? 1.0f : 0.0f) << i << "," << j;
    std::vector<float> out(dim);
    ASSERT_EQ(module.read_frame(out.data(), true, nullptr), Kado::statusOkE);
    EXPECT_EQ(out, kado_test::labelled_frame('a', dim));
    // A new offset written in place takes effect with the next frame.
    for (uint32_t i = 0; i < 13; ++i)
        shared(i, 13) = 0.5f;
    // The module works on the caller's matrix, not on a copy taken at the opening, so the offset
    // of 0.5 is added to every value of b without another open_segment().
    ASSERT_EQ(module.read_frame(out.data(), true, nullptr), Kado::statusOkE);
    std::vector<float> b = kado_test::labelled_frame('b', dim);
    for (float& x : b)
        x += 0.5f;
    EXPECT_EQ(out, b);
    // Read with a null out: consumed and counted, nothing computed.
    DataStatus word(1);
    // The status word and the frame index are kept up even without an output, so the third frame
    // still counts.
    ASSERT_EQ(module.read_frame(nullptr, true, &word), Kado::statusOkE);
    EXPECT_EQ(word.get_word(), 2u);
    EXPECT_EQ(module.get_frame_index(), 3);
}

TEST(MatrixMul, ObjectShapeAgainstTheStackedVector)
{
    // No context is given, so the default applies; 117 columns fit because 9 stacked frames of 13
    // values make 117, that is 4 on each side. The extended form needs 118 and is refused. The
    // output dimension is the number of rows, 40, and is 0 until the opening succeeds.
    std::string const object = packed_matrix(40, 117, ramp(40 * 117));
    for (bool extended : {false, true}) {
        MatrixParams p(&object);
        p.params.insert("matrix_extended", extended);
        AssemblySource source(13);
        MatrixMul module(p.params, nullptr, &source);
        EXPECT_EQ(module.get_dim(), 0);
        bool const opened = module.open_segment(ParamSet());
        EXPECT_EQ(opened, !extended);
        if (extended) {
            EXPECT_THAT(module.get_error_info().get_message(),
                        HasSubstr("Error: Number of columns in extended matrix (117) should be "
                                  "equal to input extended vector size (118)."));
            EXPECT_EQ(module.get_error_info().get_code(), -1);
        } else {
            EXPECT_EQ(module.get_dim(), 40);
        }
    }
}

TEST(MatrixMul, MatrixSourcesAndTheirErrors)
{
    {
        kado_test::LogCapture log("DEBUG");
        MatrixParams p;
        AssemblySource source(2);
        // Construction does not report the missing matrix; the error appears when a segment is
        // opened.
        MatrixMul module(p.params, nullptr, &source);
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Error: no file or pointer to matrix has been provided."));
    }
    {
        // Both given: the object wins, with a WARNING.
        kado_test::LogCapture log("DEBUG");
        std::string const object = packed_matrix(1, 2, {2.0f, 3.0f});
        // The pointer read at construction, the object given by the segment.
        MatrixParams p(&object);
        Matrix<float> shared;
        // The pointer and the object are put in separate sets so that they arrive at different
        // times, one at construction and the other with the segment.
        ParamSet construction;
        construction.insert("matrix_pointer", "Kado::Matrix<float>*",
                            static_cast<void const*>(&shared));
        construction.insert("number_context_frames", 0);
        AssemblySource source(2);
        source.values({1, 1}).end();
        MatrixMul module(construction, nullptr, &source);
        ASSERT_TRUE(module.open_segment(p.params)) << module.get_error_info().get_message();
        EXPECT_TRUE(
            log.contains("Both pointer and filename/pkg were provided to initialize the "
                         "matrix to use.\nInitialization from file/pkg has precedence "
                         "over pointer."))
            << log.text();
        // A pointer in use would have turned this empty matrix into an identity. That it is still
        // empty shows that the object was taken, and the output confirms it: 2 * 1 + 3 * 1 = 5.
        EXPECT_TRUE(shared.empty());
        std::vector<float> out(1);
        ASSERT_EQ(module.read_frame(out.data(), true, nullptr), Kado::statusOkE);
        EXPECT_EQ(out[0], 5.0f);
    }
    // The shape asks for 8 + 4 * 4 = 24 bytes, and the blob has 28 or 20. Surplus bytes are
    // refused just like missing ones.
    for (int extra : {4, -4}) {
        // A blob 4 bytes longer or shorter than its shape.
        std::string object = packed_matrix(2, 2, {1, 2, 3, 4});
        if (extra > 0)
            object.append(4, '\0');
        else
            object.resize(object.size() - 4);
        MatrixParams p(&object);
        AssemblySource source(2);
        MatrixMul module(p.params, nullptr, &source);
        EXPECT_FALSE(module.open_segment(ParamSet()));
        std::string const expect =
            "Error: Mistmatch in number of unpacked bytes (24) and object "
            "byte size (" +
            std::to_string(object.size()) + ").";
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(expect));
    }
    {
        // A builder error other than a missing entry fails every open_segment.
        std::string const object = packed_matrix(1, 2, {2.0f, 3.0f});
        MatrixParams p;
        p.params.insert("matrix_filename.data", "void*", static_cast<void const*>(object.data()));
        // A negative length makes the builder fail although the entry is there, which is a
        // different case from no entry at all.
        p.params.insert("matrix_filename.length", -5);
        AssemblySource source(2);
        MatrixMul module(p.params, nullptr, &source);
        // The second round shows that a failed opening is not remembered as done: the same
        // parameters fail again with the same two messages.
        for (int segment = 0; segment < 2; ++segment) {
            EXPECT_FALSE(module.open_segment(p.params));
            EXPECT_THAT(module.get_error_info().get_message(),
                        HasSubstr("Error initializing matrix."));
            EXPECT_THAT(module.get_error_info().get_message(),
                        HasSubstr("Parameter setting failed in open_segment()."));
        }
    }
    {
        // The blob is 8 bytes, just the two counts, which agrees with its shape, so the size check
        // has nothing to object to and the emptiness itself is reported. An empty shared matrix is
        // filled with an identity instead; an empty object is an error.
        std::string const object = packed_matrix(0, 3, {});
        MatrixParams p(&object);
        AssemblySource source(2);
        MatrixMul module(p.params, nullptr, &source);
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Error: matrix from file/pkg is empty: (x_size,y_size)=(0,3)."));
    }
}

// Wait is a valid answer only to a non-blocking read; the same answer from the source under a
// blocking read becomes an error.
TEST(MatrixMul, ReadErrors)
{
    struct Case {
        char const* script;
        bool blocking;
        int rc;
        char const* message;
    } const cases[] = {
        {"wait", true, Kado::statusErrE,
         "Received wait status on read_frame() when blocking is requested."},
        {"wait", false, Kado::statusWaitE, ""},
        {"err", true, Kado::statusErrE,
         "Received error status code while reading frame from previous front end."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        AssemblySource source(2);
        source.script(c.script);
        Matrix<float> shared;
        MatrixParams p;
        p.share(&shared);
        MatrixMul module(p.params, nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(module.read_frame(nullptr, c.blocking, nullptr), c.rc);
        // An empty message marks the row that is no failure, where there is no error text to look
        // for.
        if (*c.message) {
            EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(c.message));
        }
    }
    {
        AssemblySource source(2);
        // The read itself succeeds, but its word 1 marks the data as invalid, and the module must
        // refuse it instead of stacking it.
        source.frame('a', 1);
        Matrix<float> shared;
        MatrixParams p;
        p.share(&shared);
        MatrixMul module(p.params, nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet()));
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Received frame with dataInvalidE status."));
    }
    {
        // Before any open_segment nothing is read.
        AssemblySource source(2);
        source.script("a");
        MatrixParams p;
        MatrixMul module(p.params, nullptr, &source);
        // The missing opening is noticed before the source is asked, so the frame a is still there
        // afterwards.
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_EQ(source.reads(), 0);
    }
}

// A frame whose word marks it neither speech, silence nor invalid fails the
// read with the context buffer's reason; the next segment starts clean.
TEST(MatrixMul, AFrameOfNoKnownMarkFailsOnlyItsSegment)
{
    kado_test::LogCapture quiet("FATAL");
    AssemblySource source(2);
    // Frame b carries word 0, the mark without a meaning. The frames c and d behind it are what
    // the second segment is to read.
    source.frame('a').frame('b', 0).frame('c').frame('d').end();
    Matrix<float> shared;
    MatrixParams p;
    p.share(&shared);
    MatrixMul module(p.params, nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    std::vector<float> out(2);
    int rc = module.read_frame(out.data(), true, nullptr);
    // A frame is delivered only when its right neighbours are known, so the fault in b may surface
    // in the first call or the second. The test accepts both.
    if (rc == Kado::statusOkE) rc = module.read_frame(out.data(), true, nullptr);
    EXPECT_EQ(rc, Kado::statusErrE);
    EXPECT_THAT(module.get_error_info().get_message(),
                HasSubstr("Error while pushing frame into context buffer."));
    ASSERT_TRUE(module.open_segment(ParamSet()));
    // Neither the frame before the fault nor the faulty one reaches it.
    AssemblySource fresh(2);
    // The reference module sees c and d alone. If a or b were still in the context buffer of the
    // first module, they would appear as left context in its labels and the two lists would
    // differ.
    fresh.frame('c').frame('d').end();
    MatrixMul reference(p.params, nullptr, &fresh);
    ASSERT_TRUE(reference.open_segment(ParamSet()));
    std::vector<std::string> const expected = read_labels(reference, 2);
    // Makes sure that the reference delivered both frames; two empty lists would compare equal and
    // prove nothing.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(read_labels(module, 2), expected);
}

// A stacked vector of more values than a frame can count, and an input
// without values, are refused at the opening before anything is read.
TEST(MatrixMul, StackedShapesBeyondAFrameAreRefused)
{
    kado_test::LogCapture quiet("FATAL");
    // In the first row 2 * 268435456 + 1 frames of 2 values would make a stack of 1073741826
    // values. The second row has an input dimension of 0, so there is nothing to stack at all.
    struct Case {
        int dim;
        int context;
        char const* message;
    } const cases[] = {
        {2, 1 << 28, "Number of context frames (268435456) is not valid for dimension (2)."},
        {0, 1, "Dimension for features from previous front end is not valid (0)."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        AssemblySource source(c.dim);
        source.script("a b");
        Matrix<float> shared;
        MatrixParams p;
        p.share(&shared);
        p.params.insert("number_context_frames", c.context);
        MatrixMul module(p.params, nullptr, &source);
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(c.message));
        // A refused opening leaves the module as it was before: dimension 0, reads failing, and
        // the source not touched.
        EXPECT_EQ(module.get_dim(), 0);
        EXPECT_EQ(module.read_frame(nullptr, true, nullptr), Kado::statusErrE);
        EXPECT_EQ(source.reads(), 0);
    }
}

// Goes through the factory by type name in place of the constructor. The matrix and the context
// are given to the front end type, and the module it makes gets an empty set, so the settings must
// be carried over from the type.
TEST(MatrixMul, RegisteredAsMatrixMul)
{
    Matrix<float> shared;
    MatrixParams p;
    p.share(&shared);
    p.params.insert("type", "matrix_mul");
    p.params.insert("number_context_frames", 0);
    // The caller owns both the type and the module made from it. The type is declared first, so it
    // is destroyed after the module.
    std::unique_ptr<Kado::FrontEnd<float>> type(Kado::NewFrontEndG<float>(p.params));
    ASSERT_TRUE(type);
    AssemblySource source(2);
    source.script("a").end();
    std::unique_ptr<Kado::FrontEndCtrl<float>> module(
        type->new_front_end_ctrl(ParamSet(), &source));
    ASSERT_TRUE(module);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    std::vector<float> out(2);
    EXPECT_EQ(module->read_frame(out.data(), true, nullptr), Kado::statusOkE);
    EXPECT_EQ(kado_test::frame_labels(out, 2), "a");
}

}  // namespace
