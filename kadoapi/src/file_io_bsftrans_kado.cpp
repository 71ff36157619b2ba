// Decision-tree nodes in typed object files.
#include "file_io_bsftrans_kado.h"

namespace Kado {

bool read_kado(TreeNode& node, std::istream& is, bool little, ErrorInfo* err)
{
    if (!is.good()) {
        file_io_detail::RecordStreamNotGood(err, true, KADO_HERE);
        return false;
    }
    // These four reads define the record layout: integers in exactly this order, each decoded with
    // the caller's byte order. Reordering them would load existing files into the wrong fields.
    node.iNoM = ReadIntG(is, nullptr, little);
    node.iYesM = ReadIntG(is, nullptr, little);
    node.iQuestionM = ReadIntG(is, nullptr, little);
    node.iPositionM = ReadIntG(is, nullptr, little);
    return true;
}

template bool read_file_kado(KadoLx::vector<TreeNode>&, std::string const&, ParamSet*, ErrorInfo*);

}  // namespace Kado
