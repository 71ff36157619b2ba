// Vocabulary package files come from disk: the engine driver's reader must
// refuse every damaged image without reading outside it, and a vocabulary
// defined from an accepted one must stay inside its tables.  When the
// definition is accepted, the tree is walked, its activation maps are made
// and every word's spelling is read.
//
// Input: the image bytes as they are (an aligned copy is read).  The seeds
// are written by the package writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "quiet_master_logger.h"
#include "recording_lm_caller.h"
#include "stack_lexicon_fixture.h"
#include "vocabulary_package.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    kado_test::quiet_master_logger();
    static kado_test::StackLexicon* lexicon =
        new kado_test::StackLexicon({"X", "a", "b", "c", "|", "D$"});
    Check(lexicon->built);

    std::vector<uint32_t> image((size + 3) / 4 + 1, 0u);
    if (size) std::memcpy(image.data(), data, size);
    char const* const begin = reinterpret_cast<char const*>(image.data());

    kado_tools::VocabularyPackage package;
    std::string error;
    if (!package.read(image.data(), size, error)) {
        Check(!error.empty());
        return 0;
    }
    // Every table lies inside the image.
    for (char const* stem : {"lexeme_to_word", "lexeme_to_baseform", "word_flags",
                             "vocabulary_offsets", "fmc", "language_model.0.lm_class_of_word"}) {
        auto const* p = static_cast<char const*>(
            package.params.find_ptr(std::string(stem) + ".data", "int*", nullptr));
        if (!p) continue;
        int const n = package.params.find_int(std::string(stem) + ".length", -1);
        int64_t const bytes = std::string(stem) == "fmc" ? n : 4 * int64_t(n);
        Check(n >= 0 && p >= begin && p + bytes <= begin + size);
    }

    kado_test::RecordingLmCaller lm;
    Kado::DC_Vocab_List list;
    auto* v = new Kado::DC_Vocab("f", &lm, &list, &lexicon->cloud, nullptr, 0);
    list.Add(v, 1);
    if (v->DefineGrammar(package.params, int(0x80000000u), nullptr) != 0) return 0;
    for (int w = 0; w < v->word_count; ++w)
        Check(v->Spelling(w) != nullptr);
    if (!v->fm_tree) return 0;
    FM_Item& item = *v->fm_tree;
    for (int p = 0; p < item.num_nodes; ++p)
        if (FM_Item::IsLeaf(item.tree[p]))
            Check(FM_Item::LexemeOf(item.tree[p]) < item.num_lexemes);
    item.initActive(v->lexeme_to_word);
    return 0;
}
