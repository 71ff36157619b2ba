// Parameter names and values from packages and parameter files are
// untrusted: lookups of every type, wildcard resolution, child views and the
// pointer-text reader must cope with any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "parameter_set_kado.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Input: name, NUL, value, NUL, further name (each part optional).
    std::string text(reinterpret_cast<char const*>(data), size);
    size_t first = text.find('\0');
    std::string name = text.substr(0, first);
    std::string value = first == std::string::npos ? std::string() : text.substr(first + 1);
    size_t second = value.find('\0');
    std::string probe = second == std::string::npos ? name : value.substr(second + 1);
    if (second != std::string::npos) value.resize(second);

    Kado::ParameterSet ps;
    ps.insert(name, value);
    ps.insert("*." + probe, value);
    int i = 0;
    double d = 0;
    float f = 0;
    bool b = false;
    std::string s;
    void* p = nullptr;
    ps.find(probe, i, true);
    ps.find(probe, d, true);
    ps.find(probe, f, true);
    ps.find(probe, b, true);
    ps.find(probe, s, true);
    // Nothing is published here: no text may come back as a pointer.
    if (ps.find(probe, "Kado::ObjectBuilderItf*", p, true) && p) __builtin_trap();
    std::string type;
    if (Kado::ParameterSet::parse_ptr_string(value, p, type)) __builtin_trap();
    if (Kado::ParameterSet::parse_ptr_string(name, p, type)) __builtin_trap();
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        Kado::ParameterSet view(ps, name.substr(0, dot), true);
        view.find_int_must(name.substr(dot + 1));
        view.find_string(probe, "");
        ps.are_all_used();
    }
    return 0;
}
