// Writes a language model of the binary trie format as an ARPA back-off
// model:
//
//   trie_lm_arpa MODEL.lm.bin OUTPUT.arpa
//
// The counts the header declares and those the trie holds are reported
// (the ARPA model has the held ones); a damaged file is refused with the
// reason.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "trie_lm.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: trie_lm_arpa MODEL.lm.bin OUTPUT.arpa\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "trie_lm_arpa: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<char> const bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    kado_tools::TrieLm model;
    std::string error;
    if (!kado_tools::ReadTrieLm(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(), model,
                                error)) {
        std::cerr << argv[1] << ": " << error << "\n";
        return 1;
    }
    for (int n = 1; n <= model.order; ++n) {
        std::cerr << n << "-grams: " << model.held[size_t(n) - 1];
        if (model.held[size_t(n) - 1] != model.declared[size_t(n) - 1])
            std::cerr << " (the header declares " << model.declared[size_t(n) - 1] << ")";
        if (model.unordered[size_t(n) - 1] != 0)
            std::cerr << ", " << model.unordered[size_t(n) - 1] << " out of word order";
        std::cerr << "\n";
    }
    std::ofstream out(argv[2]);
    kado_tools::WriteArpa(model, out);
    out.close();
    if (!out) {
        std::cerr << "trie_lm_arpa: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
