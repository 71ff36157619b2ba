// Front-end output writers: a writer takes a frame source rewound to its
// first frame and writes every frame of the segment to one output (a file,
// "<stdout>", "<stderr>" or a stream named by its pointer text) in the format
// of its registered type.  Writers exist for float and int frames; they are
// made by type name through NewFrontEndOutputG.
//
// A writer is configured once, when it is made; at each call it receives the
// output name and the write-time parameters ("file", "ID").  Every call opens
// its own output and closes it before it returns, so one writer serves any
// number of segments, one call at a time.
#ifndef KADO_FE_OUTPUT_KADO_H
#define KADO_FE_OUTPUT_KADO_H

#include <stdexcept>
#include <string>

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"

namespace Kado {

template <class T>
class FrontEndOutput {
public:
    // Writes the segment of input, which must stand at frame 0, to file.
    // Stream failures give false with info filled; a missing output name
    // and an output that cannot be opened throw std::invalid_argument.
    virtual bool write_segment(std::string const& file, FrontEndItf<T>& input,
                               ParamSet const& params, ErrorInfo& info) const = 0;
    virtual ~FrontEndOutput() {}

    // The output name from "file" in params (relative to the parameter
    // source that set it), then the virtual form.  An input not at frame 0
    // gives false (code 1 in *info when info is given).
    bool write_segment(FrontEndItf<T>& input, ParamSet const& params, ErrorInfo* info) const;
};

// A new writer owned by the caller, never null.  A "FILE" entry (an
// enhanced file name: an optional name, "@" and a type, then settings
// separated by commas; a value without "@" is the type alone) is taken apart
// into the writer's parameters, its settings replacing equal keys; "type"
// (default: the type carried by "FILE", else "text") chooses the writer.  An
// unregistered type throws std::invalid_argument
// "FrontEndOutput: invalid front end output type: " and the type.
template <class T>
FrontEndOutput<T>* NewFrontEndOutputG(ParamSet const& params);

// ---------------------------------------------------------------------------
// Template definitions.

template <class T>
bool FrontEndOutput<T>::write_segment(FrontEndItf<T>& input, ParamSet const& params,
                                      ErrorInfo* info) const
{
    if (input.get_frame_index() != 0) {
        if (info)
            KADO_SET_ERROR(*info, "FrontEndOutput: front end not rewound.", errorBadArgumentE);
        return false;
    }
    std::string const file = params.find_filename("file", std::string());
    ErrorInfo local;
    return write_segment(file, input, params, info ? *info : local);
}

template <class T>
FrontEndOutput<T>* NewFrontEndOutputG(ParamSet const& params)
{
    ParamSet p(params);
    ParamIter const pFile = params.find("FILE");
    if (pFile) {
        std::string const value = pFile.get_value();
        std::string const name = value.find('@') != std::string::npos ? value : "@" + value;
        ParamSet extra;
        ParseEnhancedFileNameG(name, extra, pFile.get_file(), false);
        p.insert(extra, std::string());
    }
    if (!p.find("type") && p.find("_format")) p.insert("type", p.find_string("_format", ""));
    std::string const type = p.find_string("type", "text");
    ObjectFactoryBasic<FrontEndOutput<T>, 0>* pof =
        ObjectFactoryBasic<FrontEndOutput<T>, 0>::find_type(type);
    if (!pof) {
        KADO_THROW(std::invalid_argument("FrontEndOutput: invalid front end output type: " + type));
    }
    return pof->new_object(p);
}

}  // namespace Kado

#endif
