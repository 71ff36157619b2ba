// A static vocabulary of the stack decoder defined from hostile package
// tables: the fast-match tree "fmc.data" with its length, the lexeme
// tables, the word flags, the spellings and their offsets, all carved from
// the input and published as ".data"/".length" entries over a small
// transducer and baseform pool.  When the definition is accepted the tree
// is walked, its activation maps are made and a state-zero tree merged from
// it converts every lexeme.  Nothing may read outside the tables.
//
// Input: records of a tag byte, a little-endian 16-bit length and that many
// bytes (cut at the end of the input).  Tag 0 the tree, 1 lexeme_to_word,
// 2 lexeme_to_baseform, 3 word_flags (all int32 little-endian, a partial
// last word dropped), 4 the spellings, 5 the spelling offsets (int32), 6 one
// byte: "num_externals" and "Vocabulary-Type" "command" when odd.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "quiet_master_logger.h"
#include "recording_lm_caller.h"
#include "stack_lexicon_fixture.h"
#include "tagged_records.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

std::vector<int32_t> Ints(std::string const& bytes)
{
    std::vector<int32_t> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    kado_test::quiet_master_logger();
    static kado_test::StackLexicon* lexicon = [] {
        auto* l = new kado_test::StackLexicon({"X", "a", "b", "c", "|", "D$"});
        l->add("p", {{"a", "", {1}}, {"ab", "", {1, 2}}, {"abc", "", {1, 2, 3}}});
        return l;
    }();
    Check(lexicon->built);

    kado_test::TaggedRecords<7> const input(data, size);
    std::string const* const records = input.records;
    bool const* const present = input.present;
    std::vector<int32_t> tree = Ints(records[0]);
    std::vector<int32_t> l2w = Ints(records[1]);
    std::vector<int32_t> l2b = Ints(records[2]);
    std::vector<int32_t> flags = Ints(records[3]);
    std::vector<char> spellings(records[4].begin(), records[4].end());
    std::vector<int32_t> offsets = Ints(records[5]);
    int const extra = records[6].empty() ? 0 : uint8_t(records[6][0]);

    Kado::ParamSet params = lexicon->pools.back()->params;
    params.insert("package_type", "slm_stack");
    if (extra & 1) params.insert("Vocabulary-Type", "command");
    params.insert("num_externals", extra >> 1);
    auto put = [&](char const* stem, char const* type, void const* p, int length) {
        if (!p) return;
        params.insert(std::string(stem) + ".data", type, p);
        params.insert(std::string(stem) + ".length", length);
    };
    if (present[0]) put("fmc", "int*", tree.data(), int(tree.size() * 4));
    if (present[1]) put("lexeme_to_word", "int*", l2w.data(), int(l2w.size()));
    if (present[2]) put("lexeme_to_baseform", "int*", l2b.data(), int(l2b.size()));
    if (present[3]) put("word_flags", "int*", flags.data(), int(flags.size()));
    if (present[4]) put("spellings", "char*", spellings.data(), int(spellings.size()));
    if (present[5]) put("vocabulary_offsets", "int*", offsets.data(), int(offsets.size()));

    kado_test::RecordingLmCaller lm;
    Kado::DC_Vocab_List list;
    auto* v = new Kado::DC_Vocab("f", &lm, &list, &lexicon->cloud, nullptr, 0);
    list.Add(v, 1);
    if (v->DefineGrammar(params, int(0x80000000u), nullptr) != 0) return 0;

    FM_Item& item = *v->fm_tree;
    Check(item.num_lexemes <= v->lexeme_entries);
    int leaves = 0;
    for (int p = 0; p < item.num_nodes; ++p)
        if (FM_Item::IsLeaf(item.tree[p])) {
            Check(FM_Item::LexemeOf(item.tree[p]) < item.num_lexemes);
            ++leaves;
        }
    for (int w = 0; w < v->word_count; ++w)
        Check(v->Spelling(w) != nullptr);
    v->First_Lexeme(v->word_count / 2);
    item.initActive(v->lexeme_to_word);
    for (int w = 0; w < v->word_count; w += 1 + v->word_count / 64)
        item.setWord(w, true);

    FM_Item zero(0, "z");
    zero.Init_Merge(1, &lexicon->trans);
    Check(zero.Merge_Tree(item, 3, &lexicon->trans) == 0);
    for (int x = 0; x <= zero.num_lexemes + 1; ++x) {
        int lexeme = x;
        int vocab = 0;
        zero.Convert_StateZero_Lex(lexeme, vocab);
        Check(vocab == -1 || (vocab == 3 && lexeme == x));
    }
    return 0;
}
