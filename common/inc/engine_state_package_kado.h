// The engine-state package: the state entries of a composition packed into
// one package image, which a client keeps and gives back later.
//
// State entries are keyed name + "." + type (the type is the text after the
// last "."; the name may hold dots):
//   "vector_float_ptr"  pointer entry "Kado::vector<float>*"  -> component
//   "vector_int_ptr"    pointer entry "Kado::vector<int>*"    -> component
//   "matrix_float_ptr"  pointer entry "Kado::Matrix<float>*"  -> component
//   "int", "float", "char"  the value text -> an entry of the parameter text
//
// The image: a root container "AAAA" holding an "INST" leaf (the language
// and its NUL), then per vector or matrix, in the order of the set, a
// container "AAAA" with an "INST" leaf (the name and its NUL) and a "data"
// leaf (the packed object), and last an unnamed "PARS" leaf: the scalar
// entries in order and "language", as parameter text with its NUL.
#ifndef KADO_ENGINE_STATE_PACKAGE_KADO_H
#define KADO_ENGINE_STATE_PACKAGE_KADO_H

#include <string>

#include "error_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class EngineStatePackage {
public:
    // Makes the image of state with the language; data and size then give
    // the image, valid until the next create or the object's end.  False
    // (recorded in the error record) for a key without ".", a type not in
    // the table or a pointer entry that does not hold a pointer of the
    // table's type; data, size and the previous image are then unchanged.
    bool create(ParamSet const& state, std::string const& language, char*& data, int& size);

    ErrorInfo const& get_error_info() const { return errorInfoM; }

private:
    KadoLx::vector<char> bufferM;  // the last image made
    ErrorInfo errorInfoM;
};

}  // namespace Kado

#endif
