/*
 * Turns a failed or inconsistent frame read from an input into an error record. Both functions
 * fill the caller's ErrorInfo and return statusErrE, so a caller can return their result directly.
 */
#include "front_end_kado.h"

#include <cstring>

namespace Kado {

StatusCode FramePullDimChangedG(ErrorInfo& error, FramePull const& pull, int dim, int now)
{
    KADO_SET_ERROR(
        error, SPrintf("%s: input dimension changed from %d to %d.") << pull.module << dim << now,
        errorStepFailedE);
    return statusErrE;
}

StatusCode FramePullFailedG(ErrorInfo& error, ErrorInfo const& input_error, int rc,
                            FramePull const& pull)
{
    if (rc == statusErrE) {
        // The text goes through SPrintf only when it holds a percent sign, so the argument is not
        // fed to a text without a place for it.
        if (std::strchr(pull.on_error, '%'))
            KADO_COPY_ERROR(error, input_error, SPrintf(pull.on_error) << pull.on_error_arg);
        else
            KADO_COPY_ERROR(error, input_error, pull.on_error);
    } else if (rc == statusWaitE) {
        KADO_COPY_ERROR(error, input_error,
                        "Received wait status on read_frame() when blocking is requested.");
    } else if (std::strchr(pull.unsupported, '%')) {
        KADO_SET_ERROR(error, SPrintf(pull.unsupported) << rc, pull.unsupported_code);
    } else {
        KADO_SET_ERROR(error, pull.unsupported, pull.unsupported_code);
    }
    return statusErrE;
}

}  // namespace Kado
