// Grammar vocabularies: the definition from the compiled grammar buffer of
// a package, its special words, lexeme tables and language model.
#include <string>
#include <vector>

#include "dc_vocab.h"
#include "fm_item.h"
#include "fsgram.h"
#include "logger_kado.h"
#include "stack_log.h"

namespace Kado {

namespace {

constexpr int kMumbleGroup = 0x700;
constexpr int kSilenceGroup = 0x70;
// Used for a group that neither the caller nor the grammar has set. It has bit 0x100 in the mumble
// group and 0x10 in the silence group, so by default both special words are flagged, with
// 0xE0000000 and 0xD0000000.
constexpr int kDefaultOptions = 0x914;

// The first of the three option words with a bit of group, else 0.
int Pick(int const* optionWords, int group)
{
    // The order of the words is their precedence: caller, grammar buffer, default. Each group is
    // picked separately, so one may come from the caller and the other from the buffer.
    for (int k = 0; k < 3; ++k)
        if (optionWords[k] & group) return optionWords[k];
    return 0;
}

}  // namespace

// Checks the compiled buffer, fills the word list from it and passes the grammar on to DefineGram.
// A missing or malformed buffer gives 3 and leaves the missing count untouched, so callers set it
// to 0 beforehand.
int DC_Vocab::DefineGramBuff(ParamSet const& package, const char* file, int options, int* missing)
{
    int optionWords[3] = {options, 0, 0};
    file_text = file ? file : "";
    file_name = file_text.c_str();

    void const* buffer = package.find_ptr("fsg.data", "void*", nullptr);
    int const length = package.find_int("fsg.length", -1);
    if (!buffer) {
        KADO_TRACEF(Log(), ERROR, "Could not find fsg_data.");
        return 3;
    }
    FsgLayout layout;
    std::string detail;
    switch (CheckGrammarBuffer(buffer, length, layout, &detail)) {
        case FsgFault::none:
            break;
        case FsgFault::size:
            KADO_TRACEF(Log(), ERROR, "FSG data size is not as expected.");
            return 3;
        case FsgFault::structure:
            KADO_TRACEF(Log(), DEBUG, "Grammar buffer of '%s': %s", ShownText(file_name).c_str(),
                        detail.c_str());
            KADO_TRACEF(Log(), ERROR, "Invalid FSG/BGF file.");
            return 3;
        case FsgFault::magic:
            KADO_TRACEF(Log(), ERROR, "Invalid FSG/BGF file.");
            return 3;
    }

    // Word 0 is the empty spelling, words 1 .. N those of the buffer and
    // word N + 1 "<silence>".
    word_cursor_count =
        words->Initialize(layout.spelling_bytes, reinterpret_cast<const char*>(layout.spellings),
                          0x18c, layout.word_count, nullptr, 0, nullptr);
    // Without options in the buffer this word stays 0, has no bit of either group, and is passed
    // over by Pick.
    if (layout.option_count > 0) optionWords[1] = layout.option_word;
    // The layout is a local variable, so the grammar pointer is valid only until DefineGram
    // returns.
    return DefineGram(package, &layout.grammar, optionWords, missing, 2);
}

// Turns the options into flags for the first and last word, loads the lexeme tables and tree, and
// then defines the language model. It relies on the word order set up by DefineGramBuff, with
// silence as the last word.
int DC_Vocab::DefineGram(ParamSet const& package, FSGram_* grammar, int* optionWords, int* missing,
                         int /*mode*/)
{
    KADO_TRACEF(Log(), DEBUG, "DC_Vocab DefineGram");
    optionWords[2] = kDefaultOptions;
    int specialWords[2] = {0, 0};
    int nSpecial = 0;
    int const total = word_cursor_count > 0 ? word_cursor_count : 0;
    int32_t mumbleFlags = 0;
    int32_t silenceFlags = 0;

    int const mumble = Pick(optionWords, kMumbleGroup);
    // 0x200 takes precedence over 0x100. A word with just 0x400 of this group is still picked but
    // matches neither test, so it switches off the default and word 0 gets no flags. Bit 0x40 does
    // the same for silence below.
    if (mumble & 0x200) {
        mumbleFlags = int32_t(0x60000000);
        specialWords[nSpecial++] = 0;
    } else if (mumble & 0x100) {
        mumbleFlags = int32_t(0xE0000000u);
        specialWords[nSpecial++] = 0;
    }
    int const silence = Pick(optionWords, kSilenceGroup);
    if (silence & 0x20) {
        silenceFlags = int32_t(0x50000000);
        specialWords[nSpecial++] = total - 1;
    } else if (silence & 0x10) {
        silenceFlags = int32_t(0xD0000000u);
        specialWords[nSpecial++] = total - 1;
    }

    // With no words, total - 1 above is -1; returning here keeps that index from being used.
    if (total == 0) {
        KADO_TRACEF(Log(), ERROR, "Grammar has no words.");
        return 2;
    }
    // Word numbers and positions coincide, which gives buildFlags the ascending ids it needs.
    std::vector<int> ids(static_cast<size_t>(total), 0);
    std::vector<int> idFlags(size_t(total), 0);
    for (int i = 0; i < total; ++i)
        ids[size_t(i)] = i;
    idFlags[0] = mumbleFlags;
    if (silenceFlags != 0) idFlags[size_t(total) - 1] = silenceFlags;

    int const r = LoadBsfs(package, total, ids.data(), total, idFlags.data(), missing);
    if (r != 0) return r;
    // A package tree leaves out lexemes without phones: look for them in the
    // cloud.
    if (fm_tree && !fm_tree->has_empty && cloud) {
        unsigned char phones[FM_Item::kMaxPhones];
        for (int j = 1; j < lexeme_entries; ++j) {
            int32_t const b = lexeme_to_baseform[j];
            // The tables hold numbers local to the pool, so pool_bits has to be added before the
            // cloud can find the baseform. Negative entries have no baseform and are skipped; one
            // lexeme without phones settles the matter.
            if (b >= 0 && fm_tree->getPhones(pool_bits | b, phones, cloud) == 0) {
                fm_tree->has_empty = 1;
                break;
            }
        }
    }
    if (fm_tree && fm_tree->has_empty) {
        KADO_TRACEF(Log(), ERROR, "Grammar has non-acoustic baseform(s).");
        return 8;
    }
    // Done only after the tree has passed the test above.
    if (fm_tree) fm_tree->initActive(lexeme_to_word);
    // Without a language model caller the vocabulary is complete at this point.
    if (!lm_caller) return 0;
    int const lm = lm_caller->Define_Vocab(number, name, total, *grammar, short(nSpecial),
                                           specialWords, nullptr);
    if (lm != 0) {
        KADO_TRACEF(Log(), ERROR, "LM define failed.");
        return lm;
    }
    return 0;
}

}  // namespace Kado
