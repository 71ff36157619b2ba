// Decision-tree node files: the nodes' fields in file order in both byte
// orders, the count checks, short files, and the packed form of the nodes.
#include "file_io_bsftrans_kado.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "byte_stream_util.h"
#include "test_util.h"

using kado_test::Bytes;
using kado_test::RuntimeErrorOf;

namespace {
namespace file_io_bsftrans_kado_test {

std::string Text(Kado::ErrorInfo const& err) { return kado_test::message_text(err.get_message()); }

// The library's own writer makes the header, with version 1 and no parameters, so the tests build
// just the count and the nodes by hand.
std::string Header(std::string const& type, bool little)
{
    std::ostringstream os;
    EXPECT_TRUE(Kado::write_header(os, type, 1, little, nullptr, nullptr));
    return os.str();
}

// One int32 in the given byte order.
std::string Int(int32_t v, bool little)
{
    // The shifts below work on the unsigned value, so a negative number gives its two's complement
    // bytes: -1 becomes FF FF FF FF.
    uint32_t const u = static_cast<uint32_t>(v);
    std::string s;
    // Shifting makes the result independent of the host's byte order. 0x00050012 gives 12 00 05 00
    // in little endian and 00 05 00 12 in big endian.
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(u >> (little ? 8 * i : 24 - 8 * i)));
    return s;
}

std::string Ints(std::initializer_list<int32_t> values, bool little)
{
    std::string s;
    for (int32_t v : values)
        s += Int(v, little);
    return s;
}

// Two nodes: an inner node and a leaf whose position holds an alloarc
// number in its low 16 bits.
std::string TwoNodes(bool little) { return Ints({2, 1, 7, -1, 0, 0, 3, 0x00050012}, little); }

TEST(FileIoTreeNodes, TwoNodesInBothByteOrdersPackIntoFourPlusThirtyTwoBytes)
{
    kado_test::TempDir dir;
    for (bool little : {false, true}) {
        SCOPED_TRACE(little ? "little" : "big");
        std::string const name = dir.file(little ? "little" : "big");
        // The bytes after the second node show that the reader stops at the announced count and
        // does not insist on the end of the file.
        kado_test::write_file(name, Header("vector_bsftrans_treenode", little) + Int(2, little) +
                                        TwoNodes(little) + "trailing");
        KadoLx::vector<Kado::TreeNode> nodes;
        Kado::ErrorInfo err;
        ASSERT_TRUE(Kado::read_file_kado(nodes, name, nullptr, &err)) << err.get_message();
        ASSERT_EQ(nodes.size(), 2u);
        // The first value of a node is iNoM and the second iYesM. They differ here (2 and 1), so a
        // swapped order would be noticed.
        EXPECT_EQ(nodes[0].iNoM, 2);
        EXPECT_EQ(nodes[0].iYesM, 1);
        EXPECT_EQ(nodes[0].iQuestionM, 7);
        EXPECT_EQ(nodes[0].iPositionM, -1);
        EXPECT_EQ(nodes[1].iNoM, 0);
        EXPECT_EQ(nodes[1].iYesM, 0);
        EXPECT_EQ(nodes[1].iQuestionM, 3);
        EXPECT_EQ(nodes[1].iPositionM, 0x00050012);

        // Four bytes for the count and 2 * 4 fields * 4 bytes for the nodes.
        ASSERT_EQ(Kado::size_memory_kado(nodes), 4 + 32);
        char blob[36];
        // The returned length equals the size asked for before and fills blob exactly, so a change
        // of the packed layout must also change blob and words.
        ASSERT_EQ(Kado::pack_memory_kado(nodes, blob), 36);
        int32_t words[9];
        // The packed values are in the host's byte order whichever order the file had, which is
        // why one expected array serves both passes. The copy avoids reading int32_t through a
        // char array that may not be aligned for it.
        std::memcpy(words, blob, sizeof(words));
        int32_t const expected[9] = {2, 2, 1, 7, -1, 0, 0, 3, 0x00050012};
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(words[i], expected[i]) << "word " << i;
    }
}

TEST(FileIoTreeNodes, CountsAndTypesThatAreRefused)
{
    kado_test::TempDir dir;
    std::string const name = dir.file("nodes");
    // Each case holds a complete file. The last one has a valid count of 1, so only the type name
    // can be the reason for its refusal.
    struct Case {
        char const* what;
        std::string file;
        std::string message;
    } const cases[] = {
        {"count 0", Header("vector_bsftrans_treenode", false) + Int(0, false),
         "Error while reading number vector element: vector element is zero (0)."},
        {"negative count", Header("vector_bsftrans_treenode", true) + Int(-3, true),
         "Error while reading number vector element: vector element is negative (-3)."},
        {"other object type", Header("vector_int", false) + Int(1, false) + Int(5, false),
         "Object type specified (vector_bsftrans_treenode) does not match object type in file "
         "(vector_int)."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        kado_test::write_file(name, c.file);
        KadoLx::vector<Kado::TreeNode> nodes;
        Kado::ErrorInfo err;
        EXPECT_FALSE(Kado::read_file_kado(nodes, name, nullptr, &err));
        EXPECT_EQ(Text(err), c.message);
        EXPECT_EQ(err.get_code(), -1);
    }
}

TEST(FileIoTreeNodes, FileEndingInsideANodeThrows)
{
    kado_test::TempDir dir;
    std::string const name = dir.file("nodes");
    for (bool little : {false, true}) {
        // Two nodes announced, one and a half there.
        kado_test::write_file(name, Header("vector_bsftrans_treenode", little) + Int(2, little) +
                                        TwoNodes(little).substr(0, 24));
        KadoLx::vector<Kado::TreeNode> nodes;
        Kado::ErrorInfo err;
        // Running out of data inside a node is raised as an exception and not returned as false,
        // unlike the refused counts above.
        EXPECT_EQ(RuntimeErrorOf([&] { Kado::read_file_kado(nodes, name, nullptr, &err); }),
                  "Stream read failed");
    }
    // A hostile count allocates for the nodes that are there, not for the
    // count.
    kado_test::write_file(
        name, Header("vector_bsftrans_treenode", true) + Int(0x7FFFFFFF, true) + TwoNodes(true));
    KadoLx::vector<Kado::TreeNode> nodes;
    EXPECT_EQ(RuntimeErrorOf([&] { Kado::read_file_kado(nodes, name, nullptr, nullptr); }),
              "Stream read failed");
    // The count of 2147483647 would need about 32 GiB at 16 bytes a node. The bound of 64 leaves
    // the growth policy some room while ruling out a reservation by count.
    EXPECT_LE(nodes.capacity(), 64u);
}

TEST(FileIoTreeNodes, NodeReaderRefusesABadStream)
{
    std::istringstream is(Bytes({0, 0, 0, 1}));
    // The state is set before the call, so the refusal has to come from the status check and
    // returns false instead of raising the short-read exception.
    is.setstate(std::ios::failbit);
    Kado::TreeNode node{9, 9, 9, 9};
    Kado::ErrorInfo err;
    EXPECT_FALSE(Kado::read_kado(node, is, false, &err));
    EXPECT_EQ(Text(err), "Error: Status of input stream is not \".good()\"");
    // The 9 from the initialisation is still there: the status is checked before the first field
    // is stored.
    EXPECT_EQ(node.iNoM, 9);
}

}  // namespace file_io_bsftrans_kado_test
}  // namespace
