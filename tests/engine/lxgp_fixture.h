// Grammars of the package writer opened through the grammar-process
// functions, from heap blocks of their exact size (so that the sanitizer
// build catches a read past an image).
#ifndef KADO_TESTS_ENGINE_LXGP_FIXTURE_H
#define KADO_TESTS_ENGINE_LXGP_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "grammar_package.h"
#include "lxgp.h"

namespace lxgp_test {

// The binary grammar of a rule description ("" and a test failure when the
// writer refuses it).
inline std::string grammar(const std::string& rules, bool lbg2 = true)
{
    std::string image, error;
    EXPECT_TRUE(kado_tools::WriteBinaryGrammar(rules, lbg2, image, error)) << error;
    return image;
}

inline std::string package(const std::vector<kado_tools::PackageMember>& members)
{
    std::string image, error;
    EXPECT_TRUE(kado_tools::WritePackage(members, image, error)) << error;
    return image;
}

// A grammar package with "bgf" and a stand-in graph image.
inline std::string grammarPackage(const std::string& rules, bool lbg2 = true)
{
    return package({{"bgf", grammar(rules, lbg2)}, {"fsm", "VITIMCMP graph"}});
}

inline uint32_t word(const std::string& bytes, size_t index)
{
    uint32_t value = 0;
    if (4 * index + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + 4 * index, 4);
    return value;
}

inline std::string withWord(std::string bytes, size_t index, uint32_t value)
{
    if (4 * index + 4 <= bytes.size()) std::memcpy(&bytes[4 * index], &value, 4);
    return bytes;
}

// An opened image: the bytes in a block of their own, the result and the
// handle (closed with the object).
class Opened {
public:
    explicit Opened(const std::string& bytes, int flags = 8)
        : size_(bytes.size()), bytes_(new char[bytes.size() ? bytes.size() : 1])
    {
        if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
        rc = lxgpOpen(bytes_.get(), static_cast<int>(size_), flags, &handle);
    }
    ~Opened() { lxgpClose(handle); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    fsgHandle* h() const { return static_cast<fsgHandle*>(handle); }
    const char* bytes() const { return bytes_.get(); }

    int rc = -1;
    void* handle = nullptr;

private:
    size_t size_;
    std::unique_ptr<char[]> bytes_;
};

struct Parse {
    int result = -1;
    int more = -1;
    bool hasText = false;
    std::string text;
};

inline Parse parseIds(void* handle, std::vector<int> ids, const std::vector<const char*>& nested)
{
    ids.push_back(0);
    std::vector<const char*> list = nested;
    list.push_back(nullptr);
    Parse out;
    char* text = nullptr;
    out.result = lxgpMatchN(handle, ids.data(), list.data(), &out.more, &text);
    out.hasText = text != nullptr;
    if (text) out.text = text;
    lxgpDelete(text);
    return out;
}

// The words looked up with lxgpFind (a test failure for one that is not
// there), then parsed.
inline Parse parseWords(void* handle, const std::vector<std::string>& words,
                        const std::vector<const char*>& nested = {})
{
    std::vector<int> ids;
    for (const std::string& w : words) {
        int id = lxgpFind(handle, w.c_str());
        EXPECT_NE(id, 0) << "no string \"" << w << "\"";
        ids.push_back(id);
    }
    return parseIds(handle, ids, nested);
}

}  // namespace lxgp_test

#endif
