// A generated rank-labeler model served the way the engine serves models:
// the generator's package image, read by the package manager into parameter
// entries, and the package object builder handing out the objects.  Header
// only; the users link the generator's library (kado_labeler_model).
#ifndef KADO_TESTS_LABELER_PACKAGE_H
#define KADO_TESTS_LABELER_PACKAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "labeler_model.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"

namespace kado_test {

struct LabelerPackage {
    // Builds the model of recipe (false with the reason in error) and fills
    // params with its objects under prefix.
    bool build(kado_tools::LabelerModelRecipe const& recipe, std::string const& prefix = "")
    {
        if (!kado_tools::BuildLabelerModel(recipe, model, error)) return false;
        image = kado_tools::LabelerPackageImage(model, prefix);
        load();
        return true;
    }
    // Fills params from the image.
    void load()
    {
        params = Kado::ParamSet();
        kado_tools::PublishLabelerPackage(image, builder, params);
    }

    kado_tools::LabelerModel model;
    std::string error;
    std::vector<uint32_t> image;
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
};

// The recipe of an exact model of count Gaussians over leaves leaves
// drawn from seed.
inline kado_tools::LabelerModelRecipe DrawnRecipe(uint64_t seed, int32_t count, int32_t leaves,
                                                  int32_t dim, int32_t bands)
{
    kado_tools::LabelerModelRecipe recipe;
    recipe.dim = dim;
    recipe.bands = bands;
    recipe.atoms = 256;
    recipe.gaussians = kado_tools::DrawGaussians(seed, count, leaves, dim);
    return recipe;
}

}  // namespace kado_test

#endif
