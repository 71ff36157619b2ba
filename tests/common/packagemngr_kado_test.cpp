// The package chunk tree: images written by the builder checked against
// bytes written by hand, the manager's walks, and damaged images.
#include "packagemngr_kado.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// The 8-byte header of a chunk.
std::string Header(char const* id, uint32_t word)
{
    // Copies exactly four bytes, NULs included, so `id` must point to at least four. Ids such as
    // "AB\0X" rely on this.
    std::string h(id, 4);
    // The word goes in as it lies in memory, so the byte patterns expected in these tests hold on
    // a little-endian machine.
    h.append(reinterpret_cast<char const*>(&word), 4);
    return h;
}

// A leaf with its payload padded to 4.
std::string Leaf(char const* id, std::string const& payload)
{
    // Rounds up to the next multiple of 4: 5 becomes 8, and 8 stays 8.
    size_t padded = (payload.size() + 3) & ~size_t(3);
    // The size counts the header and the padding, and the lowest bit marks a leaf. That bit is
    // free because sizes are multiples of 4: a 5-byte payload gives 8 + 8 = 16, stored as 17, or
    // 0x11.
    std::string bytes = Header(id, static_cast<uint32_t>(8 + padded) | 1u) + payload;
    bytes.append(padded - payload.size(), '\0');
    return bytes;
}

std::string Container(char const* id, std::string const& children)
{
    // The children are already padded, so their sum is a multiple of 4 and the lowest bit stays
    // clear, which marks the chunk as a container.
    return Header(id, static_cast<uint32_t>(8 + children.size())) + children;
}

// An image in aligned memory.
struct Image {
    // Storing words gives the 4-byte alignment the manager insists on. The extra word leaves room
    // for a length that isn't a multiple of 4: 6 bytes need 6 / 4 + 1 = 2 words.
    explicit Image(std::string const& bytes) : words(bytes.size() / 4 + 1, 0), size(bytes.size())
    {
        std::memcpy(words.data(), bytes.data(), bytes.size());
    }
    // Points into this object's vector, so pointers handed out by a manager over the image last
    // only as long as the image does.
    char const* data() const { return reinterpret_cast<char const*>(words.data()); }
    std::string bytes() const { return std::string(data(), size); }
    std::vector<uint32_t> words;
    size_t size;
};

Image Dump(Kado::PackageBuilder const& b)
{
    // The buffer starts filled with a nonzero byte, so anything the builder fails to write,
    // padding included, shows up as a difference.
    std::string bytes(static_cast<size_t>(b.size()), '\x5A');
    Image image(bytes);
    b.dump(image.words.data(), b.size());
    return image;
}

// The example package: unnamed parameter text of 6 characters, am (12
// bytes) and lm (5 bytes) as "LIST" components.
char const kAm[] = "0123456789AB";
char const kLm[] = "vwxyz";

std::string ExampleBytes()
{
    // Sizes with headers are 16 for PARS, 40 for am (8 + 12 + 20) and 36 for lm (8 + 12 + 16), so
    // the file takes 8 + 16 + 40 + 36 = 100 bytes. Text and names include their closing NUL:
    // "abcdef" is 7 bytes padded to 8.
    return Container("FILE", Leaf("PARS", std::string("abcdef", 7)) +
                                 Container("LIST", Leaf("INST", std::string("am", 3)) +
                                                       Leaf("data", std::string(kAm, 12))) +
                                 Container("LIST", Leaf("INST", std::string("lm", 3)) +
                                                       Leaf("data", std::string(kLm, 5))));
}

void BuildExample(Kado::PackageBuilder& b)
{
    // The length isn't passed: the builder measures the text and stores its closing NUL too, as
    // the expected bytes show. A null name leaves out the INST chunk.
    b.addParamString("abcdef", nullptr);
    b.addComponent("LIST", kAm, 12, "am");
    b.addComponent("LIST", kLm, 5, "lm");
}

TEST(PackageBuilderTest, LeavesAndTheFileWrapper)
{
    Kado::PackageBuilder one;
    // A single chunk is itself the root. The "FILE" container appears only once a second one is
    // added, which adds 8 bytes: 8 + 16 + 16 = 40.
    one.addComponent("abcd", "12345", 5, nullptr);
    EXPECT_EQ(one.size(), 16);
    EXPECT_EQ(kado_test::hex(Dump(one).bytes()), kado_test::hex(Leaf("abcd", "12345")));
    EXPECT_EQ(kado_test::hex(Dump(one).bytes().substr(4, 4)), "11 00 00 00");

    Kado::PackageBuilder two;
    two.addComponent("abcd", "12345", 5, nullptr);
    two.addComponent(0x64636261u, "67890", 5, nullptr);  // "abcd" in memory order
    EXPECT_EQ(two.size(), 40);
    EXPECT_EQ(Dump(two).bytes(), Container("FILE", Leaf("abcd", "12345") + Leaf("abcd", "67890")));

    Kado::PackageBuilder none;
    EXPECT_EQ(none.size(), 0);
}

TEST(PackageBuilderTest, TheExamplePackage)
{
    Kado::PackageBuilder b;
    BuildExample(b);
    ASSERT_EQ(b.size(), 100);
    Image image = Dump(b);
    EXPECT_EQ(kado_test::hex(image.bytes()), kado_test::hex(ExampleBytes()));
    Kado::PackageMngr m(image.data(), image.size);
    ASSERT_TRUE(m.is_valid()) << m.get_error_info().get_message();
    EXPECT_TRUE(m.is_file());
    // The printed sizes leave out the 8-byte header, so the 100-byte root shows 92. Leaf sizes
    // include padding, so the 5 bytes of lm show as 8.
    EXPECT_EQ(m.printTree(),
              "FILE 92\nPARS 8\nLIST 32\nINST 4\ndata 12\nLIST 28\nINST 4\ndata 8\n");
    EXPECT_EQ(m.printChildren(), "PARS 8\nLIST 32\nLIST 28\n");
    // A named component is listed by its instance name and the size of its data leaf. The INST
    // chunk only supplies the name and gets no line of its own.
    EXPECT_EQ(m.printParam(""), "PARS: 8\n.LIST.I:am.data: 12\n.LIST.I:lm.data: 8\n");
}

TEST(PackageBuilderTest, NamedComponentWithAnEmptyName)
{
    Kado::PackageBuilder b;
    // An empty name isn't the same as a null one: it still makes a container with an INST chunk
    // holding a single NUL, whereas null gives a bare leaf.
    b.addComponent("LIST", "x", 1, "");
    EXPECT_EQ(Dump(b).bytes(),
              Container("LIST", Leaf("INST", std::string(1, '\0')) + Leaf("data", "x")));
}

TEST(PackageBuilderTest, AddDataExtendsTheLeafAndItsContainers)
{
    Kado::PackageBuilder b;
    b.addComponent("LIST", "12345", 5, "nm");
    int const before = b.size();
    // The new bytes continue right after the fifth byte, overwriting the old padding. The payload
    // goes from 5 bytes padded to 8 to 9 padded to 12, so the package grows by 4, and the
    // enclosing container's size word must follow.
    EXPECT_EQ(b.addData("6789", 4), 8);
    EXPECT_EQ(b.size(), before + 4);
    EXPECT_EQ(Dump(b).bytes(),
              Container("LIST", Leaf("INST", std::string("nm", 3)) + Leaf("data", "123456789")));

    // Without a named component the last chunk takes the bytes.
    Kado::PackageBuilder leaf;
    leaf.addComponent("abcd", "12345", 5, nullptr);
    EXPECT_EQ(leaf.addData("6789", 4), 8);
    EXPECT_EQ(leaf.size(), 20);
    EXPECT_EQ(Dump(leaf).bytes(), Leaf("abcd", "123456789"));
}

TEST(PackageBuilderTest, FinalizeCopiesTheCallersBytes)
{
    char bytes[] = "12345";
    Kado::PackageBuilder b;
    b.addComponent("LIST", bytes, 5, "nm");
    b.finalize();
    // Changed after finalize, so the dump must still show the '1'. From that call on the builder
    // no longer depends on the caller's buffer.
    bytes[0] = 'X';
    EXPECT_EQ(Dump(b).bytes(),
              Container("LIST", Leaf("INST", std::string("nm", 3)) + Leaf("data", "12345")));
}

TEST(PackageBuilderTest, LinkingNeedsExactlyOneMatch)
{
    struct Case {
        char const* instance;
        bool linked;
    };
    // Two "LIST" components: am and lm.
    Case const cases[] = {{"am", true}, {"lm", true}, {"xx", false}, {nullptr, false}};
    for (Case const& c : cases) {
        Kado::PackageBuilder b;
        BuildExample(b);
        int const before = b.size();
        EXPECT_EQ(b.linkPackage("LNK1", "LIST", c.instance, nullptr), c.linked);
        if (!c.linked) {
            EXPECT_EQ(b.size(), before);
            continue;
        }
        // A link is a container that holds the target's chunk id and instance name as text, each
        // with its NUL: 5 bytes for "LIST" and 3 for a two-letter name.
        std::string link = Container("LNK1", Leaf("LINK", std::string("LIST", 5)) +
                                                 Leaf("INST", std::string(c.instance, 3)));
        // The old "FILE" header is cut off and rebuilt because the added link changes the root's
        // size word. The existing children keep their bytes, and the link comes last.
        EXPECT_EQ(Dump(b).bytes(), Container("FILE", ExampleBytes().substr(8) + link));
    }
    // A chunk id found once, without instance name.
    Kado::PackageBuilder b;
    BuildExample(b);
    EXPECT_TRUE(b.linkPackage("LNK2", "PARS", nullptr, nullptr));
    // Searching another builder's tree.
    Kado::PackageBuilder other;
    other.addComponent("LIST", "x", 1, "zz");
    // The first try searches b's own tree, which has no "zz". Passing the other builder changes
    // only where the target is looked up.
    EXPECT_FALSE(b.linkPackage("LNK3", "LIST", "zz", nullptr));
    EXPECT_TRUE(b.linkPackage("LNK3", "LIST", "zz", &other));
}

TEST(PackageMngrTest, ExtractParamPointsIntoTheImage)
{
    Image image(ExampleBytes());
    Kado::PackageMngr m(image.data(), image.size);
    Kado::ParamSet params;
    m.extractParam(params, "");
    // The unnamed chunk contributes an empty name, which leaves the key ".length". Its pointer is
    // stored under the chunk id instead.
    EXPECT_EQ(params.find_int(".length", -1), 8);
    // Offset 16 is the FILE header plus the PARS header, 8 bytes each.
    EXPECT_EQ(params.find_ptr("PARS", "void*", nullptr), image.data() + 16);
    EXPECT_EQ(params.find_int("am.length", -1), 12);
    // Offset 52 is the start of the am data: the LIST begins at 24, its INST chunk at 32, the data
    // chunk at 44, and the payload 8 bytes later.
    EXPECT_EQ(params.find_ptr("am.data", "void*", nullptr), image.data() + 52);
    // Lengths are the padded ones, so 5 bytes report 8. The original length isn't kept, and a
    // reader has to know it or cope with trailing NULs.
    EXPECT_EQ(params.find_int("lm.length", -1), 8);
    EXPECT_EQ(std::string(static_cast<char*>(params.find_ptr("lm.data", "void*", nullptr)), 5),
              "vwxyz");
    // Three components with a length and a pointer each make six entries.
    EXPECT_EQ(params.size(), 6u);

    Kado::ParamSet prefixed;
    m.extractParam(prefixed, "pkg");
    EXPECT_EQ(prefixed.find_int("pkg.am.length", -1), 12);
    EXPECT_EQ(prefixed.find_int("pkg.length", -1), 8);
    EXPECT_NE(prefixed.find_ptr("pkg.PARS", "void*", nullptr), nullptr);

    // Nested names join with points.
    Kado::PackageBuilder b;
    // The lower-level call returns a builder for the new container, so the INST chunk and the
    // inner component end up inside the outer LIST. That puts a named component inside another
    // named one.
    Kado::PackageBuilder* lm = b._addComponent("LIST", nullptr, 0, true, false);
    lm->_addComponent("INST", "lm", 3, false, false);
    lm->addComponent("LIST", "tri", 3, "tri");
    Image nested = Dump(b);
    Kado::ParamSet inner;
    // The manager is a temporary and is gone after this line. The extracted pointers stay good
    // because they point into `nested`.
    Kado::PackageMngr(nested.data(), nested.size).extractParam(inner, "");
    EXPECT_EQ(inner.find_int("lm.tri.length", -1), 4);
    EXPECT_NE(inner.find_ptr("lm.tri.data", "void*", nullptr), nullptr);
}

// The image may lie in a larger buffer: nothing behind the root is read.
// Two managers over one image give the same entries.  A name given twice
// takes the later component, its pointer and its length together.
TEST(PackageMngrTest, BytesBehindTheRootRepeatedNamesAndTwoManagers)
{
    std::string const bytes =
        ExampleBytes() +
        Container("LIST", Leaf("INST", std::string("xx", 3)) + Leaf("data", "behind the root"));
    size_t const root = ExampleBytes().size();
    Image image(bytes);
    // Gets the whole buffer length although the root declares only 100 bytes. A longer buffer is
    // accepted, and the root's own size sets the end of the walk.
    Kado::PackageMngr first(image.data(), bytes.size());
    Kado::PackageMngr second(image.data(), bytes.size());
    ASSERT_TRUE(first.is_valid()) << first.get_error_info().get_message();
    Kado::ParamSet a, b;
    first.extractParam(a, "");
    second.extractParam(b, "");
    std::ostringstream shown_a, shown_b;
    a.print(shown_a);
    b.print(shown_b);
    EXPECT_EQ(shown_a.str(), shown_b.str());
    EXPECT_EQ(a.find_int("xx.length", -1), -1);
    EXPECT_EQ(first.printTree(), Kado::PackageMngr(image.data(), root).printTree());
    EXPECT_EQ(first.printTree().find("behind"), std::string::npos);

    Image twice(Container("FILE", Container("LIST", Leaf("INST", std::string("am", 3)) +
                                                        Leaf("data", std::string(kAm, 12))) +
                                      Container("LIST", Leaf("INST", std::string("am", 3)) +
                                                            Leaf("data", std::string(kLm, 5)))));
    Kado::ParamSet params;
    Kado::PackageMngr(twice.data(), twice.size).extractParam(params, "");
    EXPECT_EQ(params.find_int("am.length", -1), 8);
    char const* data = static_cast<char const*>(params.find_ptr("am.data", "void*", nullptr));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, 5), "vwxyz");
    // The later component's data is the last chunk of the image, so its pointer plus the padded
    // length 8 lands exactly on the end. This shows that pointer and length come from the same
    // component.
    EXPECT_EQ(data + 8, twice.data() + twice.size);
}

TEST(PackageMngrTest, FindMatchesInstanceNames)
{
    Kado::PackageBuilder b;
    b.addParamString("a = 1;", "one");
    b.addParamString("a = 2;", "two");
    b.addParamString("a = 0;", nullptr);
    Image image = Dump(b);
    Kado::PackageMngr m(image.data(), image.size);
    // Without a name the first match in image order wins: "one", directly behind the 8-byte file
    // header.
    Kado::PackageIterator first = m.find("PARS");
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(first.get(), image.data() + 8);
    Kado::PackageIterator two = m.find("PARS", "INST", "two");
    ASSERT_NE(two.get(), nullptr);
    EXPECT_NE(two.get(), first.get());
    EXPECT_EQ((*two).signatureName(), "PARS");
    EXPECT_EQ(m.find("PARS", "INST", "three").get(), nullptr);
    // Named parameter text keeps PARS as its chunk id, so no LIST exists here. The name sits in an
    // INST chunk that belongs to it.
    EXPECT_EQ(m.find("LIST").get(), nullptr);
    // A null pair is satisfied; every given pair must be.
    EXPECT_EQ(m.find("PARS", "INST", "two", nullptr, nullptr).get(), two.get());
    // Both pairs must hold for the same chunk, and none is named "two" and "one" at once.
    EXPECT_EQ(m.find("PARS", "INST", "two", "INST", "one").get(), nullptr);

    Kado::ParamSet params;
    m.extractParamDump(params, "two", "x");
    EXPECT_EQ(params.find_int("x.a", -1), 2);
    // An empty name picks the text that has no name, although it was added last. It doesn't mean
    // the first text found.
    m.extractParamDump(params, "", "");
    EXPECT_EQ(params.find_int("a", -1), 0);
}

// The whole id is compared: a chunk "AB\0X" answers neither "AB" nor
// "ABCX"; "AB" padded with NULs answers "AB".
TEST(PackageMngrTest, FindComparesTheWholeId)
{
    Image image(Container("FILE", Leaf(std::string("AB\0X", 4).c_str(), "xyz") +
                                      Leaf(std::string("AB\0\0", 4).c_str(), "abc")));
    Kado::PackageMngr m(image.data(), image.size);
    ASSERT_TRUE(m.is_valid()) << m.get_error_info().get_message();
    Kado::PackageIterator found = m.find("AB");
    ASSERT_NE(found.get(), nullptr);
    // The match is the second leaf: 8 bytes of file header, then the first leaf with its 8-byte
    // header and a 3-byte payload padded to 4.
    EXPECT_EQ(found.get(), image.data() + 8 + 12);
    EXPECT_EQ(m.find("ABCX").get(), nullptr);
    // A shorter id isn't treated as a prefix: "A" doesn't match "AB".
    EXPECT_EQ(m.find("A").get(), nullptr);
}

TEST(PackageMngrTest, ParameterText)
{
    Kado::ParamSet source;
    source.insert("model.name", "en_US");
    source.insert("frames", 100);
    Kado::PackageBuilder b;
    // The set is written as text and parsed again on extraction, so a string and a number both
    // have to survive the round trip.
    b.addParam(source, nullptr);
    b.addComponent("LIST", kAm, 12, "am");
    Image image = Dump(b);
    Kado::PackageMngr m(image.data(), image.size);
    Kado::ParamSet params;
    // Extraction adds to the caller's set instead of replacing it: this entry plus the two
    // prefixed ones make the three counted below.
    params.insert("kept", "yes");
    m.extractParamDump(params, "", "pkg");
    EXPECT_EQ(params.find_string("pkg.model.name", ""), "en_US");
    EXPECT_EQ(params.find_int("pkg.frames", -1), 100);
    EXPECT_EQ(params.size(), 3u);

    // Without parameter text nothing changes.
    Kado::PackageBuilder nopars;
    nopars.addComponent("LIST", kAm, 12, "am");
    Image bare = Dump(nopars);
    Kado::ParamSet unchanged;
    unchanged.insert("kept", "yes");
    Kado::PackageMngr(bare.data(), bare.size).extractParamDump(unchanged, "", "");
    EXPECT_EQ(unchanged.size(), 1u);

    // Package text may not include pipes.
    Kado::PackageBuilder hostile;
    // The include name ends in '|', the form of a command pipe. Parsing has to stop with an
    // exception, and no entry may reach the caller's set.
    hostile.addParamString("#include \"echo a = 1; |\"\n", nullptr);
    hostile.addComponent("LIST", kAm, 12, "am");
    Image h = Dump(hostile);
    Kado::ParamSet none;
    EXPECT_THROW(Kado::PackageMngr(h.data(), h.size).extractParamDump(none, "", ""),
                 std::invalid_argument);
    EXPECT_TRUE(none.empty());
}

TEST(PackageMngrTest, PrintParamOfUnnamedLeaves)
{
    Kado::PackageBuilder b;
    b.addComponent("abcd", "12345", 5, nullptr);
    b.addComponent("efgh", "1", 1, nullptr);
    Image image = Dump(b);
    // Leaves without a name are listed by chunk id with their padded sizes, 8 for five bytes and 4
    // for one.
    EXPECT_EQ(Kado::PackageMngr(image.data(), image.size).printParam(""), "abcd: 8\nefgh: 4\n");
}

TEST(PackageMngrTest, EmptyAndLeafRoots)
{
    Image empty(Container("LIST", ""));
    Kado::PackageMngr e(empty.data(), empty.size);
    EXPECT_TRUE(e.is_valid());
    // The search covers the chunks below the root and not the root itself, so a LIST root doesn't
    // find itself.
    EXPECT_EQ(e.find("LIST").get(), nullptr);
    EXPECT_EQ(e.printChildren(), "");
    EXPECT_EQ(e.printTree(), "LIST 0\n");

    // A root that is a leaf is a valid package but has no children, so nothing is extracted.
    // printTree still shows the root.
    Image leaf(Leaf("data", "1234"));
    Kado::PackageMngr l(leaf.data(), leaf.size);
    EXPECT_TRUE(l.is_valid());
    EXPECT_FALSE(l.is_file());
    Kado::ParamSet params;
    l.extractParam(params, "");
    EXPECT_TRUE(params.empty());
    EXPECT_EQ(l.printTree(), "data 4\n");

    // An empty container as the last chunk of a descending walk.
    Image tail(Container("FILE", Leaf("data", "1") + Container("LIST", "")));
    EXPECT_EQ(Kado::PackageMngr(tail.data(), tail.size).printTree(), "FILE 20\ndata 4\nLIST 0\n");
}

std::string Nested(int depth)
{
    // The innermost container counts as depth 1, so Nested(1) is a single empty LIST, and each
    // further level wraps it once more.
    std::string bytes = Container("LIST", "");
    for (int i = 1; i < depth; ++i)
        bytes = Container("LIST", bytes);
    return bytes;
}

// Each damaged image is refused before any walk: nothing is found or
// extracted, and the reason is recorded.
TEST(PackageMngrTest, DamagedImagesAreRefused)
{
    // Takes the image by value, so every case changes its own copy and `good` stays whole.
    auto with_word = [](std::string bytes, size_t at, uint32_t word) {
        std::memcpy(&bytes[at], &word, 4);
        return bytes;
    };
    std::string const good = ExampleBytes();
    struct Case {
        std::string what;
        std::string bytes;
        // Zero stands for the full size of `bytes`. Cases that need a different or explicit length
        // give one.
        size_t length;
    };
    // Offsets 4, 12 and 36 are the size words of the root, of PARS and of am's INST chunk. In the
    // child case INST starts at 32 and claims 52 bytes, reaching 84: inside the 100-byte root but
    // past its LIST, which ends at 64. The texts without NUL are four characters long, so no
    // padding supplies one.
    Case const cases[] = {
        {"size word 0", with_word(good, 12, 0), good.size()},
        {"size word 4", with_word(good, 12, 4 | 1), good.size()},
        {"size word 10", with_word(good, 12, 10), good.size()},
        {"root size 0", with_word(good, 4, 0), good.size()},
        {"child past its container", with_word(good, 36, 52 | 1), good.size()},
        {"root longer than the image", good, good.size() - 4},
        {"no room for a header", good.substr(0, 6), 6},
        {"INST without NUL", Container("LIST", Leaf("INST", "abcd") + Leaf("data", "1")), 0},
        {"PARS without NUL", Leaf("PARS", "a=1;"), 0},
        {"LINK without NUL", Leaf("LINK", "LIST"), 0},
        {"nesting past the limit", Nested(Kado::PackageMngr::kMaxDepthM + 1), 0},
    };
    for (Case const& c : cases) {
        Image image(c.bytes);
        size_t const length = c.length ? c.length : c.bytes.size();
        Kado::PackageMngr m(image.data(), length);
        EXPECT_FALSE(m.is_valid()) << c.what;
        EXPECT_EQ(m.get_error_info().get_code(), 6) << c.what;
        EXPECT_TRUE(kado_test::contains(m.get_error_info().get_message(), "Damaged package"))
            << c.what;
        Kado::ParamSet params;
        m.extractParam(params, "");
        m.extractParamDump(params, "", "");
        EXPECT_TRUE(params.empty()) << c.what;
        EXPECT_EQ(m.find("LIST").get(), nullptr) << c.what;
        EXPECT_EQ(m.printTree(), "") << c.what;
    }
    // Exactly the maximum depth is still accepted. Together with the case one level deeper this
    // pins the limit from both sides.
    Image deepest(Nested(Kado::PackageMngr::kMaxDepthM));
    EXPECT_TRUE(Kado::PackageMngr(deepest.data(), deepest.size).is_valid());
    // The added blank shifts an otherwise good image by one byte, so its bytes are intact and the
    // odd address is the only reason to refuse it.
    Image misaligned(" " + good);
    EXPECT_FALSE(Kado::PackageMngr(misaligned.data() + 1, good.size()).is_valid());
    EXPECT_FALSE(Kado::PackageMngr(nullptr, 100).is_valid());
}

}  // namespace
