// The object-file templates for the containers the library reads and writes.
#include "file_io_kado.h"

namespace Kado {

// One use of the macro emits the four instantiations for a flat vector and a Matrix of T, reading
// and writing. The template bodies stay out of the callers' way, so an element type not
// instantiated for these containers can end in an unresolved symbol at link time.
#define KADO_FILE_IO_INSTANCES(T)                                                                \
    template bool read_file_kado(KadoLx::vector<T>&, std::string const&, ParamSet*, ErrorInfo*); \
    template bool write_file_kado(KadoLx::vector<T> const&, std::string const&, bool,            \
                                  ParamSet const*, ErrorInfo*);                                  \
    template bool read_file_kado(Matrix<T>&, std::string const&, ParamSet*, ErrorInfo*);         \
    template bool write_file_kado(Matrix<T> const&, std::string const&, bool, ParamSet const*,   \
                                  ErrorInfo*);

// Each type may appear once in this list, because C++ forbids a second explicit instantiation
// definition of the same specialization. Long32 and ULong32 therefore have to be types distinct
// from the others named here.
KADO_FILE_IO_INSTANCES(float)
KADO_FILE_IO_INSTANCES(double)
KADO_FILE_IO_INSTANCES(char)
KADO_FILE_IO_INSTANCES(signed char)
KADO_FILE_IO_INSTANCES(unsigned char)
KADO_FILE_IO_INSTANCES(short)
KADO_FILE_IO_INSTANCES(unsigned short)
KADO_FILE_IO_INSTANCES(int)
KADO_FILE_IO_INSTANCES(unsigned int)
KADO_FILE_IO_INSTANCES(Long32)
KADO_FILE_IO_INSTANCES(ULong32)

#undef KADO_FILE_IO_INSTANCES

template bool read_file_kado(KadoLx::vector<KadoLx::vector<float>>&, std::string const&, ParamSet*,
                             ErrorInfo*);
// Nested vectors and FEBuffer are instantiated for float only.
template bool write_file_kado(KadoLx::vector<KadoLx::vector<float>> const&, std::string const&,
                              bool, ParamSet const*, ErrorInfo*);
template bool read_file_kado(FEBuffer<float>&, std::string const&, ParamSet*, ErrorInfo*);
template bool write_file_kado(FEBuffer<float> const&, std::string const&, bool, ParamSet const*,
                              ErrorInfo*);

}  // namespace Kado
