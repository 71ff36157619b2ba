// A baseform cloud for the stack decoder's vocabulary tests: a transducer
// of the given phone names (one arc and no questions a phone) and package
// pools added by name.
#ifndef KADO_TESTS_STACK_LEXICON_FIXTURE_H
#define KADO_TESTS_STACK_LEXICON_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "baseform_pool_writer.h"
#include "bsfcloud_kado.h"
#include "stack_package.h"

namespace kado_test {

struct StackLexicon {
    explicit StackLexicon(std::vector<std::string> const& phones) : cloud(nullptr)
    {
        kado_tools::TransducerRecipe recipe;
        recipe.phones = phones;
        for (size_t i = 0; i < phones.size(); ++i) {
            recipe.arcs.push_back({{int(i), 1}});
            recipe.trees.push_back(
                std::make_shared<kado_tools::TransducerTree const>(kado_tools::Leaf()));
        }
        kado_tools::TransducerObjects objects;
        std::string error;
        built = kado_tools::BuildTransducer(recipe, objects, error);
        package.load(kado_tools::PackTransducer(objects));
        built = built && trans.Initialize(package.params) == 0;
        cloud.Set_Transducer(&trans);
    }
    // A package pool: its number in the cloud.
    int add(std::string const& name, std::vector<kado_tools::Pronunciation> const& list)
    {
        pools.emplace_back(new kado_tools::PoolPackage);
        kado_tools::PoolPackageOptions options;
        options.file_prefix = name;
        pools.back()->load(list, options);
        return cloud.Add_Pool(pools.back()->params, 0, nullptr);
    }
    int id(char const* spelling)
    {
        BsfCloudIterator it;
        return cloud.Find_Baseform(it, spelling, 0, 0, 0, 0);
    }

    bool built = false;
    kado_tools::TransducerPackage package;
    Kado::BsfTrans trans;
    std::vector<std::unique_ptr<kado_tools::PoolPackage>> pools;
    Kado::TelBsfCloud cloud;
};

}  // namespace kado_test

#endif
