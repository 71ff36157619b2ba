// The item table of the set and query requests, held to the protocol's
// list of items: which items there are, their names in the API message log,
// which of them are set and queried, and the client conditions of each.
// What each item does is the server tests' (wsset_server_test.cpp).
#include "wsset.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "wsi.h"

namespace {
namespace wsset_test {

// The conditions by the letters of the protocol's tables.
const WS_ItemCheck any = WS_ITEM_ANY;
const WS_ItemCheck R = WS_ITEM_RECOGNITION;
const WS_ItemCheck R0 = WS_ITEM_RECOGNITION_OR_ATTACHED;
const WS_ItemCheck A = WS_ITEM_ATTACHED;
const WS_ItemCheck F = WS_ITEM_FOCUS;

// An item as the protocol lists it: null name for an item without one; a
// request that the item does not take answers code 1 whatever it asks.
struct ListedItem {
    bool binary;
    int item;
    const char* name;
    bool set;
    WS_ItemCheck set_check;
    bool query;
    WS_ItemCheck query_check;
};

const ListedItem kListed[] = {
    // SM_SET and SM_QUERY.
    {false, 1, "SM_SAVE_AUDIO", true, R, true, any},
    {false, 2, "SM_AUDIO_INPUT_MODE", true, any, true, any},
    {false, 3, "SM_AUDIO_INPUT_GAIN", true, any, true, any},
    {false, 4, "SM_AUDIO_OUTPUT_MODE", true, any, true, any},
    {false, 5, "SM_AUDIO_OUTPUT_GAIN", true, any, true, any},
    {false, 6, "SM_PM_ENABLE", true, A, true, any},
    {false, 7, "SM_CONNECTION_ID", true, A, true, any},
    {false, 8, "SM_AUDIO_DEVICE", true, any, true, any},
    {false, 9, nullptr, false, any, true, any},
    {false, 10, nullptr, false, any, true, any},
    {false, 11, "SM_REJECTION_THRESHOLD", true, R0, true, R0},
    {false, 12, "SM_NOTIFY_AUDIO_LEVEL", true, any, true, any},
    {false, 13, "SM_NOTIFY_COMMAND_WORD", true, any, true, any},
    {false, 14, "SM_NOTIFY_MIC_STATE", true, any, true, any},
    {false, 15, "SM_NOTIFY_FOCUS_STATE", true, any, true, any},
    {false, 16, "SM_NOTIFY_ENGINE_STATE", true, any, true, any},
    {false, 17, "SM_NOTIFY_AUDIO_ECHO", true, any, true, any},
    {false, 18, "SM_NOTIFY_PHONETICS", true, any, true, any},
    {false, 30, "SM_ENABLE_EXCLUSIVE_VOCABS", true, A, true, any},
    {false, 31, "SM_REDUCED_CPU_MODE", true, WS_ITEM_ATTACHED_FOCUS, true, any},
    {false, 32, "SM_SAVE_ALL", true, R, true, any},
    {false, 33, "SM_IMMEDIATE_FIRMUP_MODE", false, any, true, any},
    {false, 35, "SM_UNAMBIGUOUS_COMMAND_PHRASE_TIMEOUT", true, R, true, R},
    {false, 36, "SM_COMMAND_PHRASE_TIMEOUT", true, R, true, R},
    {false, 37, "SM_OPTIMIZE_PERFORMANCE", true, R0, true, R0},
    {false, 38, "SM_RELOAD_ACOUSTICS", true, any, false, any},
    {false, 39, "SM_TEXT_PHRASE_TIMEOUT", true, R, true, R},
    {false, 40, "SM_PHRASE_ALTERNATIVES", true, R, true, R},
    {false, 41, "SM_SILENCE_DETECTION", true, R, true, R},
    {false, 42, "SM_DELAY_EXIT", true, any, true, any},
    {false, 43, "SM_RESET_TEMP_POOL", true, F, false, any},
    {false, 44, "SM_ALLOW_AUTO_ADDWORD", true, any, true, any},
    {false, 45, "SM_CANCEL_TRAINING", true, WS_ITEM_CLIENT, false, any},
    {false, 46, "SM_DYNAMIC_ADAPTATION", true, any, false, any},
    {false, 47, "SM_RECO_PHONETIC_PRONUNCIATIONS", true, R0, true, R0},
    {false, 48, "SM_SCORE_TO_RETURN", true, R0, true, R0},
    // Queried for the code 1 and, for a client meeting R0, a trace line.
    {false, 49, "SM_FAVOUR_COMPLETE_PATH", false, any, true, any},
    {false, 50, "SM_BACKGROUND_NOISE_REJECTION", true, R0, true, R0},
    {false, 51, "SM_SPEEDVSACCURACY", true, R0, true, R0},
    {false, 52, "SM_ENGINE_LOG_TYPE", true, any, true, any},
    {false, 53, "SM_ENGINE_LOG_LEVEL", true, any, false, any},
    {false, 100, nullptr, true, any, true, any},
    {false, 104, nullptr, true, any, true, any},
    {false, 105, nullptr, true, any, false, any},
    // SM_SET_BINARY and SM_QUERY_BINARY.
    {true, 1, "SM_AUDIO_SOURCE", true, any, true, any},
    {true, 2, "SM_MNR_VALUE", true, any, true, any},
    {true, 3, "SM_AUDIO_SINK", true, any, false, any},
    {true, 4, "SM_SIGNAL_NOISE", true, R, true, R},
    {true, 5, "SM_VERSION_VALUE", false, any, true, any},
    {true, 6, "SM_AUDVID_SOURCE", false, any, false, any},
    {true, 7, "SM_AUDVID_DUMPPATH", false, any, false, any},
    {true, 8, "SM_VISUAL_FE_CONFIG", false, any, false, any},
    {true, 9, "SM_CALLID", true, any, true, any},
    {true, 10, "SM_LOGGING_ID", true, any, false, any},
    {true, 11, "SM_AUDIT_DATA_DIRECTORY", true, any, false, any},
    {true, 12, nullptr, false, any, true, any},
    {true, 13, "SM_ENGINE_PARAMETER", true, any, false, any},
    {true, 100, nullptr, true, any, false, any},
};

std::string shown(const char* name) { return name ? name : "(none)"; }

TEST(ItemTable, HasARowForEveryListedItemAndNoOther)
{
    std::set<std::pair<bool, int>> rows;
    for (int k = 0; k < WS_ITEM_COUNT; ++k) {
        const WS_Item& row = WS_Items[k];
        SCOPED_TRACE(std::to_string(row.binary) + " " + std::to_string(row.item));
        EXPECT_TRUE(rows.insert({row.binary, row.item}).second) << "two rows";
        EXPECT_EQ(WS_Find_Item(row.binary, row.item), &row);
        EXPECT_TRUE(row.set || row.query || row.name) << "a row that serves nothing";
        // A condition belongs to a step.
        if (!row.set) {
            EXPECT_EQ(row.set_check, WS_ITEM_ANY);
        }
        if (!row.query) {
            EXPECT_EQ(row.query_check, WS_ITEM_ANY);
        }
    }
    for (const ListedItem& listed : kListed) {
        SCOPED_TRACE(std::string(listed.binary ? "binary " : "") + std::to_string(listed.item));
        const WS_Item* row = WS_Find_Item(listed.binary, listed.item);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(shown(row->name), shown(listed.name));
        EXPECT_EQ(row->set != nullptr, listed.set);
        EXPECT_EQ(row->set_check, listed.set_check);
        EXPECT_EQ(row->query != nullptr, listed.query);
        EXPECT_EQ(row->query_check, listed.query_check);
    }
    EXPECT_EQ(rows.size(), sizeof(kListed) / sizeof(kListed[0]));
    // Items outside the list have no row: code 1.
    for (int item : {0, 19, 29, 34, 54, 99, 101, 106, -1})
        EXPECT_EQ(WS_Find_Item(false, item), nullptr) << item;
    for (int item : {0, 14, 15, 99, 101})
        EXPECT_EQ(WS_Find_Item(true, item), nullptr) << item;
}

// The protocol's item lists (SM_SET_ITEMS, SM_BINARY_ITEMS, spchacom.h):
// every item listed has exactly one row, of its number and of its name in
// the log (none for an item the log does not name), and no row stands for
// an item they do not list.
struct CataloguedItem {
    bool binary;
    int item;
    const char* name;
    bool logged;
};
#define WSSET_TEST_SET_ITEM(name, number, logged) {false, number, #name, logged},
#define WSSET_TEST_BINARY_ITEM(name, number, logged) {true, number, #name, logged},
const CataloguedItem kCatalogue[] = {SM_SET_ITEMS(WSSET_TEST_SET_ITEM)
                                         SM_BINARY_ITEMS(WSSET_TEST_BINARY_ITEM)};
#undef WSSET_TEST_SET_ITEM
#undef WSSET_TEST_BINARY_ITEM

TEST(ItemTable, EveryCataloguedItemHasOneRowOfItsNumberAndName)
{
    for (const CataloguedItem& listed : kCatalogue) {
        SCOPED_TRACE(listed.name);
        int rows = 0;
        for (int k = 0; k < WS_ITEM_COUNT; ++k)
            if (WS_Items[k].binary == listed.binary && WS_Items[k].item == listed.item) ++rows;
        EXPECT_EQ(rows, 1);
        const WS_Item* row = WS_Find_Item(listed.binary, listed.item);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(shown(row->name), shown(listed.logged ? listed.name : nullptr));
    }
    for (int k = 0; k < WS_ITEM_COUNT; ++k) {
        const WS_Item& row = WS_Items[k];
        bool listed = false;
        for (const CataloguedItem& entry : kCatalogue)
            listed = listed || (entry.binary == row.binary && entry.item == row.item);
        EXPECT_TRUE(listed) << (row.binary ? "binary " : "") << row.item << " " << shown(row.name);
    }
}

// The API message log names an item from the tables the rows fill: the
// listed names, nothing for an item without one.
TEST(ItemTable, TheLogsNameTablesHoldTheListedNames)
{
    Build_Set_Names();
    ASSERT_NE(set_names, nullptr);
    ASSERT_NE(setbinary_names, nullptr);
    const char* expected[2][SET_NAMES_COUNT] = {};
    for (const ListedItem& listed : kListed) {
        int size = listed.binary ? SETBINARY_NAMES_COUNT : SET_NAMES_COUNT;
        if (listed.item < size) expected[listed.binary][listed.item] = listed.name;
        if (listed.name) {
            EXPECT_LT(listed.item, size) << listed.name;
        }
    }
    for (int item = 0; item < SET_NAMES_COUNT; ++item)
        EXPECT_EQ(shown(set_names[item]), shown(expected[0][item])) << item;
    for (int item = 0; item < SETBINARY_NAMES_COUNT; ++item)
        EXPECT_EQ(shown(setbinary_names[item]), shown(expected[1][item])) << "binary " << item;
    Free_Set_Names();
    EXPECT_EQ(set_names, nullptr);
}

}  // namespace wsset_test
}  // namespace
