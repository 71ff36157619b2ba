/*
 * Stores named text values in a map and threads a linked list through the map's nodes, so that
 * iteration follows insertion order while lookups go by name. A set built from a parent copies the
 * entries under its prefix and stays linked to it, which lets a use mark set in the child travel
 * up to the entry it came from. The typed finds share one path: look up the name or a wildcard,
 * parse the text, then report to the hooks. Pointers are stored as texts too, and such a text
 * reads back only while a token keeps its address and type in a table of the process, which a
 * mutex guards. Children and parents hold plain addresses of one another, so destruction and
 * clear() cut the links on both sides.
 */
#include "parameter_set_kado.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "error_kado.h"
#include "logger_kado.h"
#include "string_util_kado.h"

namespace Kado {

namespace {

// Addresses published as pointer texts by this process, with their types
// and the number of live tokens of each.
std::map<std::pair<uintptr_t, std::string>, int>& published_pointers()
{
    // Allocated once and not deleted, so a token held by a static object can still release itself
    // during process exit, whatever the order in which statics are destroyed. The mutex below is
    // kept the same way for the same reason.
    static std::map<std::pair<uintptr_t, std::string>, int>* table =
        new std::map<std::pair<uintptr_t, std::string>, int>();
    return *table;
}

std::mutex& published_pointers_lock()
{
    static std::mutex* lock = new std::mutex();
    return *lock;
}

char const kPtrHead[] = "/<__ptr:";
char const kPtrTail[] = "__>/";

// The result -1 doubles as the stop signal of the digit loop in scan_ptr_text.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The form of a pointer text: "/<__ptr:", "0x" and hex digits, ":", a type
// name without white space, "__>/".  Nothing else is accepted; in
// particular no address that is not written in hexadecimal (a null pointer
// never reads back).
bool scan_ptr_text(std::string const& text, uintptr_t& address, std::string& type)
{
    size_t const head = sizeof(kPtrHead) - 1;
    size_t const tail = sizeof(kPtrTail) - 1;
    // Head and tail must fit side by side. They have 8 and 4 characters, so a text shorter than 12
    // is refused before the compares below compute their offsets.
    if (text.size() <= 3 || text.size() < head + tail) return false;
    if (text.compare(text.size() - tail, tail, kPtrTail) != 0) return false;
    size_t const body_end = text.size() - tail;
    if (text.compare(0, head, kPtrHead) != 0) return false;
    size_t i = head;
    if (i + 2 > body_end || text[i] != '0' || (text[i + 1] != 'x' && text[i + 1] != 'X'))
        return false;
    i += 2;
    uintptr_t value = 0;
    size_t digits = 0;
    while (i < body_end && hex_value(text[i]) >= 0) {
        // Refuses one digit more than an address can hold, the 17th where uintptr_t has 8 bytes,
        // instead of shifting the high digits out. Leading zeros count as digits here.
        if (digits == 2 * sizeof(uintptr_t)) return false;
        value = (value << 4) | static_cast<uintptr_t>(hex_value(text[i]));
        ++digits;
        ++i;
    }
    // The digits must end at a colon inside the body. For "/<__ptr:0x1f:Foo__>/" the loop computes
    // 1, then 1 * 16 + 15 = 31, and stops on the colon before "Foo".
    if (digits == 0 || i >= body_end || text[i] != ':') return false;
    ++i;
    // An empty type name is refused.
    if (i >= body_end) return false;
    for (size_t k = i; k < body_end; ++k) {
        if (IsSpaceG(text[k])) return false;
    }
    // The outputs are written only here, after the last check, so a refused text leaves the
    // caller's variables alone.
    address = value;
    type = text.substr(i, body_end - i);
    return true;
}

// Compares whole texts against fixed spellings, so "tRUE" or "1 " is no bool. On failure the value
// stays untouched.
bool parse_bool_text(std::string const& text, bool& value)
{
    static char const* const trues[] = {"1", "y", "Y",    "yes",  "Yes", "YES",
                                        "t", "T", "true", "True", "TRUE"};
    static char const* const falses[] = {"0", "n", "N",     "no",    "No",   "NO",
                                         "f", "F", "false", "False", "FALSE"};
    for (char const* t : trues) {
        if (text == t) {
            value = true;
            return true;
        }
    }
    for (char const* f : falses) {
        if (text == f) {
            value = false;
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// ParamIter

ParamIter::ParamIter(ParameterSet const& ps) : pelM(ps.pelFirstM) {}

// Steps along the list, so entries come in insertion order and the step after the last one gives
// an empty iterator. The iterator points into the set itself: move it on before erasing the entry
// it stands on.
ParamIter& ParamIter::operator++()
{
    KADO_ASSERT(pelM);
    pelM = pelM->second.pelNextM;
    return *this;
}

ParamIter ParamIter::operator++(int)
{
    ParamIter old(*this);
    ++*this;
    return old;
}

// ---------------------------------------------------------------------------
// Construction and structure

ParameterSet::ParameterSet() : pelFirstM(nullptr), pelLastM(nullptr), ppsParentM(nullptr) {}

// Builds the scoped view of a parent. An entry "name.x" arrives as "x" and replaces what is there,
// while a wildcard "*.x" fills in "*.x" and "x" only where they are still absent. For the name
// "net", a parent with "*.size" = 1 and "net.size" = 2 gives "size" = 2 in either order of
// insertion. Values are copied, so a later insert into the parent does not reach this set.
ParameterSet::ParameterSet(ParameterSet const& parent, std::string const& name, bool wildcards)
    : pelFirstM(nullptr), pelLastM(nullptr), szNameM(parent.szNameM), ppsParentM(nullptr)
{
    std::string const prefix = name + ".";
    parent.add_child(*this, prefix);
    for (ParamElement const* pel = parent.pelFirstM; pel; pel = pel->second.pelNextM) {
        std::string const& key = pel->first;
        if (key.compare(0, prefix.size(), prefix) == 0) {
            insert_sub(key.substr(prefix.size()), pel->second.szValueM, pel->second.szFileM,
                       pel->second.tokenM, pel->second.fUntrustedM);
        } else if (wildcards && key.compare(0, 2, "*.") == 0) {
            if (mapEntriesM.find(key) == mapEntriesM.end())
                insert_sub(key, pel->second.szValueM, pel->second.szFileM, pel->second.tokenM,
                           pel->second.fUntrustedM);
            std::string const stripped = key.substr(2);
            if (mapEntriesM.find(stripped) == mapEntriesM.end())
                insert_sub(stripped, pel->second.szValueM, pel->second.szFileM, pel->second.tokenM,
                           pel->second.fUntrustedM);
        }
    }
}

// Inserts entry by entry instead of copying the map, because the list pointers of the source lead
// into the source's own nodes. The copy becomes another child of the same parent under the same
// prefix; the children of the source stay with the source.
ParameterSet::ParameterSet(ParameterSet const& other)
    : pelFirstM(nullptr), pelLastM(nullptr), szNameM(other.szNameM), ppsParentM(nullptr)
{
    for (ParamElement const* pel = other.pelFirstM; pel; pel = pel->second.pelNextM)
        insert_sub(pel->first, pel->second.szValueM, pel->second.szFileM, pel->second.tokenM,
                   pel->second.fUntrustedM);
    if (other.ppsParentM) other.ppsParentM->add_child(*this, other.szPrefixM);
}

// Replaces the name and the entries but keeps this set's own parent, prefix and children. Without
// the self test, remove_all_entries() would empty the source before it is read.
ParameterSet& ParameterSet::operator=(ParameterSet const& other)
{
    if (this == &other) return *this;
    szNameM = other.szNameM;
    remove_all_entries();
    for (ParamElement const* pel = other.pelFirstM; pel; pel = pel->second.pelNextM)
        insert_sub(pel->first, pel->second.szValueM, pel->second.szFileM, pel->second.tokenM,
                   pel->second.fUntrustedM);
    return *this;
}

// Both directions are unlinked here: the children forget this set as their parent, and the parent
// drops its address of this set. Otherwise a later lookup or destructor would follow a pointer to
// a dead object.
ParameterSet::~ParameterSet()
{
    detach_children();
    if (ppsParentM) ppsParentM->remove_child(*this);
    remove_all_entries();
}

// A set has one parent at a time, hence the assertion; remove_child() resets both fields, after
// which the set may be added again. The method is const because linking a child leaves the
// parent's entries unchanged.
void ParameterSet::add_child(ParameterSet& ps, std::string const& prefix) const
{
    KADO_ASSERT(!ps.ppsParentM && ps.szPrefixM.empty());
    ps.ppsParentM = this;
    ps.szPrefixM = prefix;
    rgppsChildM.set_size(rgppsChildM.size() + 1);
    rgppsChildM.back() = &ps;
}

// Searches from the back, so that detach_children(), which takes the last child each time, finds
// it at the first step.
void ParameterSet::remove_child(ParameterSet& ps) const
{
    ParameterSet** ppps = rgppsChildM.end();
    while (ppps != rgppsChildM.begin()) {
        --ppps;
        if (*ppps == &ps) break;
    }
    // Without a match the loop stops on the first element, or at end() if the list is empty. The
    // end() test has to come first, since it guards the dereference.
    KADO_ASSERT(ppps != rgppsChildM.end() && *ppps == &ps);
    // Moves the later children one place down, which keeps their order, before the last slot is
    // cut off.
    for (ParameterSet** p = ppps; p + 1 != rgppsChildM.end(); ++p)
        *p = p[1];
    rgppsChildM.set_size(rgppsChildM.size() - 1);
    ps.ppsParentM = nullptr;
    ps.szPrefixM.clear();
}

void ParameterSet::detach_children()
{
    while (!rgppsChildM.empty())
        remove_child(*rgppsChildM.back());
}

// Goes further than assignment: besides name and entries it drops the links to children and
// parent. The prefix goes with the parent link, so full names are plain names afterwards.
void ParameterSet::clear()
{
    szNameM.clear();
    remove_all_entries();
    detach_children();
    if (ppsParentM) ppsParentM->remove_child(*this);
}

// ---------------------------------------------------------------------------
// Insertion and removal

void ParameterSet::add_to_list(ParamElement* pel)
{
    // The list stores the addresses of map nodes, so it relies on a node staying in place while
    // other entries are added or erased.
    pel->second.pelPrevM = pelLastM;
    pel->second.pelNextM = nullptr;
    if (pelLastM)
        pelLastM->second.pelNextM = pel;
    else
        pelFirstM = pel;
    pelLastM = pel;
}

// Takes the element out of the list but leaves it in the map. It has to run before the map erases
// the node, because it reads the neighbours from that node.
void ParameterSet::remove_from_list(ParamElement* pel)
{
    ParamElement* prev = pel->second.pelPrevM;
    ParamElement* next = pel->second.pelNextM;
    if (prev)
        prev->second.pelNextM = next;
    else
        pelFirstM = next;
    if (next)
        next->second.pelPrevM = prev;
    else
        pelLastM = prev;
    pel->second.pelPrevM = pel->second.pelNextM = nullptr;
}

void ParameterSet::remove_all_entries()
{
    mapEntriesM.clear();
    // The nodes are gone with the map, so resetting both ends is enough; unlinking them one by one
    // is not needed.
    pelFirstM = pelLastM = nullptr;
}

void ParameterSet::insert_sub(std::string const& name, std::string const& value,
                              std::string const& file,
                              std::shared_ptr<PointerToken const> const& token, bool untrusted)
{
    // All inserts and copies end up here, which keeps map and list in step. A known name is
    // overwritten and moved to the end of the list: inserting a, b and a again gives the order b,
    // a. The entry keeps its used mark through this, while its token and untrusted mark are
    // replaced along with the text.
    auto found = mapEntriesM.find(name);
    if (found != mapEntriesM.end()) {
        ParamElement* pel = &*found;
        remove_from_list(pel);
        pel->second.szValueM = value;
        pel->second.szFileM = file;
        pel->second.tokenM = token;
        pel->second.fUntrustedM = untrusted;
        add_to_list(pel);
        return;
    }
    // The list must link the element inside the map, so the node is created first and its address
    // taken afterwards.
    auto inserted = mapEntriesM.emplace(name, ParamData(value, file));
    inserted.first->second.tokenM = token;
    inserted.first->second.fUntrustedM = untrusted;
    add_to_list(&*inserted.first);
}

void ParameterSet::insert(std::string const& name, std::string const& value,
                          std::string const& file)
{
    insert_sub(name, value, file);
}

char const* const ParameterSet::kClientTextOriginC = "<client>";

// The mark stays with the entry when it is copied into a scoped set, a copied set or, through
// insert() of a whole set, into another one.
void ParameterSet::insert_untrusted(std::string const& name, std::string const& value,
                                    std::string const& file)
{
    insert_sub(name, value, file, nullptr, true);
}

void ParameterSet::insert(std::string const& name, bool value)
{
    insert_sub(name, value ? "true" : "false", std::string());
}

void ParameterSet::insert(std::string const& name, int value)
{
    insert_sub(name, std::to_string(value), std::string());
}

void ParameterSet::insert(std::string const& name, double value)
{
    char buffer[64];
    // 17 significant digits are enough for a double to read back to the same value; 0.1 is stored
    // as 0.10000000000000001.
    std::snprintf(buffer, sizeof(buffer), "%.17g", value);
    insert_sub(name, buffer, std::string());
}

// The entry shares ownership of the token, and copies of the entry share it too, so the text reads
// back until the last of them is overwritten or removed. A null pointer gets a text but no token.
void ParameterSet::insert(std::string const& name, std::string const& type, void const* pointer)
{
    if (!pointer) {
        insert_sub(name, get_ptr_string(type, pointer), std::string());
        return;
    }
    auto token = std::make_shared<PointerToken const>(type, pointer);
    insert_sub(name, token->text(), std::string(), token);
}

void ParameterSet::insert(ParameterSet const& other, std::string const& prefix)
{
    if (szNameM.empty()) szNameM = other.szNameM;
    // Collected first, so that inserting a set into itself ends.
    std::vector<ParamElement const*> entries;
    for (ParamElement const* pel = other.pelFirstM; pel; pel = pel->second.pelNextM)
        entries.push_back(pel);
    // The values are copied as well, not just the addresses. insert_sub() takes references and may
    // overwrite an entry of this set, which is also the source when a set is inserted into itself.
    std::vector<std::pair<std::string, ParamData>> copies;
    for (ParamElement const* pel : entries) {
        // With the prefix "net" the entry "size" becomes "net.size"; an empty prefix adds no dot
        // and keeps the name.
        copies.emplace_back(prefix.empty() ? pel->first : prefix + "." + pel->first,
                            ParamData(pel->second.szValueM, pel->second.szFileM));
        copies.back().second.fUntrustedM = pel->second.fUntrustedM;
        // A pointer entry stays a pointer entry under its new name.
        copies.back().second.tokenM = pel->second.tokenM;
    }
    for (auto const& c : copies)
        insert_sub(c.first, c.second.szValueM, c.second.szFileM, c.second.tokenM,
                   c.second.fUntrustedM);
}

// Unlinks first, erases second, since the list step needs the node alive. An unknown name gives
// false. Child sets keep their own copies of the entry.
bool ParameterSet::erase(std::string const& name)
{
    auto found = mapEntriesM.find(name);
    if (found == mapEntriesM.end()) return false;
    remove_from_list(&*found);
    mapEntriesM.erase(found);
    return true;
}

// ---------------------------------------------------------------------------
// Lookups

ParamIter ParameterSet::find_sub(std::string const& name, bool wildcards, bool mark_used) const
{
    // An exact name wins over a wildcard. A miss returns an empty iterator, which the callers test
    // like a bool.
    ParamElement const* pel = nullptr;
    std::string key;
    bool wildcard_hit = false;
    auto found = mapEntriesM.find(name);
    if (found != mapEntriesM.end()) {
        pel = &*found;
        key = name;
    } else if (wildcards) {
        // Drops one leading part after another, so the most specific wildcard wins: "a.b.c" tries
        // "*.b.c" and then "*.c". A name without a dot has no wildcard candidate.
        for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
            std::string candidate = "*." + name.substr(dot + 1);
            found = mapEntriesM.find(candidate);
            if (found != mapEntriesM.end()) {
                pel = &*found;
                key = candidate;
                wildcard_hit = true;
                break;
            }
        }
    }
    // The climb to the parent happens only when the mark changes from unset to set, so repeated
    // lookups of the same entry skip it.
    if (pel && mark_used && !pel->second.fUsedM) {
        pel->second.fUsedM = true;
        if (ppsParentM) mark_parent_used(key, wildcard_hit);
    }
    return ParamIter(pel);
}

// Finds the parent's entry again by name, as the child holds copies. For the prefix "net." and the
// key "size" it tries "net.size", then "*.size". The lookup in the parent marks in turn, which
// carries the mark on to a grandparent. If the parent no longer has a matching entry, nothing
// happens.
void ParameterSet::mark_parent_used(std::string const& key, bool wildcard_hit) const
{
    if (ppsParentM->find_sub(szPrefixM + key, false, true)) return;
    // An entry named "*." something is a wildcard copy, however it was found.
    if (wildcard_hit || key.compare(0, 2, "*.") == 0)
        ppsParentM->find_sub(key, false, true);
    else
        ppsParentM->find_sub("*." + key, false, true);
}

ParamIter ParameterSet::find_extended(std::string const& name, bool wildcards, bool mark_used) const
{
    return find_sub(name, wildcards, mark_used);
}

ParamIter ParameterSet::find(std::string const& name) const { return find_sub(name, true, true); }

// Puts the prefixes in front from the inside out: "x" in a set "b" below a set "a" becomes "b.x"
// and then "a.b.x".
std::string ParameterSet::full_name(std::string const& name) const
{
    std::string result = szPrefixM + name;
    for (ParameterSet const* p = ppsParentM; p; p = p->ppsParentM)
        result = p->szPrefixM + result;
    return result;
}

namespace {

// One recorder chain for each thread, so a recorder does not see the lookups of other threads.
thread_local ParamDefaultRecorder* tlsRecorder = nullptr;

// A value kept on a miss as the text that reads back to it.
std::string KeptValueText(std::string const& value) { return value; }
std::string KeptValueText(int value) { return std::to_string(value); }
// Both texts are among the spellings that parse_bool_text accepts.
std::string KeptValueText(bool value) { return value ? "1" : "0"; }
std::string KeptValueText(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.17g", value);
    return buffer;
}
std::string KeptValueText(float value)
{
    char buffer[64];
    // 9 significant digits are enough for a float to read back to the same value.
    std::snprintf(buffer, sizeof(buffer), "%.9g", double(value));
    return buffer;
}

}  // namespace

// Recorders nest like a stack: the newest one takes the notes and its destructor puts the previous
// one back. They must therefore end in reverse order, on the thread that created them.
ParamDefaultRecorder::ParamDefaultRecorder() : previousM(tlsRecorder) { tlsRecorder = this; }

ParamDefaultRecorder::~ParamDefaultRecorder() { tlsRecorder = previousM; }

ParamDefaultRecorder* ParamDefaultRecorder::current() { return tlsRecorder; }

void ParamDefaultRecorder::note(std::string const& name, std::string const& value)
{
    defaultsM.emplace(name, value);
}

// A float is logged through the double hook (the overload a float promotes to).
template <class T, class Parse>
bool ParameterSet::find_typed(std::string const& name, T& value, bool must, char const* type,
                              Parse parse) const
{
    // A missing name leaves the caller's value as the default, notes and logs it, and returns
    // false without an error even if "must" is set. That flag governs only the report of a text
    // that does not parse.
    ParamIter it = find_sub(name, true, true);
    if (!it) {
        if (tlsRecorder) tlsRecorder->note(full_name(name), KeptValueText(value));
        LogFound("default: " + full_name(name), value);
        return false;
    }
    // The parser may have written to the value before it failed, so after false the caller cannot
    // count on its old content.
    if (!parse(it.get_value(), value)) {
        if (must) type_error(name, it, type);
        return false;
    }
    LogFound(full_name(name), value);
    return true;
}

bool ParameterSet::find(std::string const& name, std::string& value, bool must) const
{
    // The form alone decides, not the table of published pointers, so a pointer text whose token
    // is gone is refused as a string too.
    return find_typed(name, value, must, "string", [](std::string const& text, std::string& out) {
        // A pointer text is not a string value.
        uintptr_t address;
        std::string type;
        if (scan_ptr_text(text, address, type)) return false;
        out = text;
        return true;
    });
}

bool ParameterSet::find(std::string const& name, int& value, bool must) const
{
    return find_typed(name, value, must, "int", [](std::string const& text, int& out) {
        char const* start = text.c_str();
        char* end = nullptr;
        errno = 0;
        // Base 0 lets the text choose its notation: "0x10" is 16 and "010" is 8. Numbers outside
        // the range of int are clamped and still count as found, so "3000000000" gives INT_MAX.
        long v = std::strtol(start, &end, 0);
        if (v > INT_MAX) v = INT_MAX;
        if (v < INT_MIN) v = INT_MIN;
        out = static_cast<int>(v);
        // The number must use up the whole text: "12a" and an empty text are both refused.
        return end != start && *end == '\0';
    });
}

bool ParameterSet::find(std::string const& name, double& value, bool must) const
{
    return find_typed(name, value, must, "float", [](std::string const& text, double& out) {
        char const* start = text.c_str();
        char* end = nullptr;
        // strtod reads the decimal point of the current C locale. A number too large for a double
        // comes back as infinity and still counts as found.
        out = std::strtod(start, &end);
        return end != start && *end == '\0';
    });
}

bool ParameterSet::find(std::string const& name, float& value, bool must) const
{
    // Reports the type name "float", as the double version does, so both give the same error text.
    return find_typed(name, value, must, "float", [](std::string const& text, float& out) {
        char const* start = text.c_str();
        char* end = nullptr;
        out = static_cast<float>(std::strtod(start, &end));
        return end != start && *end == '\0';
    });
}

bool ParameterSet::find(std::string const& name, bool& value, bool must) const
{
    return find_typed(name, value, must, "bool", [](std::string const& text, bool& out) {
        return parse_bool_text(text, out);
    });
}

bool ParameterSet::find(std::string const& name, std::string const& type, void*& pointer,
                        bool must) const
{
    ParamIter it = find_sub(name, true, true);
    if (!it) {
        // The hook learns only whether the caller supplied a default, not its address. Unlike the
        // other types, a missed pointer is not noted in the recorder.
        bool given = pointer != nullptr;
        LogFound("default: " + full_name(name), given);
        return false;
    }
    void* address = nullptr;
    std::string found_type;
    // The type name must be equal character for character; the name of a base class does not
    // match. The caller's pointer is changed only after this test.
    if (!parse_ptr_string(it.get_value(), address, found_type) || found_type != type) {
        if (must) type_error(name, it, type + " pointer");
        return false;
    }
    pointer = address;
    LogFound(full_name(name), it.get_value());
    return true;
}

std::string ParameterSet::find_string(std::string const& name, std::string const& def) const
{
    std::string value = def;
    // Returns def itself on failure, since a failed parse may have changed the local copy: "12a"
    // read as an int with default 5 leaves 12 in the local variable, yet 5 is returned. The int,
    // float and bool versions below work alike.
    return find(name, value, true) ? value : def;
}

double ParameterSet::find_float(std::string const& name, double def) const
{
    double value = def;
    return find(name, value, true) ? value : def;
}

int ParameterSet::find_int(std::string const& name, int def) const
{
    int value = def;
    return find(name, value, true) ? value : def;
}

bool ParameterSet::find_bool(std::string const& name, bool def) const
{
    bool value = def;
    return find(name, value, true) ? value : def;
}

void* ParameterSet::find_ptr(std::string const& name, std::string const& type, void* def) const
{
    void* value = nullptr;
    return find(name, type, value, true) ? value : def;
}

// Does not throw: after a failure the caller gets an empty or zero value, and the log has the
// reason. find() has already reported a wrong type, so the second lookup, which sets no mark, only
// separates that case from a missing name and keeps it to one report.
template <class T>
T ParameterSet::find_must(std::string const& name) const
{
    T value{};
    if (!find(name, value, true)) {
        value = T{};
        if (!find_sub(name, true, false)) missing_error(name);
    }
    LogFound(full_name(name), value);
    return value;
}

std::string ParameterSet::find_string_must(std::string const& name) const
{
    return find_must<std::string>(name);
}

double ParameterSet::find_float_must(std::string const& name) const
{
    return find_must<double>(name);
}

int ParameterSet::find_int_must(std::string const& name) const { return find_must<int>(name); }

bool ParameterSet::find_bool_must(std::string const& name) const { return find_must<bool>(name); }

void* ParameterSet::find_ptr_must(std::string const& name, std::string const& type) const
{
    void* value = nullptr;
    if (!find(name, type, value, true)) {
        value = nullptr;
        if (!find_sub(name, true, false)) missing_error(name);
    }
    return value;
}

// Looks at this set's own entries, which includes marks that arrived from child sets. An empty set
// counts as used.
bool ParameterSet::are_all_used() const
{
    for (ParamElement const* pel = pelFirstM; pel; pel = pel->second.pelNextM) {
        if (!pel->second.fUsedM) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Pointer texts

std::string ParameterSet::get_ptr_string(std::string const& type, void const* pointer)
{
    char address[64];
    // The form of "%p" is up to the C library, while scan_ptr_text insists on "0x" in front. With
    // such a library the address 0x7f10 of type "Foo" gives "/<__ptr:0x7f10:Foo__>/".
    std::snprintf(address, sizeof(address), "%p", pointer);
    return std::string(kPtrHead) + address + ":" + type + kPtrTail;
}

bool ParameterSet::has_ptr_string_form(std::string const& text)
{
    // Checks the two ends only, so it also accepts bodies that the full scan refuses, such as
    // "/<__ptr:x__>/".
    size_t const head = sizeof(kPtrHead) - 1;
    size_t const tail = sizeof(kPtrTail) - 1;
    return text.size() > 3 && text.compare(0, head, kPtrHead) == 0 && text.size() >= tail &&
           text.compare(text.size() - tail, tail, kPtrTail) == 0;
}

// The returned token is what keeps the text readable, so the caller has to hold it as long as the
// text is in use.
PointerToken ParameterSet::publish_ptr(std::string const& type, void const* pointer)
{
    return PointerToken(type, pointer);
}

PointerToken::PointerToken(std::string const& type, void const* pointer)
    : uAddressM(reinterpret_cast<uintptr_t>(pointer)),
      szTypeM(type),
      szTextM(ParameterSet::get_ptr_string(type, pointer))
{
    // A nonzero address doubles as the sign that this token holds a count in the table. Two tokens
    // for the same address and type share one row with the count 2.
    if (!uAddressM) return;
    std::lock_guard<std::mutex> hold(published_pointers_lock());
    ++published_pointers()[std::make_pair(uAddressM, szTypeM)];
}

PointerToken::~PointerToken() { release(); }

PointerToken::PointerToken(PointerToken&& other) noexcept
    : uAddressM(other.uAddressM),
      szTypeM(std::move(other.szTypeM)),
      szTextM(std::move(other.szTextM))
{
    // The count passes to the new token without touching the table; the zero keeps the destructor
    // of the source from giving it back.
    other.uAddressM = 0;
}

PointerToken& PointerToken::operator=(PointerToken&& other) noexcept
{
    if (this != &other) {
        // The old count must be given back before the members are overwritten, since address and
        // type form its key in the table.
        release();
        uAddressM = other.uAddressM;
        szTypeM = std::move(other.szTypeM);
        szTextM = std::move(other.szTextM);
        other.uAddressM = 0;
    }
    return *this;
}

// May run repeatedly, as the address is zero after the first time. The last token of a pair
// removes the row, and from then on the text no longer reads back.
void PointerToken::release()
{
    if (!uAddressM) return;
    std::lock_guard<std::mutex> hold(published_pointers_lock());
    auto& table = published_pointers();
    auto found = table.find(std::make_pair(uAddressM, szTypeM));
    if (found != table.end() && --found->second <= 0) table.erase(found);
    uAddressM = 0;
}

bool ParameterSet::parse_ptr_string(std::string const& text, void*& pointer, std::string& type)
{
    uintptr_t address;
    std::string found_type;
    if (!scan_ptr_text(text, address, found_type)) return false;
    if (address == 0) return false;
    {
        // A well-formed text is not enough: the pair of address and type must be published at this
        // moment. The lock covers just this lookup, so whoever uses the pointer relies on the
        // publisher keeping token and object alive meanwhile.
        std::lock_guard<std::mutex> hold(published_pointers_lock());
        if (published_pointers().count(std::make_pair(address, found_type)) == 0) return false;
    }
    pointer = reinterpret_cast<void*>(address);
    type = found_type;
    return true;
}

// ---------------------------------------------------------------------------
// Hooks and error reports

void ParameterSet::LogFound(std::string const&, bool const&) const {}
void ParameterSet::LogFound(std::string const&, int const&) const {}
void ParameterSet::LogFound(std::string const&, double const&) const {}
void ParameterSet::LogFound(std::string const&, std::string const&) const {}
void ParameterSet::LogFound(std::string const&, void const*&) const {}

void ParameterSet::log_error(std::string const& message, char const* file, int line) const
{
    // Without a logger, or with the ERROR level off, the message is dropped, so callers have to
    // signal the failure through their result as well.
    Logger* logger = getLogger();
    if (logger && logger->iflog(ERROR)) {
        LogFormat* record = logger->get_list();
        record->reset();
        record->set_file(file);
        record->set_line(line);
        *record << message;
        logger->trace(ERROR);
    }
}

void ParameterSet::type_error(std::string const& name, ParamIter const& it,
                              std::string const& type) const
{
    std::string message = "value of wrong type: " + name;
    // Adds the prefix of this set alone, whereas full_name() climbs through all parents.
    if (!szPrefixM.empty()) message += " (full name: " + szPrefixM + name + ")";
    message +=
        "; requested type: " + type + ", actual value: " + (it ? it.get_value() : std::string());
    log_error(message, KADO_HERE);
}

void ParameterSet::missing_error(std::string const& name) const
{
    std::string message = "required parameter missing: " + name;
    if (!szPrefixM.empty()) message += " (full name: " + szPrefixM + name + ")";
    log_error(message, KADO_HERE);
}

// Returns -1 so that a caller can report the error and return the failure in one statement.
int ParameterSet::syntax_error(std::string const& message) const
{
    log_error("syntax error in parameter source format: " + message, KADO_HERE);
    return -1;
}

void ParameterSet::throw_error(std::string const& message, std::string const& context) const
{
    // Joins the set name and the context: "A" and "B" give "ParameterSet (A --> B): ...". If one
    // is empty or both are equal, the name appears once.
    std::string ctx = szNameM;
    if (!context.empty()) {
        if (ctx.empty() || ctx == context)
            ctx = context;
        else
            ctx = ctx + " --> " + context;
    }
    std::string text =
        ctx.empty() ? "ParameterSet: " + message : "ParameterSet (" + ctx + "): " + message;
    KADO_THROW(std::invalid_argument(text));
}

}  // namespace Kado
