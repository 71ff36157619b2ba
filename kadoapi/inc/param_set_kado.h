// ParamSet: the parameter store with a reader and a writer of parameter
// text, file-name lookups, and enhanced file names.
//
// Parameter text: statements "name = value;" (the last may lack its ";"),
// blocks "name { ... }" that prefix their keys with "name.", lists in
// parentheses stored as one value, "#include" / "%include" lines, comments
// ("//", "/* */", "#" at the start of a statement), single- and double-quoted
// strings with C escapes, and references "$name", "$(name)", "${name}" to
// entries read before ("$$" stands for "$").
//
// Enhanced file name: "file@format,key=value;key=value": the file name, an
// optional format after the last "@", and settings in parameter text after
// the first "," or ";" (both separate statements there).
#ifndef KADO_PARAM_SET_KADO_H
#define KADO_PARAM_SET_KADO_H

#include <iosfwd>
#include <string>

#include "error_kado.h"
#include "parameter_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class ParamSet : public ParameterSet {
public:
    ParamSet() = default;
    ParamSet(const ParamSet&) = default;
    ParamSet& operator=(const ParamSet&) = default;
    // A child view of parent under the prefix name (see ParameterSet).
    ParamSet(const ParameterSet& parent, const std::string& name, bool wildcards);
    // Reads parameter text of unknown origin (package dumps, file headers):
    // such text may not include pipes or name live objects by pointer text.
    // Throws std::invalid_argument on any error.
    ParamSet(std::istream& is, const std::string& name, const std::string& file);
    // Reads the named file; throws std::invalid_argument on any error.
    explicit ParamSet(const std::string& file);
    // "key=value" strings; throws std::invalid_argument on a string without
    // "=" or with white space before it.
    explicit ParamSet(KadoLx::vector<std::string> items);
    // The same for an array of C strings ended by a null pointer.
    explicit ParamSet(const char* const* items);
    ~ParamSet() override;

    // Reads parameter text from is into this set; name is the defining file
    // recorded for the entries and the base of include names, file the name
    // used in the outermost error message. Throws std::invalid_argument.
    void read_stream(std::istream& is, const std::string& name, const std::string& file);
    // Reads the file; false with the error in info (code 11 when the file
    // cannot be opened, 6 on a parse error).
    bool read(const std::string& file, ErrorInfo& info);

    // Writes the set as parameter text, one "key = value;" line per entry in
    // insertion order; with only_unused, entries already looked up are left out.
    void print(std::ostream& os, bool only_unused = false) const;
    void write(const std::string& file) const;
    void debug_print() const;

    void insert_with_file(const std::string& key, const std::string& value,
                          const std::string& file);

    // The value as a file name, resolved against the directory of the file
    // that defined the entry; the default (unresolved) when absent.  A value
    // of unknown origin (package text, a client's) that names a command, a
    // console or live stream, is absolute or climbs out of its directory
    // ("..") is refused: empty, and logged.
    std::string find_filename(const std::string& name, const std::string& def) const;
    // The same for a required parameter: empty (and logged) when absent.
    std::string find_filename_must(const std::string& name) const;
    std::string find_filename_sub(const std::string& name, const std::string& def, bool must) const;

    [[noreturn]] void throw_error(const std::string& message,
                                  const std::string& file = std::string()) const override;
    void LogFound(const std::string& name, const bool& value) const override;
    void LogFound(const std::string& name, const int& value) const override;
    void LogFound(const std::string& name, const double& value) const override;
    void LogFound(const std::string& name, const std::string& value) const override;
    void LogFound(const std::string& name, const void*& value) const override;

private:
    friend struct ParamSetRestrictedRead;
    void insert_initializer(const std::string& item);
    void read_stream_sub(std::istream& is, const std::string& name, const std::string& file,
                         bool restricted);
};

// The text with its references (marker, or "@" for a marker of 0) replaced
// by their values in set; the empty string when a reference is undefined and
// raise is false.
std::string ExpandParamsG(const std::string& text, const ParameterSet& set, char marker,
                          bool raise);
// Expands text in place; false when a reference was undefined.
bool ExpandParamsInPlaceG(std::string& text, const ParameterSet& set, char marker);

// Splits a list such as "a + (b + c) + 'd+e'" at each "+" outside
// parentheses and quotes. Returns the number of elements.
int ParseParamListG(const std::string& text, const std::string& context,
                    KadoLx::vector<std::string>& out);

// dir "/" name; just name when dir is empty, "." or "./".
std::string CatDirNameG(const std::string& dir, const std::string& name);

// Bounds of one read of parameter text, settings of the process: the size
// of one value after "$" expansion, the size of all values one read stores
// (with what the items of its lists grow by when expanded), the nesting depth
// of "{" blocks and the number of files one read includes.  A read past a
// bound fails with an error naming the bound.
struct ParamReadLimits {
    size_t value_bytes = (size_t)1 << 20;
    size_t read_bytes = (size_t)16 << 20;
    int block_depth = 256;
    int includes = 1000;
};
ParamReadLimits GetParamReadLimitsG();
void SetParamReadLimitsG(const ParamReadLimits& limits);

// True at the end of the input (the stream stays usable).
bool EndOfFileG(std::istream& is);

// Takes an enhanced file name apart into target ("_file", "_format",
// "_base_path" and the settings). Returns the file name, resolved against the
// base path when resolve is set.
std::string ParseEnhancedFileNameG(const std::string& text, ParamSet& target,
                                   const std::string& base, bool resolve);
// The enhanced file name of the entry name, with the file that defined it
// attached as "_base_path" so that it resolves against that file's directory.
std::string FindEnhancedFileNameG(const ParamSet& set, const std::string& name,
                                  const std::string& def, bool must);

}  // namespace Kado

#endif
