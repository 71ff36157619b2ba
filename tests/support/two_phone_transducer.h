// The smallest transducer of the alignment and adaptation tests: phones
// {X, D$, |, a, b}, where a is arc 0 and b arc 1, each one leaf, so a gives
// alloarc 0 and b alloarc 1; no context.
#ifndef KADO_TEST_TWO_PHONE_TRANSDUCER_H
#define KADO_TEST_TWO_PHONE_TRANSDUCER_H

#include <memory>
#include <string>
#include <vector>

#include "stack_package.h"

namespace kado_test {

// Its packed objects; empty, with the reason in error, when it cannot be
// built.
inline std::vector<kado_tools::PackedObject> TwoPhoneTransducer(std::string& error)
{
    kado_tools::TransducerRecipe recipe;
    recipe.phones = {"X", "D$", "|", "a", "b"};
    recipe.arcs = {{}, {}, {}, {{0, 1}}, {{1, 1}}};
    recipe.trees = {std::make_shared<kado_tools::TransducerTree const>(kado_tools::Leaf()),
                    std::make_shared<kado_tools::TransducerTree const>(kado_tools::Leaf())};
    kado_tools::TransducerObjects objects;
    if (!kado_tools::BuildTransducer(recipe, objects, error)) return {};
    return kado_tools::PackTransducer(objects);
}

}  // namespace kado_test

#endif
