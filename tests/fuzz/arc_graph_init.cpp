// Fuzz target: compiled grammar images through the checked graph reader,
// and the same bytes through the exchange-form reader.  An image that the
// reader accepts is walked entirely: every state's arcs, every null state
// against every lexeme, every spelling and every pronunciation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ArcGraph.h"
#include "dictionary_lexeme_kado.h"

namespace {

void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

void WalkAccepted(Kado::ArcGraph& g)
{
    int32_t const n = g.state_count();
    Check(g.is_null_state(g.start_state()));
    for (int32_t s = 0; s < n; ++s) {
        if (!g.first_arc(s)) continue;
        Kado::ArcGraphArc a;
        bool last;
        int arcs = 0;
        do {
            last = g.next_arc(a);
            Check((static_cast<uint32_t>(a.arc) & Kado::ArcGraph::kTargetMask) <
                  static_cast<uint32_t>(n));
            Check(a.label >= 0);
            ++arcs;
        } while (!last && arcs < 1 << 20);
        Check(last);
    }
    LexVocabAPI* vocab = g.lexvocab();
    int32_t const count = vocab->lexeme_count();
    Check(g.epsilon_lexeme() == count);
    for (int32_t s = -1; s <= n; ++s) {
        int32_t const f = g.find_final_state(s);
        Check(f == -1 || g.final_state(f) == s);
    }
    // Every null state against every lexeme, within a bound on the work.
    int64_t const budget = 2000000;
    int32_t const lexemes = static_cast<int32_t>(
        std::min<int64_t>(count + 2, budget / std::max<int64_t>(1, g.nnull())));
    for (int32_t s = g.nstates(); s < n; ++s) {
        g.is_complete_final(s);
        for (int32_t lexeme = -1; lexeme < lexemes; ++lexeme) {
            int32_t next = -1;
            float cost = 1.0f;
            if (g.find_forward_lexeme(lexeme, s, next, cost)) {
                Check(g.is_null_state(next));
                Check(cost <= 0.0f);
            }
        }
    }
    Kado::DictionaryLexeme<short> dict(vocab);
    for (int32_t j = 0; j <= count + 1; ++j) {
        char const* spelling = g.spelling_of_lexeme(j);
        Check((spelling != nullptr) == (j <= count));
        Check(dict.get_pronunciation_spelling(j) != nullptr);
        if (j < count) {
            short* phones = nullptr;
            int const k = dict.get_pronunciation(j, phones);
            Check(k >= 0);
            for (int p = 0; p < k; ++p)
                (void)phones[p];
            dict.is_transparent(j);
            dict.is_external(j);
        }
    }
    vocab->build_word2lex();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > (1u << 22)) return 0;
    // An exact-size copy, so that any read past the image is caught.
    std::unique_ptr<char[]> image(new char[size ? size : 1]);
    std::copy(data, data + size, image.get());
    {
        Kado::ArcGraph g;
        if (g.init(image.get(), static_cast<int>(size))) WalkAccepted(g);
    }
    {
        std::istringstream in(std::string(reinterpret_cast<char const*>(data), size));
        Kado::ArcGraph g;
        try {
            g.read_raw_float(in);
        } catch (std::runtime_error const&) {
            return 0;
        }
        int32_t length = 0;
        std::unique_ptr<char[]> dumped(g.dump_float_compressed(length));
        Kado::ArcGraph back;
        if (back.init(dumped.get(), length)) WalkAccepted(back);
    }
    return 0;
}
