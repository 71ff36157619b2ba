// The server's baseform cloud: pools from path lists and directories, pool
// sets per path and their users, the look-ups that find nothing, its
// messages; and the decoder's use of it (the session's pools, a package
// vocabulary's pool and lexemes).
#include "bsfcloud.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../bsftrans_fixture.h"
#include "../decoder_fixture.h"
#include "../log_fixture.h"
#include "../work_dir.h"
#include "baseform_pool_writer.h"
#include "dc_vocab.h"
#include "deco_ses.h"
#include "grammar_package.h"
#include "lxgp.h"
#include "session.h"
#include "session_pile.h"
#include "sysvars.h"
#include "test_util.h"

namespace {
namespace server_bsfcloud_test {

std::string poolBytes(std::string const& word, std::string const& language = "En_USR")
{
    kado_tools::PoolFileOptions options;
    options.language = language;
    return kado_tools::PoolFileBytes({{word, "", {1, 2}}}, options);
}

// A directory under root holding pool files of the names given.
std::string poolDir(std::string const& root, std::string const& name,
                    std::vector<std::string> const& files)
{
    std::string dir = root + "/" + name;
    mkdir(dir.c_str(), 0755);
    for (std::string const& f : files)
        kado_test::write_file(dir + "/" + f, poolBytes(f));
    return dir;
}

std::vector<short> setOf(BsfCloud const& cloud, int set)
{
    growable_array<short> const* list = cloud.PoolSetEntry(set).pools;
    return std::vector<short>(list->items, list->items + list->count);
}

std::string nameOf(BsfCloud const& cloud, int pool)
{
    BsfPool* p = cloud.Pool(pool);
    if (!p || !p->fileNameM) return "";
    std::string name = p->fileNameM;
    return name.substr(name.rfind('/') + 1);
}

class ServerBsfCloudTest : public EngineLogTest {
protected:
    static void raise(int type, int level)
    {
        LoggerP->Set_Log_Level(Logfile::StaticLogTypes[type].mask, level);
    }
};

TEST_F(ServerBsfCloudTest, PathListLoadsItsDirectoriesInOrder)
{
    WorkIn here(dir_.path());
    poolDir(dir_.path(), "a_En_US", {"b.ppl", "a.ppl"});
    poolDir(dir_.path(), "z", {"c.ppl"});
    BsfCloud cloud(nullptr, "En_USR");
    cloud.AddPathPools((dir_.path() + "/a_%L:" + dir_.path() + "/z").c_str(), "En_US");
    ASSERT_EQ(cloud.PoolCount(), 3);
    EXPECT_EQ(nameOf(cloud, 0), "a.ppl");
    EXPECT_EQ(nameOf(cloud, 1), "b.ppl");
    EXPECT_EQ(nameOf(cloud, 2), "c.ppl");
    EXPECT_EQ(setOf(cloud, 0), (std::vector<short>{0, 1, 2}));
    // Closed: the path pools stay out of pool sets.
    cloud.AddPathPools(nullptr, nullptr);
    std::string const mine = poolDir(dir_.path(), "mine", {"m.ppl"});
    int const set = cloud.GetPoolSet(mine.c_str());
    EXPECT_EQ(setOf(cloud, set), (std::vector<short>{3}));
    cloud.ReleasePoolSet(set);
    // An entry that would not fit the work area is left out, not cut.
    BsfCloud other(nullptr, "En_USR");
    capture();
    other.AddPathPools((std::string(5000, 'x') + ":" + dir_.path() + "/z").c_str(), "");
    EXPECT_EQ(other.PoolCount(), 1);
    EXPECT_EQ(capture().numbers(), std::vector<int>{3});
}

TEST_F(ServerBsfCloudTest, PoolSetsTakeTheCommonPoolsAroundThePathsPools)
{
    WorkIn here(dir_.path());
    kado_test::write_file(dir_.file("personal.ppl"), poolBytes("me"));
    std::string const common = poolDir(dir_.path(), "common", {"x.ppl", "y.ppl", "z.ppl"});
    std::string const mine = poolDir(dir_.path(), "mine", {"p.ppl", "q.ppl"});
    kado_test::write_file(dir_.file("late.ppl"), poolBytes("late"));
    BsfCloud cloud(nullptr, "En_USR");
    EXPECT_EQ(cloud.Add_Pool(dir_.file("personal.ppl").c_str(), 2, nullptr, nullptr), 0);
    EXPECT_EQ(cloud.Add_Pool("", 103, nullptr, nullptr), 1);
    EXPECT_EQ(cloud.GluePool(), 1);
    EXPECT_EQ(cloud.SegmentLimit(), 3);
    EXPECT_EQ(cloud.PhraseLimit(), 10);
    cloud.AddPathPools(common.c_str(), "");
    EXPECT_EQ(cloud.Add_Pool(dir_.file("late.ppl").c_str(), 1, nullptr, nullptr), 5);
    cloud.AddPathPools(nullptr, nullptr);

    int const set = cloud.GetPoolSet(mine.c_str());
    EXPECT_EQ(setOf(cloud, set), (std::vector<short>{0, 1, 6, 7, 5}));
    EXPECT_EQ(cloud.GetPoolSet(mine.c_str()), set);
    EXPECT_EQ(cloud.PoolSetEntry(set).users, 2);
    EXPECT_EQ(cloud.Pool(0)->usersM, 2);
    cloud.ReleasePoolSet(set);
    EXPECT_EQ(cloud.PoolSetEntry(set).users, 1);
    ASSERT_NE(cloud.Pool(6), nullptr);
    cloud.ReleasePoolSet(set);
    EXPECT_EQ(cloud.PoolSetEntry(set).users, 0);
    EXPECT_EQ(cloud.Pool(6), nullptr);
    EXPECT_EQ(cloud.Pool(7), nullptr);
    EXPECT_EQ(cloud.Pool(0)->usersM, 1);
    // A free set is taken again; the common set is never released.
    EXPECT_EQ(cloud.GetPoolSet(mine.c_str()), set);
    cloud.ReleasePoolSet(set);
    cloud.ReleasePoolSet(0);
    EXPECT_EQ(cloud.PoolSetEntry(0).users, 1);
    // A pool already loaded gains a user.
    EXPECT_EQ(cloud.Add_Pool(dir_.file("late.ppl").c_str(), 1, nullptr, nullptr), 5);
    EXPECT_EQ(cloud.Pool(5)->usersM, 2);
}

// A pool set named by one pool file holds the common pools and that file's
// pool; the pool goes with the set's last user, and the file stays as it was.
TEST_F(ServerBsfCloudTest, APoolSetOfOnePoolFile)
{
    WorkIn here(dir_.path());
    kado_test::write_file(dir_.file("personal.ppl"), poolBytes("me"));
    std::string const own = dir_.file("own.ppl");
    kado_test::write_file(own, poolBytes("app"));
    BsfCloud cloud(nullptr, "En_USR");
    ASSERT_EQ(cloud.Add_Pool(dir_.file("personal.ppl").c_str(), 2, nullptr, nullptr), 0);
    cloud.AddPathPools(poolDir(dir_.path(), "common", {}).c_str(), "");
    cloud.AddPathPools(nullptr, nullptr);
    raise(LOG_VOC, 1);
    capture();
    int const set = cloud.GetPoolSet(own.c_str());
    ASSERT_GT(set, 0);
    EXPECT_TRUE(capture().has_line("Loaded private application pool (1) " + own + " (1 bsfs)"));
    EXPECT_EQ(setOf(cloud, set), (std::vector<short>{0, 1}));
    ASSERT_NE(cloud.Pool(1), nullptr);
    EXPECT_EQ(cloud.Pool(1)->usersM, 1);
    Word_ListIterator it;
    EXPECT_GE(cloud.Pool(1)->Find(it, "app", 1), 0);
    // A second vocabulary of the same name shares the set and its pool.
    EXPECT_EQ(cloud.GetPoolSet(own.c_str()), set);
    EXPECT_EQ(cloud.Pool(1)->usersM, 1);
    cloud.ReleasePoolSet(set);
    ASSERT_NE(cloud.Pool(1), nullptr);
    cloud.ReleasePoolSet(set);
    EXPECT_EQ(cloud.Pool(1), nullptr);
    EXPECT_EQ(cloud.Pool(0)->usersM, 1);
    EXPECT_EQ(kado_test::read_file(own), poolBytes("app"));
    // A name longer than any path is refused, the set holding the common
    // pools only.
    capture();
    std::string const wordy(5000, 'p');
    int const refused = cloud.GetPoolSet(wordy.c_str());
    EXPECT_EQ(capture().numbers(), std::vector<int>{3});
    EXPECT_EQ(setOf(cloud, refused), (std::vector<short>{0}));
    cloud.ReleasePoolSet(refused);
    EXPECT_EQ(cloud.Pool(0)->usersM, 1);
}

// A pool set named by the file of a common pool (before or after the path
// pools), or by its directory, holds that pool once and takes one user of it, which the set's
// last user gives back: sets made and released again leave the common
// pools as they found them.
TEST_F(ServerBsfCloudTest, APoolSetNamedByACommonPoolHoldsItOnce)
{
    WorkIn here(dir_.path());
    std::string const personal = dir_.file("personal.ppl");
    std::string const late = dir_.file("late.ppl");
    kado_test::write_file(personal, poolBytes("me"));
    kado_test::write_file(late, poolBytes("late"));
    BsfCloud cloud(nullptr, "En_USR");
    ASSERT_EQ(cloud.Add_Pool(personal.c_str(), 2, nullptr, nullptr), 0);
    cloud.AddPathPools(poolDir(dir_.path(), "common", {}).c_str(), "");
    ASSERT_EQ(cloud.Add_Pool(late.c_str(), 1, nullptr, nullptr), 1);
    cloud.AddPathPools(nullptr, nullptr);
    // Named by either file, or by the directory that holds both.
    for (std::string const& name : {personal, late, dir_.path(), personal}) {
        SCOPED_TRACE(name);
        int const set = cloud.GetPoolSet(name.c_str());
        ASSERT_GT(set, 0);
        EXPECT_EQ(setOf(cloud, set), (std::vector<short>{0, 1}));
        EXPECT_EQ(cloud.Pool(0)->usersM, 2);
        EXPECT_EQ(cloud.Pool(1)->usersM, 2);
        cloud.ReleasePoolSet(set);
        EXPECT_EQ(cloud.Pool(0)->usersM, 1);
        EXPECT_EQ(cloud.Pool(1)->usersM, 1);
    }
}

// The pool table holds 2048 pools, numbered 0 to 2047 as the baseform ids
// carry them: one more is refused and deleted, nothing given a number
// beyond; a pool that goes leaves its number to the next.
TEST_F(ServerBsfCloudTest, ThePoolTableIsFullAt2048)
{
    WorkIn here(dir_.path());
    BsfCloud cloud(nullptr, "En_USR");
    for (int i = 0; i < 2048; ++i) {
        std::string const path = dir_.file("p" + std::to_string(i) + ".ppl");
        ASSERT_EQ(cloud.Add_Pool(path.c_str(), 1, nullptr, nullptr), i);
    }
    capture();
    std::string const late = dir_.file("late.ppl");
    EXPECT_EQ(cloud.Add_Pool(late.c_str(), 1, nullptr, nullptr), -7);
    auto const out = capture();
    ASSERT_EQ(out.numbers(), std::vector<int>{9});
    EXPECT_EQ(cloud.PoolCount(), 2048);
    for (int i = 0; i < cloud.PoolCount(); ++i) {
        ASSERT_NE(cloud.Pool(i), nullptr) << i;
        ASSERT_STRNE(cloud.Pool(i)->fileNameM, late.c_str()) << i;
    }
    // Through a pool set too.
    int const set = cloud.GetPoolSet(late.c_str());
    EXPECT_EQ(cloud.PoolCount(), 2048);
    cloud.ReleasePoolSet(set);
    cloud.Remove_Pool(5);
    EXPECT_EQ(cloud.Pool(5), nullptr);
    EXPECT_EQ(cloud.Add_Pool(late.c_str(), 1, nullptr, nullptr), 5);
    EXPECT_STREQ(cloud.Pool(5)->fileNameM, late.c_str());
    EXPECT_EQ(cloud.PoolCount(), 2048);
}

TEST_F(ServerBsfCloudTest, DirectoryPoolsByEnding)
{
    WorkIn here(dir_.path());
    std::string const dir = poolDir(dir_.path(), "d", {"a.pol", "b.ppl", "c.pxl"});
    raise(LOG_VOC, 1);
    capture();
    BsfCloud cloud(nullptr, "En_USR");
    EXPECT_EQ(cloud.AddPools(dir.c_str(), nullptr), 0);
    ASSERT_EQ(cloud.PoolCount(), 2);
    EXPECT_EQ(cloud.Pool(0)->fileNameM, nullptr);  // kind 0: unread
    EXPECT_EQ(cloud.Pool(0)->kindM, 0);
    EXPECT_EQ(nameOf(cloud, 1), "b.ppl");
    EXPECT_EQ(cloud.Pool(1)->Iterate(), 1);
    auto const out = capture();
    EXPECT_TRUE(out.has_line("!! Ignored application pool " + dir + "/c.pxl (rc -1)"));
    EXPECT_TRUE(out.has_line("Loaded application pool (1) " + dir + "/b.ppl (1 bsfs)"));
    EXPECT_LT(cloud.AddPools(dir_.file("none").c_str(), nullptr), 0);
}

TEST_F(ServerBsfCloudTest, RefusalsAndTheirMessages)
{
    WorkIn here(dir_.path());
    kado_test::write_file(dir_.file("other.ppl"), poolBytes("x", "De_DER"));
    kado_test::write_file(dir_.file("bad.ppl"), std::string("\0009.En_USR\0x\0\1\0", 14));
    BsfCloud cloud(nullptr, "En_USR");
    capture();
    EXPECT_EQ(cloud.Add_Pool(nullptr, 1, nullptr, nullptr), -1);
    EXPECT_EQ(cloud.Add_Pool("words.txt", -1, nullptr, nullptr), -1);
    EXPECT_TRUE(capture().numbers().empty());
    struct Case {
        std::string path;
        int kind;
        int result;
        int message;
    } const cases[] = {
        {dir_.file("other.ppl"), 1, -5, 7},
        {dir_.file("bad.ppl"), 1, -4, 8},
        {std::string(5000, 'p') + ".ppl", 1, -3, 4},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 60));
        EXPECT_EQ(cloud.Add_Pool(c.path.c_str(), c.kind, nullptr, nullptr), c.result);
        EXPECT_EQ(capture().numbers(), std::vector<int>{c.message});
    }
    // Through a pool set the unknown ending is reported.
    int const set = cloud.GetPoolSet("words.txt");
    EXPECT_EQ(capture().numbers(), std::vector<int>{3});
    cloud.ReleasePoolSet(set);
    cloud.Remove_Pool(77);
    EXPECT_EQ(capture().numbers(), std::vector<int>{32});
    EXPECT_EQ(cloud.Set_Context(1, 5), 0);
    EXPECT_EQ(capture().numbers(), std::vector<int>{14});
}

TEST_F(ServerBsfCloudTest, LookUpsFindNothing)
{
    WorkIn here(dir_.path());
    kado_test::write_file(dir_.file("p.ppl"), poolBytes("hello"));
    BsfCloud cloud(nullptr, "En_USR");
    ASSERT_EQ(cloud.Add_Pool(dir_.file("p.ppl").c_str(), 1, nullptr, nullptr), 0);
    ASSERT_EQ(cloud.Add_Pool("", 103, nullptr, nullptr), 1);
    BsfCloudIterator it;
    for (char const* spelling : {"hello", "hello hello", "", static_cast<char const*>(nullptr)})
        EXPECT_EQ(cloud.Find_Baseform(it, spelling, 1, 1, 0, 0), -1);
    for (int id : {0, 1, -1, 0x7FFFFFFF, 5 << 20})
        EXPECT_EQ(cloud.PPhones(id), nullptr);
    EXPECT_EQ(cloud.Glue_Baseform("hello hello", 1), -1);
    EXPECT_EQ(cloud.Glue_Baseform("hello", 1), -1);
    EXPECT_STREQ(cloud.PhoneString(0), "");
    EXPECT_EQ(cloud.SameBaseform(0, 0), 1);
    EXPECT_EQ(cloud.SameBaseform(0, 1), 0);
    EXPECT_EQ(cloud.SoundsLike(9 << 20), nullptr);
    // The pool itself still serves its phones to the copy.
    short out[16];
    EXPECT_EQ(cloud.Copy_Baseform(9 << 20, out, 0, 0), 0);
    EXPECT_EQ(cloud.Pool(0)->Copy(0, out), 2);
}

TEST_F(ServerBsfCloudTest, CopiesContextAndLiaisonsWithTheTransducer)
{
    using namespace server_bsftrans_fixture;
    WorkIn here(dir_.path());
    for (auto const& f : ServerTables().files())
        kado_test::write_file(dir_.file(f.first), f.second);
    std::string const res = dir_.file("t.res");
    kado_test::write_file(res, std::string(kServerFilesStanza) +
                                   "Liaisons:\n  Number = 1\n  L1 = b\n"
                                   "  Number of Acceptors = 1\n  Acceptors = a\n"
                                   "Generate:\n  Always_L1 = un\n"
                                   "Accept:\n  Never = jamais\n");
    BsfTrans trans(nullptr);
    ASSERT_EQ(trans.Initialize(nullptr, res.c_str(), nullptr), 0);
    kado_tools::PoolFileOptions options;
    kado_test::write_file(
        dir_.file("p.ppl"),
        kado_tools::PoolFileBytes({{"ami", "", {A, C}}, {"cab", "", {C, A, B}}}, options));
    BsfCloud cloud(nullptr, "En_USR");
    cloud.Set_Transducer(&trans);
    ASSERT_EQ(cloud.Add_Pool(dir_.file("p.ppl").c_str(), 1, nullptr, nullptr), 0);
    Word_ListIterator it;
    int const ami = cloud.Pool(0)->Find(it, "ami", 1);
    int const cab = cloud.Pool(0)->Find(it, "cab", 1);
    ASSERT_GE(ami, 0);
    ASSERT_GE(cab, 0);
    // Phones as stored, with the liaison phone before them when asked.
    short out[16] = {};
    ASSERT_EQ(cloud.Copy_Baseform(ami, out, 0, 0), 2);
    EXPECT_EQ(out[0], A);
    EXPECT_EQ(out[1], C);
    ASSERT_EQ(cloud.Copy_Baseform(ami, out, 0, 1), 3);
    EXPECT_EQ(out[0], B);
    // Alloarcs: one an arc of each phone (a has three, c two).
    EXPECT_EQ(cloud.Copy_Baseform(ami, out, 1, 0), 5);
    // A pool number beyond the table copies nothing.
    EXPECT_EQ(cloud.Copy_Baseform(7 << 20, out, 0, 0), 0);
    // Context: ids have no phone string here, so a word is only its
    // boundaries.
    EXPECT_EQ(cloud.Set_Context(0, 0), 0);
    EXPECT_EQ(cloud.Set_Context(1, ami), 0);
    EXPECT_EQ(cloud.ContextEntry(1), BAR);
    unsigned char const right[] = {C};
    EXPECT_EQ(cloud.Set_ContextX(1, right, 1), 0);
    // Liaisons: the class of "un", and the acceptor flag of a first phone a
    // (never behind "jamais").
    EXPECT_EQ(cloud.Liaison_Flags("un", -1), 1 << 24);
    EXPECT_EQ(cloud.Liaison_Flags("ami", ami), 0x8000000);
    EXPECT_EQ(cloud.Liaison_Flags("un ami", ami), (1 << 24) | 0x8000000);
    EXPECT_EQ(cloud.Liaison_Flags("cab", cab), 0);
    EXPECT_EQ(cloud.Liaison_Flags("jamais", ami), 0);
}

// The personal pool takes the alphabet of the transducer's models: a pool
// file of another alphabet is refused, with the alphabet it has, and left as
// it was; a new one is written with the transducer's.
TEST_F(ServerBsfCloudTest, ThePersonalPoolTakesTheTransducersAlphabet)
{
    using namespace server_bsftrans_fixture;
    WorkIn here(dir_.path());
    for (auto const& f : ServerTables().files())
        kado_test::write_file(dir_.file(f.first), f.second);
    std::string const res = dir_.file("t.res");
    kado_test::write_file(
        res, std::string(kServerFilesStanza) + "Prototypes:\n  Language = En_US\n  Alphabet = Q\n");
    BsfTrans trans(nullptr);
    ASSERT_EQ(trans.Initialize(nullptr, res.c_str(), nullptr), 0);
    ASSERT_STREQ(trans.languageAlphabetM, "En_USQ");

    std::string const other = dir_.file("other.ppl");
    std::string const own = dir_.file("own.ppl");
    std::string const fresh = dir_.file("fresh.ppl");
    kado_test::write_file(other, poolBytes("x", "En_USR"));
    kado_test::write_file(own, poolBytes("x", "En_USQ"));
    struct Case {
        std::string path;
        int result;
        std::vector<int> messages;
    } const cases[] = {
        {other, -6, {7}},
        {own, 0, {}},
        {fresh, 0, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        BsfCloud cloud(nullptr, "En_USR");
        cloud.Set_Transducer(&trans);
        capture();
        EXPECT_EQ(cloud.Add_Pool(c.path.c_str(), 2, nullptr, nullptr), c.result);
        Captured const got = capture();
        ASSERT_EQ(got.numbers(), c.messages);
        if (!c.messages.empty()) {
            EXPECT_EQ(got.messages[0].args[2].text, "R");
            EXPECT_EQ(got.messages[0].args[3].text, "Alphabet");
        }
        if (c.result == 0) {
            unsigned char const phones[] = {A, B};
            EXPECT_GE(cloud.Pool(0)->Add("new", "", phones, 1, 2), 1);
        }
    }
    EXPECT_EQ(kado_test::read_file(other), poolBytes("x", "En_USR"));
    EXPECT_EQ(kado_test::read_file(fresh).substr(0, 9), std::string("\0000.En_USQ", 9));
}

// Copies and contexts with transducers written here: each in a directory
// of its own, so that a cloud can meet more than one.
class ServerCloudConversionTest : public ServerBsfCloudTest {
protected:
    // Loads trans from the tables and the extra resolve text written under
    // the directory name.
    // filesExtra: further lines of the Files stanza.
    void load(BsfTrans& trans, std::string const& name,
              server_bsftrans_fixture::ServerTables const& tables, std::string const& extra = "",
              std::string const& filesExtra = "")
    {
        std::string const dir = dir_.path() + "/" + name;
        mkdir(dir.c_str(), 0755);
        for (auto const& f : tables.files())
            kado_test::write_file(dir + "/" + f.first, f.second);
        std::string files = server_bsftrans_fixture::kServerFilesStanza;
        for (auto const& f : tables.files()) {
            std::string::size_type at = files.find("= " + f.first);
            if (at != std::string::npos) files.insert(at + 2, dir + "/");
        }
        kado_test::write_file(dir + "/t.res", files + filesExtra + extra);
        ASSERT_EQ(trans.Initialize(nullptr, (dir + "/t.res").c_str(), nullptr), 0);
    }
    // The id of the first baseform of a one-spelling pool written as name.
    int addPool(BsfCloud& cloud, std::string const& name, std::vector<unsigned char> const& phones)
    {
        kado_tools::PoolFileOptions options;
        kado_test::write_file(dir_.file(name),
                              kado_tools::PoolFileBytes({{"w", "", phones}}, options));
        int const pool = cloud.Add_Pool(dir_.file(name).c_str(), 1, nullptr, nullptr);
        if (pool < 0 || !cloud.Pool(pool)) return -1;
        Word_ListIterator it;
        int const index = cloud.Pool(pool)->Find(it, "w", 1);
        return index < 0 ? -1 : (pool << 20 | index);
    }
};

TEST_F(ServerCloudConversionTest, ANewTransducerBringsItsOwnContextWidthsAndArcs)
{
    using namespace server_bsftrans_fixture;
    WorkIn here(dir_.path());
    // The first transducer looks at no phone on the right and gives b four
    // list entries; the second looks one phone to the right and gives c
    // thirteen alloarcs.
    ServerTables first;
    first.nodes[0] = {-1, 0, 2, 4};
    first.nodes[4] = {6, 5, 1, -1};
    ServerTables second;
    second.phoneToArcs = {-1, -1, -1, 3, -1, -1, -1, -1, -1, 0, 1, 2, 0, 0, -1, -1};
    for (int k = 0; k < 12; ++k)
        second.phoneToArcs.push_back(1);
    second.phoneToArcs.push_back(2);
    second.phoneToArcs.push_back(-1);
    BsfTrans one(nullptr);
    BsfTrans two(nullptr);
    load(one, "one", first);
    load(two, "two", second);
    std::vector<unsigned char> const cs(200, C);

    // What a cloud that only ever knew the second transducer answers.
    BsfCloud fresh(nullptr, "En_USR");
    fresh.Set_Transducer(&two);
    int const freshId = addPool(fresh, "fresh.ppl", cs);
    ASSERT_GE(freshId, 0);
    EXPECT_EQ(fresh.Set_Context(0, 0), 0);
    EXPECT_EQ(fresh.Set_Context(1, freshId), 0);
    EXPECT_EQ(fresh.ContextEntry(1), BAR);
    EXPECT_EQ(fresh.Copy_Baseform(freshId, nullptr, 1, 0), 200 * 13);

    // A cloud that converted with the first transducer, which then went
    // (the speaker data it came with were let go) and was followed by the
    // second.
    BsfCloud cloud(nullptr, "En_USR");
    cloud.Set_Transducer(&one);
    int const id = addPool(cloud, "p.ppl", cs);
    ASSERT_GE(id, 0);
    EXPECT_EQ(cloud.Set_Context(0, 0), 0);
    EXPECT_GT(cloud.Copy_Baseform(id, nullptr, 1, 0), 0);
    cloud.Set_Transducer(nullptr);
    cloud.Set_Transducer(&two);
    EXPECT_EQ(cloud.Set_Context(0, 0), 0);
    EXPECT_EQ(cloud.Set_Context(1, id), 0);
    EXPECT_EQ(cloud.ContextEntry(1), BAR);
    EXPECT_EQ(cloud.Copy_Baseform(id, nullptr, 1, 0), 200 * 13);
}

TEST_F(ServerCloudConversionTest, PhonesTheTransducerDoesNotHaveAreNotConverted)
{
    using namespace server_bsftrans_fixture;
    WorkIn here(dir_.path());
    // Context phones of class 0 (the first phone's decoration): 99 for a,
    // which is no phone.
    std::vector<int16_t> maps(18, 0);
    maps[A] = 99;
    kado_test::write_file(dir_.file("maps.bin"), rawBytes(maps));
    struct Case {
        char const* what;
        std::string files;    // further lines of the Files stanza
        std::string extra;    // resolve text after it
        bool poolFirst;       // the pool is loaded before the transducer is set
        unsigned char phone;  // the baseform's phone
        bool explicitPhones;  // phone 200 converted through Copy_BaseformX instead
    } const cases[] = {
        {"a pool loaded before the transducer came", "", "", true, 200, false},
        {"a decoration that is no phone", "  Phonology-Maps = " + dir_.file("maps.bin") + "\n", "",
         false, A, false},
        {"a boundary phone the transducer lacks", "", "Special-Phones:\n  Boundary-Phone = zz\n",
         false, A, false},
        {"explicit phones that are no phones", "", "", false, A, true},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const name = "t" + std::to_string(n++);
        BsfTrans trans(nullptr);
        load(trans, name, ServerTables(), c.extra, c.files);
        BsfCloud cloud(nullptr, "En_USR");
        if (!c.poolFirst) cloud.Set_Transducer(&trans);
        int const id = addPool(cloud, name + ".ppl", {c.phone});
        ASSERT_GE(id, 0);
        cloud.Set_Transducer(&trans);
        EXPECT_EQ(cloud.Set_Context(0, 0), 0);
        short out[64] = {};
        if (c.explicitPhones) {
            short const phones[] = {BAR, 200};
            EXPECT_EQ(cloud.Copy_BaseformX(2, phones, out), 0);
        } else {
            EXPECT_EQ(cloud.Copy_Baseform(id, out, 1, 0), 0);
        }
        // A baseform of its own phones still converts.
        int const good = addPool(cloud, name + "good.ppl", {B});
        if (c.extra.empty() && c.files.empty()) {
            EXPECT_GT(cloud.Copy_Baseform(good, out, 1, 0), 0);
        }
    }
}

// With the phone-class tables every phone of a longer baseform is copied:
// the first decorated or replaced, the last replaced and followed by its
// end phone, a liaison phone in front when asked, silence last.
TEST_F(ServerCloudConversionTest, ClassTablesFrameEveryPhoneOfALongerBaseform)
{
    using namespace server_bsftrans_fixture;
    WorkIn here(dir_.path());
    // Rows of six phones: 0 decoration before a first phone, 1 replacement
    // of a first phone without one, 2 end phone after a last phone, 3
    // replacement of a last phone.
    std::vector<int16_t> maps(24, 0);
    maps[0 * 6 + A] = B;
    maps[1 * 6 + C] = A;
    maps[2 * 6 + B] = C;
    maps[3 * 6 + B] = A;
    kado_test::write_file(dir_.file("maps.bin"), rawBytes(maps));
    BsfTrans trans(nullptr);
    load(trans, "tables", ServerTables(), "Liaisons:\n  Number = 1\n  L1 = b\n",
         "  Phonology-Maps = " + dir_.file("maps.bin") + "\n");
    ASSERT_NE(trans.contextTablesM[3], nullptr);
    short const silence = trans.silencePhoneM;
    BsfCloud cloud(nullptr, "En_USR");
    cloud.Set_Transducer(&trans);
    int const decorated = addPool(cloud, "acb.ppl", {A, C, B});
    int const replaced = addPool(cloud, "cab.ppl", {C, A, B});
    ASSERT_GE(decorated, 0);
    ASSERT_GE(replaced, 0);
    struct Case {
        char const* what;
        int id;
        int liaison;
        std::vector<short> phones;
    } const cases[] = {
        {"decorated first phone", decorated, 0, {B, A, C, A, C, silence}},
        {"replaced first phone", replaced, 0, {A, A, A, C, silence}},
        {"liaison before a decorated first phone", decorated, 1, {B, A, C, A, C, silence}},
        {"liaison in place of a first phone", replaced, 1, {B, A, A, C, silence}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        short out[16] = {};
        int const count = cloud.Copy_Baseform(c.id, out, 0, c.liaison);
        ASSERT_EQ(count, int(c.phones.size()));
        EXPECT_EQ(std::vector<short>(out, out + count), c.phones);
    }
}

TEST_F(ServerCloudConversionTest, TreesThatLookBeyondTheContextAreNotConverted)
{
    using namespace server_bsftrans_fixture;
    WorkIn here(dir_.path());
    // The tree of arc 1 asks the phone 300 places to the right of a: more
    // context than a cloud keeps.
    ServerTables far;
    far.nodes[0] = {-1, 300, 2, 4};
    far.nodes[4] = {6, 5, 1, 300};
    BsfTrans trans(nullptr);
    load(trans, "far", far);
    BsfCloud cloud(nullptr, "En_USR");
    cloud.Set_Transducer(&trans);
    int const id = addPool(cloud, "p.ppl", {A});
    ASSERT_GE(id, 0);
    capture();
    EXPECT_EQ(cloud.Set_Context(0, 0), 0);
    EXPECT_EQ(capture().numbers(), std::vector<int>{14});
    short out[64] = {};
    EXPECT_EQ(cloud.Copy_Baseform(id, out, 1, 0), 0);
    short const phones[] = {BAR, A};
    EXPECT_EQ(cloud.Copy_BaseformX(2, phones, out), 0);
}

class ServerCloudSessionTest : public DecoderTest {};

TEST_F(ServerCloudSessionTest, InitPoolsAndAPackagesLexemes)
{
    WorkIn here(files_.path());
    defineSession();
    std::string const pools = files_.file("pools");
    mkdir(pools.c_str(), 0755);
    poolDir(pools, "enu", {"app.ppl"});
    kado_test::write_file(pools + "/enu/app.ppl", poolBytes("app", "enu"));
    sysvset(SPCH_PATH, (pools + "/%L").c_str());
    EXPECT_EQ(DC_Dir->InitPools("enu", 103), 0);
    BsfCloud* cloud = session_->bsf_cloud;
    ASSERT_NE(cloud, nullptr);
    EXPECT_NE(cloud->Pool(0), nullptr);  // the personal pool, empty and writable
    EXPECT_EQ(cloud->Pool(0)->kindM, 3);
    EXPECT_EQ(cloud->GluePool(), 1);
    ASSERT_EQ(cloud->PoolCount(), 3);
    EXPECT_EQ(nameOf(*cloud, 2), "app.ppl");

    // A package vocabulary: "bof"/"pbc" its pool, "tlb" and "l2w" its
    // lexemes (lexeme 0 reserved).
    auto ints = [](std::vector<int32_t> const& v) {
        return std::string(reinterpret_cast<char const*>(v.data()), v.size() * 4);
    };
    std::string image, error;
    ASSERT_TRUE(kado_tools::WritePackage({{"bof", ints({0, 2})},
                                          {"pbc", std::string("\1\4\2\5\6", 5)},
                                          {"tlb", ints({-1, 0, 1})},
                                          {"l2w", ints({0, 0, 1})}},
                                         image, error))
        << error;
    {
        DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
        vocab.package = new FilePKG(image.data(), int(image.size()), "g.pkg");
        int words[] = {1};
        int flags[] = {0x20000000};
        int result = -9;
        ASSERT_EQ(vocab.LoadBsfs(2, words, 1, flags, &result, nullptr), 0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(vocab.pool_bits, 3 << 20);
        ASSERT_EQ(vocab.lexeme_total, 3);
        EXPECT_EQ(vocab.baseform_total, 2);
        EXPECT_EQ(vocab.lexeme_baseforms[1], 3 << 20);
        EXPECT_EQ(vocab.lexeme_baseforms[2], (3 << 20) | 1);
        ASSERT_EQ(vocab.flagged_total, 3);
        EXPECT_EQ(vocab.lexeme_flags[1], 0);
        EXPECT_EQ(vocab.lexeme_flags[2], 0x20000000);
        BsfPool* pool = cloud->Pool(3);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->Phones(1)[0], 2);
        // Words beyond the vocabulary's are refused.
        DC_Vocab other("h", DC_VOCAB_GRAMMAR);
        other.package = new FilePKG(image.data(), int(image.size()), "g.pkg");
        EXPECT_EQ(other.LoadBsfs(1, words, 1, flags, &result, nullptr), -1);
        EXPECT_EQ(pool->usersM, 1);
    }
    // The vocabulary gave its pool back.
    EXPECT_EQ(cloud->Pool(3), nullptr);
    DC_Vocab none("n", DC_VOCAB_GRAMMAR);
    int result = 0;
    EXPECT_EQ(none.LoadBsfs(1, nullptr, 0, nullptr, &result, nullptr), -1);
    // A vocabulary's pool set comes from the cloud.
    std::string const mine = poolDir(files_.path(), "mine", {});
    kado_test::write_file(mine + "/v.ppl", poolBytes("v", "enu"));
    {
        DC_Vocab vocab("s", DC_VOCAB_GRAMMAR);
        int const set = vocab.SetPools(mine.c_str());
        EXPECT_GT(set, 0);
        EXPECT_EQ(cloud->PoolSetEntry(set).users, 1);
        // A vocabulary holding a pool set and a package pool gives both back.
        vocab.package = new FilePKG(image.data(), int(image.size()), "g.pkg");
        int words[] = {1};
        int flags[] = {0};
        ASSERT_EQ(vocab.LoadBsfs(2, words, 1, flags, &result, nullptr), 0);
        EXPECT_NE(cloud->Pool(vocab.pool_bits >> 20), nullptr);
        EXPECT_EQ(vocab.flagged_total, 0);
    }
    EXPECT_EQ(cloud->PoolSetEntry(1).users, 0);
    EXPECT_EQ(cloud->Pool(3), nullptr);
    // Ending the decoder session deletes the cloud (saving the temporary
    // pool here).
    DC_Dir->Clean_Up();
    EXPECT_EQ(session_->bsf_cloud, nullptr);
    EXPECT_EQ(access(files_.file("temp.ppl").c_str(), F_OK), 0);
}

TEST_F(ServerCloudSessionTest, AVocabularysSharesGoBackToTheCloudTheyCameFrom)
{
    WorkIn here(files_.path());
    // Client A's grammar turns out to be German: its vocabulary moves to
    // the German session, where client B's vocabulary holds a pool set of
    // the same number in that session's cloud.
    useBridge("define_grammar a 0 deu\n");
    Session* english = new Session;
    english->language = const_cast<char*>("enu");
    Session* german = new Session;
    german->language = const_cast<char*>("deu");
    pileSession(english);
    pileSession(german);
    english->bsf_cloud = new BsfCloud(english, "enu");
    german->bsf_cloud = new BsfCloud(german, "deu");
    std::string const mine = poolDir(files_.path(), "mine", {});
    kado_test::write_file(mine + "/m.ppl", poolBytes("m", "enu"));
    std::string const theirs = poolDir(files_.path(), "theirs", {});
    kado_test::write_file(theirs + "/t.ppl", poolBytes("t", "deu"));
    std::string const grammar = files_.file("a.pkg");
    kado_test::write_file(grammar, "PKG1");

    sessionState = german;
    DC_Vocab* other = new DC_Vocab("b", DC_VOCAB_GRAMMAR);
    int const theirSet = other->SetPools(theirs.c_str());
    ASSERT_GT(theirSet, 0);
    int const theirPool = setOf(*german->bsf_cloud, theirSet).back();

    sessionState = english;
    int mySet = 0;
    {
        DC_Vocab vocab("a", DC_VOCAB_GRAMMAR);
        mySet = vocab.SetPools(mine.c_str());
        ASSERT_EQ(mySet, theirSet);
        short kind = 0;
        int missing = 0;
        _SM_VOCWORD* out = nullptr;
        EXPECT_EQ(vocab.DefineGrammar(grammar.c_str(), static_cast<int>(0x80200000u), &missing,
                                      &out, &kind),
                  1);
        EXPECT_EQ(vocab.vocab_session, german);
    }
    // A's set went back to the English cloud; B's set and pool are whole.
    EXPECT_EQ(english->bsf_cloud->PoolSetEntry(mySet).users, 0);
    EXPECT_EQ(german->bsf_cloud->PoolSetEntry(theirSet).users, 1);
    EXPECT_NE(german->bsf_cloud->Pool(theirPool), nullptr);
    delete other;
    EXPECT_EQ(german->bsf_cloud->PoolSetEntry(theirSet).users, 0);

    sessionState = session_.get();
    english->language = nullptr;
    german->language = nullptr;
    deleteSession(english);
    deleteSession(german);
}

TEST_F(ServerCloudSessionTest, APackagesPoolIsHeldOncePerVocabulary)
{
    WorkIn here(files_.path());
    defineSession();
    session_->bsf_cloud = new BsfCloud(session_.get(), "enu");
    BsfCloud* cloud = session_->bsf_cloud;
    auto ints = [](std::vector<int32_t> const& v) {
        return std::string(reinterpret_cast<char const*>(v.data()), v.size() * 4);
    };
    // Two packages of one file name, one phone string each.
    auto image = [&](char phone) {
        std::string bytes, error;
        EXPECT_TRUE(kado_tools::WritePackage({{"bof", ints({0})},
                                              {"pbc", std::string("\1", 1) + phone},
                                              {"tlb", ints({-1, 0})},
                                              {"l2w", ints({0, 0})}},
                                             bytes, error))
            << error;
        return bytes;
    };
    std::string const first = image('\4');
    std::string const second = image('\5');
    int words[] = {0};
    int flags[] = {0};
    int result = 0;
    int pool = -1;
    {
        // Client A's vocabulary loads its package's baseforms twice.
        DC_Vocab vocab("a", DC_VOCAB_GRAMMAR);
        vocab.package = new FilePKG(first.data(), int(first.size()), "g.pkg");
        ASSERT_EQ(vocab.LoadBsfs(1, words, 1, flags, &result, nullptr), 0);
        ASSERT_EQ(vocab.LoadBsfs(1, words, 1, flags, &result, nullptr), 0);
        pool = (vocab.pool_bits >> 20) & 0x7ff;
        ASSERT_NE(cloud->Pool(pool), nullptr);
        EXPECT_EQ(cloud->Pool(pool)->usersM, 1);
    }
    EXPECT_EQ(cloud->Pool(pool), nullptr);
    // Client B's package of the same name gets its own baseforms.
    DC_Vocab other("b", DC_VOCAB_GRAMMAR);
    other.package = new FilePKG(second.data(), int(second.size()), "g.pkg");
    ASSERT_EQ(other.LoadBsfs(1, words, 1, flags, &result, nullptr), 0);
    BsfPool* theirs = cloud->Pool((other.pool_bits >> 20) & 0x7ff);
    ASSERT_NE(theirs, nullptr);
    ASSERT_NE(theirs->Phones(0), nullptr);
    EXPECT_EQ(theirs->Phones(0)[1], 5);
}

TEST_F(ServerCloudSessionTest, APackagesLiaisonFlagsComeFromTheVocabularysOwnCloud)
{
    using namespace server_bsftrans_fixture;
    WorkIn here(files_.path());
    defineSession();
    // The German session's cloud converts with a transducer whose phone a
    // accepts a liaison; the English session in force has no cloud.
    for (auto const& f : ServerTables().files())
        kado_test::write_file(files_.file(f.first), f.second);
    kado_test::write_file(files_.file("t.res"), std::string(kServerFilesStanza) +
                                                    "Liaisons:\n  Number = 1\n  L1 = b\n"
                                                    "  Number of Acceptors = 1\n  Acceptors = a\n");
    BsfTrans trans(nullptr);
    ASSERT_EQ(trans.Initialize(nullptr, files_.file("t.res").c_str(), nullptr), 0);
    Session* german = new Session;
    german->language = const_cast<char*>("deu");
    pileSession(german);
    german->bsf_cloud = new BsfCloud(german, "deu");
    german->bsf_cloud->Set_Transducer(&trans);
    auto ints = [](std::vector<int32_t> const& v) {
        return std::string(reinterpret_cast<char const*>(v.data()), v.size() * 4);
    };
    std::string image, error;
    ASSERT_TRUE(kado_tools::WritePackage({{"bof", ints({0})},
                                          {"pbc", std::string("\1\3", 2)},
                                          {"tlb", ints({-1, 0})},
                                          {"l2w", ints({0, 0})}},
                                         image, error))
        << error;
    {
        sessionState = german;
        DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
        sessionState = session_.get();
        vocab.package = new FilePKG(image.data(), int(image.size()), "g.pkg");
        int result = -1;
        ASSERT_EQ(vocab.LoadBsfs(1, nullptr, 0, nullptr, &result, nullptr), 0);
        ASSERT_EQ(vocab.flagged_total, 2);
        EXPECT_EQ(vocab.lexeme_flags[1], 0x8000000);
    }
    german->bsf_cloud->Set_Transducer(nullptr);
    german->language = nullptr;
    deleteSession(german);
}

}  // namespace server_bsfcloud_test
}  // namespace
