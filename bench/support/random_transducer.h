// The random transducers of the benchmarks over the stack package writer's
// objects: questions that are random halves of a phone inventory, and a
// recipe built and packed as the transducer reads it.
#ifndef KADO_BENCH_RANDOM_TRANSDUCER_H
#define KADO_BENCH_RANDOM_TRANSDUCER_H

#include <random>
#include <string>
#include <vector>

#include "stack_package.h"

namespace kado_bench {

// count phone sets, each holding the phones for which the generator draws
// an odd number.
inline std::vector<std::vector<std::string>> RandomPhoneSets(std::vector<std::string> const& phones,
                                                             int count, std::mt19937& random)
{
    std::vector<std::vector<std::string>> sets(static_cast<size_t>(count));
    for (auto& set : sets)
        for (std::string const& name : phones)
            if (random() % 2) set.push_back(name);
    return sets;
}

// The recipe's objects, packed into package; false with the writer's error
// when it refuses the recipe.
inline bool PackRecipe(kado_tools::TransducerRecipe const& recipe,
                       kado_tools::TransducerPackage& package, std::string& error)
{
    kado_tools::TransducerObjects objects;
    if (!kado_tools::BuildTransducer(recipe, objects, error)) return false;
    package.load(kado_tools::PackTransducer(objects));
    return true;
}

}  // namespace kado_bench

#endif
