/*
 * Exercises ParameterSet by building small sets with insert, reading them back through the typed
 * find calls, and comparing values, entry order, used flags and log messages. A view is built from
 * a parent and a prefix; it holds its own copies of the matching entries, while a lookup in it
 * also marks the parent's entry, so many tests check both sides. Lookup hooks are watched through
 * HookSet, which collects them as text, and errors through the fixture's log capture. The capture
 * spans a whole test, so cases that count messages in a loop clear it first. The later tests cover
 * the recording of missed defaults and pointer entries, whose text is valid just as long as its
 * address stays published.
 */
#include "parameter_set_kado.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kado_log_capture.h"

namespace {

using Kado::ParameterSet;
using Kado::ParamIter;
using Kado::PointerToken;

// Walks the set with ParamIter, so the result shows iteration order, which the tests compare with
// insertion order. An empty set gives an empty vector.
std::vector<std::string> names_in_order(ParameterSet const& ps)
{
    std::vector<std::string> out;
    for (ParamIter it(ps); !it.at_end(); ++it)
        out.push_back(it.get_name());
    return out;
}

// Records the calls of the lookup hooks.
class HookSet : public ParameterSet {
public:
    using ParameterSet::ParameterSet;
    void LogFound(std::string const& name, bool const& v) const override
    {
        // Spelled out by hand because std::to_string would turn a bool into 1 or 0.
        calls.push_back(name + "=" + (v ? "true" : "false"));
    }
    void LogFound(std::string const& name, int const& v) const override
    {
        calls.push_back(name + "=" + std::to_string(v));
    }
    void LogFound(std::string const& name, double const& v) const override
    {
        // std::to_string prints six digits after the point, so 0.1 would be recorded as 0.100000.
        calls.push_back(name + "=" + std::to_string(v));
    }
    void LogFound(std::string const& name, std::string const& v) const override
    {
        calls.push_back(name + "=" + v);
    }
    // Mutable because the hooks are const members and still have to append here.
    mutable std::vector<std::string> calls;
};

class ParameterSetTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each test has its own capture
    // object.
    kado_test::LogCapture log_;
};

TEST_F(ParameterSetTest, WildcardWithLongestSuffixWinsAndExactNameWinsOverAll)
{
    ParameterSet ps;
    ps.insert("*.c", 1);
    ps.insert("*.b.c", 2);
    // Both wildcards fit a.b.c; "*.b.c" has the longer suffix, so 2 wins over 1.
    EXPECT_EQ(ps.find_int("a.b.c", 0), 2);
    EXPECT_EQ(ps.find_int("x.c", 0), 1);
    ps.insert("a.b.c", 3);
    EXPECT_EQ(ps.find_int("a.b.c", 0), 3);
    // Neither the whole name behind "*." nor a name without a dot.
    EXPECT_EQ(ps.find_int("c", -1), -1);
    // z.c would fit "*.c", yet with both flags false find_sub ignores wildcards and answers with
    // an end iterator.
    EXPECT_TRUE(ps.find_sub("z.c", false, false).at_end());
}

TEST_F(ParameterSetTest, ViewCopiesWildcardsTwiceAndExplicitEntriesWin)
{
    // Runs with the explicit entry inserted before and after the wildcard, to show that insertion
    // order does not decide which one the view keeps.
    for (bool explicit_first : {true, false}) {
        SCOPED_TRACE(explicit_first);
        ParameterSet parent;
        parent.insert("*.c", 7);
        if (explicit_first) {
            parent.insert("m.x", 1);
            parent.insert("*.x", 2);
        } else {
            parent.insert("*.x", 2);
            parent.insert("m.x", 1);
        }
        parent.insert("n.y", 5);
        ParameterSet view(parent, "m", true);
        // Two entries compete for x in the view: m.x with its prefix cut (1) and "*.x" with its
        // "*." cut (2). The explicit one must win.
        EXPECT_EQ(view.find_int("x", 0), 1);
        EXPECT_EQ(view.find_int("c", 0), 7);    // the stripped copy
        EXPECT_EQ(view.find_int("q.c", 0), 7);  // the wildcard copy
        // Asked by its literal name, the wildcard copy still holds 2, although the stripped copy
        // lost to m.x.
        EXPECT_EQ(view.find_int("*.x", 0), 2);
        // n.y lies under another prefix and is not copied, so the default comes back.
        EXPECT_EQ(view.find_int("n.y", -1), -1);
        EXPECT_EQ(view.get_prefix(), "m.");
        EXPECT_EQ(view.get_parent(), &parent);
    }
}

TEST_F(ParameterSetTest, ViewWithoutWildcardsHoldsOnlyItsPrefix)
{
    ParameterSet parent;
    parent.insert("*.c", 7);
    parent.insert("m.x", 1);
    parent.insert("m.y.z", 2);
    ParameterSet view(parent, "m", false);
    // With the third constructor argument false, "*.c" is left out. Just the leading "m." is cut,
    // so m.y.z keeps its inner dot and becomes y.z.
    EXPECT_EQ(names_in_order(view), (std::vector<std::string>{"x", "y.z"}));
}

TEST_F(ParameterSetTest, FirstLookupThroughViewMarksParentEntryOnce)
{
    ParameterSet parent;
    parent.insert("m.x", 1);
    parent.insert("*.w", 2);
    ParameterSet view(parent, "m", true);
    EXPECT_FALSE(parent.are_all_used());
    EXPECT_EQ(view.find_int("x", 0), 1);
    // The lookup marked m.x in the parent, but "*.w" there is still unread.
    EXPECT_FALSE(parent.are_all_used());
    EXPECT_TRUE(parent.find_sub("m.x", false, false).get_used());
    // A stripped wildcard copy marks the parent's wildcard.
    EXPECT_EQ(view.find_int("w", 0), 2);
    EXPECT_TRUE(parent.are_all_used());
    // Found again: nothing more to do, and the view itself is all used
    // only once its own copies have been read.
    EXPECT_FALSE(view.are_all_used());
    // The view holds x, w and "*.w". The first two have been read, so this lookup of the wildcard
    // copy by its literal name is what completes the view.
    EXPECT_EQ(view.find_int("*.w", 0), 2);
    EXPECT_TRUE(view.are_all_used());
}

TEST_F(ParameterSetTest, UsedFlagsPropagateThroughTwoLevelsOfViews)
{
    ParameterSet root;
    root.insert("*.x", 1);
    root.insert("a.b.y", 2);
    ParameterSet a(root, "a", true);
    ParameterSet b(a, "b", true);
    // x reached b as a stripped copy by way of a, so the used mark has to climb from b through a
    // to "*.x" in the root.
    EXPECT_EQ(b.find_int("x", 0), 1);
    EXPECT_EQ(b.find_int("y", 0), 2);
    EXPECT_TRUE(root.are_all_used());
    int v = 0;
    // The full name of a view-chain lookup in the hook: prefixes from the root.
    HookSet hooked;
    hooked.insert("a.b.size", 4);
    ParameterSet ha(hooked, "a", true);
    HookSet hb;
    hb.insert("size", 4);
    // add_child takes the prefix with its dot, unlike the view constructor, which was given a
    // plain "a". Linking hb below ha puts it in the chain, so the name reported is "a." + "b." +
    // "size".
    ha.add_child(hb, "b.");
    EXPECT_TRUE(hb.find("size", v));
    EXPECT_EQ(hb.calls, (std::vector<std::string>{"a.b.size=4"}));
}

TEST_F(ParameterSetTest, TypedIntLookups)
{
    struct Case {
        char const* text;
        bool ok;
        int value;
    };
    // Numbers follow C literal rules: 010 is octal 8 and 0x1A is 16 + 10 = 26. Leading blanks
    // pass, while trailing characters and empty text are refused and give the default 5. Values
    // out of range are clamped to the int limits without a message. The lowest int is written as a
    // difference because 2147483648 does not fit an int literal.
    Case const cases[] = {
        {"010", true, 8},
        {"0x1A", true, 26},
        {" 7", true, 7},
        {"-12", true, -12},
        {"7 ", false, 5},
        {"12abc", false, 5},
        {"", false, 5},
        {"99999999999", true, 2147483647},
        {"-99999999999", true, -2147483647 - 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        ParameterSet ps;
        ps.insert("n", std::string(c.text));
        // The capture outlives the loop pass, so without this the count below would include
        // messages of earlier cases.
        log_.clear();
        EXPECT_EQ(ps.find_int("n", 5), c.value);
        auto messages = log_.messages(true);
        if (c.ok) {
            EXPECT_TRUE(messages.empty());
        } else {
            // ASSERT rather than EXPECT, since messages[0] must not be read when the list is
            // empty.
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0],
                      std::string("value of wrong type: n; requested type: int, actual value: ") +
                          c.text);
        }
    }
}

TEST_F(ParameterSetTest, FindWithoutMustKeepsPartialConversionAndLogsNothing)
{
    ParameterSet ps;
    ps.insert("n", "12abc");
    int v = 0;
    EXPECT_FALSE(ps.find("n", v, false));
    // The leading 12 is written to v although find returns false. Callers must test the result
    // before using the value; find_int gives its default for the same text.
    EXPECT_EQ(v, 12);
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ParameterSetTest, BoolLookupsCompareWholeTextWithCase)
{
    struct Case {
        char const* text;
        int expect;  // 1 true, 0 false, -1 refused
    };
    // Mixed case such as TrUe and blanks on either side are refused, whereas the integer lookup
    // accepts a leading blank.
    Case const cases[] = {{"YES", 1},    {"y", 1},     {"1", 1}, {"True", 1},
                          {"f", 0},      {"NO", 0},    {"0", 0}, {"TrUe", -1},
                          {" true", -1}, {"yes ", -1}, {"", -1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        ParameterSet ps;
        ps.insert("b", std::string(c.text));
        log_.clear();
        // The default is true so that a refused text wrongly read as false would show up.
        bool def = true;
        bool result = ps.find_bool("b", def);
        if (c.expect < 0) {
            EXPECT_EQ(result, def);
            EXPECT_EQ(log_.messages().size(), 1u);
        } else {
            EXPECT_EQ(result, c.expect == 1);
        }
    }
}

TEST_F(ParameterSetTest, InsertFormatsNumbersAndBools)
{
    ParameterSet ps;
    ps.insert("d", 0.1);
    ps.insert("one", 1.0);
    ps.insert("t", true);
    ps.insert("f", false);
    ps.insert("i", -42);
    // A character pointer converts to bool by a standard conversion, which C++ prefers over
    // building a std::string, so this call would store "true" if insert had no overload taking the
    // pointer itself.
    ps.insert("text", "abc");  // a character pointer stays a text
    // Seventeen significant digits are enough for any double to read back exactly, which is why
    // 0.1 shows its rounding tail.
    EXPECT_EQ(ps.find("d").get_value(), "0.10000000000000001");
    EXPECT_DOUBLE_EQ(ps.find_float("d", 0.0), 0.1);
    EXPECT_EQ(ps.find("one").get_value(), "1");
    EXPECT_EQ(ps.find("t").get_value(), "true");
    EXPECT_EQ(ps.find("f").get_value(), "false");
    EXPECT_EQ(ps.find("i").get_value(), "-42");
    EXPECT_EQ(ps.find("text").get_value(), "abc");
    float fl = 0;
    EXPECT_TRUE(ps.find("d", fl));
    EXPECT_FLOAT_EQ(fl, 0.1f);
}

TEST_F(ParameterSetTest, ReplacingKeepsUsedFlagAndMovesToEnd)
{
    ParameterSet ps;
    ps.insert("a", 1);
    ps.insert("b", 2);
    ps.insert("c", "3", "file.txt");
    // Marks a as used, so that the replacement below has a flag to keep.
    EXPECT_EQ(ps.find_int("a", 0), 1);
    ps.insert("a", 4);
    // Replacing a moves it behind b and c, giving b, c, a, while its used flag stays set.
    EXPECT_EQ(names_in_order(ps), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_TRUE(ps.find_sub("a", false, false).get_used());
    EXPECT_EQ(ps.find_sub("c", false, false).get_file(), "file.txt");
    EXPECT_TRUE(ps.erase("b"));
    EXPECT_FALSE(ps.erase("b"));
    EXPECT_EQ(names_in_order(ps), (std::vector<std::string>{"c", "a"}));
    ParameterSet empty;
    // With no entries there is nothing unread, so an empty set counts as all used.
    EXPECT_TRUE(empty.are_all_used());
}

TEST_F(ParameterSetTest, InsertingAnotherSetWithAndWithoutPrefix)
{
    ParameterSet other;
    other.set_name("other.par");
    other.insert("x", 1);
    other.insert("y.z", 2);
    ParameterSet plain;
    plain.insert(other, "");
    EXPECT_EQ(names_in_order(plain), (std::vector<std::string>{"x", "y.z"}));
    // Inserting with an empty prefix leaves the entry names unchanged and also takes over the name
    // of the source set.
    EXPECT_EQ(plain.get_name(), "other.par");
    ParameterSet prefixed;
    prefixed.insert(other, "p");
    // The prefix is passed as "p" and insert adds the dot.
    EXPECT_EQ(names_in_order(prefixed), (std::vector<std::string>{"p.x", "p.y.z"}));
    // Into itself: every entry once more under the prefix, and it ends.
    other.insert(other, "q");
    EXPECT_EQ(names_in_order(other), (std::vector<std::string>{"x", "y.z", "q.x", "q.y.z"}));
}

TEST_F(ParameterSetTest, ParentDestroyedOrClearedBeforeItsViews)
{
    // Allocated on the heap so that the parent can be destroyed while its views are still in
    // scope.
    ParameterSet* parent = new ParameterSet();
    parent->insert("m.x", 1);
    ParameterSet view(*parent, "m", true);
    ParameterSet copy(view);  // a copy of a view is a further child
    EXPECT_EQ(copy.get_parent(), parent);
    EXPECT_EQ(copy.get_prefix(), "m.");
    delete parent;
    // Destroying the parent detaches its children: the parent pointer becomes null and the prefix
    // empty, for the view and for its copy alike.
    EXPECT_EQ(view.get_parent(), nullptr);
    EXPECT_EQ(view.get_prefix(), "");
    EXPECT_EQ(copy.get_parent(), nullptr);
    // The view owns its entries, so x is still found after the parent is gone.
    EXPECT_EQ(view.find_int("x", 0), 1);

    ParameterSet p2;
    p2.insert("a.b", 2);
    {
        ParameterSet v2(p2, "a", true);
        // clear detaches children just as destruction does, and v2 keeps its copy of b.
        p2.clear();
        EXPECT_EQ(v2.get_parent(), nullptr);
        EXPECT_EQ(v2.find_int("b", 0), 2);
    }
    // A detached set may be attached again.
    ParameterSet v3;
    p2.add_child(v3, "z.");
    EXPECT_EQ(v3.get_parent(), &p2);
    p2.remove_child(v3);
    EXPECT_EQ(v3.get_parent(), nullptr);
}

TEST_F(ParameterSetTest, AssignmentReplacesEntriesButKeepsStructure)
{
    ParameterSet parent;
    parent.insert("m.x", 1);
    ParameterSet view(parent, "m", true);
    ParameterSet other;
    other.set_name("o");
    other.insert("q", 9);
    // Marks q as used in the source, so that the last check can show that assignment does not
    // carry the flag over.
    EXPECT_EQ(other.find_int("q", 0), 9);
    view = other;
    // Assignment replaces the name and the entries, but the view stays a child of its parent.
    EXPECT_EQ(view.get_parent(), &parent);
    EXPECT_EQ(view.get_name(), "o");
    EXPECT_EQ(names_in_order(view), (std::vector<std::string>{"q"}));
    EXPECT_FALSE(view.find_sub("q", false, false).get_used());
}

TEST_F(ParameterSetTest, MustLookupsLogOneErrorAndReturnZero)
{
    ParameterSet parent;
    parent.insert("v.bad", "x1");
    // Going through a view makes the messages carry both names: absent, and v.absent built from
    // the prefix.
    ParameterSet ps(parent, "v", true);
    EXPECT_EQ(ps.find_int_must("absent"), 0);
    EXPECT_EQ(ps.find_int_must("bad"), 0);
    EXPECT_EQ(ps.find_string_must("absent"), "");
    EXPECT_EQ(ps.find_ptr_must("absent", "T*"), nullptr);
    EXPECT_FALSE(ps.find_bool_must("absent"));
    EXPECT_EQ(ps.find_float_must("bad"), 0.0);
    // Six lookups give six messages in call order. A missing entry and an entry of the wrong type
    // are worded differently, and the latter names the requested type.
    EXPECT_EQ(
        log_.messages(),
        (std::vector<std::string>{
            "required parameter missing: absent (full name: v.absent)",
            "value of wrong type: bad (full name: v.bad); requested type: int, actual value: x1",
            "required parameter missing: absent (full name: v.absent)",
            "required parameter missing: absent (full name: v.absent)",
            "required parameter missing: absent (full name: v.absent)",
            "value of wrong type: bad (full name: v.bad); requested type: float, actual value: x1",
        }));
}

TEST_F(ParameterSetTest, HooksSeeDefaultsHitsAndMustRepeats)
{
    HookSet ps;
    ps.insert("n", 3);
    EXPECT_EQ(ps.find_int("absent", 4), 4);
    EXPECT_EQ(ps.find_int_must("n"), 3);
    void* p = nullptr;
    EXPECT_EQ(ps.find_ptr("nothing", "T*", p), nullptr);
    // One find_int_must accounts for both n=3 entries, because the hook fires twice for it. The
    // null pointer default is recorded as false.
    EXPECT_EQ(ps.calls, (std::vector<std::string>{"default: absent=4", "n=3", "n=3",
                                                  "default: nothing=false"}));
}

// While a recorder lives, each typed lookup that misses notes the value the
// reader keeps, as text that reads back to it, under the view's full name;
// the first value of a name stays, a hit notes nothing, an inner recorder
// takes the notes until it goes, and without one nothing is noted.
TEST_F(ParameterSetTest, RecorderKeepsTheValuesReadersTookForNamesTheyMissed)
{
    ParameterSet root;
    root.insert("task.search.given", 7);
    ParameterSet const task(root, "task", true);
    ParameterSet const search(task, "search", true);
    EXPECT_EQ(Kado::ParamDefaultRecorder::current(), nullptr);
    Kado::ParamDefaultRecorder outer;
    EXPECT_EQ(Kado::ParamDefaultRecorder::current(), &outer);
    EXPECT_EQ(search.find_int("given", 1), 7);
    EXPECT_DOUBLE_EQ(search.find_float("beam", 0.1), 0.1);
    EXPECT_EQ(search.find_int("depth", 12), 12);
    // The reader gets its own default 99, but the recorder keeps 12 from the first miss.
    EXPECT_EQ(search.find_int("depth", 99), 99);
    EXPECT_TRUE(task.find_bool("on", true));
    EXPECT_EQ(root.find_string("name", "plain"), "plain");
    float kept = 0.3f;
    // This form of find has no default argument; on a miss kept stays untouched, and its present
    // value is what gets noted.
    EXPECT_FALSE(search.find("width", kept));
    {
        Kado::ParamDefaultRecorder inner;
        EXPECT_EQ(search.find_int("inner", 5), 5);
        // The note went to the inner recorder alone, which is why "inner" does not appear in the
        // outer one's expected map.
        EXPECT_EQ(inner.get_defaults().size(), 1u);
    }
    // The end of the inner recorder makes the outer one current again.
    EXPECT_EQ(Kado::ParamDefaultRecorder::current(), &outer);
    // A double is noted with 17 significant digits and a float with 9, each enough to read back
    // exactly. A bool is noted as 1, not as the "true" that insert writes. "given" is absent
    // because it was found.
    std::map<std::string, std::string> const expected = {
        {"task.search.beam", "0.10000000000000001"},
        {"task.search.depth", "12"},
        {"task.on", "1"},
        {"name", "plain"},
        {"task.search.width", "0.300000012"}};
    EXPECT_EQ(outer.get_defaults(), expected);
    // The texts read back to the values the readers kept.
    ParameterSet back;
    for (auto const& entry : outer.get_defaults())
        back.insert(entry.first, entry.second);
    EXPECT_EQ(back.find_float("task.search.beam", 0.0), 0.1);
    float width = 0.0f;
    EXPECT_TRUE(back.find("task.search.width", width));
    // Compared exactly on purpose: 0.300000012 must give the very same float as 0.3f.
    EXPECT_EQ(width, 0.3f);
}

// Serves just as an object with an address; its content is never read.
struct Thing {
    int v = 0;
};

// A publication ends with its token: the text of an address whose token
// died is refused, also when another token of another type lives.  A pointer
// entry keeps its address published while the entry or a copy of it lives.
TEST_F(ParameterSetTest, PointerTextsExpireWithTheirPublication)
{
    Thing thing;
    void* pointer = nullptr;
    std::string type;
    std::string text;
    {
        PointerToken token = ParameterSet::publish_ptr("Thing*", &thing);
        text = token.text();
        ASSERT_TRUE(ParameterSet::parse_ptr_string(text, pointer, type));
        EXPECT_EQ(pointer, &thing);
        // Moving the token hands the publication over without ending it, so the text still parses
        // on the next line.
        PointerToken moved = std::move(token);
        EXPECT_TRUE(ParameterSet::parse_ptr_string(text, pointer, type));
        PointerToken other = ParameterSet::publish_ptr("Other*", &thing);
    }
    // The tokens ended with the block. The text is refused even though thing itself still exists.
    EXPECT_FALSE(ParameterSet::parse_ptr_string(text, pointer, type));

    ParameterSet copy;
    {
        ParameterSet original;
        original.insert("p", "Thing*", &thing);
        text = original.find("p").get_value();
        ParameterSet view(original, "unrelated", true);
        // The assigned entry shares in the publication, so the address stays readable after
        // original is destroyed below.
        copy = original;
    }
    EXPECT_TRUE(ParameterSet::parse_ptr_string(text, pointer, type));
    EXPECT_EQ(copy.find_ptr("p", "Thing*", nullptr), &thing);
    // Inserted into another set under a prefix (a module's state collected
    // under the module's name), the entry still reads back.
    {
        ParameterSet collected;
        {
            ParameterSet own;
            own.insert("q", "Thing*", &thing);
            collected.insert(own, "module");
        }
        EXPECT_EQ(collected.find_ptr("module.q", "Thing*", nullptr), &thing);
    }
    // Overwrites the last entry that held the address, which ends the publication; the saved text
    // alone does not keep it alive.
    copy.insert("p", "plain text");
    EXPECT_FALSE(ParameterSet::parse_ptr_string(text, pointer, type));
}

TEST_F(ParameterSetTest, PointerEntriesReadBackOnlyForTheirTypeAndPublishedAddresses)
{
    Thing thing;
    ParameterSet ps;
    ps.insert("p", "Thing*", &thing);
    EXPECT_EQ(ps.find_ptr("p", "Thing*", nullptr), &thing);
    std::string const text = ps.find("p").get_value();
    // The stored text has the form /<__ptr:0x...:Thing*__>/. The checks cover the 10 characters
    // before the address digits and the 11 after them.
    EXPECT_EQ(text.compare(0, 10, "/<__ptr:0x"), 0);
    EXPECT_EQ(text.substr(text.size() - 11), ":Thing*__>/");

    log_.clear();
    EXPECT_EQ(ps.find_ptr("p", "Other*", nullptr), nullptr);
    // A pointer text is not handed out as a string either; the lookup logs an error and returns
    // the default.
    EXPECT_EQ(ps.find_string("p", "dflt"), "dflt");
    auto messages = log_.messages(true);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0],
              "value of wrong type: p; requested type: Other* pointer, actual value: " + text);
    EXPECT_EQ(messages[1], "value of wrong type: p; requested type: string, actual value: " + text);

    // Texts of addresses nobody published, a null pointer and malformed
    // texts are values of the wrong type.
    Thing other;
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "/<__ptr:%p:Thing*__>/", static_cast<void*>(&other));
    // The malformed ones have no digits, a blank before the address, a blank within the type, no
    // type, no 0x, an address of 17 hex digits (2 to the power 64, too large for 64 bits), or just
    // the closing mark.
    std::vector<std::string> refused = {
        buffer,
        ParameterSet::get_ptr_string("Thing*", nullptr),
        "/<__ptr:0x:Thing*__>/",
        "/<__ptr: 0x10:Thing*__>/",
        "/<__ptr:0x10:Thing *__>/",
        "/<__ptr:0x10:__>/",
        "/<__ptr:123:Thing*__>/",
        "/<__ptr:0x10000000000000000:Thing*__>/",
        "__>/",
    };
    for (std::string const& t : refused) {
        SCOPED_TRACE(t);
        ps.insert("q", t);
        // A non-null default is passed so that a refusal shows as the default coming back, not as
        // a null pointer.
        EXPECT_EQ(ps.find_ptr("q", "Thing*", &thing), &thing);
        void* out = nullptr;
        std::string type;
        EXPECT_FALSE(ParameterSet::parse_ptr_string(t, out, type));
    }
    void* out = nullptr;
    std::string type;
    EXPECT_TRUE(ParameterSet::parse_ptr_string(text, out, type));
    EXPECT_EQ(out, &thing);
    EXPECT_EQ(type, "Thing*");
}

TEST_F(ParameterSetTest, ThrowErrorNamesItsContext)
{
    struct Case {
        char const* name;
        char const* context;
        char const* text;
    };
    // The set's name and the context are joined by an arrow when both are given and differ, shown
    // once when they are equal, and the brackets vanish when both are empty.
    Case const cases[] = {
        {"", "", "ParameterSet: bad"},
        {"f.par", "", "ParameterSet (f.par): bad"},
        {"", "ctx", "ParameterSet (ctx): bad"},
        {"ctx", "ctx", "ParameterSet (ctx): bad"},
        {"f.par", "ctx", "ParameterSet (f.par --> ctx): bad"},
    };
    for (Case const& c : cases) {
        ParameterSet ps;
        ps.set_name(c.name);
        log_.clear();
        try {
            ps.throw_error("bad", c.context);
            // Reached just when throw_error returns normally, which would otherwise let the case
            // pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        // The text is logged as well as thrown, exactly once and in the same wording.
        EXPECT_EQ(log_.messages(), std::vector<std::string>{c.text});
    }
}

TEST_F(ParameterSetTest, SyntaxErrorLogsAndAnswersMinusOne)
{
    ParameterSet ps;
    // Unlike throw_error, this reports through the log and its return value, without throwing.
    EXPECT_EQ(ps.syntax_error("missing ;"), -1);
    EXPECT_EQ(log_.messages(),
              std::vector<std::string>{"syntax error in parameter source format: missing ;"});
}

// Suites whose names end in DeathTest are run first by GoogleTest. No fixture is used, since the
// log capture is not needed here.
TEST(ParameterSetDeathTest, IncrementingEndIteratorAborts)
{
    ParameterSet ps;
    ParamIter it(ps);
    // The set is empty, so the iterator starts at the end. EXPECT_DEATH runs the increment in a
    // child process and matches the pattern against what that process writes to stderr.
    EXPECT_DEATH(++it, "pelM");
}

}  // namespace
