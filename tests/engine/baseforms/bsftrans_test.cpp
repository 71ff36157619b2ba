// The server's baseform transducer over resolve files and member files
// written here: loading, conversion, liaisons and onsets, special phones,
// context tables, and the refusals of damaged tables.
#include "bsftrans.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../bsftrans_fixture.h"
#include "../log_fixture.h"
#include "test_util.h"

namespace {
namespace server_bsftrans_test {

using namespace server_bsftrans_fixture;

// The tests write table files and a resolve file into the fixture's directory, load a transducer
// from them, then read its members or convert phones. capture() hands over the messages logged so
// far and starts afresh, so a test that compares messages calls it just before the step it is
// about.
class ServerBsfTransTest : public EngineLogTest {
protected:
    // Writes the tables and a resolve file of the Files stanza (edited by
    // filesEdit) and the extra text; the path of the resolve file.
    std::string write(const ServerTables& tables, const std::string& extra = "",
                      const std::function<void(std::string&)>& filesEdit = nullptr)
    {
        for (const auto& f : tables.files())
            kado_test::write_file(dir_.file(f.first), f.second);
        std::string files = kServerFilesStanza;
        // The edit runs before the extra text is joined on, so a line it appends still falls
        // inside the Files stanza, while the extra text can open stanzas of its own.
        if (filesEdit) filesEdit(files);
        std::string path = dir_.file("bsftrans.res");
        kado_test::write_file(path, files + extra);
        return path;
    }
    // Answers Initialize's own result, so a test can expect a refusal: 0 is a loaded transducer,
    // and the refusals tested below give 4 or 5.
    int load(BsfTrans& trans, const ServerTables& tables, const std::string& extra = "",
             const std::function<void(std::string&)>& filesEdit = nullptr)
    {
        std::string path = write(tables, extra, filesEdit);
        int result = trans.Initialize(nullptr, path.c_str(), nullptr);
        return result;
    }
    // Converts the n phones from all[at] on. The pointer goes into the middle of the list because
    // the trees also ask about the neighbouring phones, one to each side with these tables. So at
    // must be at least 1, and at + n less than the size of the list.
    static std::vector<short> convert(BsfTrans& trans, std::vector<short> all, int at, int n)
    {
        // The 32 places are ample for the one or two phones converted here, and -7 fills those not
        // written. The resize then keeps what was written; a negative count is reported as a
        // failure and gives an empty list.
        std::vector<short> out(32, -7);
        int written = trans.Phones2Alloarcs(n, all.data() + at, out.data());
        EXPECT_GE(written, 0);
        out.resize(written > 0 ? (size_t)written : 0);
        return out;
    }
};

// The last conversion covers two phones in one call: b gives 0, then c, with b on its left and X
// on its right, gives 0, 3, 4. The units of both phones follow each other with nothing in between.
TEST_F(ServerBsfTransTest, LoadsTheTablesAndConverts)
{
    BsfTrans trans(nullptr);
    ASSERT_EQ(load(trans, ServerTables(), "Prototypes:\n  Language = En\n  Alphabet = Q/P\n"), 0);
    EXPECT_EQ(trans.phoneCountM, 6);
    EXPECT_EQ(trans.arcCountM, 4);
    EXPECT_EQ(trans.alloarcCountM, 5);
    EXPECT_EQ(trans.silencePhoneM, X);
    EXPECT_EQ(trans.ddollarPhoneM, DD);
    EXPECT_EQ(trans.boundaryPhoneM, BAR);
    // The resolve file has no Liaisons stanza and no Phonology-Maps line, so liaisons stay off and
    // the four context table pointers checked below stay null.
    EXPECT_EQ(trans.liaisonEnabledM, 0);
    ASSERT_NE(trans.phoneOrderMapM, nullptr);
    EXPECT_EQ(trans.phoneOrderMapM[5], 2);
    // Q/P is split at the slash: the part after it becomes the personal alphabet, and the part
    // before it is joined to the language, En and Q giving EnQ.
    EXPECT_STREQ(trans.personalAlphabetM, "P");
    EXPECT_STREQ(trans.languageAlphabetM, "EnQ");
    for (int cls = 0; cls < 4; ++cls)
        EXPECT_EQ(trans.contextTablesM[cls], nullptr);
    EXPECT_EQ(trans.Phone("c"), C);
    EXPECT_EQ(trans.Phone("d"), -1);
    EXPECT_EQ(trans.arcToPhoneM[3], DD);
    // Both start at -1, so a bound that ContextBounds failed to set would show. One phone to
    // either side is why the conversions below give each span a neighbour at both ends.
    int left = -1, right = -1;
    trans.ContextBounds(left, right);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(right, 1);
    // a between b and c: arc 0 (left b: yes) 0, arc 1 (right c: yes) 2, arc 2: 4.
    EXPECT_EQ(convert(trans, {B, A, C}, 1, 1), (std::vector<short>{0, 2, 4}));
    // a between c and a: 1, 3, 4.
    EXPECT_EQ(convert(trans, {C, A, A}, 1, 1), (std::vector<short>{1, 3, 4}));
    // b: one unit for the run of arc 0, none for the empty slots; then c.
    EXPECT_EQ(convert(trans, {A, B, C, X}, 1, 2), (std::vector<short>{0, 0, 3, 4}));
    EXPECT_TRUE(capture().messages.empty());
}

// An empty order list is no error: the map pointer stays null, and the phone count is still 6, so
// it does not depend on the map.
TEST_F(ServerBsfTransTest, AnEmptyMapFileMeansNoMap)
{
    ServerTables tables;
    tables.order.clear();
    BsfTrans trans(nullptr);
    ASSERT_EQ(load(trans, tables), 0);
    EXPECT_EQ(trans.phoneOrderMapM, nullptr);
    EXPECT_EQ(trans.phoneCountM, 6);
}

// A null or missing path answers 2 and leaves fileNameM null, so the same object can still be
// loaded afterwards. Once a file is loaded its name settles the answer: the same path gives 0
// again, another path gives 1, and the loaded tables stay in use.
TEST_F(ServerBsfTransTest, InitializeOnceAndRememberTheResult)
{
    BsfTrans trans(nullptr);
    short phones[3] = {B, A, C};
    short out[8];
    // Without loaded tables the conversion answers -1; the same call gives 3 units after the load
    // below. phones + 1 is the middle phone, which leaves a readable neighbour on both sides.
    EXPECT_EQ(trans.Phones2Alloarcs(1, phones + 1, out), -1);
    EXPECT_EQ(trans.Initialize(nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(trans.fileNameM, nullptr);
    std::string missing = dir_.file("missing.res");
    EXPECT_EQ(trans.Initialize(nullptr, missing.c_str(), nullptr), 2);
    EXPECT_EQ(trans.fileNameM, nullptr);
    std::string path = write(ServerTables());
    EXPECT_EQ(trans.Initialize(nullptr, path.c_str(), nullptr), 0);
    EXPECT_EQ(trans.Initialize(nullptr, path.c_str(), nullptr), 0);
    EXPECT_EQ(trans.Initialize(nullptr, missing.c_str(), nullptr), 1);
    EXPECT_EQ(trans.Phones2Alloarcs(1, phones + 1, out), 3);

    // A failed load answers its failure again and converts nothing.
    ServerTables broken;
    // Three roots where the tables call for four, which makes the load fail with 4.
    broken.roots = {1, 4, 7};
    BsfTrans failed(nullptr);
    std::string brokenPath = write(broken);
    EXPECT_EQ(failed.Initialize(nullptr, brokenPath.c_str(), nullptr), 4);
    // Takes away the messages of the first failure, so that the empty list below speaks for the
    // second call alone.
    capture();
    EXPECT_EQ(failed.Initialize(nullptr, brokenPath.c_str(), nullptr), 4);
    EXPECT_TRUE(capture().messages.empty());  // nothing loaded again
    EXPECT_EQ(failed.Phones2Alloarcs(1, phones + 1, out), -1);
}

// Acceptors come from the Acceptors line when its count is above zero; with a count of 0 and an
// Onset stanza they are the onset phones, and onsetModeM is 1. acceptorFlagsM holds the same
// choice indexed by phone.
TEST_F(ServerBsfTransTest, LiaisonsAcceptorsAndOnsets)
{
    {
        BsfTrans trans(nullptr);
        ASSERT_EQ(load(trans, ServerTables(),
                       "Liaisons:\n  Number = 1\n  L1 = b\n  Number of Acceptors = 0\n"
                       "Onset:\n  Number = 2\n  O1 = a\n  O2 = c\n"
                       "Generate:\n  Never = les. .x\n  Always_L1 = un\n"
                       "  Terms__L1S = six dix\n  Terms__L1P = z\n"
                       "Accept:\n  Never = a b\n"),
                  0);
        EXPECT_EQ(trans.liaisonEnabledM, 1);
        EXPECT_EQ(trans.liaisonCountM, 1);
        EXPECT_EQ(trans.liaisonPhonesM[0], B);
        EXPECT_EQ(trans.onsetModeM, 1);
        ASSERT_EQ(trans.acceptorCountM, 2);
        EXPECT_EQ(trans.acceptorsM[0], A);
        EXPECT_EQ(trans.acceptorsM[1], C);
        EXPECT_EQ(trans.acceptorFlagsM[A], 1);
        EXPECT_EQ(trans.acceptorFlagsM[B], 0);
        // A dot in a pattern is stored as a blank at the opposite end: "les." is kept as " les"
        // and ".x" as "x ".
        ASSERT_EQ(trans.neverCountM, 2);
        EXPECT_STREQ(trans.neverPatternsM[0], " les");
        EXPECT_STREQ(trans.neverPatternsM[1], "x ");
        EXPECT_EQ(trans.alwaysCountsM[0], 1);
        // Two words but one phone string are given, so six is paired with z, and dix, which has no
        // partner, is not counted.
        EXPECT_EQ(trans.termCountsM[0], 1);  // pairs only
        EXPECT_STREQ(trans.termPhonesM[0][0], "z");
        EXPECT_EQ(trans.acceptNeverCountM, 2);
    }
    {
        BsfTrans trans(nullptr);
        ASSERT_EQ(load(trans, ServerTables(),
                       "Liaisons:\n  Number = 2\n  L1 = b\n  L2 = c\n"
                       "  Number of Acceptors = 2\n  Acceptors = c  a\n"),
                  0);
        EXPECT_EQ(trans.onsetModeM, 0);
        ASSERT_EQ(trans.acceptorCountM, 2);
        // The list keeps the order of the line, c before a, and the doubled blank between them
        // does not count as an empty name.
        EXPECT_EQ(trans.acceptorsM[0], C);
        EXPECT_EQ(trans.acceptorsM[1], A);
        EXPECT_EQ(trans.liaisonPhonesM[1], C);
    }
    {
        // The last phone a byte holds is kept whole.
        BsfTrans trans(nullptr);
        ASSERT_EQ(
            load(trans, serverTablesWithPhones(512), "Liaisons:\n  Number = 1\n  L1 = p255\n"), 0);
        // The cast is needed where the stored type is signed, since 255 would then read as -1.
        EXPECT_EQ((unsigned char)trans.liaisonPhonesM[0], 255);
    }
    struct Case {
        const char* name;
        std::string extra;
        int result;
        int number;
        // The default lets a case leave out its tables; the cases on high phone numbers name the
        // wide ones.
        ServerTables tables = ServerTables();
    };
    // With 512 phones there are numbers on both sides of 255, the largest a byte holds. Cut to a
    // byte, 256 would become 0, 259 would become 3 and 511 would become 255, each a valid phone,
    // so the load has to fail instead of going on with the wrong one.
    const ServerTables wide = serverTablesWithPhones(512);
    const Case cases[] = {
        {"eight classes", "Liaisons:\n  Number = 8\n", 4, 22},
        {"negative classes", "Liaisons:\n  Number = -1\n", 4, 22},
        {"liaison no phone", "Liaisons:\n  Number = 1\n  L1 = q\n", 5, 23},
        // A phone past a byte is refused, not cut to another one (X, a, 255).
        {"liaison phone 256", "Liaisons:\n  Number = 1\n  L1 = p256\n", 5, 23, wide},
        {"liaison phone 259", "Liaisons:\n  Number = 1\n  L1 = p259\n", 5, 23, wide},
        {"liaison phone 511", "Liaisons:\n  Number = 1\n  L1 = p511\n", 5, 23, wide},
        {"acceptor no phone",
         "Liaisons:\n  Number = 1\n  L1 = a\n  Number of Acceptors = 1\n"
         "  Acceptors = q\n",
         4, 24},
        {"acceptor name too long",
         "Liaisons:\n  Number = 1\n  L1 = a\n  Number of Acceptors = 1\n  Acceptors = " +
             std::string(28, 'a') + "\n",
         4, 24},
        {"onset no phone", "Liaisons:\n  Number = 1\n  L1 = a\nOnset:\n  Number = 1\n  O1 = zz\n",
         4, 24},
        {"negative acceptors", "Liaisons:\n  Number = 1\n  L1 = a\n  Number of Acceptors = -2\n", 4,
         24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BsfTrans trans(nullptr);
        capture();
        EXPECT_EQ(load(trans, c.tables, c.extra), c.result);
        std::vector<int> numbers = capture().numbers();
        ASSERT_FALSE(numbers.empty());
        // Earlier messages are allowed, so just the last number is compared.
        EXPECT_EQ(numbers.back(), c.number);
    }
}

// The choice is made for the stanza as a whole, not key by key. In the second load Special-Phones
// gives no silence phone, yet the one in Parameters is not taken: silence stays at its default X.
// A phone that is named nowhere keeps its default as well, as ddollar does in the first load.
TEST_F(ServerBsfTransTest, SpecialPhonesFromTheirStanzaOrElseParameters)
{
    {
        BsfTrans trans(nullptr);
        ASSERT_EQ(load(trans, ServerTables(), "Parameters:\n  Silence-Phone = a\n"), 0);
        EXPECT_EQ(trans.silencePhoneM, A);
        EXPECT_EQ(trans.ddollarPhoneM, DD);
    }
    {
        BsfTrans trans(nullptr);
        ASSERT_EQ(load(trans, ServerTables(),
                       "Parameters:\n  Silence-Phone = a\n"
                       "Special-Phones:\n  Boundary-Phone = c\n"),
                  0);
        EXPECT_EQ(trans.silencePhoneM, X);
        EXPECT_EQ(trans.boundaryPhoneM, C);
    }
}

TEST_F(ServerBsfTransTest, ContextTablesOfThreeOrFourRows)
{
    for (int rows : {3, 4, 5}) {
        SCOPED_TRACE(rows);
        std::vector<int16_t> maps;
        // Each entry holds its own index, so a value tells where its row begins: entry 2 of row 2
        // must be 2 * 6 + 2 = 14. A wrong row length or entry size would give another number.
        for (int i = 0; i < rows * 6; ++i)
            maps.push_back((int16_t)i);
        kado_test::write_file(dir_.file("maps.bin"), rawBytes(maps));
        BsfTrans trans(nullptr);
        capture();
        int result = load(trans, ServerTables(), "",
                          [](std::string& f) { f += "  Phonology-Maps = maps.bin\n"; });
        // Five rows make 30 entries, still a whole multiple of the 6 phones, so the refusal rests
        // on the number of rows and not on a remainder.
        if (rows == 5) {
            EXPECT_EQ(result, 4);
            EXPECT_EQ(capture().numbers(), std::vector<int>{8});
            continue;
        }
        ASSERT_EQ(result, 0);
        for (int cls = 0; cls < 4; ++cls) {
            if (cls < rows) {
                ASSERT_NE(trans.contextTablesM[cls], nullptr);
                EXPECT_EQ(trans.contextTablesM[cls][2], cls * 6 + 2);
            } else {
                // With three rows the fourth pointer must stay null, as the 18 entries hold
                // nothing for it to point at.
                EXPECT_EQ(trans.contextTablesM[cls], nullptr);
            }
        }
    }
}

TEST_F(ServerBsfTransTest, MissingOrMisfitFilesFailToLoad)
{
    struct Case {
        const char* name;
        std::function<void(std::string&, ServerTables&)> edit;
        const char* line;
    };
    // Makes an edit that cuts one tag's whole line out of the Files stanza. The blanks before the
    // tag and the equals sign after it keep the search from stopping at a longer tag. The tag must
    // be present, because erase throws when the search finds nothing.
    auto dropTag = [](const std::string& tag) {
        return [tag](std::string& files, ServerTables&) {
            size_t at = files.find("  " + tag + " =");
            // The length runs up to and including the newline, so no blank line is left behind.
            files.erase(at, files.find('\n', at) + 1 - at);
        };
    };
    const Case cases[] = {
        {"no names", dropTag("Phone-Spellings"), "    Failed to load Phone-Spellings"},
        {"no map tag", dropTag("Phone-SpellMap"), "    Failed to load Phone-SpellMap"},
        {"no alloarcs", dropTag("Alloarc->Arc"), "    Failed to load Alloarc->Arc"},
        {"no questions", dropTag("Questions"), "    Failed to load Questions"},
        {"no tree", dropTag("Decision-Tree"), "    Failed to load Decision-Tree"},
        {"no roots", dropTag("Tree-Roots"), "    Failed to load Tree-Roots"},
        {"no arc lists", dropTag("Phone->Arcs"), "    Failed to load Phone->Arcs"},
        {"tree not of 16-byte nodes",
         [](std::string& files, ServerTables&) {
             files.replace(files.find("tree.bin"), 8, "odd.bin");
         },
         "    Failed to load Decision-Tree"},
    };
    // 40 bytes are two nodes of 16 and half of a third. The file can be read, but it is reported
    // with the same line as a missing one.
    kado_test::write_file(dir_.file("odd.bin"), std::string(40, '\0'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerTables tables;
        BsfTrans trans(nullptr);
        capture();
        EXPECT_EQ(load(trans, tables, "", [&](std::string& f) { c.edit(f, tables); }), 4);
        EXPECT_TRUE(capture().has_line(c.line));
    }
}

TEST_F(ServerBsfTransTest, DamagedTablesAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(ServerTables&)> edit;
        int number;
        const char* line;
    };
    // A null line means that the number alone is checked. The texts show what is compared: an
    // inner node's no child, yes child and question against 8 nodes, 8 nodes and 2 questions, and
    // a leaf's alloarc, kept in iPositionM, against 5 alloarcs. Questions need 6 * 2 = 12 entries,
    // so 13 fails as no multiple of 6, and 18 passes that check but fails the product.
    const Case cases[] = {
        {"no phones",
         [](ServerTables& t) {
             // The order list is emptied along with the names; an empty one is accepted by itself,
             // so the refusal is due to the missing phones.
             t.names.clear();
             t.order.clear();
         },
         21, nullptr},
        {"questions not a multiple", [](ServerTables& t) { t.questions.push_back(0); }, 25,
         "Questions file length 13 is not a multiple of 6 (num phones)."},
        {"questions not the product", [](ServerTables& t) { t.questions.resize(18, 0); }, 26,
         "is not product of 6 (#phones) & 2 (#questions)."},
        {"inner node child outside", [](ServerTables& t) { t.nodes[1].iNoM = 8; }, 8,
         "BsfTrans::Initialize - Invalid Nodes[1] (8 2 0) limits (8 8 2)"},
        {"inner node position outside context", [](ServerTables& t) { t.nodes[4].iPositionM = 2; },
         8, "Invalid Nodes[4]"},
        {"inner node question outside", [](ServerTables& t) { t.nodes[4].iQuestionM = 2; }, 8,
         "Invalid Nodes[4] (6 5 2)"},
        {"leaf alloarc outside", [](ServerTables& t) { t.nodes[7].iPositionM = 5; }, 8,
         "BsfTrans::Initialize - Invalid Nodes[7] (5) limits (5)"},
        {"root count", [](ServerTables& t) { t.roots.push_back(0); }, 27,
         "Number of trees doesn't match, nTrees= 5 HdrP->nTrees= 4."},
        {"root outside", [](ServerTables& t) { t.roots[2] = 8; }, 28, "Exceeded number of arcs"},
        {"cycle",
         [](ServerTables& t) {
             // Nodes 1 and 4 now lead to each other. Each child number is within the limits, so
             // checking nodes one at a time would not find this, and a conversion could walk round
             // for ever.
             t.nodes[1].iYesM = 4;
             t.nodes[4].iNoM = 1;
         },
         8, nullptr},
        {"alloarc arc outside", [](ServerTables& t) { t.alloarcToArc[4] = 4; }, 29, nullptr},
        {"phone arc outside", [](ServerTables& t) { t.phoneToArcs[0] = -2; }, 29, nullptr},
        {"arc lists short", [](ServerTables& t) { t.phoneToArcs.resize(16); }, 8, nullptr},
        {"arc lists long", [](ServerTables& t) { t.phoneToArcs.push_back(2); }, 8, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerTables tables;
        c.edit(tables);
        BsfTrans trans(nullptr);
        capture();
        EXPECT_EQ(load(trans, tables), 4);
        Captured got = capture();
        // The whole list is compared: loading stops at the first fault with a single message.
        EXPECT_EQ(got.numbers(), std::vector<int>{c.number});
        if (c.line) {
            EXPECT_TRUE(got.has_line(c.line));
        }
        short phones[3] = {B, A, C};
        short out[8];
        // After a refusal the object must behave as if nothing had been loaded, even though some
        // tables had already been read.
        EXPECT_EQ(trans.Phones2Alloarcs(1, phones + 1, out), -1);
    }
}

}  // namespace server_bsftrans_test
}  // namespace
