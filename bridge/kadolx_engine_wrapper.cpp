// The engine bridge: the one object through which the server reaches the
// recognition engine.  This unit holds the object itself (its tables, the
// engine it makes, the library log levels), recognition set-up for a task
// and language, and grammar definition from older grammar packages.
//
// Nothing throws past an operation: each catches what the library raises and
// answers its failure.
#include "kadolx_engine_wrapper.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "corvane.h"
#include "kadolx_bridge.h"
#include "kadolx_engine.h"
#include "logfile.h"
#include "lxgp.h"
#include "masterlogger_kado.h"
#include "packagemngr_kado.h"
#include "resolve.h"
#include "server_text.h"
#include "session_log.h"
#include "shared_file_image.h"
#include "stretok.h"

namespace {

// The %s places are filled in order by reportInvalid and reportDefine, so a change to either text
// must be matched in the argument list of its function.
const char kMsgInvalidGrammar[] = "DRQAE0166W: %s %s: Invalid FSG/BGF file '%s'";
const char kMsgDefine[] = "DRQAE0508E: %s Grammar '%s' cannot be defined with language '%s'.";
const int kNumberOpen = 4;
const int kNumberInvalid = 97;
const int kNumberDefine = 179;
// The engine's error code for a grammar that needs a garbage model the
// language does not have.
const int kErrorNoGarbageModel = 113;
// The longest external file name, joined to the grammar's file name.
const size_t kFileNameLimit = 4096;
// The longest "Language-Models" list.
const size_t kLanguageModelListLimit = 207;
// The log of a zero probability, in the units of the in-class table.
const int kLogZero = -32512;
// Samples per millisecond when the engine tells no sample rate (8000 Hz).
const int kDefaultSamplesPerMs = 8;

// The server's two-bit level to the library's level.
const Kado::LogLevelEnum kLibraryLevel[4] = {static_cast<Kado::LogLevelEnum>(0), Kado::WARNING,
                                             Kado::INFO, Kado::DEBUG};

// One log component: mask is its two-bit field in the word Set_Log_Level takes, and number is its
// place in the value Set_Log_MultiLevel takes, above the low byte.
struct Component {
    const char* name;
    unsigned mask;
    unsigned number;
};
// The masks do not overlap and together fill all 32 bits, two bits to a component. The numbers are
// unique but do not follow the order of the masks, so neither can be worked out from the other.
const Component kComponents[16] = {
    {"ASRENG", 0xC0000000u, 1},   {"ASRWSI", 0x30000000u, 2},   {"ASRAUD", 0x0C000000u, 3},
    {"ASRSIG", 0x03000000u, 4},   {"ASRSTCK", 0x00C00000u, 18}, {"ASRDM", 0x00300000u, 17},
    {"ASRLM", 0x000C0000u, 7},    {"ASRAW", 0x00030000u, 8},    {"ASRTRN", 0x0000C000u, 9},
    {"ASRNBST", 0x00003000u, 10}, {"ASRCONF", 0x00000C00u, 11}, {"ASRSRCH", 0x00000300u, 12},
    {"ASRVOC", 0x000000C0u, 13},  {"ASRAPI", 0x00000030u, 14},  {"ASRSEQ", 0x0000000Cu, 15},
    {"ASRLAT", 0x00000003u, 16},
};

void engLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void engLog(const char* format, ...)
{
    // The level is tested before the arguments are touched, so a line that is switched off costs
    // no formatting. These lines are fixed at LOG_ENG, level 1; bridgeLog is the form for other
    // types and levels.
    if (!LoggerP || !LoggerP->IsOn(LOG_ENG, 1)) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(LOG_ENG, format, args);
    va_end(args);
}

void reportInvalid(const char* routine, const char* file)
{
    // Each argument goes in as a LOG_ARG_TEXT tag followed by its text, and the final 0 ends the
    // list. A null file is shown as an empty name.
    if (!LoggerP) return;
    LoggerP->Message(kNumberInvalid, kMsgInvalidGrammar, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                     routine, LOG_ARG_TEXT, LoggerP->filename_to_utf8(file ? file : ""), 0);
}

void reportDefine(const std::string& name, const std::string& language)
{
    if (!LoggerP) return;
    LoggerP->Message(kNumberDefine, kMsgDefine, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                     LoggerP->text_to_utf8(name.c_str()), LOG_ARG_TEXT,
                     LoggerP->text_to_utf8(language.c_str()), 0);
}

// Passing a null pointer to %s is undefined, so optional names go through here before they are
// logged.
const char* shown(const char* text) { return text ? text : "(none)"; }

// A member's pair of entries: key + ".data" (a pointer of type) and key +
// ".length".
void insertPair(Kado::ParamSet& params, const std::string& key, const char* type, const void* data,
                int length)
{
    // The entry holds an address, so whatever data points to must live as long as the entries are
    // used. Define_Grammar therefore keeps the image, and the resolver that owns rebuilt tables,
    // for as long as the grammar is defined.
    params.insert(key + ".data", type, data);
    params.insert(key + ".length", length);
}

// A member found through the view: its pair; false when it is not there.
bool insertMember(Kado::ParamSet& params, FilePKG* pkg, const char* member, const std::string& key,
                  const char* type)
{
    // Only a negative length means that the member is missing. A member of length 0 passes and is
    // entered as an empty pair, so a caller that needs content must test for a length below 1
    // itself, as is done for "fsg" and "bgf".
    const char* data = nullptr;
    int length = pkg->Find(member, &data);
    if (length < 0) return false;
    insertPair(params, key, type, data, length);
    return true;
}

std::string fileNameOf(const FilePKG* pkg) { return pkg && pkg->name ? pkg->name : ""; }

// How a table of the VID was read.
enum TableRead { kTableRead, kTableAbsent, kTableOutside };

// The table that tag names, through the VID resolver.  A VID names tables
// of its own package only ("[member]" or "[number]"): any other name is
// refused before anything is read.  A table that cannot be loaded counts as
// absent (the resolver has reported it); data and count are then null and 0.
TableRead readTable(Resolve& vid, const char* tag, int itemSize, void** data, int* count,
                    int optional, const char** path = nullptr)
{
    *data = nullptr;
    *count = 0;
    // Cleared first, so that the caller sees null after every result other than kTableRead.
    if (path) *path = nullptr;
    const char* value = vid.Lookup(tag, 0);
    if (value) {
        // One leading '*' is not part of the name and is skipped for the test: "*[abc]" passes as
        // "[abc]", while "abc" and "/dir/abc" are answered with kTableOutside.
        if (*value == '*') ++value;
        size_t length = std::strlen(value);
        // The length is tested first because the last character is read at length - 1, which an
        // empty value does not have.
        if (length < 2 || value[0] != '[' || value[length - 1] != ']') {
            engLog("    VID table %s = '%s' is not a member of its package.\n", tag, value);
            return kTableOutside;
        }
    }
    // A tag without a value gets this far too; the answer of File then decides whether the table
    // counts as read or absent.
    const char* found = vid.File(tag, itemSize, data, count, optional);
    if (!found || *count < 0) {
        *data = nullptr;
        *count = 0;
        return kTableAbsent;
    }
    if (path) *path = found;
    return kTableRead;
}

// A new buffer of count 32-bit words that the resolver owns in place of old.
uint32_t* replaceWithWords(Resolve& vid, void* old, int count)
{
    // At least one word is allocated, so a count of 0 still gives a buffer with a valid address.
    // The buffer is made as a char array because that is what is handed to the resolver.
    char* bytes = new char[static_cast<size_t>(count > 0 ? count : 1) * 4];
    vid.Delete(old, bytes);
    return reinterpret_cast<uint32_t*>(bytes);
}

uint16_t halfAt(const void* base, int i)
{
    // The value is copied byte by byte because a table inside a package may start at an odd
    // address, where reading through a uint16_t pointer would be undefined. The index is widened
    // before it is doubled, so a large i does not overflow an int.
    uint16_t value;
    std::memcpy(&value, static_cast<const char*>(base) + 2 * static_cast<size_t>(i), 2);
    return value;
}

std::string lmKey(const std::string& name, int i, const char* suffix)
{
    // For grammar "g", model 0 and suffix "lm_type" the key is "g.language_model.0.lm_type".
    return name + ".language_model." + std::to_string(i) + "." + suffix;
}

// One language model's stanza (current in vid) as the entries of model i.
// false when the model cannot be had; outside is set when the stanza names a
// table outside the package.
bool extractLanguageModel(Resolve& vid, Kado::ParamSet& params, const std::string& name, int i,
                          bool& outside)
{
    const char* text = nullptr;
    vid.Parameter("Language-Model-Type", text, nullptr, 0);
    // The type has no default, so a stanza without one is refused; the model kind below falls back
    // to "3-gram".
    if (!text) return false;
    params.insert(lmKey(name, i, "lm_type"), std::string(text));
    vid.Parameter("LM-Model", text, "3-gram", 0);
    params.insert(lmKey(name, i, "lm_model"), std::string(text ? text : "3-gram"));
    int number = 0;
    vid.Parameter("LM Effective Size", number, 0, INT_MIN + 1, INT_MAX, 0);
    params.insert(lmKey(name, i, "lm_effective_size"), number);

    void* data = nullptr;
    int count = 0;
    const char* path = nullptr;
    // The index and the data table are both required: an absent one ends this model with false,
    // and outside tells the caller whether the reason was a name pointing out of the package.
    // Entries made before a failure stay in params.
    TableRead read = readTable(vid, "LM-nGram-Index", 1, &data, &count, 0, &path);
    if (read == kTableOutside) outside = true;
    if (read != kTableRead) return false;
    insertPair(params, lmKey(name, i, "lm_ngram_index"), "int*", data, count);
    params.insert(lmKey(name, i, "lm_ngram_index") + ".file_name", std::string(path));

    read = readTable(vid, "LM-nGram-Data", 1, &data, &count, 0, &path);
    if (read == kTableOutside) outside = true;
    if (read != kTableRead) return false;
    insertPair(params, lmKey(name, i, "lm_ngram_data"), "short*", data, count);
    params.insert(lmKey(name, i, "lm_ngram_data") + ".file_name", std::string(path));

    // The class of each word: 32-bit classes as they are, or 16-bit ones
    // widened (0xFFFF, no class, becomes 0x1FFFFF).
    void* classes = nullptr;
    int words = 0;
    // Tells whether classes is a buffer made here, which may be written, or a table read in place,
    // which may not. The marking of classes further down depends on it.
    bool ownClasses = false;
    read = readTable(vid, "LM-ClassL-of-Word", 4, &classes, &words, 1);
    if (read == kTableOutside) outside = true;
    // An outside name ends the reading even though the table is optional. The 16-bit table is
    // tried only when the 32-bit one is absent.
    if (read == kTableOutside) return false;
    if (read == kTableAbsent) {
        void* half = nullptr;
        read = readTable(vid, "LM-Class-of-Word", 2, &half, &words, 1);
        if (read == kTableOutside) outside = true;
        if (read != kTableRead || words < 1) return false;
        uint32_t* wide = replaceWithWords(vid, half, words);
        for (int w = 0; w < words; ++w) {
            uint16_t c = halfAt(half, w);
            // Class 5 stays 5. Only 0xFFFF changes, because as a plain 65535 it would look like an
            // ordinary class number.
            wide[w] = c == 0xFFFF ? 0x1FFFFFu : c;
        }
        classes = wide;
        ownClasses = true;
    }
    if (words < 1) return false;
    insertPair(params, lmKey(name, i, "lm_class_of_word"), "int*", classes, words);

    // The in-class probabilities come either ready-made from the package or are worked out here
    // from the class sizes. The two cases fill the same keys differently.
    void* probs = nullptr;
    int probCount = 0;
    read = readTable(vid, "LM-InClass-Probs", 2, &probs, &probCount, 1);
    if (read == kTableOutside) outside = true;
    if (read == kTableOutside) return false;
    if (read == kTableRead) {
        if (probCount < 1) {
            engLog("\t?? LM-InClass-Probs file empty or incomplete ??\n");
            return false;
        }
        // For a ready-made table the pair's length is 1 and the real count goes into
        // lm_number_of_inclass_words. For the table worked out below, the length is the number of
        // classes and that entry is 0.
        insertPair(params, lmKey(name, i, "lm_in_class_probs"), "PROB_TYPE*", probs, 1);
        params.insert(lmKey(name, i, "lm_number_of_inclass_words"), probCount);
    } else {
        void* sizes = nullptr;
        int classCount = 0;
        // With no ready-made table the class sizes are required, so here absence is a failure.
        read = readTable(vid, "LM-Class-Size", 2, &sizes, &classCount, 0);
        if (read == kTableOutside) outside = true;
        if (read != kTableRead) return false;
        char* bytes = new char[static_cast<size_t>(classCount > 0 ? classCount : 1) * 2];
        vid.Delete(sizes, bytes);
        int16_t* table = reinterpret_cast<int16_t*>(bytes);
        // Class 0 has no size of its own: its entry is set to 0 and the loop starts at 1.
        if (classCount > 0) table[0] = 0;
        for (int j = 1; j < classCount; ++j) {
            // The cast restores the sign that halfAt drops: the stored 0xFFFB is read as 65531 and
            // becomes -5.
            int s = static_cast<int16_t>(halfAt(sizes, j));
            // A negative size is a flag as well as a size. For class 7 with size -5, each word of
            // class 7 becomes 0x100007, and the probability is then worked out from 5.
            if (s < 0) {
                // The class's words are marked; a table read in place from
                // the package is copied first, never written.
                if (!ownClasses) {
                    char* copy = new char[static_cast<size_t>(words) * 4];
                    std::memcpy(copy, classes, static_cast<size_t>(words) * 4);
                    vid.Delete(classes, copy);
                    classes = copy;
                    ownClasses = true;
                    // The pair was entered before the copy was made, so it is entered again;
                    // otherwise the entry would still point to the unmarked table.
                    insertPair(params, lmKey(name, i, "lm_class_of_word"), "int*", classes, words);
                }
                uint32_t* marks = static_cast<uint32_t*>(classes);
                for (int w = 0; w < words; ++w)
                    if (marks[w] == static_cast<uint32_t>(j))
                        marks[w] = static_cast<uint32_t>(j) | 0x100000u;
                // s is an int, so even the lowest 16-bit size, -32768, can be negated without
                // overflow.
                s = -s;
            }
            // Each word of a class of s words gets the probability 1/s, kept as 256 times its
            // base-10 logarithm. Size 1 gives 0, size 2 gives -77 and size 100 gives -512.
            // Subtracting 0.5 before the cast, which cuts toward zero, rounds these negative
            // values to the nearest whole number. An empty class gets kLogZero, since 1/0 has no
            // usable logarithm.
            table[j] = s == 0 ? static_cast<int16_t>(kLogZero)
                              : static_cast<int16_t>(256.0 * std::log10(1.0 / s) - 0.5);
        }
        insertPair(params, lmKey(name, i, "lm_in_class_probs"), "PROB_TYPE*", table, classCount);
        params.insert(lmKey(name, i, "lm_number_of_inclass_words"), 0);
    }

    float real = 0;
    vid.Parameter("LM Out of Vocab Fraction", real, 0.05, -3.0e38, 3.0e38, 0);
    params.insert(lmKey(name, i, "lm_out_of_vocab_fraction"), static_cast<double>(real));
    vid.Parameter("LM Transparent Word Prob", real, 0.01, -3.0e38, 3.0e38, 0);
    params.insert(lmKey(name, i, "lm_transparent_word_prob"), static_cast<double>(real));

    // The last required table. The boundary and context numbers after it have defaults, so nothing
    // beyond this point can refuse the model.
    read = readTable(vid, "LM-Lambdas", 12, &data, &count, 0);
    if (read == kTableOutside) outside = true;
    if (read != kTableRead) return false;
    insertPair(params, lmKey(name, i, "lm_lambdas"), "lambdas*", data, count);

    vid.Parameter("LM Sentence Boundary Number", number, -1, INT_MIN + 1, INT_MAX, 0);
    params.insert(lmKey(name, i, "lm_sentence_boundary_number"), number);
    vid.Parameter("LM Command Boundary Number", number, -1, INT_MIN + 1, INT_MAX, 0);
    params.insert(lmKey(name, i, "lm_command_boundary_number"), number);
    vid.Parameter("LM Global Context", number, 0, INT_MIN + 1, INT_MAX, 0);
    params.insert(lmKey(name, i, "lm_global_context"), number);
    return true;
}

bool extractLanguageModels(Resolve& vid, Kado::ParamSet& params, const std::string& name,
                           bool& outside)
{
    int number = 0;
    // A result other than 0 is taken to mean that the VID gives no number.
    int missingNumber =
        vid.Parameter("Number-Language-Models", number, INT_MIN, INT_MIN + 1, INT_MAX, 0);
    const char* list = nullptr;
    vid.Parameter("Language-Models", list, nullptr, 0);
    // A VID without a number or without a list simply has no language models. That is a success,
    // and no language model entry is made.
    if (missingNumber != 0 || !list) return true;
    // This is the number the VID claims, entered before any stanza is read. It stays in params
    // even when the loop below stops early.
    params.insert(name + ".language_model.number_of_language_models", number);
    if (number <= 0) return true;
    // A list of 207 characters is still read and one of 208 is refused.
    if (std::strlen(list) > kLanguageModelListLimit) {
        engLog("extract_params_for_lm, \"Language-Models\" longer than %d characters\n",
               static_cast<int>(kLanguageModelListLimit));
        return false;
    }
    // stretok works through writable text with a moving cursor, and the list belongs to the
    // resolver, so a copy is split. The copy includes the ending zero.
    std::vector<char> names(list, list + std::strlen(list) + 1);
    char* cursor = names.data();
    for (int i = 0; i < number; ++i) {
        // The cursor may be null once the text is used up, so it is tested before each call.
        // Running out of names before the claimed number is a failure; names beyond that number
        // are ignored.
        char* stanza = cursor ? stretok(&cursor, " ,\t\n", nullptr) : nullptr;
        if (!stanza) {
            engLog("extract_params_for_lm, found %d vocabs, expected %d\n", i, number);
            return false;
        }
        // This moves the resolver's current stanza and does not put it back. A caller must finish
        // with its own stanza before it asks for the language models, or set the stanza again
        // afterwards.
        vid.SetStanza(stanza);
        if (!extractLanguageModel(vid, params, name, i, outside)) return false;
    }
    return true;
}

// The slm_stack reading after the pool: the VID's vocabulary, tables,
// language models, "fmc" and externals.  outside is set when the VID names
// a table outside its package.
bool readStackVocabulary(FilePKG& pkg, Resolve& vid, Kado::ParamSet& params,
                         const std::string& file, const std::string& name, bool& outside)
{
    // The tables below are looked up in this stanza. They must all be read before
    // extractLanguageModels, which leaves another stanza current.
    vid.SetStanza("Vocabulary");
    const char* text = nullptr;
    vid.Parameter("Vocabulary-Type", text, "text", 0);
    // This is the VID's own type. Define_Grammar replaces it with "text" or "command" according to
    // its flag before the engine sees the entries.
    params.insert(name + ".Vocabulary-Type", std::string(text ? text : "text"));

    void* data = nullptr;
    int count = 0;
    TableRead read = readTable(vid, "Lex-To-Word", 4, &data, &count, 1);
    // The comma expression sets outside and then returns false, so that the caller can tell a
    // refused name from a table that is merely absent. The same form is used for the other tables
    // here.
    if (read == kTableOutside) return outside = true, false;
    if (read == kTableAbsent) {
        void* half = nullptr;
        // The older 16-bit table takes the place of "Lex-To-Word" and is then required. Its
        // numbers are widened unchanged: unlike a word class, 0xFFFF has no special meaning here
        // and becomes 65535.
        read = readTable(vid, "Word-Nums", 2, &half, &count, 0);
        if (read == kTableOutside) return outside = true, false;
        if (read != kTableRead) return false;
        uint32_t* wide = replaceWithWords(vid, half, count);
        for (int k = 0; k < count; ++k)
            wide[k] = halfAt(half, k);
        data = wide;
    }
    insertPair(params, name + ".lexeme_to_word", "int*", data, count);
    params.insert(name + ".builder_type", "package");

    read = readTable(vid, "Baseform-Nums", 4, &data, &count, 0);
    if (read == kTableOutside) return outside = true, false;
    if (read != kTableRead) return false;
    insertPair(params, name + ".lexeme_to_baseform", "int*", data, count);
    read = readTable(vid, "Word-Flags", 4, &data, &count, 0);
    if (read == kTableOutside) return outside = true, false;
    if (read != kTableRead) return false;
    insertPair(params, name + ".word_flags", "int*", data, count);

    void* offsets = nullptr;
    int offsetCount = 0;
    // The offsets are optional, and whether they are there decides which spelling table is read:
    // "Spellings" goes with offsets, "Word-Spellings" stands without them.
    read = readTable(vid, "Vocabulary Offsets", 4, &offsets, &offsetCount, 1);
    if (read == kTableOutside) return outside = true, false;
    void* spellings = nullptr;
    int spellingBytes = 0;
    TableRead spelled = read == kTableRead
                            ? readTable(vid, "Spellings", 1, &spellings, &spellingBytes, 0)
                            : readTable(vid, "Word-Spellings", 1, &spellings, &spellingBytes, 0);
    // Only an outside name is a failure here. Absent offsets, spellings or spell map are entered
    // below as a null pointer with length 0, so the keys exist in either case.
    if (spelled == kTableOutside) return outside = true, false;
    const char* resolveName = vid.Path() ? vid.Path() : file.c_str();
    // This must be entered before the externals are read: extract_params_for_embedded_grammar puts
    // it in front of an external name that starts with '['.
    params.insert(name + ".resolve_file_name", std::string(resolveName));
    insertPair(params, name + ".vocabulary_offsets", "int*", offsets, offsetCount);
    insertPair(params, name + ".spellings", "char*", spellings, spellingBytes);
    void* spellMap = nullptr;
    int spellMapBytes = 0;
    read = readTable(vid, "Word-SpellMap", 1, &spellMap, &spellMapBytes, 1);
    if (read == kTableOutside) return outside = true, false;
    insertPair(params, name + ".word_spellmap", "int*", spellMap, spellMapBytes);

    // The language models' result does not decide the reading, but a model
    // that names a table outside the package does.
    extractLanguageModels(vid, params, name, outside);
    if (outside) return false;

    if (!insertMember(params, &pkg, "fmc", name + ".fmc", "int*")) return false;

    // The language models have moved the current stanza, so it is set again before the externals
    // are listed.
    vid.SetStanza("Default-Externals");
    int externals = vid.Num_Tags("Default-Externals");
    // A negative count is taken as no externals, so the entry and the loop below both see 0.
    if (externals < 0) externals = 0;
    params.insert(name + ".num_externals", externals);
    for (int i = 0; i < externals; ++i) {
        const char* tagText = vid.Tag_Name("Default-Externals", i);
        if (!tagText) return false;
        std::string tag = tagText;
        void* bytes = nullptr;
        int length = 0;
        const char* path = vid.File(tag.c_str(), 1, &bytes, &length, 0);
        if (!path || length < 0) return false;
        std::string external = path;
        params.insert(name + ".externals." + tag + ".file_name", external);
        // For grammar "g" and tag "t" the entries go under "g.externals.t" and the parse handle
        // under "parse_handle.g.externals.t", which is where Define_Grammar collects it. One
        // external that cannot be read fails the whole grammar.
        if (!extract_params_for_embedded_grammar(bytes, length, params, external.c_str(), name,
                                                 "externals." + tag))
            return false;
    }
    return true;
}

// Undoes the records of handles accepted by the engine for name in this
// definition: each is unloaded from the engine and dropped from the tables.
void dropAccepted(KadoLxBridgeState& s, const std::string& name,
                  const std::vector<std::pair<std::string, int>>& accepted)
{
    // The engine is told first and the tables are cleared afterwards. The caller deletes the image
    // only after this, because the engine may still use the mapping until the grammar is unloaded.
    for (const auto& entry : accepted) {
        if (s.engineM) s.engineM->unloadGrammar(entry.second);
        s.grammarHandlesM.erase({entry.first, name});
        s.grammarNamesM.erase(entry.second);
        s.grammarTagsM.erase(entry.second);
        s.textVocabularyM.erase(entry.second);
        s.silentSpellingsM.erase(entry.second);
        s.definedHandlesM.remove(entry.second);
    }
    // These two tables are keyed by name, not by handle, and are filled only when a handle is
    // accepted. Erasing the image entry drops just the pointer; deleting the image is left to the
    // caller.
    if (!accepted.empty()) {
        s.grammarLanguagesM.erase(name);
        s.grammarImagesM.erase(name);
    }
}

}  // namespace

// Closes the grammar's own parse handle and those of its externals, and removes them from the
// tables. A name without entries is left alone, so failure paths can call this without knowing how
// far the definition got, and a second call does nothing.
void closeParseHandles(KadoLxBridgeState& s, const std::string& name)
{
    auto externals = s.externalParseHandlesM.find(name);
    if (externals != s.externalParseHandlesM.end()) {
        for (auto& entry : externals->second)
            lxgpClose(entry.second);
        s.externalParseHandlesM.erase(externals);
    }
    auto own = s.parseHandlesM.find(name);
    if (own != s.parseHandlesM.end()) {
        lxgpClose(own->second);
        s.parseHandlesM.erase(own);
    }
}

// Defining or initialising something for one client can change which composition the engine has
// active. This puts back the one that is needed: the language of the running utterance if there is
// one, otherwise that of an enabled grammar.
void bridgeKeepEnabledGrammarsActive(KadoLxBridgeState& s)
{
    if (!s.engineM) return;
    // Another client's grammar or language must not take the rest of the
    // running utterance into its composition.
    if (s.is_recording && !s.utteranceLanguageM.empty()) {
        // When the utterance's language is already active nothing is called. When it cannot be
        // made active, the enabled grammars are tried below.
        if (s.activeLanguageM == s.utteranceLanguageM ||
            bridgeActivateLanguage(s, s.utteranceLanguageM))
            return;
    }
    if (s.enabledHandlesM.empty()) return;
    // The handles are tried one at a time from the back of the list, and the first that can be
    // activated ends the search. The log line is reached only when every one of them failed.
    for (auto it = s.enabledHandlesM.rbegin(); it != s.enabledHandlesM.rend(); ++it) {
        int id = *it;
        if (bridgeActivate(s, 1, &id, nullptr)) return;
    }
    engLog("The enabled grammars could not be made active again\n");
}

// --- shared helpers -----------------------------------------------------------

void bridgeLog(int type, int level, const char* format, ...)
{
    // The text is built only when this type and level are switched on. Callers may log before the
    // logger exists; such lines are dropped.
    if (!LoggerP || !LoggerP->IsOn(type, level)) return;
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(type, format, args);
    va_end(args);
}

double bridgeWallMs()
{
    // Milliseconds since 1970 with the microseconds as a fraction: 2 s and 500000 us give 2500.0.
    // This clock can jump when the system time is set.
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_usec) * 0.001;
}

std::string bridgeAudioFormat(KadoLxBridgeState& s)
{
    try {
        if (!s.engineM) return std::string();
        Kado::ParamSet query;
        // The entry is made first with an empty value, and getParam is then asked to fill the same
        // set. Having no engine, a refusal and an exception all end as the empty string, which
        // bridgeFeedsAudioFormat accepts.
        query.insert("audio_format", std::string());
        if (!s.engineM->getParam(query)) return std::string();
        return query.find_string("audio_format", std::string());
    } catch (...) {
        return std::string();
    }
}

bool bridgeFeedsAudioFormat(const std::string& format)
{
    // An empty format means that the engine told none, and this is not held against the package.
    // Only a format that is named and is neither of these two is refused.
    return format.empty() || format == "short_linear" || format == "float";
}

int bridgeSamplesPerMs(KadoLxBridgeState& s)
{
    // Only a rate the engine really told is kept. The default is returned without being stored, so
    // the engine is asked again at the next call, perhaps after a package has been loaded.
    if (s.samplesPerMsM > 0) return s.samplesPerMsM;
    int rate = -1;
    try {
        if (s.engineM) {
            Kado::ParamSet query;
            query.insert("sample-rate", -1);
            if (s.engineM->getParam(query)) rate = query.find_int("sample-rate", -1);
        }
    } catch (...) {
        rate = -1;
    }
    // The division drops the remainder: 16000 gives 16 and 11025 gives 11. A rate below 1000 would
    // give 0, so it falls back to the default of 8 instead.
    if (rate >= 1000) {
        s.samplesPerMsM = rate / 1000;
        return s.samplesPerMsM;
    }
    return kDefaultSamplesPerMs;
}

// --- the engine ---------------------------------------------------------------

KadoLxEngineMade MakeKadoLxEngine(Kado::AsrEngine::Callbacks* callbacks)
{
    Kado::KadoLxEngine* engine = new Kado::KadoLxEngine(callbacks, Kado::ParamSet());
    KadoLxEngineMade made;
    made.engine = engine;
    // The error object is part of the engine, so this pointer is good only as long as the engine
    // lives.
    made.error = &engine->errorInfoM;
    return made;
}

// The constructor makes its engine through this pointer, so another factory has to be set before
// the bridge is made.
KadoLxEngineFactory kadolxEngineFactory = MakeKadoLxEngine;

// The start-up makes the one bridge; the server installs its side.
KadoLxEngineWrapper* kadolxEngineWrapper = nullptr;
// Null until the server installs its side. The call-backs test it before each use, so whatever
// happens earlier is dropped.
KadoLxServer* kadolxServer = nullptr;

// Gives code outside the class, such as the call-backs, the state all parts of the bridge share.
// The reference ends with the wrapper.
KadoLxBridgeState& BridgeState(KadoLxEngineWrapper& wrapper) { return *wrapper.state_; }

KadoLxEngineWrapper::KadoLxEngineWrapper() : state_(new KadoLxBridgeState())
{
    KadoLxBridgeState& s = *state_;
    // The call-back object comes before the engine because the factory passes it to the engine as
    // it is made.
    s.callbackM = new CallBack();
    KadoLxEngineMade made = kadolxEngineFactory(s.callbackM);
    s.engineM = made.engine;
    s.engineErrorM = made.error;
    for (const Component& c : kComponents)
        s.componentMasksM[c.mask] = c.name;
    // The low byte of the key is filled with ones because Set_Log_MultiLevel uses that byte for
    // the level: ASRAUD, number 3, is kept under 0x3FF.
    for (const Component& c : kComponents)
        s.componentNumbersM[(c.number << 8) | 0xFFu] = c.name;
}

KadoLxEngineWrapper::~KadoLxEngineWrapper()
{
    KadoLxBridgeState& s = *state_;
    for (SharedFileImage* image : s.packageImagesM)
        delete image;
    s.packageImagesM.clear();
    // closeParseHandles erases the entry it is given, so begin() moves on and the loop ends. The
    // name passed is the key of that entry and must not be used after the call.
    while (!s.parseHandlesM.empty())
        closeParseHandles(s, s.parseHandlesM.begin()->first);
    // Closes the externals of names that have no parse handle of their own, which the loop above
    // does not reach.
    for (auto& entry : s.externalParseHandlesM)
        for (auto& handle : entry.second)
            lxgpClose(handle.second);
    s.externalParseHandlesM.clear();
    // A resolver reads through a view of its grammar's mapping, so the resolvers are deleted
    // before the grammar images.
    for (auto& entry : s.vidResolversM)
        delete entry.second;
    s.vidResolversM.clear();
    for (auto& entry : s.grammarImagesM)
        delete entry.second;
    s.grammarImagesM.clear();
    // The engine was given the call-back object, so it has to be gone before that object is
    // deleted.
    delete s.engineM;
    s.engineM = nullptr;
    delete s.callbackM;
    s.callbackM = nullptr;
    for (auto& entry : s.garbageModelsM)
        delete entry.second.image;
    s.garbageModelsM.clear();
    delete state_;
}

// --- logging control ----------------------------------------------------------

int KadoLxEngineWrapper::Set_Log_Level(unsigned level_word)
{
    try {
        Kado::MasterLogger* master = Kado::MasterLogger::getSingleton();
        if (!master || !master->is_ready()) return 0;
        for (const auto& component : state_->componentMasksM) {
            // Masks out the component's two bits and shifts them down in pairs. For 0x08000000 and
            // ASRAUD, 13 shifts leave 2, which is Kado::INFO in kLibraryLevel. A field of 0 needs
            // no shift and gives entry 0 of that table.
            unsigned v = level_word & component.first;
            while (v > 3)
                v >>= 2;
            // Several loggers can belong to one component and all of them get the level. The table
            // is filled by initialize, so with no loggers in it nothing is set and the answer is
            // still 1.
            for (const auto& logger : state_->loggerComponentsM)
                if (logger.second == component.second)
                    master->set_log_level(logger.first, kLibraryLevel[v]);
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int KadoLxEngineWrapper::Set_Log_MultiLevel(int value)
{
    try {
        Kado::MasterLogger* master = Kado::MasterLogger::getSingleton();
        if (!master || !master->is_ready()) return 0;
        // The bits above the low byte are the component number: 0x302 becomes 0x3FF and finds
        // ASRAUD. The low byte, 2 here, goes to the library as its own level, without passing
        // through kLibraryLevel.
        auto component = state_->componentNumbersM.find(static_cast<unsigned>(value) | 0xFFu);
        // A component number without an entry changes nothing.
        if (component == state_->componentNumbersM.end()) return 1;
        for (const auto& logger : state_->loggerComponentsM) {
            if (logger.second != component->second) continue;
            master->set_log_level(logger.first, static_cast<Kado::LogLevelEnum>(value & 0xFF));
            // Only the first logger found for the component is set here, whereas Set_Log_Level
            // sets every one.
            break;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int KadoLxEngineWrapper::Set_LogId(const char* text)
{
    try {
        Kado::MasterLogger* master = Kado::MasterLogger::getSingleton();
        if (!master || !master->is_ready()) return 0;
        master->set_logging_id(text ? text : "");
        return 1;
    } catch (...) {
        return 0;
    }
}

// --- recognition set-up -------------------------------------------------------

namespace {

// A file's name for comparing two initialisations: the resolved path when
// the file exists, the name as given otherwise.
std::string resolvedFileName(const char* name)
{
    // No name and an empty name both give an empty string, so two initialisations without a
    // parameter file compare as equal.
    if (!name || !*name) return std::string();
    // With a null second argument realpath allocates the result, which is therefore copied and
    // freed here.
    char* real = realpath(name, nullptr);
    if (!real) return name;
    std::string resolved(real);
    std::free(real);
    return resolved;
}

// The most bytes of a task's parameter file: such a file sets a few dozen
// entries, so this is thousands of times any real one.
const long long kMostParameterFileBytes = 4ll << 20;

// Reads the task's parameter file into params: a regular file of at most
// kMostParameterFileBytes, opened without waiting (its name is never a
// command or a stream).  false with the reason in error.
bool readParameterFile(const char* path, Kado::ParamSet& params, std::string& error)
{
    struct stat status;
    int fd = open_regular_file(path, O_RDONLY, 0, &status);
    if (fd < 0) {
        error = std::string("Unable to open file: ") + path;
        return false;
    }
    std::string text;
    // The size is tested before the buffer is made, so an oversized file, above 4194304 bytes,
    // costs neither memory nor reading.
    bool whole = status.st_size <= kMostParameterFileBytes;
    if (whole) {
        text.resize(static_cast<size_t>(status.st_size));
        size_t done = 0;
        // read may return less than asked or be interrupted by a signal, so it is repeated until
        // the size is reached. If the file has shrunk since it was opened, read returns 0 and the
        // text is cut to what was read.
        while (done < text.size()) {
            ssize_t got = read(fd, &text[done], text.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        text.resize(done);
    }
    // Closed before either result is looked at, so no path below leaves the descriptor open.
    close(fd);
    if (!whole) {
        error = std::string("File is larger than the most read: ") + path;
        return false;
    }
    try {
        std::istringstream in(text);
        params.set_name(path);
        params.read_stream(in, path, path);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

// The engine's initialisation from the mapped package: told the image's
// length when the engine takes it, so that it reads nothing past the file.
bool initializeEngine(KadoLxBridgeState& s, SharedFileImage* image, const Kado::ParamSet& params)
{
    if (!s.engineM) return false;
    // The engine's interface takes a pointer to non-const data although the image's is const,
    // hence the cast.
    char* data = const_cast<char*>(image->data);
    // Only a Kado::KadoLxEngine takes the length. Another engine made through kadolxEngineFactory
    // gets the plain call.
    if (auto* engine = dynamic_cast<Kado::KadoLxEngine*>(s.engineM))
        return engine->initialize(data, static_cast<size_t>(image->length), params);
    return s.engineM->initialize(data, params);
}

}  // namespace

// Loads a package for a language and optionally an adapted model. The package and parameter file
// are checked first, then the garbage model is kept for later grammars, then the engine is asked
// unless the same set-up is already known, and last the package's loggers are recorded. Each
// failure before the engine is asked releases the image again.
bool KadoLxEngineWrapper::initialize(const char* package, const char* parameter_file,
                                     const char* language, const char* adapted_model,
                                     const char* garbage_model)
{
    KadoLxBridgeState& s = *state_;
    try {
        engLog("Initialize engine - package: %s, params: %s, adapated-am: %s\n", shown(package),
               shown(parameter_file), shown(adapted_model));
        if (!package || !*package) {
            engLog("No package name specified\n");
            return false;
        }
        SharedFileImage* image = new SharedFileImage(package, 0, 0);
        // The object is always made; a message in it means that the file could not be mapped. It
        // has not been put in the list yet, so it is simply deleted.
        if (image->message) {
            delete image;
            engLog("Error in the package\n");
            return false;
        }
        s.packageImagesM.push_front(image);
        // A package the engine has not taken is not kept: every session of
        // the task would otherwise leave its mapping and open file behind.
        auto release = [&s, image] {
            s.packageImagesM.remove(image);
            delete image;
        };
        // The engine takes the package's own size for its length: a package
        // that claims more than the file is refused here.
        Kado::PackageMngr manager(image->data, static_cast<size_t>(image->length));
        if (!manager.is_valid()) {
            engLog("Error in the package\n");
            release();
            return false;
        }

        Kado::ParamSet params;
        if (parameter_file && *parameter_file) {
            std::string error;
            if (!readParameterFile(parameter_file, params, error)) {
                engLog("Error in the par file:  %s\n", error.c_str());
                release();
                return false;
            }
        }
        const std::string lang = language ? language : "";
        std::string engineLanguage = lang;
        // Language "en_US" with adapted model "x" becomes "en_US.x". The engine is told this
        // longer name, while garbage models and grammars are looked up by the plain "en_US".
        if (adapted_model) engineLanguage += std::string(".") + adapted_model;

        if (garbage_model && *garbage_model) {
            // One garbage model is kept per plain language and the first one loaded stays. A later
            // name for the same language is logged and ignored, and the initialisation goes on.
            if (s.garbageModelsM.find(lang) == s.garbageModelsM.end()) {
                engLog("Loading garbage model %s\n", garbage_model);
                SharedFileImage* garbage = new SharedFileImage(garbage_model, 0, 0);
                if (garbage->message ||
                    !Kado::PackageMngr(garbage->data, static_cast<size_t>(garbage->length))
                         .is_valid()) {
                    delete garbage;
                    engLog("Error in the package\n");
                    release();
                    return false;
                }
                Kado::PackageMngr garbageManager(garbage->data,
                                                 static_cast<size_t>(garbage->length));
                // The entry is made only after the file has been found valid, so a bad file leaves
                // nothing behind and a later call can try again. The image is stored with the
                // parameters taken from it and is deleted only with the bridge.
                GarbageModelInfo& info = s.garbageModelsM[lang];
                garbageManager.extractParam(info.params, "");
                // The default name, such as "en_US.common". Define_Grammar uses it when the
                // defining client has chosen none for this language.
                info.name = lang + ".common";
                info.image = garbage;
            } else {
                engLog("Second attempt to load a garbage model for language %s ignored\n",
                       lang.c_str());
            }
        }

        // Entered after the parameter file has been read, so the language asked for goes in last.
        params.insert("language", engineLanguage, "");
        engLog("loading language: %s\n", engineLanguage.c_str());
        // The engine keeps one composition per language: a language this
        // bridge already set up from the same package and parameter file is
        // used as it is (the new image is not needed); with other files the
        // engine is asked and refuses.
        const std::pair<std::string, std::string> source(resolvedFileName(package),
                                                         resolvedFileName(parameter_file));
        auto known = s.engineSourcesM.find(engineLanguage);
        const bool repeated = known != s.engineSourcesM.end() && known->second == source;
        // For a repeated set-up the engine is not called at all, and the result is a success.
        bool ok = repeated || initializeEngine(s, image, params);
        if (ok && !repeated) {
            // The server hands over 16-bit samples: a composition reading
            // another format is fed floats made from them, or refused.  The
            // format is the new composition's, asked while the engine has
            // made it active; then the enabled grammars' is active again:
            // another session's language must not take them out of the
            // search.
            s.activeLanguageM = engineLanguage;
            const std::string format = bridgeAudioFormat(s);
            bridgeKeepEnabledGrammarsActive(s);
            if (!bridgeFeedsAudioFormat(format)) {
                engLog("The package's audio format %s is not one the server feeds\n",
                       format.c_str());
                // The image is not released here, because the engine has already taken the
                // package. The language is not recorded either, so this call adds nothing that
                // Define_Grammar could define a grammar with.
                return false;
            }
        }
        if (ok && !repeated) {
            // One plain language can lead to several engine languages, for example "en_US" to both
            // "en_US" and "en_US.x". Define_Grammar walks this table and defines a grammar for
            // each of them.
            s.engineLanguagesM.insert({lang, engineLanguage});
            s.engineSourcesM[engineLanguage] = source;
        } else if (!ok) {
            engLog("Error in kado engine initialization: %s\n",
                   s.engineErrorM ? s.engineErrorM->get_message().c_str() : "");
        }

        // Whatever the engine answered, the package's loggers are mapped to
        // the server's log components.
        Kado::ParamSet dump;
        // Has its own try because trouble in the dump must not change the answer for an engine
        // that is already initialised.
        try {
            manager.extractParamDump(dump, "", "");
        } catch (const std::exception& e) {
            engLog("Error in the package's parameters: %s\n", e.what());
        }
        dump.insert(params, "");
        // Each entry below "TarnLogger" gives a logger's name and the name of its component.
        // Set_Log_Level and Set_Log_MultiLevel compare that value with the names in kComponents.
        Kado::ParamSet view(dump, "TarnLogger", true);
        for (Kado::ParamIter it(view); it; ++it) {
            s.loggerComponentsM[it.get_name()] = it.get_value();
            Kado::LoggerConfiguration::tlklog_name_array[it.get_name()] = it.get_value();
        }
        // The engine keeps no composition it refused.
        if (repeated || !ok) release();
        return ok;
    } catch (const std::exception& e) {
        engLog("Error in kado engine initialization: %s\n", e.what());
        return false;
    } catch (...) {
        return false;
    }
}

// --- grammar packages ---------------------------------------------------------

bool extract_bsfpool(Kado::ParamSet& params, FilePKG* pkg, const std::string& prefix)
{
    // The prefix must bring its own final dot: "g." gives "g.BsfPool.Standard_Baseforms.". On
    // failure the entries already made stay in params, so a caller must not use the set after
    // false.
    const std::string key = prefix + "BsfPool.Standard_Baseforms.";
    params.insert(key + "from_package", true);
    params.insert(key + "File-Prefix", fileNameOf(pkg));
    if (!insertMember(params, pkg, "bof", key + "Offsets", "void*")) return false;
    params.insert(key + "builder_type", "package");
    if (!insertMember(params, pkg, "pbc", key + "Baseforms", "void*")) return false;
    params.insert(key + "old_format", true);
    return true;
}

bool extract_params_for_fsg(FilePKG* pkg, Kado::ParamSet& params, const std::string& name)
{
    const char* data = nullptr;
    int length = pkg->Find("fsg", &data);
    // An empty "fsg" is refused here, while the members read through insertMember below may be
    // empty as long as they are present.
    if (length < 1) {
        reportInvalid("extract_params_for_fsg", "");
        return false;
    }
    insertPair(params, name + ".fsg", "void*", data, length);
    if (!extract_bsfpool(params, pkg, name + ".")) return false;
    for (const char* member : {"fmc", "l2w", "tlb"})
        if (!insertMember(params, pkg, member, name + "." + member, "int*")) return false;
    return true;
}

bool extract_params_for_embedded_grammar(void* data, int length, Kado::ParamSet& params,
                                         const char* file, const std::string& name,
                                         const std::string& external)
{
    static const char kRoutine[] = "extract_params_for_embedded_grammar";
    const std::string key = name + "." + external;
    std::string whole = file ? file : "";
    // A name that starts with '[' is a member of the outer package. With resolve_file_name
    // "/g/a.pkg" the external "[x]" becomes "/g/a.pkg[x]". The limit is tested after this joining,
    // on the whole name.
    if (!whole.empty() && whole[0] == '[')
        whole = params.find_string(name + ".resolve_file_name", "") + whole;
    if (whole.size() > kFileNameLimit) {
        engLog("    %s: external file name longer than %d characters\n", kRoutine,
               static_cast<int>(kFileNameLimit));
        return false;
    }
    params.insert(key + ".file_name", whole);
    // Null data is given the length 0, whatever length the caller passed, so no byte is read
    // through the null pointer.
    FilePKG pkg(data, data ? length : 0, whole.c_str());
    if (pkg.count < 1) {
        reportInvalid(kRoutine, whole.c_str());
        return false;
    }
    const char* fsg = nullptr;
    int fsgLength = pkg.Find("fsg", &fsg);
    if (fsgLength < 1) {
        reportInvalid(kRoutine, whole.c_str());
        return false;
    }
    insertPair(params, key + ".fsg", "void*", fsg, fsgLength);

    // An external without a binary grammar has no language to check.
    const char* bgf = nullptr;
    int bgfLength = pkg.Find("bgf", &bgf);
    void* handle = nullptr;
    // The parser is opened only when there is something to read, and the handle is valid only
    // after a result of 0.
    if (bgfLength < 1 || lxgpOpen(bgf, bgfLength, 8, &handle) != 0) {
        reportInvalid(kRoutine, whole.c_str());
        return false;
    }
    // The handle goes into params at once, before the checks that can still fail. Define_Grammar
    // collects the handles even after a failure and closes them; one not entered here would stay
    // open.
    params.insert("parse_handle." + key, "void*", handle);

    if (!extract_bsfpool(params, &pkg, key + ".")) return false;
    if (!insertMember(params, &pkg, "fmc", key + ".fmc", "int*")) return false;
    const char* language = nullptr;
    lxgpLanguage(handle, &language);
    // An external must have exactly the language of the grammar that contains it, which
    // get_params_from_old_package has already entered under the grammar's name.
    if (params.find_string(name + ".language", "") != (language ? language : "")) return false;
    for (const char* member : {"l2w", "tlb"})
        if (!insertMember(params, &pkg, member, key + "." + member, "int*")) return false;
    return true;
}

bool extract_params_for_lm(Resolve* vid, Kado::ParamSet& params, const std::string& name)
{
    if (!vid) return false;
    bool outside = false;
    // Here a model that cannot be read is a failure, unlike in readStackVocabulary, where only a
    // table outside the package decides.
    return extractLanguageModels(*vid, params, name, outside) && !outside;
}

bool get_params_from_old_package(SharedFileImage* image, Kado::ParamSet& params,
                                 const std::string& file, const std::string& name,
                                 std::unique_ptr<Resolve>& vid)
{
    static const char kRoutine[] = "DC_Vocab::Define_Grammar";
    if (!image || !image->data || image->length < 0) {
        reportInvalid(kRoutine, file.c_str());
        return false;
    }
    FilePKG pkg(image->data, image->length, file.c_str());
    if (pkg.broken) {
        reportInvalid(kRoutine, file.c_str());
        return false;
    }
    const char* bgf = nullptr;
    int bgfLength = pkg.Find("bgf", &bgf);
    // Every kind of package needs a binary grammar: the language and the parse handle come from
    // it, whichever of the three kinds follows.
    if (bgfLength < 1) {
        engLog("No BGF found in grammar package!\n");
        return false;
    }
    void* handle = nullptr;
    if (lxgpOpen(bgf, bgfLength, 8, &handle) != 0) {
        engLog("Failed to open grammar parser!\n");
        return false;
    }
    const char* language = nullptr;
    lxgpLanguage(handle, &language);
    params.insert(name + ".file_name", file);
    params.insert(name + ".language", std::string(language ? language : ""));
    // Entered before the package kind is looked at, so that Define_Grammar finds the handle and
    // can close it even when the rest of the package is refused.
    params.insert("parse_handle." + name, "void*", handle);

    // The kinds are tested in the order "fsm", "vid", "fsg", and the first member present decides.
    // A package holding both "fsm" and "vid" is read as viterbi_televit.
    if (pkg.Present("fsm")) {
        const char* fsm = nullptr;
        int fsmLength = pkg.Find("fsm", &fsm);
        params.insert(name + ".package_type", "viterbi_televit");
        // Define_Grammar reads this pair again for silent_spellings; for the other kinds it finds
        // no such entry and passes null and 0.
        insertPair(params, name + ".graph_file", "void*", fsm, fsmLength);
        params.insert(name + ".builder_type", "package");
        return true;
    }
    if (pkg.Present("vid")) {
        params.insert(name + ".package_type", "slm_stack");
        if (!extract_bsfpool(params, &pkg, name + ".")) {
            engLog("Failed to extract pool from grammar!\n");
            return false;
        }
        const char* text = nullptr;
        int textLength = pkg.Find("vid", &text);
        // The resolver is handed back through vid because it owns the tables rebuilt here, and the
        // entries in params point to them. The caller has to keep it as long as the grammar.
        vid.reset(new Resolve("VID-File", 3, 5));
        // The resolver reads the members through a view of the mapping,
        // which stays the caller's.
        SharedFileImage* view = new SharedFileImage(image->length, image->data);
        if (vid->open(file.c_str(), view, textLength, text) != 0) {
            // The view is deleted here only because open failed; after a successful open this
            // function leaves it to the resolver.
            delete view;
            if (LoggerP)
                LoggerP->Message(kNumberOpen, kMsgOpen, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                                 "DC_Vocab::DefineGrammar", LOG_ARG_TEXT,
                                 LoggerP->filename_to_utf8(file.c_str()), 0);
            return false;
        }
        bool outside = false;
        bool ok = readStackVocabulary(pkg, *vid, params, file, name, outside);
        // Only a table outside the package is reported as an invalid file here; other failures
        // just give false.
        if (outside) reportInvalid(kRoutine, file.c_str());
        return ok;
    }
    if (pkg.Present("fsg")) {
        params.insert(name + ".package_type", "fsg_stack");
        return extract_params_for_fsg(&pkg, params, name);
    }
    reportInvalid(kRoutine, file.c_str());
    return false;
}

// Defines one grammar in every engine language recorded for its own language, all or nothing, and
// answers 1 or 0. The package is read into params, the parse handles are moved from there to the
// bridge's tables, and then the engine is asked once per engine language.
unsigned char KadoLxEngineWrapper::Define_Grammar(const char* name_text, const char* file_text,
                                                  int owner, char* language, int flag)
{
    KadoLxBridgeState& s = *state_;
    if (!name_text) return 0;
    const std::string name = name_text;
    const std::string file = file_text ? file_text : "";
    // A name can be defined only once at a time. A second attempt answers 0 before the file is
    // opened and leaves the first definition untouched.
    if (s.grammarLanguagesM.count(name)) return 0;

    SharedFileImage* image = nullptr;
    std::unique_ptr<Resolve> vid;
    std::vector<std::pair<std::string, int>> accepted;
    try {
        image = new SharedFileImage(file.c_str(), 0, 0);
        if (image->message) {
            engLog("Define_Grammar: Shared file image FAILED due to %s!\n", image->message);
            delete image;
            return 0;
        }
        Kado::ParamSet params;
        // A false outcome is not acted on yet: params may already hold open parse handles, which
        // must first be moved to the tables so that closeParseHandles can find them.
        bool outcome = get_params_from_old_package(image, params, file, name, vid);
        const std::string grammarLanguage = params.find_string(name + ".language", "");
        // The caller's buffer must hold KADOLX_LANGUAGE_SIZE bytes. A longer name is cut but still
        // ends with a zero, and the buffer is also written when the definition fails, empty if no
        // language was found.
        if (language) std::snprintf(language, KADOLX_LANGUAGE_SIZE, "%s", grammarLanguage.c_str());

        auto garbage = s.garbageModelsM.find(grammarLanguage);
        if (garbage != s.garbageModelsM.end()) {
            // The name the defining client chose for the language, else
            // the language's own.
            const std::map<std::string, std::string>& chosen =
                bridgeSettingsOf(s, owner).garbageNames;
            auto mine = chosen.find(grammarLanguage);
            const std::string& garbageName =
                mine != chosen.end() ? mine->second : garbage->second.name;
            engLog("Using garbage model %s for grammar %s\n", garbageName.c_str(), name.c_str());
            Kado::ParamSet below(garbage->second.params, garbageName, false);
            // The chosen model's entries are placed below the grammar's own "mini_graph_file" key,
            // so they reach the engine together with the grammar.
            params.insert(below, name + ".mini_graph_file");
        }

        const std::string handleKey = "parse_handle." + name;
        void* handle = params.find_ptr(handleKey, "void*", nullptr);
        // The bridge keeps the grammar's handle in parseHandlesM from here on, so its entry is
        // taken out of the set the engine is given.
        params.erase(handleKey);
        if (!handle) {
            engLog("Define_Grammar: Parse handle FAILED!\n");
            outcome = false;
        }
        s.parseHandlesM[name] = handle;
        std::map<std::string, void*>& externals = s.externalParseHandlesM[name];
        externals.clear();
        {
            // The view starts below "parse_handle.<name>.externals", so the names it gives are the
            // bare tags, and these become the keys of the externals' table.
            Kado::ParamSet view(params, handleKey + ".externals", false);
            for (Kado::ParamIter it(view); it; ++it) {
                void* external = view.find_ptr(it.get_name(), "void*", nullptr);
                if (!external) {
                    engLog("Define_Grammar: Parse handle in embedded grammar FAILED!\n");
                    outcome = false;
                }
                externals[it.get_name()] = external;
            }
        }

        bool textVocabulary = false;
        if (params.find_string(name + ".package_type", "") == "slm_stack") {
            // For this kind the caller's flag decides the vocabulary type, not the VID: any value
            // other than 0 means "text". The entry read from the VID is replaced.
            params.insert(name + ".Vocabulary-Type", flag ? "text" : "command");
            textVocabulary = flag != 0;
        }

        auto range = s.engineLanguagesM.equal_range(grammarLanguage);
        // No initialised engine language matches the grammar's. Nothing has been given to the
        // engine yet, so only the parse handles and the image have to go.
        if (range.first == range.second) {
            reportDefine(name, grammarLanguage);
            closeParseHandles(s, name);
            engLog("Define_Grammar: Grammar language MISMATCH!\n");
            delete image;
            return 0;
        }
        for (auto it = range.first; it != range.second; ++it) {
            const std::string& engineLanguage = it->second;
            int id = -1;
            // A package that could not be read never reaches the engine.
            if (outcome && s.engineM) {
                // Replaced on each round, so one set of entries serves all engine languages;
                // grammarLanguage still holds the plain name.
                params.insert(name + ".language", engineLanguage);
                id = s.engineM->defineGrammar(params, name.c_str());
                if (id < 0) {
                    std::string shownLanguage = engineLanguage;
                    if (s.engineErrorM && s.engineErrorM->get_code() == kErrorNoGarbageModel)
                        shownLanguage += " with garbage model";
                    reportDefine(name, shownLanguage);
                    outcome = false;
                }
            }
            // If two engine languages match and the engine answers 4 for the first and -1 for the
            // second, handle 4 is unloaded and its records are erased before the image is deleted.
            // A grammar is never left defined in only some of its languages.
            if (!outcome) {
                // The engine keeps nothing that points into the mapping.
                dropAccepted(s, name, accepted);
                closeParseHandles(s, name);
                engLog("Unabled to define grammar \"%s\" with language \"%s\"\n", name.c_str(),
                       engineLanguage.c_str());
                delete image;
                return 0;
            }
            // Noted before the tables are filled, so an exception in the middle of the lines below
            // still lets dropAccepted remove this handle and whatever was recorded for it.
            accepted.emplace_back(engineLanguage, id);
            s.grammarLanguagesM[name] = grammarLanguage;
            s.grammarHandlesM[{engineLanguage, name}] = id;
            s.grammarNamesM[id] = name;
            s.grammarImagesM[name] = image;
            s.grammarTagsM[id] = owner;
            s.textVocabularyM[id] = textVocabulary;
            s.silentSpellingsM[id] =
                silent_spellings(params.find_ptr(name + ".graph_file.data", "void*", nullptr),
                                 params.find_int(name + ".graph_file.length", 0));
            s.definedHandlesM.push_front(id);
            engLog("Defined grammar \"%s\" with language \"%s\"\n", name.c_str(),
                   engineLanguage.c_str());
        }
        // Only a success moves the resolver to the bridge's table; on the other paths the
        // unique_ptr deletes it.
        if (vid) s.vidResolversM[name] = vid.release();
        return 1;
    } catch (const std::exception& e) {
        engLog("Define_Grammar: %s\n", e.what());
    } catch (...) {
        engLog("Define_Grammar: unexpected failure\n");
    }
    // Both handlers end here, with the same order as the failure in the loop: engine and tables
    // first, then the parse handles, then the image. If the image could not even be made, the
    // pointer is null and deleting it does nothing.
    dropAccepted(s, name, accepted);
    closeParseHandles(s, name);
    delete image;
    return 0;
}
