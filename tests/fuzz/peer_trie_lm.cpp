// The reader of the binary trie language-model format over arbitrary
// bytes.  The first byte chooses the form: 't' puts the quantisation tables
// (too large for a fuzzer's inputs) between the header the input begins with and the rest of it, so
// that mutations reach the unigrams, the packed arrays and the words; anything else is the file as
// it is.  What the reader accepts must be consistent.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "trie_lm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 20) return 0;
    std::vector<uint8_t> file;
    if (data[0] == 't' && size >= 21) {
        // Header: magic, order, counts; then the quantiser word and tables.
        size_t const order = data[20] >= 2 && data[20] <= 4 ? data[20] : 2;
        size_t const header = 20 + 4 * order;
        if (size < 1 + header) return 0;
        file.assign(data + 1, data + 1 + header);
        // The quantiser word, then tables of zeros (what the values are
        // matters not to the reader's bounds).
        size_t const tables = 4 + (2 * (order - 2) + 1) * 65536 * 4;
        file.resize(file.size() + tables, 0);
        file.insert(file.end(), data + 1 + header, data + size);
    } else {
        file.assign(data, data + size);
    }

    kado_tools::TrieLm model;
    std::string error;
    if (!kado_tools::ReadTrieLm(file.data(), file.size(), model, error)) {
        if (error.empty() || model.order != 0 || !model.vocabulary.empty()) abort();
        return 0;
    }
    if (model.order < 1 || model.order > kado_tools::TrieLm::kMaxOrder) abort();
    if (model.held.size() != size_t(model.order) || model.orders.size() != size_t(model.order))
        abort();
    if (model.vocabulary.size() != model.held[0]) abort();
    for (int n = 1; n <= model.order; ++n) {
        kado_tools::TrieLmOrder const& entries = model.orders[size_t(n) - 1];
        if (model.held[size_t(n) - 1] > model.declared[size_t(n) - 1]) abort();
        if (entries.prob.size() != model.held[size_t(n) - 1]) abort();
        if (entries.words.size() != entries.prob.size() * size_t(n)) abort();
        if (entries.backoff.size() != (n < model.order ? entries.prob.size() : 0)) abort();
        for (uint32_t w : entries.words)
            if (w >= model.vocabulary.size()) abort();
        for (double p : entries.prob)
            if (!std::isfinite(p)) abort();
    }
    std::ostringstream out;
    kado_tools::WriteArpa(model, out);
    return 0;
}
