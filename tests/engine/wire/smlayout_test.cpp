// The message catalogue: an entry for every named type, and a LOG in
// every layout that accounts for each member of its body.
#include "smlayout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "spchqdpi.h"

namespace {
namespace smlayout_test {

// The fields a fragment reads.
std::set<int> fields_of(const SmLogField& fragment)
{
    // Field offsets go into a set, so a field that several values read counts once. An offset of 0
    // marks an unused slot in values and items.
    std::set<int> fields;
    for (const SmLogValue& value : fragment.values)
        if (value.field != 0) fields.insert(value.field);
    for (int item : fragment.items)
        if (item != 0) fields.insert(item);
    // The condition's field counts as read only when the mask is not 0; a zero mask means no
    // condition, and when_field is ignored.
    if (fragment.when_mask != 0) fields.insert(fragment.when_field);
    return fields;
}

// Tells whether a kind is held to the list rules below: an array in items[0] and its count in
// values[0]. A kind not named here counts as a list, so a new kind that prints single values must
// be added to the cases.
bool is_list(SmLogKind kind)
{
    switch (kind) {
        case SmLogKind::SILENT:
        case SmLogKind::FRAGMENT:
        case SmLogKind::CONTEXT:
        case SmLogKind::WORD_IN_PLACE:
        case SmLogKind::BINARY_VALUE:
            return false;
        default:
            return true;
    }
}

TEST(MessageCatalogue, HasOneEntryForEveryNamedType)
{
    // Each test makes sure of this itself, since either may run first or alone.
    if (!api_init) spchapi_init();
    std::set<int> entries;
    for (const SmMessage& message : SM_MESSAGES) {
        EXPECT_TRUE(entries.insert(message.type).second) << "two entries for " << message.type;
        // The range is asserted, not just expected, because the type indexes message_names next.
        ASSERT_GE(message.type, 0);
        ASSERT_LT(message.type, SM_MESSAGE_TYPES);
        EXPECT_NE(message_names[message.type], nullptr) << message.type << " has no name";
        // Addresses are compared: the lookup must return this very table entry, so a second entry
        // for a type would fail here too.
        EXPECT_EQ(sm_message_of(message.type), &message);
    }
    // The other direction: a type with a name must have an entry, while numbers without a name are
    // passed over.
    for (int type = SM_ROUTER; type < SM_MESSAGE_TYPES; ++type) {
        if (message_names[type]) {
            EXPECT_EQ(entries.count(type), 1u) << message_names[type];
        }
    }
    EXPECT_EQ(sm_message_of(SM_START_ITERATION_MSG_KADO), nullptr);
}

// Every member of a body has its fragment in LOG (silent when not printed),
// and every fragment reads fields of the body.
TEST(MessageCatalogue, LogAccountsForEveryFieldOfItsBody)
{
    if (!api_init) spchapi_init();
    for (const SmMessage& message : SM_MESSAGES) {
        SCOPED_TRACE(message_names[message.type]);
        // A message without a LOG must have no body members either. The continue keeps a null log
        // from being read.
        if (!message.log) {
            EXPECT_EQ(message.log_count, 0);
            EXPECT_EQ(message.body_members, 0);
            continue;
        }
        std::set<int> logged;
        for (int k = 0; k < message.log_count; ++k) {
            const SmLogField& fragment = message.log[k];
            SCOPED_TRACE(k);
            std::set<int> fields = fields_of(fragment);
            EXPECT_FALSE(fields.empty());
            for (int field : fields) {
                // Offsets count from the start of the message, header included, so a body of 8
                // bytes allows SPCH_MSG_HEADER_SIZE + 0 to + 7.
                EXPECT_GE(field, SPCH_MSG_HEADER_SIZE);
                EXPECT_LT(field, SPCH_MSG_HEADER_SIZE + message.body_size);
                logged.insert(field);
            }
            if (fragment.kind != SmLogKind::SILENT && fragment.kind != SmLogKind::CONTEXT &&
                fragment.kind != SmLogKind::BINARY_VALUE) {
                EXPECT_NE(fragment.text, nullptr);
            }
            if (is_list(fragment.kind)) {
                EXPECT_NE(fragment.items[0], 0) << "a list without its array";
                EXPECT_NE(fragment.values[0].field, 0) << "a list without its count";
            }
        }
        // The set gathers distinct offsets over all fragments, so a member that none of them reads
        // leaves it one short.
        EXPECT_EQ(static_cast<int>(logged.size()), message.body_members)
            << "a field of the body is missing from LOG (or LOG names one twice)";
    }
}

// The count of members that the catalogue relies on.
TEST(MessageCatalogue, CountsTheMembersOfABody)
{
    struct Three {
        int16_t a;
        int16_t b;
        int32_t c;
    };
    // Members are counted, not bytes: two int16_t and one int32_t give 3.
    EXPECT_EQ(sm_detail::body_members<Three>(), 3);
    EXPECT_EQ(sm_detail::body_members<SmCommandWord::Body>(), 4);
    EXPECT_EQ(sm_detail::body_members<SmEventSynchMsg::Body>(), 4);
    EXPECT_EQ(sm_message_of(SM_RECOGNIZED_PHRASE)->body_members, 19);
}

}  // namespace smlayout_test
}  // namespace
