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

}  // namespace kado_test

#endif
