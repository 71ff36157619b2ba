// The objects of the fMLLR code served to it by a blob builder: the
// "ExpModel" of a recipe (loaded into the fixture's model) and, when put,
// the statistics "FmllrStats", the prior "FmllrPrior" and the
// preconditioner "vector_float" under the keys the estimators read.
#ifndef KADO_TESTS_FMLLR_FIXTURE_H
#define KADO_TESTS_FMLLR_FIXTURE_H

#include <string>
#include <vector>

#include "adaptation_fixtures.h"
#include "blob_object_builder.h"
#include "expmodel_kado.h"
#include "param_set_kado.h"

namespace kado_test {

struct FmllrFixture {
    explicit FmllrFixture(kado_tools::ExpModelRecipe const& recipe)
    {
        builder.attach(params);
        params.insert("expmodel_file", "model");
        builder.put_bytes("model", "ExpModel", kado_tools::ExpModelBlob(recipe));
        model.init(params);
    }
    void put_stats(std::string const& blob)
    {
        params.insert("stats_file", "stats");
        builder.put_bytes("stats", "FmllrStats", blob);
    }
    void put_prior(std::string const& blob)
    {
        params.insert("prior_model_file", "prior");
        builder.put_bytes("prior", "FmllrPrior", blob);
    }
    void put_preconditioner(std::string const& blob)
    {
        params.insert("preconditioner_file", "preconditioner");
        builder.put_bytes("preconditioner", "vector_float", blob);
    }
    void put_preconditioner(std::vector<float> const& values)
    {
        put_preconditioner(BlobObjectBuilder::PackFloats(values));
    }
    BlobObjectBuilder builder;
    Kado::ParamSet params;
    Kado::ExpModel model;
};

// An object the code must refuse: whether it is given at all, its bytes and
// the reason logged.
struct RefusedObject {
    std::string name;
    bool given;
    std::string blob;
    std::string reason;
};

// The blobs that break a good object's framing (bytes after it, its last
// byte cut, its first four bytes alone, nothing), each refused for reason,
// after the cases given.
inline std::vector<RefusedObject> WithBrokenFramings(std::vector<RefusedObject> cases,
                                                     std::string const& good,
                                                     std::string const& reason)
{
    cases.push_back({"trailing bytes", true, good + "abcd", reason});
    cases.push_back({"truncated", true, good.substr(0, good.size() - 1), reason});
    cases.push_back({"count only", true, good.substr(0, 4), reason});
    cases.push_back({"empty", true, std::string(), reason});
    return cases;
}

}  // namespace kado_test

#endif
