// The package entries of an interpolated trigram model over a store of the
// n-gram store writer: the index and data images, the class table, the
// in-class table and the lambda table, published as ".data"/".length"
// entries of a "language_model" member view ("0.").
#ifndef KADO_TESTS_NGRAM_PACKAGE_H
#define KADO_TESTS_NGRAM_PACKAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "ngram_store_writer.h"
#include "param_set_kado.h"

namespace kado_test {

struct NgramPackage {
    kado_tools::NgramStoreImage store;
    std::vector<int32_t> classes;
    std::vector<int16_t> inclass = {0};
    std::vector<uint8_t> lambdas;

    // The member's keys, each name prefixed with prefix.
    void Publish(Kado::ParameterSet& p, std::string const& prefix = "") const
    {
        p.insert(prefix + "lm_type", "Trigram");
        p.insert(prefix + "lm_ngram_index.data", "int*", store.index.data());
        p.insert(prefix + "lm_ngram_index.length", int(store.index.size()));
        p.insert(prefix + "lm_ngram_index.file_name", "lm.idx");
        p.insert(prefix + "lm_ngram_data.data", "short*", store.data.data());
        p.insert(prefix + "lm_ngram_data.length", int(store.data.size()));
        p.insert(prefix + "lm_ngram_data.file_name", "lm.dat");
        p.insert(prefix + "lm_class_of_word.data", "int*", classes.data());
        p.insert(prefix + "lm_class_of_word.length", int(classes.size()));
        p.insert(prefix + "lm_in_class_probs.data", "PROB_TYPE*", inclass.data());
        p.insert(prefix + "lm_in_class_probs.length", int(inclass.size()));
        p.insert(prefix + "lm_number_of_inclass_words", 0);
        p.insert(prefix + "lm_lambdas.data", "lambdas*", lambdas.data());
        p.insert(prefix + "lm_lambdas.length", int(lambdas.size() / 12));
    }
};

// A language model of n words with equal unigrams (token 0 out of
// vocabulary, 1 the boundary, word w is token w + 1), published in
// `params` as its one language model.
inline void PublishFlatWordLm(NgramPackage& lm, int n, Kado::ParameterSet& params)
{
    kado_tools::NgramModel m;
    m.unigrams.assign(size_t(n) + 2, int16_t(-140));
    m.unigrams[0] = -32768;
    m.blocks.resize(m.unigrams.size());
    lm.store = kado_tools::WriteNgramStore(m, 3);
    lm.classes.assign(size_t(n) + 1, 0);
    for (int w = 1; w <= n; ++w)
        lm.classes[size_t(w)] = w + 1;
    lm.lambdas =
        kado_tools::LambdaBytes({{0, 0, {-900, -10, -20, -30}}, {0xFFFF, 0xFFFF, {0, 0, 0, 0}}});
    params.insert("language_model.number_of_language_models", 1);
    lm.Publish(params, "language_model.0.");
}

}  // namespace kado_test

#endif
