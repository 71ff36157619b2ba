// The batch module "read_feat".
#include "fe_read_feat_kado.h"

#include "file_io_kado.h"
#include "logger_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

// Fills the module's feature buffer once per segment, from the file named by "input_filename" or,
// when that is empty, from the input front end. Either source goes into a local buffer first and
// is assigned to get_buffer() only after success, so a failed read or conversion leaves the
// module's buffer untouched. The factory object at the end makes the module available as
// "read_feat".
void RecordNoFeatureDataG(ErrorInfo& err, int frames, int dim, char const* file, int line)
{
    SetErrorSubG(err,
                 SPrintf("Error: No data to read from previous module. Number of frames (%d). "
                         "Number of dimensions (%d).")
                     << frames << dim,
                 errorGenericE, file, line);
}

ReadFeat::ReadFeat(ParamSet const& params, FrontEnd<float> const* /*type*/,
                   FrontEndItf<float>* input)
    : FECtrlBuffer<float>(params, input)
{}

bool ReadFeat::process_segment(ParamSet const& params)
{
    strFileM = params.find_filename("input_filename", std::string());
    FEBuffer<float> local;
    if (!strFileM.empty()) {
        ParamSet header;
        if (!read_file_kado(local, strFileM, &header, &errorInfoM)) return false;
    } else {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("No file name was provided (%s). No feature will be read from "
                           "file.\nIf previous front end exists, feature will be read from it "
                           "and made available to next front end.")
                       << strFileM);
        if (!ConvertFEToBufferG(get_input(), local, &errorInfoM)) return false;
        // Taken in 64 bits, as frames times dimension may exceed an int. Zero frames and zero
        // dimension both fail here; a file read above does not pass this check.
        if (int64_t(local.get_frame_count()) * local.get_dim() == 0) {
            RecordNoFeatureDataG(errorInfoM, local.get_frame_count(), local.get_dim(), KADO_HERE);
            return false;
        }
    }
    get_buffer() = local;
    return true;
}

namespace {

ObjectFactory<FrontEndTrivial<ReadFeat>, FrontEnd<float>, 0> const fetReadFeatS("read_feat");

}  // namespace

}  // namespace Kado
