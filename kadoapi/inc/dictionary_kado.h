// The library's abstract pronunciation dictionary: a numbered list of
// pronunciations (a word's spelling with its phone sequence) and lookups of
// phones and spellings.  Searches hand their dictionary to whoever needs the
// pronunciations of the words they recognised (forced alignment above all).
#ifndef KADO_DICTIONARY_KADO_H
#define KADO_DICTIONARY_KADO_H

#include <cstdint>
#include <string>

#include "error_kado.h"
#include "logger_kado.h"

namespace Kado {

typedef int16_t DictPhoneType;

template <class PhoneT>
class Dictionary {
public:
    Dictionary() {}
    virtual ~Dictionary() {}

    virtual int get_number_of_pronunciations() const
    {
        KADO_TRACE(*getLogger(), ERROR, "no default implementation.");
        return -1;
    }
    virtual bool has_string_refs() const { return false; }
    virtual std::string const& get_phone_spelling_string(PhoneT) const
    {
        KADO_TRACE(*getLogger(), ERROR, "...");
        return EmptyText();
    }
    virtual char const* get_phone_spelling(PhoneT) const
    {
        KADO_TRACE(*getLogger(), ERROR, "...");
        return nullptr;
    }
    virtual std::string const& get_pronunciation_spelling_string(int) const
    {
        KADO_TRACE(*getLogger(), ERROR, "...");
        return EmptyText();
    }
    virtual char const* get_pronunciation_spelling(int) const
    {
        KADO_TRACE(*getLogger(), ERROR, "...");
        return nullptr;
    }
    virtual PhoneT get_phone_index(std::string const& name) const = 0;
    virtual PhoneT get_phone_index(char const* name) const = 0;
    virtual int get_pronunciation_index(std::string const& spelling) const = 0;
    virtual int get_pronunciation_index(char const* spelling) const = 0;
    virtual bool is_tag(PhoneT phone) const = 0;
    // The phone count of a pronunciation; phones points at its phones.
    virtual int get_pronunciation(int pron, PhoneT*& phones) const = 0;
    // The pronunciations of a spelling; variants points at their numbers.
    virtual int get_word_variants(std::string const& spelling, int*& variants) const = 0;
    virtual int get_word_variants(char const* spelling, int*& variants) const = 0;
    virtual bool is_transparent(int pron) const = 0;
    virtual bool is_external(int pron) const = 0;
    // The record of the last failure (code 0 when none).
    virtual ErrorInfo& get_error_info() const { return error_info; }

protected:
    // A text that stays valid, for string results of failed operations.
    static std::string const& EmptyText()
    {
        static std::string const empty;
        return empty;
    }

    mutable ErrorInfo error_info;
};

}  // namespace Kado

#endif
