// The stack package writer pinned against bytes computed by hand: the
// packed blobs, and the bodies of the object files in both byte orders.
#include "stack_package.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "file_header_kado.h"

namespace {

// The length comes from the number of values rather than a terminator, so the zero bytes inside a
// blob survive, and 0xff can be written as a plain number.
std::string Bytes(std::vector<int> const& values)
{
    std::string out;
    for (int v : values)
        out.push_back(char(v));
    return out;
}

// Phones a and b; a has arc 0, whose tree asks whether the right phone is
// b; b has no arc.
kado_tools::TransducerRecipe Tiny()
{
    kado_tools::TransducerRecipe recipe;
    // A phone's index is its position here: b is 0 and a is 1. The arcs are matched by the same
    // index, so the empty first entry belongs to b. As the names are not in alphabetical order,
    // the expected Phone_SpellMap is 1, 0 and not the identity.
    recipe.phones = {"b", "a"};
    recipe.arcs = {{}, {{0, 1}}};
    recipe.trees = {std::make_shared<kado_tools::TransducerTree const>(
        kado_tools::Ask(1, {"b"}, kado_tools::Leaf(), kado_tools::Leaf()))};
    return recipe;
}

TEST(StackPackageTest, PackedBlobsAsComputedByHand)
{
    kado_tools::TransducerObjects objects;
    std::string error;
    ASSERT_TRUE(kado_tools::BuildTransducer(Tiny(), objects, error)) << error;
    std::vector<kado_tools::PackedObject> const packed = kado_tools::PackTransducer(objects);
    struct Expected {
        char const* name;
        char const* type;
        std::string bytes;
    };
    // Each blob starts with a four-byte little-endian count of elements, not of bytes:
    // Decision_Tree counts 4 for its 64 bytes of nodes. Node 0 is the header, so the only tree has
    // its root at node 1, the value in Tree_Roots. Questions holds one byte per phone, 1 for b and
    // 0 for a. Phone2Arcs has three shorts per phone, with -1 in unused slots: -1 -1 -1 for b,
    // then 0 -1 -1 for a.
    Expected const expected[] = {
        {"Phone_Spellings", "vector_char", Bytes({4, 0, 0, 0, 'b', 0, 'a', 0})},
        {"Phone_SpellMap", "vector_int", Bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
        {"Alloarc2Arc", "vector_short", Bytes({2, 0, 0, 0, 0, 0, 0, 0})},
        {"Questions", "vector_char", Bytes({2, 0, 0, 0, 1, 0})},
        {"Decision_Tree", "vector_bsftrans_treenode",
         Bytes({4, 0, 0, 0,                                         // four nodes
                0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,     // header: 0, 1, 1 q, 1 tree
                3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,     // no 3, yes 2, q 0, +1
                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,     // leaf: alloarc 0
                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0})},  // leaf: alloarc 1
        {"Tree_Roots", "vector_int", Bytes({1, 0, 0, 0, 1, 0, 0, 0})},
        {"Phone2Arcs", "vector_short",
         Bytes({6, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff})},
    };
    // Must stop the test on a mismatch, because the loop indexes both lists together and packed[4]
    // is read further down.
    ASSERT_EQ(packed.size(), sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < packed.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(packed[i].name, expected[i].name);
        EXPECT_EQ(packed[i].type, expected[i].type);
        EXPECT_EQ(packed[i].bytes, expected[i].bytes);
    }

    // Object files: the header names the type in the given order, then the
    // count and the numbers in that order.
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "little" : "big");
        // The packed form is little-endian whatever the target order: these are the shorts 0x0102
        // and 0x0304.
        kado_tools::PackedObject const shorts = {"s", "vector_short",
                                                 Bytes({2, 0, 0, 0, 0x02, 0x01, 0x04, 0x03})};
        std::string const file = kado_tools::ObjectFileBytes(shorts, little);
        std::istringstream in(file);
        std::string type;
        // Starts as the opposite of the expected order, so the check below passes only if
        // read_header sets it.
        bool order = !little;
        ASSERT_TRUE(Kado::read_header(in, type, order, nullptr, nullptr));
        EXPECT_EQ(type, "vector_short");
        EXPECT_EQ(order, little);
        // After the header is read, the stream position is where the body begins.
        std::string body = file.substr(size_t(in.tellg()));
        // Swapping goes by element width: the count turns round as four bytes, each short as two.
        EXPECT_EQ(body, little ? Bytes({2, 0, 0, 0, 2, 1, 4, 3}) : Bytes({0, 0, 0, 2, 1, 2, 3, 4}));
        // Entry 4 is Decision_Tree, whose last four bytes are the alloarc 1 of the final leaf, a
        // four-byte number.
        std::string const nodes = kado_tools::ObjectFileBytes(packed[4], little);
        std::string const last = nodes.substr(nodes.size() - 4);
        EXPECT_EQ(last, little ? Bytes({1, 0, 0, 0}) : Bytes({0, 0, 0, 1}));
    }
}

TEST(StackPackageTest, RecipesThatCannotBeWritten)
{
    struct Case {
        char const* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*change)(kado_tools::TransducerRecipe&);
    };
    Case const cases[] = {
        {"unknown phone in a question",
         [](kado_tools::TransducerRecipe& r) {
             // The tree is held as const, so the case replaces the whole pointer instead of
             // editing the question.
             r.trees[0] = std::make_shared<kado_tools::TransducerTree const>(
                 kado_tools::Ask(1, {"z"}, kado_tools::Leaf(), kado_tools::Leaf()));
         }},
        {"two phones of one name", [](kado_tools::TransducerRecipe& r) { r.phones[1] = "b"; }},
        {"four groups", [](kado_tools::TransducerRecipe& r) { r.arcs[1].resize(4); }},
        {"one arc in two groups next to each other",
         [](kado_tools::TransducerRecipe& r) {
             r.arcs[1] = {{0, 1}, {0, 2}};
         }},
        {"arc lists for more phones than there are",
         [](kado_tools::TransducerRecipe& r) { r.arcs.resize(3); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh recipe that the test above builds successfully, so a
        // refusal comes from the one change.
        kado_tools::TransducerRecipe recipe = Tiny();
        c.change(recipe);
        kado_tools::TransducerObjects objects;
        std::string error;
        EXPECT_FALSE(kado_tools::BuildTransducer(recipe, objects, error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
