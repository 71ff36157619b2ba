// The batch module "write_feat".
#include "fe_write_feat_kado.h"

#include <stdexcept>

#include "binary_io_kado.h"
#include "fe_read_feat_kado.h"
#include "file_io_kado.h"
#include "logger_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

// Writes the features of its input to a file named by the parameters and passes the same data on
// as its own output. Each segment is gathered into a local buffer, checked for emptiness and
// written if a file name is set; the output buffer is replaced last, after the write has
// succeeded.
WriteFeat::WriteFeat(ParamSet const& params, FrontEnd<float> const* /*type*/,
                     FrontEndItf<float>* input)
    : FECtrlBuffer<float>(params, input), fLittleEndianM(IsLittleEndian())
{}

bool WriteFeat::process_segment(ParamSet const& params)
{
    FEBuffer<float> local;
    ErrorInfo drain;
    if (!ConvertFEToBufferG(get_input(), local, &drain)) {
        KADO_THROW(std::invalid_argument(
            "Error in transferring features from front end to buffer: " + drain.get_message()));
    }
    // The product is taken in 64 bits: 65536 frames of 65536 values would give 0 in 32 bits.
    if (int64_t(local.get_frame_count()) * local.get_dim() == 0) {
        RecordNoFeatureDataG(errorInfoM, local.get_frame_count(), local.get_dim(), KADO_HERE);
        return false;
    }
    strFileM = params.find_filename("output_filename", std::string());
    // The member is its own default, so a call without this entry keeps the byte order of the call
    // before.
    fLittleEndianM = params.find_bool("little_endian_file", fLittleEndianM);
    if (strFileM.empty()) {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("No file name was provided (%s). No writing will be performed. Ouput "
                           "data will still be available.")
                       << strFileM);
    } else if (!write_file_kado(local, strFileM, fLittleEndianM, &params, &errorInfoM)) {
        return false;
    }
    // Frames the input holds itself are shown, not copied.
    get_buffer() = local;
    return true;
}

namespace {

ObjectFactory<FrontEndTrivial<WriteFeat>, FrontEnd<float>, 0> const fetWriteFeatS("write_feat");

}  // namespace

}  // namespace Kado
