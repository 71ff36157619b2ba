// A small server transducer's tables, written as member files beside a
// resolve file: for the tests of the transducer and of the baseform cloud
// that converts with it.
#ifndef KADO_TESTS_ENGINE_BSFTRANS_FIXTURE_H
#define KADO_TESTS_ENGINE_BSFTRANS_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "baseform_tree.h"

namespace server_bsftrans_fixture {

enum ServerPhones : short { X = 0, DD = 1, BAR = 2, A = 3, B = 4, C = 5 };

template <class T>
inline std::string rawBytes(const std::vector<T>& items)
{
    return std::string(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(T));
}

// The alphabet {X, D$, |, a, b, c}, two questions ({a, b} and {c}):
//   arc 0: left phone in {a, b}?  alloarc 0 : 1
//   arc 1: right phone c?  alloarc 2 : 3
//   arc 2: alloarc 4 (a leaf as root)
//   arc 3: no tree
// Arc lists: X, | none; D$ arc 3; a [0, 1, 2]; b [0, 0, -1, -1]; c [1, 2, -1].
struct ServerTables {
    std::string names = std::string("X\0D$\0|\0a\0b\0c\0", 13);
    std::vector<int16_t> alloarcToArc = {0, 0, 1, 1, 2};
    std::vector<uint8_t> questions = {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1};
    std::vector<Kado::TreeNode> nodes = {{-1, 1, 2, 4}, {3, 2, 0, -1}, {0, 0, 0, 0}, {0, 0, 0, 1},
                                         {6, 5, 1, 1},  {0, 0, 0, 2},  {0, 0, 0, 3}, {0, 0, 0, 4}};
    std::vector<int32_t> roots = {1, 4, 7, 0};
    std::vector<int16_t> phoneToArcs = {-1, -1, -1, 3, -1, -1, -1, -1, -1, 0,
                                        1,  2,  0,  0, -1, -1, 1,  2,  -1};
    std::vector<int32_t> order = {1, 0, 3, 4, 5, 2};  // the names in byte order

    std::map<std::string, std::string> files() const
    {
        std::string tree = rawBytes(nodes);
        return {{"names.bin", names},
                {"map.bin", rawBytes(order)},
                {"a2a.bin", rawBytes(alloarcToArc)},
                {"questions.bin", rawBytes(questions)},
                {"tree.bin", tree},
                {"roots.bin", rawBytes(roots)},
                {"p2a.bin", rawBytes(phoneToArcs)}};
    }
};

// The same tables with phones "p6", "p7", ... appended up to `total` phones:
// no question asks about them and none has an arc.
inline ServerTables serverTablesWithPhones(int total)
{
    ServerTables tables;
    const int base = (int)tables.order.size();
    std::vector<std::string> spellings;
    for (size_t at = 0; at < tables.names.size(); at += spellings.back().size() + 1)
        spellings.emplace_back(tables.names.c_str() + at);
    for (int phone = base; phone < total; ++phone) {
        spellings.push_back("p" + std::to_string(phone));
        tables.names += spellings.back();
        tables.names += '\0';
        tables.phoneToArcs.insert(tables.phoneToArcs.end(), {-1, -1, -1});
    }
    std::vector<uint8_t> questions;
    for (size_t row = 0; row < tables.questions.size(); row += (size_t)base) {
        questions.insert(questions.end(), tables.questions.begin() + (long)row,
                         tables.questions.begin() + (long)row + base);
        questions.resize(questions.size() + (size_t)(total - base), 0);
    }
    tables.questions = questions;
    tables.order.resize((size_t)total);
    for (int phone = 0; phone < total; ++phone)
        tables.order[(size_t)phone] = phone;
    std::sort(tables.order.begin(), tables.order.end(),
              [&](int32_t a, int32_t b) { return spellings[(size_t)a] < spellings[(size_t)b]; });
    return tables;
}

inline const char kServerFilesStanza[] =
    "Files:\n"
    "  Phone-Spellings = names.bin\n"
    "  Phone-SpellMap = map.bin\n"
    "  Alloarc->Arc = a2a.bin\n"
    "  Questions = questions.bin\n"
    "  Decision-Tree = tree.bin\n"
    "  Tree-Roots = roots.bin\n"
    "  Phone->Arcs = p2a.bin\n";

}  // namespace server_bsftrans_fixture

#endif
