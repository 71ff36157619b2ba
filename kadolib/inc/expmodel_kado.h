// ExpModel: diagonal-covariance Gaussian mixtures, one per class (an
// acoustic leaf or state), in exponential form.  Each Gaussian is one row of
// coefficients whose dot product with the extended frame [1, x, x * x] is its
// log-likelihood:
//
//   column 0             log w - 1/2 sum_d (log 2 pi var_d + mean_d^2 / var_d)
//   columns 1 .. dim     mean_d / var_d
//   columns dim+1 .. 2dim  -1 / (2 var_d)
//
// The model is the object named by "expmodel_file", of type "ExpModel": a
// packed int vector (the class map: entry c is the first row of class c, the
// last entry the row count) followed by a packed float matrix (one row per
// Gaussian, 2 * dim + 1 columns).  The map and the matrix are views of the
// object, which the model holds until it is destroyed.
#ifndef KADO_EXPMODEL_KADO_H
#define KADO_EXPMODEL_KADO_H

#include <vector>

#include "error_kado.h"
#include "matrix_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class ExpModel {
public:
    // An empty model: nothing loaded, no error.
    ExpModel();
    // init(params); when that fails the error record holds "ExpModel:: init
    // failed." (code 13).  Users test the record before using the model.
    explicit ExpModel(ParamSet const& params);
    ~ExpModel();
    ExpModel(ExpModel const&) = delete;
    ExpModel& operator=(ExpModel const&) = delete;

    // Loads the "expmodel_file" object.  false when the builder fails (logged
    // at ERROR, the record left alone) or when the object is not a model (the
    // record says why, code 3): its parts must fill it exactly, the map must
    // rise strictly from 0 or more to the row count, the column count
    // must be odd and every coefficient a finite number (a constant may be
    // minus infinity: a Gaussian of no weight).
    bool init(ParamSet const& params);

    // The class's log-likelihood for the dim values x; n := the class's
    // Gaussian count and post := their posteriors (summing to 1), valid until
    // the next call.  A class outside the map (or a model not loaded) gives
    // n = 0, post null and minus infinity.
    float calc_posteriors(float const* x, int cls, float*& post, int& n);

    int get_dim() const { return iDimM; }
    int get_class_count() const { return iClassCountM; }
    // One row per Gaussian; class c owns rows map[c] .. map[c + 1] - 1.
    Matrix<float> const& get_coefficients() const { return coefficientsM; }
    KadoLx::vector<int> const& get_class_map() const { return classMapM; }
    ErrorInfo const& get_error_info() const { return errorInfoM; }

private:
    // Back to the empty model, the handle released.
    void unload();
    // The reason the unpacked parts are not a model, or "".
    std::string check_parts() const;

    ObjectBuilderHandle* handleM;
    // [1, x, x * x] of the last frame.
    std::vector<float> extendedM;
    // The posteriors of the last call's class; it only grows.
    std::vector<float> posteriorsM;
    int iDimM;
    int iClassCountM;
    Matrix<float> coefficientsM;
    KadoLx::vector<int> classMapM;
    ErrorInfo errorInfoM;
};

}  // namespace Kado

#endif
