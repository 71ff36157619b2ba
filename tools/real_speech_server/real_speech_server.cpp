/*
 * Packs recognition vocabularies and grammars into single package images for a server, and runs
 * the same kinds of recognition directly in an engine. Tables are taken out of a parameter set by
 * name as raw bytes, their sizes are checked, pool numbers are stripped from baseform tables, and
 * the results are handed to WritePackage as named members. The dictation package also takes in the
 * store files its vocabulary names and a text description that points to members by their
 * bracketed names. Failures return false, and the helpers share one error string that carries the
 * reason up to the caller.
 */
#include "real_speech_server.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "engine_driver.h"
#include "grammar_front.h"
#include "model_files.h"
#include "phonetic.h"
#include "real_speech.h"
#include "real_speech_dictation.h"
#include "real_speech_stack.h"
#include "real_vocabulary.h"
#include "speech_set.h"
#include "vocabulary_package.h"

namespace kado_tools {

namespace {
namespace real_speech_server {

// The bytes of the table under stem: its ".data" pointer of type and its
// ".length", counted in items of item bytes; false with the reason.
bool TableBytes(Kado::ParamSet const& params, std::string const& stem, char const* type,
                size_t item, std::string& bytes, std::string& error)
{
    // The length defaults to -1, so an absent length is told from an empty table: a length of 0
    // passes and gives no bytes, while a missing pointer or length is refused.
    void const* data = params.find_ptr(stem + ".data", type, nullptr);
    int const length = params.find_int(stem + ".length", -1);
    if (!data || length < 0) {
        error = "the vocabulary has no table \"" + stem + "\"";
        return false;
    }
    // The length counts items, so 10 entries of 4 bytes copy 40 bytes. Callers that pass an item
    // of 1 have a length that is in bytes already, whatever pointer type they name.
    bytes.assign(static_cast<char const*>(data), size_t(length) * item);
    return true;
}

// A packed pool vector (an int32 count, then the elements) as the bare
// array of its elements.
bool PoolArray(Kado::ParamSet const& params, char const* name, size_t item, std::string& bytes,
               std::string& error)
{
    std::string const stem = std::string("BsfPool.Standard_Baseforms.") + name;
    std::string packed;
    if (!TableBytes(params, stem, "void*", 1, packed, error)) return false;
    // Stays -1 when fewer than 4 bytes came back, so that the test below refuses a vector too
    // short to hold its own count.
    int32_t count = -1;
    if (packed.size() >= 4) std::memcpy(&count, packed.data(), 4);
    // The size must match exactly: a count of 3 with 4-byte elements needs 4 + 3 * 4 = 16 bytes.
    // The sign is tested first, because a negative count would turn into a huge number as size_t.
    if (count < 0 || packed.size() != 4 + size_t(count) * item) {
        error = "the pool's \"" + std::string(name) + "\" is not a packed vector of its size";
        return false;
    }
    bytes = packed.substr(4);
    return true;
}

// A lexeme-to-baseform table without the pool numbers of its baseforms
// (the top 12 bits); a lexeme without baseform (negative) stays.
std::string WithoutPool(std::string const& table)
{
    // Works on a copy, entry by entry through memcpy, since the characters of a string promise no
    // alignment for an int32_t. One to three bytes left over at the end pass through unchanged;
    // both package functions refuse a table of such a size.
    std::string out = table;
    for (size_t at = 0; at + 4 <= out.size(); at += 4) {
        int32_t v = 0;
        std::memcpy(&v, out.data() + at, 4);
        // Keeps the low 20 bits: 0x00300005 becomes 5, while -1 is left as it is. Masking a
        // negative entry would make it look like a real baseform number.
        if (v >= 0) v &= 0xFFFFF;
        std::memcpy(&out[at], &v, 4);
    }
    return out;
}

// Reads in binary mode, so the bytes arrive without any newline translation; an empty file is
// accepted here and left to the caller's size checks.
bool FileBytes(std::string const& path, std::string& bytes, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The name of a store file the vocabulary's text gives: a plain file name.
bool StoreFile(Kado::ParamSet const& vocabulary, char const* key, std::string const& dir,
               std::string& bytes, std::string& error)
{
    // The name comes out of the vocabulary and is joined to the store folder, so anything that
    // could lead out of that folder is refused. A key that is absent gives the empty name and ends
    // in the same error.
    std::string const name =
        vocabulary.find_string(std::string("language_model.0.") + key + ".file_name", "");
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        error = std::string("the vocabulary names no plain store file for ") + key;
        return false;
    }
    return FileBytes(dir + "/" + name, bytes, error);
}

bool WriteBytes(std::string const& path, std::string const& bytes, std::string& error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing before the test flushes the buffer, so a write that fails only at that point, as on
    // a full disk, is still reported.
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace real_speech_server
}  // namespace

// Builds the dictation package: tables from the vocabulary, n-gram files from store_dir, the
// caller's binary grammar bgf, and the description "vid" that ties them together. All inputs are
// gathered and checked before WritePackage is called.
bool SlmStackServerPackage(Kado::ParamSet const& vocabulary, std::string const& store_dir,
                           std::string const& bgf, std::string& image, std::string& error)
{
    using namespace real_speech_server;
    std::string l2w, l2b, flags, offsets, spellings, tree, classes, offsetsPool, baseforms;
    if (!TableBytes(vocabulary, "lexeme_to_word", "int*", 4, l2w, error) ||
        !TableBytes(vocabulary, "lexeme_to_baseform", "int*", 4, l2b, error) ||
        !TableBytes(vocabulary, "word_flags", "int*", 4, flags, error) ||
        !TableBytes(vocabulary, "spellings", "char*", 1, spellings, error) ||
        !TableBytes(vocabulary, "fmc", "int*", 1, tree, error) ||
        !TableBytes(vocabulary, "language_model.0.lm_class_of_word", "int*", 4, classes, error) ||
        !PoolArray(vocabulary, "Offsets", 4, offsetsPool, error) ||
        !PoolArray(vocabulary, "Baseforms", 1, baseforms, error))
        return false;
    // The offsets table is optional. Whether its pointer is there decides three things that must
    // agree: the reading here, the keys written into the description and the member "vo" of the
    // package.
    bool const hasOffsets = vocabulary.find_ptr("vocabulary_offsets.data", "int*", nullptr);
    if (hasOffsets && !TableBytes(vocabulary, "vocabulary_offsets", "int*", 4, offsets, error))
        return false;
    std::string index, data, lambdas, inclass;
    if (!StoreFile(vocabulary, "lm_ngram_index", store_dir, index, error) ||
        !StoreFile(vocabulary, "lm_ngram_data", store_dir, data, error) ||
        !StoreFile(vocabulary, "lm_lambdas", store_dir, lambdas, error) ||
        !StoreFile(vocabulary, "lm_in_class_probs", store_dir, inclass, error))
        return false;
    // Entries are 2 bytes each, so exactly one entry is let through; a table of 6 bytes is refused
    // and reported as 3 entries.
    if (inclass.size() != 2) {
        error = "the store's in-class table holds " + std::to_string(inclass.size() / 2) +
                " entries; the server reads one of a single entry only as the store means it";
        return false;
    }
    // An empty file is tested for by itself, since 0 is a multiple of 12 and would pass the
    // remainder test. 24 bytes pass as two entries, 20 are refused.
    if (lambdas.empty() || lambdas.size() % 12 != 0) {
        error = "the store's lambdas are no whole number of 12-byte entries";
        return false;
    }

    std::string const p = "language_model.0.";
    // Each name in brackets is the name of a package member below, so the two must be changed
    // together: [lw] stands for the member "lw", [ni] for "ni".
    std::string vid = "Vocabulary:\n";
    vid += "    Vocabulary-Type = " + vocabulary.find_string("Vocabulary-Type", "text") + "\n";
    vid += "    Lex-To-Word = [lw]\n";
    vid += "    Baseform-Nums = [bn]\n";
    vid += "    Word-Flags = [wf]\n";
    // The spellings go into the same member "sp" either way; only the key that introduces them
    // differs, depending on whether offsets come with them.
    if (hasOffsets) {
        vid += "    Vocabulary Offsets = [vo]\n";
        vid += "    Spellings = [sp]\n";
    } else {
        vid += "    Word-Spellings = [sp]\n";
    }
    vid += "    Number-Language-Models = 1\n";
    vid += "    Language-Models = LM1\n";
    vid += "LM1:\n";
    vid += "    Language-Model-Type = " + vocabulary.find_string(p + "lm_type", "Trigram") + "\n";
    vid += "    LM-Model = " + vocabulary.find_string(p + "lm_model", "3-gram") + "\n";
    vid += "    LM-nGram-Index = [ni]\n";
    vid += "    LM-nGram-Data = [nd]\n";
    vid += "    LM-ClassL-of-Word = [cw]\n";
    vid += "    LM-InClass-Probs = [ic]\n";
    vid += "    LM-Lambdas = [la]\n";
    vid += "    LM Sentence Boundary Number = " +
           std::to_string(vocabulary.find_int(p + "lm_sentence_boundary_number", -1)) + "\n";

    // The 4-byte tables first, so that each starts on a 4-byte boundary
    // (the directory and the binary grammar are whole words); the 2-byte
    // in-class table next, the byte tables last.
    std::vector<PackageMember> members = {
        {"bgf", bgf},
        {"bof", offsetsPool},
        {"fmc", tree},
        {"lw", l2w},
        {"bn", WithoutPool(l2b)},
        {"wf", flags},
        {"vo", offsets},
        {"cw", classes},
        {"ni", index},
        {"la", lambdas},
        {"nd", data},
        {"ic", inclass},
        {"pbc", baseforms},
        {"sp", spellings},
        {"vid", vid},
    };
    // Position 6 is "vo", counted from 0 in the list above. Adding or moving a member before it
    // means changing this number, or another table is dropped.
    if (!hasOffsets) members.erase(members.begin() + 6);
    // One table of an odd size would shift those after it off their 4-byte boundary. The four
    // names left out are the ones placed last, where whole words are not required.
    for (PackageMember const& m : members)
        if (m.name != "ic" && m.name != "pbc" && m.name != "sp" && m.name != "vid" &&
            m.bytes.size() % 4 != 0) {
            error = "the table \"" + m.name + "\" is no whole number of 4-byte words";
            return false;
        }
    return WritePackage(members, image, error);
}

// Builds the package of a finite-state grammar. Unlike the dictation's it has no store files and
// no text description, and only "tlb" needs its pool numbers removed.
bool FsgStackServerPackage(Kado::ParamSet const& grammar, std::string const& bgf,
                           std::string& image, std::string& error)
{
    using namespace real_speech_server;
    std::string fsg, tree, l2w, tlb, offsets, baseforms;
    if (!TableBytes(grammar, "fsg", "void*", 1, fsg, error) ||
        !TableBytes(grammar, "fmc", "int*", 1, tree, error) ||
        !TableBytes(grammar, "l2w", "int*", 1, l2w, error) ||
        !TableBytes(grammar, "tlb", "int*", 1, tlb, error) ||
        !PoolArray(grammar, "Offsets", 4, offsets, error) ||
        !PoolArray(grammar, "Baseforms", 1, baseforms, error))
        return false;
    // These tables were read with an item of 1, so their lengths are in bytes and nothing so far
    // has shown that they are whole words. "fsg" and "pbc" are not tested, as they follow the word
    // tables in the package.
    if (bgf.size() % 4 != 0 || offsets.size() % 4 != 0 || tree.size() % 4 != 0 ||
        l2w.size() % 4 != 0 || tlb.size() % 4 != 0) {
        error = "a table of the grammar is no whole number of 4-byte words";
        return false;
    }
    return WritePackage({{"bgf", bgf},
                         {"bof", offsets},
                         {"fmc", tree},
                         {"l2w", l2w},
                         {"tlb", WithoutPool(tlb)},
                         {"fsg", fsg},
                         {"pbc", baseforms}},
                        image, error);
}

// Writes two files into dir, the dictation's package first and the cards' second. A failure in the
// cards part leaves the dictation file already written. dictation_dir must hold both the
// vocabulary package and the store files it names.
bool WriteStackServerGrammars(std::string const& model_dir, std::string const& data_dir,
                              std::string const& dictation_dir, std::string const& dir,
                              std::string& error)
{
    using namespace real_speech_server;
    std::string const language = kRealLanguage;
    // The dictation vocabulary: its binary grammar names the language and
    // takes the sentence boundary.
    {
        std::vector<uint32_t> words;
        size_t size = 0;
        std::string const path = dictation_dir + "/" + kDictationStem + ".vpk";
        VocabularyPackage vocabulary;
        if (!ReadImage(path, words, size)) {
            error = "cannot read " + path;
            return false;
        }
        // The binary grammar is made from a rule whose only word is "<s>"; the words to be
        // recognised come from the vocabulary's own tables.
        std::string bgf, image;
        BinaryGrammar binary;
        if (!vocabulary.read(words.data(), size, error) ||
            !EncodeGrammar(WordSequenceRules("dictation", {"<s>"}, language), binary, error))
            return false;
        bgf = BinaryGrammarImage(binary, true);
        if (!SlmStackServerPackage(vocabulary.params, dictation_dir, bgf, image, error) ||
            !WriteBytes(dir + "/" + kDictationServerGrammar, image, error))
            return false;
    }
    // The cards grammar: the stack decoder's buffer and the rules of its
    // grammar file.
    std::string bytes, text;
    PhoneSet phones;
    StackGrammars grammars;
    GrammarRules rules;
    BinaryGrammar binary;
    std::string image;
    // The order of this chain matters, as each step uses what the one before it filled in: the
    // phones are read from the mdef bytes before the grammars are built with them, and text is
    // loaded before its rules are parsed and encoded. The first failure stops the rest and leaves
    // its reason in error.
    if (!ReadModelFile(AcousticModelFolder(model_dir) + "/mdef", bytes, error) ||
        !phones.read(bytes, error) ||
        !BuildStackGrammars(model_dir, data_dir, ModelStackPhones(phones), StackGrammarOptions(),
                            grammars, error) ||
        !ReadModelFile(data_dir + "/cards/cards.gram", text, error) ||
        !JsgfGrammarRules(text, language, rules, error) || !EncodeGrammar(rules, binary, error) ||
        !FsgStackServerPackage(grammars.cards->params, BinaryGrammarImage(binary, true), image,
                               error))
        return false;
    return WriteBytes(dir + "/" + kCardsStackServerGrammar, image, error);
}

// Recognises the recordings in this process. words gets one entry per recording, the sentences in
// their order and then the cards, so with 5 sentences the first card is at index 5. After a
// failure it holds the entries finished so far.
bool DirectStackRun(std::string const& model_dir, std::string const& data_dir,
                    std::string const& dictation_dir, std::vector<std::string> const& sentences,
                    std::vector<std::string> const& cards,
                    std::vector<std::vector<std::string>>& words, std::string& error)
{
    words.clear();
    Dictation dictation;
    if (!LoadDictation(dictation_dir, RecordingParams(), dictation, error)) return false;
    for (std::string const& path : sentences) {
        DictationFile file;
        // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path serves
        // as the name.
        file.name = path.substr(path.rfind('/') + 1);
        file.path = path;
        DictationOutcome outcome;
        if (!RecogniseDictation(dictation, file, 1, outcome, error)) return false;
        words.push_back(outcome.recognition.words);
    }
    // With no cards asked for, the model's phones and the grammars are not needed and are not
    // built.
    if (cards.empty()) return true;
    std::string bytes;
    PhoneSet phones;
    StackGrammars grammars;
    if (!ReadModelFile(AcousticModelFolder(model_dir) + "/mdef", bytes, error) ||
        !phones.read(bytes, error) ||
        !BuildStackGrammars(model_dir, data_dir, ModelStackPhones(phones), StackGrammarOptions(),
                            grammars, error))
        return false;
    // The cards are recognised in the engine that did the dictation, under a vocabulary defined
    // once and used for each recording. grammars is declared outside the loop and so outlives the
    // recognitions that use its parameters.
    int const id = dictation.engine.define_vocabulary(
        "cards_stack", kRealLanguage, grammars.cards->params, Kado::ParamSet(), error);
    if (id < 0 || !dictation.engine.activate({id}, error)) return false;
    for (std::string const& path : cards) {
        std::vector<int16_t> samples;
        Recognition recognition;
        if (!ReadRecording(path, samples, error) ||
            !dictation.engine.recognize(samples, 320, 1, recognition, error))
            return false;
        words.push_back(recognition.words);
    }
    return true;
}

}  // namespace kado_tools
