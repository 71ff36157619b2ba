// The parameter store: dotted names mapped to value texts, "*." wildcard
// entries, child views and typed lookups that never raise.
#ifndef KADO_PARAMETER_SET_KADO_H
#define KADO_PARAMETER_SET_KADO_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "array_kado.h"
#include "types_kado.h"

namespace Kado {

class ParameterSet;
struct ParamData;

// A published address.  While a token of an address and type lives,
// ParameterSet::parse_ptr_string accepts its pointer text; once the last
// such token has died, the text is refused, so an address read back after
// its publication ended is never used.
class PointerToken {
public:
    PointerToken() : uAddressM(0) {}
    PointerToken(std::string const& type, void const* pointer);
    ~PointerToken();
    PointerToken(PointerToken&& other) noexcept;
    PointerToken& operator=(PointerToken&& other) noexcept;
    PointerToken(PointerToken const&) = delete;
    PointerToken& operator=(PointerToken const&) = delete;

    // The pointer text "/<__ptr:%p:%s__>/" of the address.
    std::string const& text() const { return szTextM; }

private:
    void release();

    uintptr_t uAddressM;
    std::string szTypeM;
    std::string szTextM;
};

// An entry of the map: its name and its data.
typedef std::pair<std::string const, ParamData> ParamElement;

// One entry's data; held by value in the set's map beside its name.
struct ParamData {
    ParamData() : pelPrevM(nullptr), pelNextM(nullptr), fUsedM(false) {}
    ParamData(std::string const& value, std::string const& file)
        : szValueM(value), szFileM(file), pelPrevM(nullptr), pelNextM(nullptr), fUsedM(false)
    {}

    std::string szValueM;    // the value text
    std::string szFileM;     // the defining file; empty when inserted by program code
    ParamElement* pelPrevM;  // insertion order: previous entry
    ParamElement* pelNextM;  // insertion order: next entry
    mutable bool fUsedM;     // set by the first lookup that finds the entry
    // Read from text of unknown origin: never taken for a command or a
    // stream by the file-name lookups.
    bool fUntrustedM = false;
    // The publication of a pointer entry, shared by every copy of it.
    std::shared_ptr<PointerToken const> tokenM;
};

// Iteration over a set's entries in insertion order.  pelM is null at the
// end; lookups return an iterator whose pelM is null when nothing was found.
class ParamIter {
public:
    ParamIter() : pelM(nullptr) {}
    explicit ParamIter(ParameterSet const& ps);
    explicit ParamIter(ParamElement const* pel) : pelM(pel) {}

    ParamIter& operator++();
    ParamIter operator++(int);

    bool at_end() const { return pelM == nullptr; }
    explicit operator bool() const { return pelM != nullptr; }
    bool operator==(ParamIter const& other) const { return pelM == other.pelM; }
    bool operator!=(ParamIter const& other) const { return pelM != other.pelM; }

    ParamElement const& operator*() const { return *pelM; }
    ParamElement const* operator->() const { return pelM; }

    std::string const& get_name() const { return pelM->first; }
    std::string const& get_value() const { return pelM->second.szValueM; }
    std::string const& get_file() const { return pelM->second.szFileM; }
    bool get_used() const { return pelM->second.fUsedM; }

    ParamElement const* pelM;
};

// While a recorder lives, the typed lookups of its thread (find and the
// find_* functions) note each name they do not find, under the full name of
// the view (full_name), with the value the reader keeps: the default it
// passed or the value it held.  Only the first value of a name is kept.  A
// recorder installed while another lives replaces it until it goes.  Without
// a recorder a lookup notes nothing.
class ParamDefaultRecorder {
public:
    ParamDefaultRecorder();
    ~ParamDefaultRecorder();
    ParamDefaultRecorder(ParamDefaultRecorder const&) = delete;
    ParamDefaultRecorder& operator=(ParamDefaultRecorder const&) = delete;

    // The recorder of the calling thread; null when none lives.
    static ParamDefaultRecorder* current();
    void note(std::string const& name, std::string const& value);
    std::map<std::string, std::string> const& get_defaults() const { return defaultsM; }

private:
    ParamDefaultRecorder* previousM;
    std::map<std::string, std::string> defaultsM;
};

class ParameterSet {
public:
    ParameterSet();
    // A child view of parent under the prefix name + "."; with wildcards set
    // the parent's "*." entries are copied as well.
    ParameterSet(ParameterSet const& parent, std::string const& name, bool wildcards);
    // A copy: name and entries with clear used flags; a copy of a view is
    // registered as a further child of the same parent under the same prefix.
    ParameterSet(ParameterSet const& other);
    // Replaces name and entries; parent, prefix and children stay.
    ParameterSet& operator=(ParameterSet const& other);

    // Raises the store's invalid-argument error (logged first).
    virtual void throw_error(std::string const& message,
                             std::string const& context = std::string()) const;
    // Hooks called by the typed lookups; they do nothing here.
    virtual void LogFound(std::string const& name, bool const& value) const;
    virtual void LogFound(std::string const& name, int const& value) const;
    virtual void LogFound(std::string const& name, double const& value) const;
    virtual void LogFound(std::string const& name, std::string const& value) const;
    virtual void LogFound(std::string const& name, void const*& value) const;
    virtual ~ParameterSet();

    // Structure.
    void add_child(ParameterSet& child, std::string const& prefix) const;
    void remove_child(ParameterSet& child) const;
    void clear();

    // Insertion (a replaced entry keeps its used flag and moves to the end).
    void insert(std::string const& name, std::string const& value, std::string const& file);
    void insert(std::string const& name, std::string const& value)
    {
        insert(name, value, std::string());
    }
    // Texts given as character pointers stay texts: never a bool value, never
    // a pointer entry.
    void insert(std::string const& name, char const* value, std::string const& file = std::string())
    {
        insert(name, std::string(value ? value : ""), file);
    }
    void insert(std::string const& name, std::string const& value, char const* file)
    {
        insert(name, value, std::string(file ? file : ""));
    }
    void insert(std::string const& name, char const* value, char const* file)
    {
        insert(name, std::string(value ? value : ""), std::string(file ? file : ""));
    }
    // An entry read from text of unknown origin (marked as such; copies keep
    // the mark).
    void insert_untrusted(std::string const& name, std::string const& value,
                          std::string const& file);
    // An entry a client gave (setParam, defineGrammar): of unknown origin,
    // its defining file kClientTextOriginC, so that a file name in it
    // resolves nowhere but the current folder (no absolute name either).
    void insert_client(std::string const& name, std::string const& value)
    {
        insert_untrusted(name, value, kClientTextOriginC);
    }
    static char const* const kClientTextOriginC;
    void insert(std::string const& name, bool value);
    void insert(std::string const& name, int value);
    void insert(std::string const& name, double value);
    // A pointer entry: the pointer text of (type, pointer).
    void insert(std::string const& name, std::string const& type, void const* pointer);
    // Copies the other set's entries under prefix + "." (own names when the
    // prefix is empty).
    void insert(ParameterSet const& other, std::string const& prefix);
    // Removes the entry of exactly that name; false when there was none.
    bool erase(std::string const& name);

    // Lookups; they set used flags also through a read-only set.
    ParamIter find_sub(std::string const& name, bool wildcards, bool mark_used) const;
    ParamIter find_extended(std::string const& name, bool wildcards, bool mark_used) const;
    ParamIter find(std::string const& name) const;

    bool find(std::string const& name, std::string& value, bool must = false) const;
    bool find(std::string const& name, double& value, bool must = false) const;
    bool find(std::string const& name, float& value, bool must = false) const;
    bool find(std::string const& name, int& value, bool must = false) const;
    bool find(std::string const& name, bool& value, bool must = false) const;
    bool find(std::string const& name, std::string const& type, void*& pointer,
              bool must = false) const;

    std::string find_string(std::string const& name, std::string const& def) const;
    double find_float(std::string const& name, double def) const;
    int find_int(std::string const& name, int def) const;
    bool find_bool(std::string const& name, bool def) const;
    void* find_ptr(std::string const& name, std::string const& type, void* def) const;

    // Must succeed: a miss logs "required parameter missing: " and the
    // value returned is the empty text, 0, 0.0, false or null.
    std::string find_string_must(std::string const& name) const;
    double find_float_must(std::string const& name) const;
    int find_int_must(std::string const& name) const;
    bool find_bool_must(std::string const& name) const;
    void* find_ptr_must(std::string const& name, std::string const& type) const;

    // True when every entry has been found by a lookup (true when empty).
    bool are_all_used() const;

    // Pointer texts "/<__ptr:%p:%s__>/".  get_ptr_string only formats the
    // text; publish_ptr publishes the address with its type for as long as
    // the token lives (a pointer entry inserted into a set is published for
    // as long as the entry or a copy of it lives).  parse_ptr_string accepts
    // only well-formed texts of addresses published under that type name.
    static std::string get_ptr_string(std::string const& type, void const* pointer);
    static PointerToken publish_ptr(std::string const& type, void const* pointer);
    // Whether text has the head and tail of a pointer text, whether or not
    // the rest is well formed or names a published address.
    static bool has_ptr_string_form(std::string const& text);
    static bool parse_ptr_string(std::string const& text, void*& pointer, std::string& type);

    // Error reports, at ERROR through the default logger.
    void type_error(std::string const& name, ParamIter const& it, std::string const& type) const;
    void missing_error(std::string const& name) const;
    int syntax_error(std::string const& message) const;

    // Accessors.
    std::string const& get_name() const { return szNameM; }
    void set_name(std::string const& name) { szNameM = name; }
    ParameterSet const* get_parent() const { return ppsParentM; }
    std::string const& get_prefix() const { return szPrefixM; }
    // The prefixes of the view chain from the root down, then name.
    std::string full_name(std::string const& name) const;
    size_t size() const { return mapEntriesM.size(); }
    bool empty() const { return mapEntriesM.empty(); }
    ParamIter begin() const { return ParamIter(pelFirstM); }
    ParamIter end() const { return ParamIter(); }

private:
    friend class ParamIter;

    void insert_sub(std::string const& name, std::string const& value, std::string const& file,
                    std::shared_ptr<PointerToken const> const& token = nullptr,
                    bool untrusted = false);
    void add_to_list(ParamElement* pel);
    void remove_from_list(ParamElement* pel);
    void remove_all_entries();
    void detach_children();
    void mark_parent_used(std::string const& key, bool wildcard_hit) const;
    void log_error(std::string const& message, char const* file, int line) const;
    // Shared body of the typed lookups: parse reads the entry's text into value.
    template <class T, class Parse>
    bool find_typed(std::string const& name, T& value, bool must, char const* type,
                    Parse parse) const;
    // Shared body of the find_*_must lookups.
    template <class T>
    T find_must(std::string const& name) const;

    std::map<std::string, ParamData> mapEntriesM;
    ParamElement* pelFirstM;
    ParamElement* pelLastM;
    std::string szNameM;
    mutable ParameterSet const* ppsParentM;
    mutable std::string szPrefixM;
    mutable Array<ParameterSet*> rgppsChildM;
};

}  // namespace Kado

#endif
