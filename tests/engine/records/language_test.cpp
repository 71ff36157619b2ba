// Language records: the directories of a language, its code page, and the
// listing of the installed languages, over a small tree of three languages.
#include "language.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "strlst.h"
#include "sysvars.h"
#include "test_util.h"

namespace {

// Works a Language object against a directory tree made afresh for each test, with the variable
// SPCH_RO telling it where that tree is. SetUp builds the tree and sets the variable; tests then
// change it midway, and the same object follows. The mapping calls hand out pointers to buffers
// that later calls overwrite, so results are compared at once, and the pointers themselves show
// which calls share a buffer. Listings come back as parallel lists, which listed() joins into rows
// and sorts by name before comparing.
class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = dir_.file("ro");
        // mkdir makes a single level, so parents stand before their children. "deu" gets no
        // language file here, and ".hidden" must stay out of the listing.
        for (const char* folder : {"ro", "ro/langs", "ro/langs/enu", "ro/langs/fra", "ro/langs/deu",
                                   "ro/langs/ita", "ro/langs/.hidden"})
            ASSERT_EQ(mkdir(dir_.file(folder).c_str(), 0755), 0);
        // The three files differ in their code page: a number, a word and no entry, which read as
        // 1252, 0 and 850 in the CodePages test.
        kado_test::write_file(dir_.file("ro/langs/enu/enu.lid"),
                              "Info:\n\tCodepage\t= 1252\n\tDescription\t= US English\n");
        kado_test::write_file(dir_.file("ro/langs/fra/fra.lid"),
                              "Info:\n\tCodepage\t= abc\n\tDescription\t= French\n");
        kado_test::write_file(dir_.file("ro/langs/ita/ita.lid"), "Info:\n\tDescription\t= I\n");
        // A plain file beside the language directories, which the listing must pass over.
        kado_test::write_file(dir_.file("ro/langs/readme"), "not a language");
        sysvset(SPCH_RO, root_.c_str());
    }
    void TearDown() override { sysvend(); }

    kado_test::TempDir dir_;
    std::string root_;
    Language language_;
};

TEST_F(LanguageTest, DirectoriesOfALanguage)
{
    char* out = nullptr;
    ASSERT_EQ(language_.Map_To_Directory("enu", out), 0);
    EXPECT_EQ(std::string(out), root_ + "/langs/enu");
    ASSERT_EQ(language_.Map_To_Models("enu", out), 0);
    EXPECT_EQ(std::string(out), root_ + "/langs/enu/models");
    ASSERT_EQ(language_.Map_To_New_User("enu", out), 0);
    EXPECT_EQ(std::string(out), root_ + "/langs/enu/newuser");

    // This root need not exist, since mapping only builds the text of a path. Exists below does
    // look at the disk and answers 0 for it.
    sysvset(SPCH_RO, "/ro");
    ASSERT_EQ(language_.Map_To_Directory("enu", out), 0);
    EXPECT_STREQ(out, "/ro/langs/enu");
    // One buffer per operation: the next call overwrites it, and Exists
    // shares that of Map_To_Directory.
    char* second = nullptr;
    ASSERT_EQ(language_.Map_To_Directory("fra", second), 0);
    EXPECT_EQ(second, out);
    EXPECT_STREQ(out, "/ro/langs/fra");
    char* models = nullptr;
    ASSERT_EQ(language_.Map_To_Models("enu", models), 0);
    EXPECT_NE(models, out);
    EXPECT_STREQ(models, "/ro/langs/enu/models");
    EXPECT_EQ(language_.Exists("enu", second), 0);
    EXPECT_EQ(second, nullptr);

    sysvset(SPCH_RO, root_.c_str());
    // Exists answers 1 for found and 0 for not found, while the mapping calls answer 0 for success
    // and -1 for refusal.
    EXPECT_EQ(language_.Exists("enu", second), 1);
    EXPECT_EQ(second, out);
    // out was not passed to this call, yet it reads the new path, because Exists wrote into the
    // shared buffer.
    EXPECT_EQ(std::string(out), root_ + "/langs/enu");
    EXPECT_EQ(language_.Exists("spa", second), 0);
    EXPECT_EQ(second, nullptr);

    // Without SPCH_RO the directories are relative.
    sysvset(SPCH_RO, "");
    ASSERT_EQ(language_.Map_To_Directory("enu", out), 0);
    EXPECT_STREQ(out, "langs/enu");
    ASSERT_EQ(language_.Map_To_New_User("enu", out), 0);
    EXPECT_STREQ(out, "langs/enu/newuser");
}

TEST_F(LanguageTest, NamesThatAreNotOneDirectoryEntryAreRefused)
{
    // This name holds no separator or dot; it is refused for its length alone.
    std::string longName(5000, 'l');
    for (const char* name : {"", ".", "..", "../enu", "enu/..", "a\\b", longName.c_str(),
                             static_cast<const char*>(nullptr)}) {
        // A std::string must not be made from a null pointer, and the cut to 20 characters keeps
        // the long name from flooding a failure message.
        const std::string shown = name ? std::string(name).substr(0, 20) : "null";
        // Any non-null address will do as the starting value: it shows that the call itself sets
        // the pointer to null.
        char* out = reinterpret_cast<char*>(this);
        EXPECT_EQ(language_.Map_To_Directory(name, out), -1) << shown;
        EXPECT_EQ(out, nullptr) << shown;
        out = reinterpret_cast<char*>(this);
        EXPECT_EQ(language_.Map_To_Models(name, out), -1) << shown;
        EXPECT_EQ(out, nullptr) << shown;
        out = reinterpret_cast<char*>(this);
        EXPECT_EQ(language_.Exists(name, out), 0) << shown;
        EXPECT_EQ(out, nullptr) << shown;
        unsigned int codepage = 1;
        // A refused name is no error here: the call still returns 0 and gives 850, the same value
        // as for a language without a file.
        EXPECT_EQ(language_.Query_Codepage(name, codepage), 0);
        EXPECT_EQ(codepage, 850u) << shown;
    }
}

TEST_F(LanguageTest, CodePages)
{
    // Written here and not in SetUp, because the listing test needs "deu" without a language file.
    kado_test::write_file(dir_.file("ro/langs/deu/deu.lid"), "Info:\n\tCodepage\t= 1252x\n");
    struct Case {
        const char* language;
        unsigned int codepage;
    };
    // 850 stands in for a missing entry or file, but an entry that is no number gives 0. "1252x"
    // is read up to its first non-digit, so it gives 1252.
    const Case cases[] = {
        {"enu", 1252}, {"fra", 0},  // not a number
        {"ita", 850},               // no "Codepage"
        {"spa", 850},               // no language file
        {"deu", 1252},
    };
    for (const Case& c : cases) {
        unsigned int codepage = 1;
        EXPECT_EQ(language_.Query_Codepage(c.language, codepage), 0);
        EXPECT_EQ(codepage, c.codepage) << c.language;
    }

    // Without SPCH_RO the language file is read below "./langs".
    sysvset(SPCH_RO, "");
    // With a null buffer getcwd allocates the result, hence the free below. The working directory
    // belongs to the whole process and has to be put back for later tests.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    unsigned int codepage = 0;
    language_.Query_Codepage("enu", codepage);
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_EQ(codepage, 1252u);
}

// Sorting looks at the name alone, which is enough because names within one directory are unique;
// equality compares all three fields.
struct Listed {
    std::string name;
    std::string directory;
    std::string description;
    bool operator<(const Listed& other) const { return name < other.name; }
    bool operator==(const Listed& other) const
    {
        return name == other.name && directory == other.directory &&
               description == other.description;
    }
};

std::vector<Listed> listed(StrLst& names, StrLst& directories, StrLst& descriptions)
{
    std::vector<Listed> out;
    EXPECT_EQ(names.Size(), directories.Size());
    EXPECT_EQ(names.Size(), descriptions.Size());
    for (int i = 0; i < names.Size(); ++i)
        out.push_back({names.Member(i), directories.Member(i), descriptions.Member(i)});
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(LanguageTest, ListTheInstalledLanguages)
{
    StrLst names, directories, descriptions;
    // A list takes entries only after Initialize, as the list named never shows further down.
    for (StrLst* list : {&names, &directories, &descriptions})
        ASSERT_EQ(list->Initialize(2, 8), 0);
    const std::string langs = root_ + "/langs";
    ASSERT_EQ(language_.List(&names, &directories, &descriptions, nullptr), 0);
    EXPECT_EQ(listed(names, directories, descriptions),
              (std::vector<Listed>{{"deu", langs + "/deu", ""},
                                   {"enu", langs + "/enu", "US English"},
                                   {"fra", langs + "/fra", "French"},
                                   {"ita", langs + "/ita", "I"}}));

    // A filter keeps at most the one directory; null lists are skipped.
    ASSERT_EQ(language_.List(&names, nullptr, &descriptions, "fra"), 0);
    // names held four entries from the call before, so a size of 1 also shows that List empties a
    // list before filling it.
    EXPECT_EQ(names.Size(), 1);
    EXPECT_STREQ(names.Member(0), "fra");
    EXPECT_STREQ(descriptions.Member(0), "French");
    ASSERT_EQ(language_.List(&names, nullptr, nullptr, "spa"), 0);
    EXPECT_EQ(names.Size(), 0);

    // A list that cannot take an entry.
    StrLst never;
    EXPECT_EQ(language_.List(&names, &never, nullptr, nullptr), 61);

    // No "langs" folder: empty lists.
    sysvset(SPCH_RO, dir_.file("none").c_str());
    // directories still holds the four entries of the first call, as the calls since were not
    // given it; the empty listing must clear it too.
    ASSERT_EQ(language_.List(&names, &directories, &descriptions, nullptr), 0);
    EXPECT_EQ(names.Size(), 0);
    EXPECT_EQ(directories.Size(), 0);
}

}  // namespace
