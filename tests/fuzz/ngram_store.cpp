// An interpolated trigram defined from hostile package tables: the n-gram
// index and data images, the class table, the in-class table and the
// lambda table, each in a buffer of exactly its size.  When the definition
// is accepted, histories of random words are fetched and random words
// looked up and completed, again after the store's bytes change under the
// model.  Nothing may read outside the tables.
//
// Input: records of a tag byte, a little-endian 16-bit length and that many
// bytes (cut at the end of the input).  Tag 0 the index, 1 the data, 2 the
// class table (int32), 3 the in-class table (int16), 4 the lambda table (12
// bytes an entry), 5 the settings: byte 0 the order and boundary choice,
// bytes 1.. the words of the paths and lookups.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "lm_caller.h"
#include "lm_list.h"
#include "lm_trigram.h"
#include "quiet_master_logger.h"
#include "score_arithmetic.h"
#include "search_pools.h"
#include "tagged_records.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

template <class T>
std::vector<T> Values(std::string const& bytes)
{
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    kado_test::quiet_master_logger();
    kado_test::TaggedRecords<6> const input(data, size);
    std::string const* const records = input.records;
    bool const* const present = input.present;
    std::vector<uint8_t> index(records[0].begin(), records[0].end());
    std::vector<uint8_t> image(records[1].begin(), records[1].end());
    std::vector<int32_t> classes = Values<int32_t>(records[2]);
    std::vector<int16_t> inclass = Values<int16_t>(records[3]);
    std::vector<uint8_t> lambdas(records[4].begin(), records[4].end());
    std::string const& settings = records[5];
    int const choice = settings.empty() ? 0 : uint8_t(settings[0]);

    Kado::ParamSet p;
    auto put = [&](char const* stem, char const* type, void const* pointer, int length) {
        p.insert(std::string(stem) + ".data", type, pointer);
        p.insert(std::string(stem) + ".length", length);
    };
    if (present[0]) put("lm_ngram_index", "int*", index.data(), int(index.size()));
    p.insert("lm_ngram_index.file_name", "i");
    if (present[1]) put("lm_ngram_data", "short*", image.data(), int(image.size()));
    p.insert("lm_ngram_data.file_name", "d");
    if (present[2]) put("lm_class_of_word", "int*", classes.data(), int(classes.size()));
    if (present[3]) put("lm_in_class_probs", "PROB_TYPE*", inclass.data(), int(inclass.size()));
    p.insert("lm_number_of_inclass_words", int(inclass.size()) + (choice & 0x40 ? 5 : 0));
    if (present[4]) put("lm_lambdas", "lambdas*", lambdas.data(), int(lambdas.size() / 12));
    static char const* const kOrders[] = {"3-gram", "2-gram", "1-gram", "0-gram"};
    p.insert("lm_model", kOrders[choice & 3]);
    if (choice & 4) p.insert("lm_sentence_boundary_number", 1 + (choice >> 4 & 3));
    if (choice & 8) p.insert("lm_command_boundary_number", 1 + (choice >> 4 & 3));
    p.insert("lm_global_context", choice & 0x80 ? 1 : 0);

    Kado::DC_Vocab_List list;
    Kado::LM_Caller front(&list, nullptr, nullptr);
    auto* vocab = new Kado::DC_Vocab("f", nullptr, &list, nullptr, nullptr, Kado::kVocabStatic);
    vocab->word_count = int(classes.size());
    int const number = list.Add(vocab, 1);
    Kado::LM_List lm(1, number, Kado::ParamSet(), &list, &front, nullptr);
    Check(lm.Create(0, Kado::LM_TYPE_TRIGRAM, 0) == 0);
    if (lm.Define(int(classes.size()), p, nullptr, 0) != 0) return 0;

    // Paths of two words each, from the settings' words.
    std::vector<int32_t> words;
    for (size_t k = 1; k + 1 < settings.size(); k += 2)
        words.push_back(int32_t(uint8_t(settings[k])) | int32_t(int8_t(settings[k + 1])) * 256);
    if (words.empty()) words = {0, 1, 2, -1, 1 << 20};
    size_t const paths = std::min<size_t>(words.size(), 40);
    std::vector<Kado::sel> sels(2 * paths);
    std::vector<Kado::sel*> pointers(paths);
    for (size_t k = 0; k < paths; ++k) {
        Kado::sel& older = sels[2 * k];
        Kado::sel& last = sels[2 * k + 1];
        older.voc = last.voc = int16_t(number);
        older.word = words[(k + 1) % words.size()];
        last.word = words[k];
        older.mark = Kado::kRootMark;
        last.parent = &older;
        last.flags = (words[k] & 1) ? 1u << 28 : 0;
        pointers[k] = &last;
    }
    Kado::pathx px{};
    px.paths = pointers.data();
    px.count = int16_t(paths);
    lm.fetched = 0;
    lm.Fetch(&px, -1, 0);
    lm.fetched = 1;
    lm.Fetch(&px, int(paths) - 1, 1);
    std::vector<short> out(words.size());
    for (size_t k = 0; k < paths; ++k) {
        int const r =
            lm.Lookup(number, short(k), int(words.size()), words.data(), 0, out.data(), &px);
        Check(r >= -1 && r <= 1);
        lm.Complete(pointers[k]);
    }
    lm.Set_Global(words[0]);
    lm.Fetch(&px, -1, 0);

    // The store's bytes changed after its blocks were checked, as a mapped
    // file rewritten under the engine: still nothing is read outside them.
    std::reverse(image.begin(), image.end());
    std::reverse(index.begin() + std::min<ptrdiff_t>(ptrdiff_t(index.size()), 16), index.end());
    lm.fetched = 0;
    lm.Fetch(&px, -1, 0);
    for (size_t k = 0; k < paths; ++k) {
        int const r =
            lm.Lookup(number, short(k), int(words.size()), words.data(), 0, out.data(), &px);
        Check(r >= -1 && r <= 1);
        lm.Complete(pointers[k]);
    }
    return 0;
}
