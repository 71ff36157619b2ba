// The pronunciation service of a session: the baseform-builder settings,
// the pronunciations (phone strings) and sounds-like spellings a word has in
// the session's pool cloud or in a named vocabulary, the baseforms of the
// user pool or of the cloud's temporary pool, the reset of the temporary
// pool, and the conversion of sounds-like spellings through the language's
// conversion table.
//
// The service reads the session's cloud (Session::bsf_cloud), which no
// session of the server is given; it is driven by its owner (the decoder's
// session clean-up closes it) and by the tests.
//
// A spelling may carry its sounds-like after a "~", with "_" for blanks:
// "IBM~eye_bee_em".
//
// Sounds-like conversion file (named by "Sounds-like-conversion" in the
// "Info" stanza of the language file), 32-bit little-endian fields:
//   0  total size in bytes        8  number of pairs
//   12 longest replacement        4, 16-31 not read
//   32 .. size-1: the pairs, a NUL-terminated source text then a
//      NUL-terminated replacement text each.
// A file whose size field exceeds the file, whose pairs run past the size,
// or that has an empty source text is refused (the service then has no
// table and spellings pass unconverted).
#ifndef KADO_ENGINE_BSI_DIRECT_H
#define KADO_ENGINE_BSI_DIRECT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "growable_array.h"
#include "spchacom.h"
#include "word_list_core.h"

class BsfCloud;
class BsfPool;
class Resolve;
class Session;
class StrLst;

namespace kado_baseform {
struct BsfCloudIterator;
}

class BSI_Direct {
public:
    // Longest sounds-like part taken from a spelling (characters after "~").
    static const int kSoundsLikeLimit = 80;
    // Largest conversion file read.
    static const long kConversionFileLimit = 16L * 1024 * 1024;
    // Offset of the first pair in a conversion file.
    static const int kConversionHeaderSize = 32;

    BSI_Direct();
    ~BSI_Direct();
    BSI_Direct(const BSI_Direct&) = delete;
    BSI_Direct& operator=(const BSI_Direct&) = delete;

    // The kinds of builder settings Open_Session reads.
    static const int kBuilderPhonetic = 0;  // stanza "Phonetic Baseform Builder"
    static const int kBuilderPlain = 1;     // none: "Build Baseforms" is 2
    static const int kBuilderTestree = 2;   // stanza "Testree Control"

    // Reads the builder settings of `path` (by type, the kinds above) and
    // chooses the user pool:
    // the cloud's pool numbered by the low 16 bits of `pool` (signed), which
    // must exist and be loaded (kBuilderTestree: any pool, or none, and the
    // file need not open).  0, or -1 (the file cannot be opened, "Build
    // Baseforms" is 0, an unknown type, no such pool).
    int Open_Session(const char* path, int pool, Session* session, int type);
    // Forgets the cloud, the user pool and the conversion table, closes the
    // settings.
    void Close_Session();

    // The pronunciations of `spelling`: in the vocabularies named
    // `vocabulary` visible to client `argument`, or, without a name, in the
    // cloud (`exact`: no case-folded match).  With `count` null only whether
    // there is one.  Otherwise the number in *count, the sounds-like
    // spellings ("" for none) and the phone names joined by blanks in
    // *sounds and *phones, valid until the next call.  Baseforms with the
    // same phone string give one entry; a baseform without a phone string
    // gives none.  0 found; 61 no storage; 81 no pronunciation.
    int Query_Pronunciation(const char* spelling, int exact, const char* vocabulary, int argument,
                            int* count, char*** sounds, char*** phones);
    // The baseforms of the user pool (temporary 0) or of the cloud's
    // temporary pool (1, without the words the cloud's spelling checker
    // knows): spellings and sounds-like spellings ("" for none), a spelling
    // again only with another sounds-like.  Valid until the next call.  0,
    // or 61 no storage.  Without that pool: 0 and a count of 0.
    int Query_Baseforms(int* count, char*** spellings, char*** sounds, int temporary);
    // Empties the temporary pool and adds the inter-word silence word (one
    // phone: the silence phone) unless the cloud finds it.  0, or 1 without
    // a temporary pool.
    int Reset_Temp_Pool();

    // The sounds-like part of a spelling ("_" as blanks), or the spelling
    // itself (no table, no "~" after the first character, nothing or more
    // than kSoundsLikeLimit characters after it).  Valid until the next call.
    const char* extractSoundslike(const char* spelling);
    // `given` receives the sounds-like part when the spelling has one,
    // `converted` the conversion of that part (without a table: the
    // spelling).  0, or -1 when the conversion fails.
    int Make_Soundslike(const char* spelling, std::string& given, std::string& converted,
                        int quiet);
    // Reads the conversion table of `language` (once: later calls do
    // nothing until Close_Session).
    void slsInitialize(const char* language);
    // The table from the bytes of a conversion file (replacing any).  0, or
    // -1 refused (no table afterwards).
    int slsRead(const unsigned char* bytes, size_t size);
    // Converts `text` up to its end or a "/", taking at each position the
    // first pair whose source matches there.  0 (the result in
    // ConvertedText), or -1: an empty text, or no pair matches (reported
    // unless quiet).
    int slsConvert(const char* text, int quiet);
    const char* ConvertedText() const { return output_.c_str(); }
    bool HasConversionTable() const { return !pairs_.empty(); }

    // Appends baseform `number` to the lists (its sounds-like, "" for none,
    // and its phone names joined by blanks) unless a baseform with the same
    // phone string is in `seen`, or it has no phone string.  0, or -1 when a
    // list cannot take the entry.
    int Copy_Prons(int number, StrLst& sounds, StrLst& phones, std::vector<std::string>& seen);

    // No baseform building here: these do nothing.
    int Build_Baseform() { return 0; }
    int Construct_Baseform() { return 0; }
    int Construct_Tree_Baseform() { return 0; }
    int Acoustic_Construct_Baseform() { return 0; }
    int Delete_Baseform() { return 0; }
    int Correct_Word() { return SM_RC_NOT_ADDED; }
    int QueryAutoAddword();
    int SetAutoAddword();
    int Set();
    int Query(int* value);

    // The settings read by Open_Session.
    float RejectThreshold() const { return reject_threshold_; }
    float RejectThresholdScale() const { return reject_threshold_scale_; }
    int BuildBaseforms() const { return build_baseforms_; }
    // The user pool; null without one, or when the cloud has removed it.
    BsfPool* UserPool() const;

private:
    struct ConversionPair {
        const char* from;
        size_t from_length;
        const char* to;
        size_t to_length;
    };

    void initializeWhenNeeded();
    void clearConversion();
    void dropTable();
    BsfPool* poolOf(int number) const;
    // The sounds-like part of spelling (bytes after "~"), or null.
    const char* soundsLikePart(const char* spelling);
    // Whether baseform `number` has a phone string (existence test).
    bool hasPhones(int number) const;
    const char* logId() const;

    Resolve* resolver_;
    int conversion_loaded_ = 0;
    std::vector<ConversionPair> pairs_;
    // The pairs by the first byte of their source, each run in table
    // order: those of byte b are byFirst_[firstStart_[b] .. firstStart_[b + 1]).
    std::vector<uint32_t> firstStart_;
    std::vector<uint32_t> byFirst_;
    std::string output_;
    size_t output_room_ = 0;
    std::vector<char> conversion_data_;
    BsfCloud* cloud_ = nullptr;
    BsfPool* user_pool_ = nullptr;
    int user_pool_number_ = -1;
    Session* session_ = nullptr;
    kado_baseform::BsfCloudIterator* iterator_;  // owned
    float reject_threshold_ = 0;
    float reject_threshold_scale_ = 0.5f;
    int build_baseforms_ = 0;
    char sounds_like_[kSoundsLikeLimit + 1];
    // The sounds-likes listed for one spelling by Query_Baseforms.
    std::vector<const char*> listed_;
};

#endif
