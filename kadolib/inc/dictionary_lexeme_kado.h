// The pronunciation dictionary of one compiled grammar: pronunciation i is
// lexeme i of the grammar's lexical vocabulary block.
#ifndef KADO_DICTIONARY_LEXEME_KADO_H
#define KADO_DICTIONARY_LEXEME_KADO_H

#include <string>
#include <vector>

#include "dictionary_kado.h"
#include "lexvocabapi.h"
#include "logger_kado.h"

namespace Kado {

// The vocabulary view is not owned: it belongs to the grammar's graph, and
// the dictionary must not be used once the graph is gone.
template <class PhoneT>
class DictionaryLexeme : public Dictionary<PhoneT> {
public:
    explicit DictionaryLexeme(LexVocabAPI* lexvocab) : lexvocab(lexvocab) {}
    ~DictionaryLexeme() override {}

    int get_number_of_pronunciations() const override;
    bool has_string_refs() const override;
    std::string const& get_phone_spelling_string(PhoneT phone) const override;
    char const* get_phone_spelling(PhoneT phone) const override;
    std::string const& get_pronunciation_spelling_string(int pron) const override;
    // The lexeme's spelling; "<epsilon>" at or past the lexeme count.
    char const* get_pronunciation_spelling(int pron) const override;
    PhoneT get_phone_index(std::string const& name) const override;
    PhoneT get_phone_index(char const* name) const override;
    int get_pronunciation_index(std::string const& spelling) const override;
    // The lowest pronunciation with exactly this spelling, or -1.
    int get_pronunciation_index(char const* spelling) const override;
    bool is_tag(PhoneT phone) const override;
    // The phones of the lexeme's baseform.  They are copied out of the
    // read-only block and stay valid until the next call.
    int get_pronunciation(int pron, PhoneT*& phones) const override;
    int get_word_variants(std::string const& spelling, int*& variants) const override
    {
        return get_word_variants(spelling.c_str(), variants);
    }
    int get_word_variants(char const*, int*& variants) const override
    {
        KADO_TRACE(*getLogger(), ERROR, "No implementation of get_word_variants for now.");
        variants = nullptr;
        return 0;
    }
    bool is_transparent(int pron) const override;
    bool is_external(int pron) const override;

private:
    LexVocabAPI* lexvocab;
    mutable std::vector<PhoneT> phonesM;
};

}  // namespace Kado

#include "dictionary_lexeme_impl_kado.h"

#endif
