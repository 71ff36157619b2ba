// Kado::DictionaryCloud: the pronunciation dictionary of the stack
// decoder's results.  Their words are baseform ids of the decoder's
// baseform cloud, so the view answers one question, the phones of an id
// (the boundary phone first, then the decorated phones), and refuses the
// rest of the dictionary interface: a refusal leaves code -1 and "Not
// implemented." in the error record.
#ifndef KADO_DICTIONARY_CLOUD_KADO_H
#define KADO_DICTIONARY_CLOUD_KADO_H

#include <string>

#include "bsfcloud_kado.h"
#include "dictionary_kado.h"

namespace Kado {

class DictionaryCloud : public Dictionary<short> {
public:
    // The decoder's cloud, not owned.
    explicit DictionaryCloud(TelBsfCloud* cloud);
    ~DictionaryCloud() override;

    int get_number_of_pronunciations() const override;
    bool has_string_refs() const override { return false; }
    std::string const& get_phone_spelling_string(short phone) const override;
    char const* get_phone_spelling(short phone) const override;
    std::string const& get_pronunciation_spelling_string(int id) const override;
    char const* get_pronunciation_spelling(int id) const override;
    short get_phone_index(std::string const& name) const override;
    short get_phone_index(char const* name) const override;
    int get_pronunciation_index(std::string const& spelling) const override;
    int get_pronunciation_index(char const* spelling) const override;
    bool is_tag(short phone) const override;
    // The cloud's Copy_Baseform(id, phones, phones type, no liaison): the
    // count, boundary phone included; phones stay valid until the cloud's
    // next copy.
    int get_pronunciation(int id, short*& phones) const override;
    int get_word_variants(std::string const& spelling, int*& variants) const override;
    // No variants: variants null, 0.
    int get_word_variants(char const* spelling, int*& variants) const override;
    bool is_transparent(int id) const override;
    bool is_external(int id) const override;

private:
    void refuse() const;

    TelBsfCloud* cloudM;
};

}  // namespace Kado

#endif
