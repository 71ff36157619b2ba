// Decision-tree nodes of the baseform transducer in typed object files:
// "vector_bsftrans_treenode" is a vector body whose elements are nodes, each
// four int32 in the header's byte order (no-child index, yes-child index,
// question, context position).
#ifndef KADO_FILE_IO_BSFTRANS_KADO_H
#define KADO_FILE_IO_BSFTRANS_KADO_H

#include <istream>
#include <string>

#include "bsftrans_treenode_kado.h"
#include "error_kado.h"
#include "file_io_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

template <>
struct FileIoElement<TreeNode> {
    typedef TrueType kind;
    static char const* name() { return "bsftrans_treenode"; }
};

// Reads one node: four int32 in file order.  False (recorded) for a stream
// that is not good; a stream that ends inside the node throws "Stream read
// failed".
bool read_kado(TreeNode& node, std::istream& is, bool little, ErrorInfo* err);

// A "vector_bsftrans_treenode" object file.
extern template bool read_file_kado(KadoLx::vector<TreeNode>&, std::string const&, ParamSet*,
                                    ErrorInfo*);

}  // namespace Kado

#endif
