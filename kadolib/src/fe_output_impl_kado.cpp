// The registered front-end output writers "text", "soxdat", "debug" and
// "multi".
#include "fe_output_impl_kado.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "file_util_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// Opens the target for a writer and hands over ownership of the stream. An empty name throws
// instead of returning null; names that stand for streams are opened without the log line.
std::unique_ptr<std::ostream> OpenFrontEndOutputG(std::string const& file, char const* who)
{
    if (file.empty()) {
        KADO_THROW(std::invalid_argument(std::string(who) + ": output file not specified."));
    }
    if (!IsFileNameStreamG(file))
        KADO_TRACE(*getLogger(), INFO, SPrintf("Writing front end features to '%s' ...") << file);
    return std::unique_ptr<std::ostream>(OpenOutputFileG(file, true));
}

namespace {

// The frame rate the input publishes as a running module, else def.
template <class T>
double InputFrameRate(FrontEndItf<T>& input, double def)
{
    // Only a running module has properties. For any other input the cast gives null and the
    // caller's default is returned.
    FrontEndCtrl<T>* ctrl = dynamic_cast<FrontEndCtrl<T>*>(&input);
    ParamSet const* properties = ctrl ? ctrl->get_properties() : nullptr;
    return properties ? properties->find_float("frames_per_sec", def) : def;
}

// The header line of the "text" writers.
template <class T>
void WriteTextHeader(std::ostream& os, FrontEndItf<T>& input, ParamSet const& params)
{
    Printf(os, "id: %s, frames: %d, width: %d, frames/sec: %g\n")
        << params.find_string("ID", "<unknown>") << input.get_frame_count() << input.get_dim()
        << InputFrameRate(input, 0.0);
}

// One value of the float "text" writer, 8 characters wide in its range.
void WriteFloatValue(std::ostream& os, float v)
{
    // Decimals are given up as the number grows, so columns stay aligned: 999.5 prints as 999.500,
    // 1234.5 as 1234.50 and 12345.6 as 12345.6. A NaN fails both comparisons and keeps this first
    // format.
    char const* format = " %7.3f";
    if (v >= 0) {
        if (v >= 100000)
            format = " %7.1e";
        else if (v >= 10000)
            format = " %7.1f";
        else if (v >= 1000)
            format = " %7.2f";
    } else if (v < 0) {
        // The limits sit a factor of ten lower than for positive values because the minus sign
        // takes up one character: -123.456 prints as -123.46.
        if (v <= -10000)
            format = " %7.1e";
        else if (v <= -1000)
            format = " %7.1f";
        else if (v <= -100)
            format = " %7.2f";
    }
    Printf(os, format) << v;
}

// The status label of a frame of the float "text" writer.
char const* StatusLabel(DataStatus status)
{
    if (status == dataOkE) return "dat";
    if (status == dataSilenceE) return "sil";
    return "inv";
}

// Whether the output took every byte written to it, those the stream still
// holds included; a refused write (a full disk) is recorded in info.
bool OutputWritten(std::ostream& os, char const* who, ErrorInfo& info)
{
    // The flush must come before the test, since a failure to write bytes still held in the stream
    // shows only then.
    os.flush();
    if (os.good()) return true;
    KADO_SET_ERROR(info, std::string(who) + ": the output could not be written whole.",
                   errorGenericE);
    return false;
}

// Whether the input still has the dimension dim its frames are read with;
// a change (the next frame would overrun the frame array) is recorded in
// info.
template <class T>
bool SameDimension(FrontEndItf<T>& input, int dim, char const* who, ErrorInfo& info)
{
    // Called before each read, because the reading loops size their frame storage once and the
    // input writes as many values as its current dimension.
    int const now = input.get_dim();
    if (now == dim) return true;
    FramePullDimChangedG(info, FramePull{who, ""}, dim, now);
    return false;
}

// The frames of the "text" writers, per - 1 values to a line.  A frame of
// two or more values is a block: head(status, n) and its values, continued
// on lines that start with the indent; one-dimensional frames share lines,
// each line headed by the number of its first frame.  With status the
// frames of blocks are read with a status word preset to invalid, else the
// status is not asked for and counts as ok.  An empty line ends the output.
template <class T, class Head, class Value>
bool WriteTextFrames(std::ostream& os, FrontEndItf<T>& input, int per, char const* indent,
                     bool withStatus, Head head, Value value, char const* who, ErrorInfo& info)
{
    // The storage is allocated once for the whole segment, which is why SameDimension() is asked
    // again ahead of every read_frame().
    int const dim = input.get_dim();
    std::vector<T> frame(static_cast<size_t>(dim));
    bool lineOpen = false;
    // Counting starts at 1 because the head or indent takes the first slot of a line, so per = 10
    // gives 9 values. per must be at least 2: with 1 the test after the increment would never
    // match and lines would not break.
    int col = 1;
    for (int n = 0;; ++n) {
        if (!SameDimension(input, dim, who, info)) return false;
        DataStatus status(dataInvalidE);
        StatusCode const rc = input.read_frame(frame.data(), true, withStatus ? &status : nullptr);
        if (rc == statusEofE) break;
        if (rc == statusErrE) {
            info = input.get_error_info();
            return false;
        }
        if (!withStatus) status = dataOkE;
        // With per = 10 the shared lines are headed 0, 9, 18 and so on. lineOpen carries an
        // unfinished line over to the next frame.
        if (dim == 1) {
            if (!lineOpen) {
                Printf(os, "%5d:") << n;
                lineOpen = true;
                col = 1;
            }
            value(frame[0], status);
            if (++col == per) {
                os << '\n';
                lineOpen = false;
            }
            continue;
        }
        head(status, n);
        col = 1;
        // Remembers whether the last value already ended its line. A frame of 9 values with per =
        // 10 breaks exactly at its end, and without the flag an empty line would follow.
        bool wrapped = false;
        for (int i = 0; i < dim; ++i) {
            value(frame[static_cast<size_t>(i)], status);
            wrapped = false;
            if (++col == per) {
                os << '\n';
                wrapped = true;
                // The indent is written only if values remain. 20 values with per = 10 come out as
                // lines of 9, 9 and 2.
                if (i + 1 < dim) {
                    // An empty string printed through a format such as "%10s" yields just the
                    // padding.
                    Printf(os, indent) << "";
                    col = 1;
                }
            }
        }
        if (!wrapped) os << '\n';
    }
    // One-dimensional frames can stop in mid-line; that line is closed first so that the next
    // newline really makes an empty line.
    if (lineOpen) os << '\n';
    os << '\n';
    return OutputWritten(os, who, info);
}

// Whether a format holds exactly one field, and that field fits values of
// T (the formatter ends the process on a misfit).  "%%" is literal text.
template <class T>
bool IsValueFormat(std::string const& format)
{
    // The format is scanned the way printf reads it: flags, width, precision, size letter,
    // conversion. fits describes the latest field only, which is enough because the result also
    // demands that there be exactly one.
    int fields = 0;
    bool fits = false;
    size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '%') {
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            i += 2;
            continue;
        }
        // start stays on the percent sign so that the whole field can be compared below.
        size_t const start = i++;
        while (i < format.size() && std::strchr("-+ #0", format[i]))
            ++i;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9')
            ++i;
        if (i < format.size() && format[i] == '.') {
            ++i;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                ++i;
        }
        char size = 0;
        if (i < format.size() && std::strchr("hlL", format[i])) size = format[i++];
        // The format stops in the middle of a field, as in "%5", so there is no conversion to
        // judge.
        if (i >= format.size()) return false;
        char const conversion = format[i++];
        ++fields;
        // "%_" is accepted for either kind of value, but only bare. "%5_" falls through to the
        // lists below and is refused, as is a "*" width, which is read here as the conversion.
        if (format.compare(start, i - start, "%_") == 0) {
            fits = true;
        } else if (std::is_floating_point<T>::value) {
            fits = size == 0 && std::strchr("feEgG", conversion) != nullptr;
        } else {
            // Integers may carry h or l, while floating-point values take no size letter at all.
            fits = (size == 0 || size == 'h' || size == 'l') &&
                   std::strchr("dioxXucb", conversion) != nullptr;
        }
    }
    // For float, "v=%5.2f%%" passes with one field. Plain text has none and "%f %f" has two, so
    // both are refused.
    return fields == 1 && fits;
}

}  // namespace

// ---------------------------------------------------------------------------
// "text", float frames.

FEOutputFloatText::FEOutputFloatText(ParamSet const& params) : clineM(params.find_int("line", 80))
{}

// Writes a header and then the frames through WriteTextFrames(), supplying the label and value
// formats. Frames of two or more values are read with their status; single values are not.
bool FEOutputFloatText::write_segment(std::string const& file, FrontEndItf<float>& input,
                                      ParamSet const& params, ErrorInfo& info) const
{
    std::unique_ptr<std::ostream> os = OpenFrontEndOutputG(file, "FEOutputFloatText");
    int const dim = input.get_dim();
    if (dim <= 0) {
        KADO_SET_ERROR(info, "FEOutputFloatText: nonpositive feature dim.", errorBadArgumentE);
        return false;
    }
    WriteTextHeader(*os, input, params);
    // The loop numbers frames from 0 and reads from the current position, so the input must stand
    // at its first frame for the numbers to be true.
    if (input.get_frame_index() != 0) {
        KADO_SET_ERROR(info, "FEOutputFloatText: front end not rewound.", errorBadArgumentE);
        return false;
    }
    // Each value takes 8 characters, so a line of 80 gives 10 slots, one of them for the head. The
    // lower bound of 2 keeps one value per line for small or negative settings, as the wrapping
    // test needs.
    int const per = std::max(2, clineM / 8);
    return WriteTextFrames(
        *os, input, per, "%10s", dim >= 2,
        [&os](DataStatus status, int n) {
            // The label takes 4 characters and the number with its colon 6, which matches the
            // "%10s" indent of continued lines. A changed head needs a changed indent.
            Printf(*os, "%3s ") << StatusLabel(status);
            Printf(*os, "%5d:") << n;
        },
        [&os](float v, DataStatus status) {
            // Frames without valid data print zeros; one-dimensional frames
            // are not asked for their status.
            if (status == dataOkE)
                WriteFloatValue(*os, v);
            else
                Printf(*os, " %7.3f") << 0.0f;
        },
        "FEOutputFloatText", info);
}

// ---------------------------------------------------------------------------
// "text", int frames.

FEOutputIntText::FEOutputIntText(ParamSet const& params)
    : cwidthM(params.find_int("width", 5)), clineM(params.find_int("line", 80)), szBufM()
{
    // Both limits on the width are enforced at construction, so write_segment() can divide and
    // format without testing it again.
    if (cwidthM > 128) {
        KADO_THROW(std::invalid_argument("FEOutputIntText: 'width' parameter is too large."));
    }
    // The count of values per line divides by width + 1.
    if (cwidthM < 0) {
        KADO_THROW(std::invalid_argument("FEOutputIntText: 'width' parameter is negative."));
    }
}

bool FEOutputIntText::write_segment(std::string const& file, FrontEndItf<int>& input,
                                    ParamSet const& params, ErrorInfo& info) const
{
    std::unique_ptr<std::ostream> os = OpenFrontEndOutputG(file, "FEOutputIntText");
    int const dim = input.get_dim();
    if (dim <= 0) {
        KADO_SET_ERROR(info, "FEOutputIntText: nonpositive feature dim.", errorBadArgumentE);
        return false;
    }
    WriteTextHeader(*os, input, params);
    if (input.get_frame_index() != 0) {
        KADO_SET_ERROR(info, "FEOutputIntText: front end not rewound.", errorBadArgumentE);
        return false;
    }
    // A width of 5 and a line of 80 give 80 / 6 = 13 slots, thus 12 values after the head. The
    // "%6s" indent equals the width of that head, five digits and a colon.
    int const per = std::max(2, clineM / (cwidthM + 1));
    return WriteTextFrames(
        *os, input, per, "%6s", false, [&os](DataStatus, int n) { Printf(*os, "%5d:") << n; },
        [&](int v, DataStatus) {
            // Right-aligned in the width, with no separator.
            int const n = std::snprintf(szBufM, sizeof(szBufM), "%*d", cwidthM, v);
            // snprintf returns the length the full text would have, which can exceed the buffer.
            // The write is limited to the characters really stored, without the terminating null.
            // szBufM is a member reused for every value, so one writer object serves one call at a
            // time.
            if (n > 0) os->write(szBufM, std::min<int>(n, static_cast<int>(sizeof(szBufM)) - 1));
        },
        "FEOutputIntText", info);
}

// ---------------------------------------------------------------------------
// "soxdat".

FEOutputSoxDat::FEOutputSoxDat(ParamSet const& params)
    : rateM(params.find_float("frames_per_sec", 0.0))
{}

// Writes a rate line and then one line of time and value per frame. The rate must be known, as the
// times are computed from it.
bool FEOutputSoxDat::write_segment(std::string const& file, FrontEndItf<float>& input,
                                   ParamSet const& /*params*/, ErrorInfo& info) const
{
    std::unique_ptr<std::ostream> os = OpenFrontEndOutputG(file, "FEOutputSoxDat");
    if (input.get_dim() != 1) {
        KADO_SET_ERROR(info, "FEOutputSoxDat: only supports feature vectors of width 1.",
                       errorBadArgumentE);
        return false;
    }
    // Zero stands for a rate not given at construction, and the one published by the input is used
    // instead.
    double const rate = rateM == 0.0 ? InputFrameRate(input, 0.0) : rateM;
    // Written as a negated comparison so that a NaN is refused along with zero and negative rates,
    // before anything is divided by it.
    if (!(rate > 0.0)) {
        KADO_SET_ERROR(info, "FEOutputSoxDat: negative or unknown frame rate.",
                       errorMissingObjectE);
        return false;
    }
    Printf(*os, "; Sample Rate %g\n") << rate;
    if (input.get_frame_index() != 0) {
        KADO_SET_ERROR(info, "FEOutputSoxDat: front end not rewound.", errorBadArgumentE);
        return false;
    }
    float value = 0.0f;
    for (int n = 0;; ++n) {
        // The target of the read is a single float, so the dimension must still be 1 each time.
        if (!SameDimension(input, 1, "FEOutputSoxDat", info)) return false;
        StatusCode const rc = input.read_frame(&value, true, nullptr);
        if (rc == statusEofE) return OutputWritten(*os, "FEOutputSoxDat", info);
        if (rc == statusErrE) {
            info = input.get_error_info();
            return false;
        }
        // The time is worked out from the frame number instead of being summed up, so rounding
        // errors do not build up: frame 25 at rate 100 is 0.25.
        Printf(*os, "%10.6f %g\n") << static_cast<double>(n) / rate << value;
    }
}

// ---------------------------------------------------------------------------
// "debug".

template <class T>
FEOutputDebug<T>::FEOutputDebug(ParamSet const& params)
    : szFormatM(params.find_string("format", std::string()))
{
    if (szFormatM.empty()) szFormatM = "%_";
    // The check is made once at construction, so a misfit surfaces as an exception before any
    // output is opened.
    if (!IsValueFormat<T>(szFormatM)) {
        KADO_THROW(std::invalid_argument(
            "FEOutputDebug: 'format' needs one field for the values of the frames: " + szFormatM));
    }
}

template <class T>
bool FEOutputDebug<T>::write_segment(std::string const& file, FrontEndItf<T>& input,
                                     ParamSet const& /*params*/, ErrorInfo& info) const
{
    std::unique_ptr<std::ostream> os = OpenFrontEndOutputG(file, "FEOutputDebug");
    if (input.get_frame_index() != 0) {
        KADO_SET_ERROR(info, "FEOutputDebug: front end not rewound.", errorBadArgumentE);
        return false;
    }
    // The dimension is kept as announced for SameDimension(), while a clamped copy sizes the
    // storage and bounds the loop. Comparing the clamped value would report a change for an input
    // that steadily announces a negative one.
    int const announced = input.get_dim();
    int const dim = std::max(0, announced);
    // The extra element keeps data() pointing at real storage when the dimension is zero; such
    // frames print as empty lines.
    std::vector<T> frame(static_cast<size_t>(dim) + 1);
    for (;;) {
        if (!SameDimension(input, announced, "FEOutputDebug", info)) return false;
        StatusCode const rc = input.read_frame(frame.data(), true, nullptr);
        if (rc == statusEofE) return OutputWritten(*os, "FEOutputDebug", info);
        if (rc == statusErrE) {
            info = input.get_error_info();
            return false;
        }
        for (int i = 0; i < dim; ++i) {
            if (i > 0) *os << ' ';
            Printf(*os, szFormatM) << frame[static_cast<size_t>(i)];
        }
        *os << '\n';
    }
}

// ---------------------------------------------------------------------------
// "multi".

template <class T>
FEOutputMulti<T>::FEOutputMulti(ParamSet const& params)
{
    std::string const list = params.find_string("list", std::string());
    char const* const empty = "'multi' output type must have non-empty 'list' param.";
    if (list.empty()) KADO_THROW(std::invalid_argument(empty));
    KadoLx::vector<std::string> items;
    // A list that parses to no items is treated like a missing one, so a constructed object has at
    // least one writer.
    if (ParseParamListG(list, "'multi' outtype list", items) <= 0)
        KADO_THROW(std::invalid_argument(empty));
    for (std::string const& item : items) {
        // Every item gets a parameter set of its own holding just "FILE"; the writer made from it
        // is owned by rgpwriterM.
        ParamSet p;
        p.insert("FILE", item);
        rgpwriterM.emplace_back(NewFrontEndOutputG<T>(p));
    }
}

template <class T>
FEOutputMulti<T>::~FEOutputMulti()
{
    // Removing from the back fixes the order: the writer created last is destroyed first. The
    // vector's own destructor promises no such order.
    while (!rgpwriterM.empty())
        rgpwriterM.pop_back();
}

// Each writer in turn reads the whole input, so the segment is read as many times as there are
// writers. The file argument is not used, since every writer got its target at construction.
template <class T>
bool FEOutputMulti<T>::write_segment(std::string const& /*file*/, FrontEndItf<T>& input,
                                     ParamSet const& params, ErrorInfo& info) const
{
    if (input.get_frame_index() != 0) {
        KADO_SET_ERROR(info, "FEOutputMulti: front end not rewound.", errorBadArgumentE);
        return false;
    }
    int k = 0;
    for (std::unique_ptr<FrontEndOutput<T>> const& writer : rgpwriterM) {
        ++k;
        // The writer before has left the input at its end, so it is rewound here. The first writer
        // needs no rewind, and a single writer therefore works even with an input that cannot go
        // back.
        if (input.get_frame_index() != 0 && !input.set_frame_index(0)) {
            info = input.get_error_info();
            return false;
        }
        // The counter is raised before use, so the parameter groups are named sub1, sub2 and so on
        // in list order.
        ParamSet const child(params, SPrintf("sub%d") << k, true);
        // The first failure ends the loop: later writers are not run, and what earlier ones wrote
        // remains.
        if (!writer->write_segment(input, child, &info)) return false;
    }
    return true;
}

// The template bodies are in this source file, so both value types are instantiated here for use
// elsewhere.
template class FEOutputDebug<float>;
template class FEOutputDebug<int>;
template class FEOutputMulti<float>;
template class FEOutputMulti<int>;

namespace {

// Float and int writers can share a name such as "multi" because they are registered under
// different base types. "soxdat" is registered for float alone.
ObjectFactory<FEOutputMulti<float>, FrontEndOutput<float>, 0> const feofMultiFloatS("multi");
ObjectFactory<FEOutputMulti<int>, FrontEndOutput<int>, 0> const feofMultiIntS("multi");
ObjectFactory<FEOutputDebug<float>, FrontEndOutput<float>, 0> const feofDebugFloatS("debug");
ObjectFactory<FEOutputDebug<int>, FrontEndOutput<int>, 0> const feofDebugIntS("debug");
ObjectFactory<FEOutputFloatText, FrontEndOutput<float>, 0> const feofFloatTextS("text");
ObjectFactory<FEOutputIntText, FrontEndOutput<int>, 0> const feofIntTextS("text");
ObjectFactory<FEOutputSoxDat, FrontEndOutput<float>, 0> const feofSoxDatS("soxdat");

}  // namespace

}  // namespace Kado
