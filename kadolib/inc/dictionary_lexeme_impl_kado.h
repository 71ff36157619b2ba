// Member definitions of DictionaryLexeme (included by its header).
#ifndef KADO_DICTIONARY_LEXEME_IMPL_KADO_H
#define KADO_DICTIONARY_LEXEME_IMPL_KADO_H

#include <cstring>

#include "dictionary_lexeme_kado.h"

namespace Kado {

template <class PhoneT>
int DictionaryLexeme<PhoneT>::get_number_of_pronunciations() const
{
    return lexvocab->lexeme_count();
}

// Always answers false and records an error, so even asking this question leaves a trace in
// error_info. The this-> is needed because the base class depends on PhoneT, and unqualified
// lookup would not search it.
template <class PhoneT>
bool DictionaryLexeme<PhoneT>::has_string_refs() const
{
    KADO_SET_ERROR(this->error_info, "Aborting. no string representation.", errorGenericE);
    return false;
}

template <class PhoneT>
std::string const& DictionaryLexeme<PhoneT>::get_phone_spelling_string(PhoneT) const
{
    KADO_SET_ERROR(this->error_info, "Aborting. No string representation", errorGenericE);
    return this->EmptyText();
}

template <class PhoneT>
char const* DictionaryLexeme<PhoneT>::get_phone_spelling(PhoneT) const
{
    KADO_SET_ERROR(this->error_info, "Aborting. No such function in lexvocab.", errorGenericE);
    return nullptr;
}

template <class PhoneT>
std::string const& DictionaryLexeme<PhoneT>::get_pronunciation_spelling_string(int) const
{
    KADO_SET_ERROR(this->error_info, "Aborting. No string representation.", errorGenericE);
    return this->EmptyText();
}

template <class PhoneT>
char const* DictionaryLexeme<PhoneT>::get_pronunciation_spelling(int pron) const
{
    // With 3 lexemes, pron 2 is looked up and pron 3 gives the placeholder.
    if (pron >= lexvocab->lexeme_count()) return "<epsilon>";
    return lexvocab->spelling_of(pron);
}

template <class PhoneT>
PhoneT DictionaryLexeme<PhoneT>::get_phone_index(std::string const&) const
{
    KADO_SET_ERROR(this->error_info, "Aborting. No such implementaion in lexvocab", errorGenericE);
    // With an unsigned PhoneT this wraps to its largest value, so callers should compare with the
    // same cast instead of testing for a negative number.
    return static_cast<PhoneT>(-1);
}

template <class PhoneT>
PhoneT DictionaryLexeme<PhoneT>::get_phone_index(char const*) const
{
    KADO_SET_ERROR(this->error_info, "Aborting. No such implementaion in lexvocab", errorGenericE);
    return static_cast<PhoneT>(-1);
}

template <class PhoneT>
int DictionaryLexeme<PhoneT>::get_pronunciation_index(std::string const&) const
{
    KADO_SET_ERROR(this->error_info, "Aborting. No string support", errorGenericE);
    return -1;
}

template <class PhoneT>
int DictionaryLexeme<PhoneT>::get_pronunciation_index(char const* spelling) const
{
    // A linear scan with strcmp, so spelling must not be null and the cost grows with the
    // vocabulary. Stopping below the count keeps the "<epsilon>" placeholder from ever matching.
    for (int pron = 0; pron < this->get_number_of_pronunciations(); ++pron)
        if (std::strcmp(this->get_pronunciation_spelling(pron), spelling) == 0) return pron;
    KADO_SET_ERROR(this->error_info, "Pronunciation not found.", errorGenericE);
    return -1;
}

template <class PhoneT>
bool DictionaryLexeme<PhoneT>::is_tag(PhoneT) const
{
    KADO_SET_ERROR(this->error_info, "Aborting. No implementation yet", errorGenericE);
    return false;
}

template <class PhoneT>
int DictionaryLexeme<PhoneT>::get_pronunciation(int pron, PhoneT*& phones) const
{
    // Phones are stored by baseform, so pron is first translated; passing pron itself to the calls
    // below would read another entry. No range check is made here.
    int32_t const index = lexvocab->baseform_index(pron);
    int32_t const n = lexvocab->baseform_length(index);
    // The extra element keeps data() pointing at real storage when n is 0. It is no terminator:
    // after 5 phones, a call yielding 3 leaves the old fourth phone in it, so callers must rely on
    // the returned length.
    phonesM.resize(static_cast<size_t>(n) + 1);
    for (int32_t i = 0; i < n; ++i)
        phonesM[static_cast<size_t>(i)] = static_cast<PhoneT>(lexvocab->baseform_phone(index, i));
    phones = phonesM.data();
    return n;
}

template <class PhoneT>
bool DictionaryLexeme<PhoneT>::is_transparent(int pron) const
{
    return lexvocab->is_transparent(pron);
}

template <class PhoneT>
bool DictionaryLexeme<PhoneT>::is_external(int pron) const
{
    // The test works on the position of the spelling, not on the lexeme index, hence the inner
    // lookup.
    return lexvocab->is_external_offset(lexvocab->spelling_offset(pron));
}

}  // namespace Kado

#endif
