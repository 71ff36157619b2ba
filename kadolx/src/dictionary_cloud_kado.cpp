// The dictionary view of the baseform cloud.
#include "dictionary_cloud_kado.h"

#include "error_kado.h"
#include "logger_kado.h"

namespace Kado {

namespace {

// Where the view is declared, named by every refusal.
char const kDeclaration[] = "kadolx/inc/dictionary_cloud_kado.h";
// A plain number, so it does not follow when the declaration moves within the header.
int const kDeclarationLine = 17;

}  // namespace

// The pointer is stored unchecked and get_pronunciation() goes straight through it, so the cloud
// must exist for as long as that method is used.
DictionaryCloud::DictionaryCloud(TelBsfCloud* cloud) : cloudM(cloud) { error_info.clear(); }

DictionaryCloud::~DictionaryCloud() = default;

// Writes error_info from const methods; that record is how a caller tells a refusal from a real
// answer.
void DictionaryCloud::refuse() const
{
    SetErrorSubG(error_info, "Not implemented.", -1, kDeclaration, kDeclarationLine);
}

int DictionaryCloud::get_number_of_pronunciations() const
{
    refuse();
    return -1;
}

// A reference cannot be null, so a refusal yields the shared empty text, and only error_info shows
// that it was one.
std::string const& DictionaryCloud::get_phone_spelling_string(short) const
{
    refuse();
    return EmptyText();
}

char const* DictionaryCloud::get_phone_spelling(short) const
{
    refuse();
    return nullptr;
}

std::string const& DictionaryCloud::get_pronunciation_spelling_string(int) const
{
    refuse();
    return EmptyText();
}

char const* DictionaryCloud::get_pronunciation_spelling(int) const
{
    refuse();
    return nullptr;
}

short DictionaryCloud::get_phone_index(std::string const&) const
{
    refuse();
    return -1;
}

short DictionaryCloud::get_phone_index(char const*) const
{
    refuse();
    return -1;
}

int DictionaryCloud::get_pronunciation_index(std::string const&) const
{
    refuse();
    return -1;
}

int DictionaryCloud::get_pronunciation_index(char const*) const
{
    refuse();
    return -1;
}

// False could also be a true answer here, so the caller has to look at error_info.
bool DictionaryCloud::is_tag(short) const
{
    refuse();
    return false;
}

// Unlike the refusing queries, this one asks the cloud. The return value is whatever
// Copy_Baseform() gives, and phones ends up null if that call leaves the pointer alone.
int DictionaryCloud::get_pronunciation(int id, short*& phones) const
{
    short const* copy = nullptr;
    int const n = cloudM->Copy_Baseform(id, &copy, kCopyPhones, 0);
    // The cloud's copy buffer; the interface hands it out writable.
    phones = const_cast<short*>(copy);
    return n;
}

int DictionaryCloud::get_word_variants(std::string const& spelling, int*& variants) const
{
    return get_word_variants(spelling.c_str(), variants);
}

// Does not go through refuse(): it logs an error, leaves error_info untouched and reports zero
// variants, so a caller sees an empty list and not a failure.
int DictionaryCloud::get_word_variants(char const*, int*& variants) const
{
    KADO_TRACE(*getLogger(), ERROR, std::string("No implementation of get_word_variants for now."));
    variants = nullptr;
    return 0;
}

bool DictionaryCloud::is_transparent(int) const
{
    refuse();
    return false;
}

bool DictionaryCloud::is_external(int) const
{
    refuse();
    return false;
}

}  // namespace Kado
