// lxfloat feature files and rank files: the source modules "lxfloat",
// "lxfloat_batch", "read_rank", "read_top_rank" and the output "lxfloat".
#include "fe_velt_kado.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "binary_io_kado.h"
#include "file_util_kado.h"
#include "logger_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

int64_t const cvalMaxS = std::numeric_limits<int32_t>::max();

// Frames per block from "buffer": below 1 the default, then at least 100.
int BlockFramesS(ParamSet const& params)
{
    int n = params.find_int("buffer", 0);
    if (n < 1) n = 10000;
    if (n < 100) n = 100;
    return n;
}

// "frames_per_sec" above 0 becomes a property.
void StoreFrameRateS(ParamSet const& params, ParamSet& properties)
{
    double const rate = params.find_float("frames_per_sec", 0.0);
    if (rate > 0.0) properties.insert("frames_per_sec", rate);
}

void WarnInputIgnoredS(void const* input, Logger& logger, char const* kind)
{
    if (input)
        KADO_TRACE(logger, WARNING,
                   SPrintf("Input module for '%s' front end ignored.") << std::string(kind));
}

// The file of a segment: "file" through find_filename; none throws message.
std::string SegmentFileS(ParamSet const& params, char const* message)
{
    std::string const name = params.find_filename("file", std::string());
    if (name.empty()) KADO_THROW(std::invalid_argument(message));
    return name;
}

// Opens the file of a reader.  raise: an unopenable file throws, else it is
// error 1 and null.
std::istream* OpenReaderS(std::string const& name, Logger& logger, bool raise, ErrorInfo& err)
{
    if (!IsFileNameStreamG(name))
        KADO_TRACE(logger, INFO, SPrintf("  Reading acous data from '%s' ...") << name);
    std::istream* is = OpenInputFileG(name, raise);
    if (!is) KADO_SET_ERROR(err, "Couldn't open file for reading: " + name, 1);
    return is;
}

bool FileErrorS(ErrorInfo& err, char const* what, std::string const& name)
{
    KADO_SET_ERROR(err, what + name, 6);
    return false;
}

// Reads N, which must be at least 1.
bool ReadFrameCountS(std::istream& is, std::string const& name, ErrorInfo& err, int& count)
{
    bool ok = false;
    count = ReadIntG(is, &ok, false);
    if (!ok) {
        count = 0;
        return FileErrorS(err, "Unexpected EOF in file: ", name);
    }
    if (count <= 0) return FileErrorS(err, "File has non-positive number of frames: ", name);
    return true;
}

// After the last frame nothing may follow, unless the name is a stream's.
bool CheckEndS(std::istream& is, std::string const& name, ErrorInfo& err)
{
    if (IsFileNameStreamG(name) || EndOfFileG(is)) return true;
    return FileErrorS(err, "Unexpected data after EOF: ", name);
}

// Grows a block to hold values more values than rows already stored; false
// when the block would reach 2^31 values.
template <class T>
bool GrowBlockS(Array<T>& block, int64_t values)
{
    if (values > cvalMaxS) return false;
    block.set_size(static_cast<size_t>(values));
    return true;
}

// Repositions a reader; a failure throws "seekg() in file failed: ".
void SeekS(std::istream& is, int64_t offset, std::string const& name)
{
    is.clear();
    is.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (is.fail()) KADO_THROW(std::runtime_error("seekg() in file failed: " + name));
}

void MarkOkS(DataStatus* status)
{
    if (status) *status = dataOkE;
}

}  // namespace

// ---------------------------------------------------------------------------
// "lxfloat"

FECtrlLxFloat::FECtrlLxFloat(ParamSet const& params, FrontEnd<float> const* /*type*/,
                             FrontEndItf<float>* input)
    : cfrBufM(BlockFramesS(params)),
      cfrTotM(0),
      cdimM(0),
      ifrBufMinM(0),
      ifrBufMaxM(0),
      ifrCurM(0),
      fReadyM(false)
{
    WarnInputIgnoredS(input, loggerM, "lxfloat");
    StoreFrameRateS(params, propertiesM);
}

FECtrlLxFloat::~FECtrlLxFloat() {}

int FECtrlLxFloat::get_buffered_frame_count()
{
    int const n = cfrTotM - ifrCurM;
    return n > 0 ? n : -1;
}

bool FECtrlLxFloat::open_segment(ParamSet const& params)
{
    fReadyM = false;
    strFileM = SegmentFileS(
        params, "FECtrlLxFloat: No input filename supplied for 'lxfloat' front-end module.");
    std::istream* is = OpenReaderS(strFileM, loggerM, false, errorInfoM);
    if (is != pisM.get()) pisM.reset(is);
    cfrTotM = 0;
    cdimM = 0;
    ifrBufMinM = 0;
    ifrBufMaxM = 0;
    ifrCurM = 0;
    rgBufM.set_size(0);
    if (!pisM) return false;
    if (!ReadFrameCountS(*pisM, strFileM, errorInfoM, cfrTotM)) return false;
    return FFillBuffer(0);
}

void FECtrlLxFloat::close_segment()
{
    pisM.reset();
    fReadyM = false;
}

bool FECtrlLxFloat::FFillBuffer(int ifrBase)
{
    KADO_ASSERT(ifrBase >= 0 && ifrBase <= cfrTotM);
    fReadyM = false;
    ifrBufMinM = ifrBase;
    ifrBufMaxM = static_cast<int>(std::min<int64_t>(int64_t(ifrBase) + cfrBufM, cfrTotM));
    rgBufM.set_size(0);
    if (ifrBase >= cfrTotM) {
        fReadyM = true;
        return true;
    }
    std::istream& is = *pisM;
    int const frames = ifrBufMaxM - ifrBase;
    for (int k = 0; k < frames; ++k) {
        if (!ReadBinaryVeltG<float>(is, rgFrameM, false) || rgFrameM.empty())
            return FileErrorS(errorInfoM, "Unexpected EOF in file: ", strFileM);
        if (k == 0 && cdimM == 0) cdimM = static_cast<int>(rgFrameM.size());
        if (rgFrameM.size() != static_cast<size_t>(cdimM))
            return FileErrorS(errorInfoM, "Unexpected vector size in file: ", strFileM);
        // The block grows with the frames read, so it never holds more than
        // the file does.
        if (!GrowBlockS(rgBufM, (int64_t(k) + 1) * cdimM))
            return FileErrorS(errorInfoM, "Unexpected EOF in file: ", strFileM);
        std::copy(rgFrameM.begin(), rgFrameM.end(), rgBufM.begin() + size_t(k) * cdimM);
    }
    if (ifrBufMaxM == cfrTotM && !CheckEndS(is, strFileM, errorInfoM)) return false;
    fReadyM = true;
    return true;
}

StatusCode FECtrlLxFloat::read_frame(float* out, bool /*blocking*/, DataStatus* status)
{
    if (!fReadyM) {
        // The buffer is not the file's after a close or a failed block read.
        if (!pisM) KADO_SET_ERROR(errorInfoM, "FECtrlLxFloat: no segment open for reading.", 2);
        return statusErrE;
    }
    if (ifrCurM >= cfrTotM) return statusEofE;
    if (ifrCurM < ifrBufMinM || ifrCurM > ifrBufMaxM)
        KADO_THROW(std::logic_error("Invalid internal state for front end."));
    if (ifrCurM == ifrBufMaxM && !FFillBuffer(ifrCurM)) return statusErrE;
    if (out) {
        float const* row = rgBufM.begin() + size_t(ifrCurM - ifrBufMinM) * cdimM;
        std::copy(row, row + cdimM, out);
    }
    ++ifrCurM;
    MarkOkS(status);
    return statusOkE;
}

bool FECtrlLxFloat::set_frame_index(int frame)
{
    if (frame < 0 || frame > cfrTotM) {
        KADO_SET_ERROR(errorInfoM, "Out-of-bounds seek in front end.", 111);
        return false;
    }
    if (!pisM) {
        KADO_SET_ERROR(errorInfoM, "FECtrlLxFloat: no segment open for reading.", 2);
        return false;
    }
    ifrCurM = frame;
    if (fReadyM && ifrBufMinM <= frame && frame <= ifrBufMaxM) return true;
    SeekS(*pisM, 4 + int64_t(frame) * (int64_t(cdimM) + 1) * 4, strFileM);
    return FFillBuffer(frame);
}

// ---------------------------------------------------------------------------
// "lxfloat_batch"

FECtrlLxFloatBatch::FECtrlLxFloatBatch(ParamSet const& params, FrontEnd<float> const* /*type*/,
                                       FrontEndItf<float>* input)
    // The input is ignored: the base must not read or close it.
    : FECtrlBuffer<float>(params, nullptr)
{
    WarnInputIgnoredS(input, loggerM, "lxfloat_batch");
    StoreFrameRateS(params, *get_properties());
}

bool FECtrlLxFloatBatch::process_segment(ParamSet const& params)
{
    std::string const name =
        SegmentFileS(params,
                     "FECtrlLxFloatBatch:No input filename supplied for 'lxfloat_batch' front-end "
                     "module.");
    std::unique_ptr<std::istream> is(OpenReaderS(name, loggerM, false, errorInfoM));
    if (!is) return false;
    FEBuffer<float>& buffer = get_buffer();
    auto fail = [&](char const* what) {
        buffer.clear();
        return FileErrorS(errorInfoM, what, name);
    };
    int count = 0;
    if (!ReadFrameCountS(*is, name, errorInfoM, count)) return false;
    Array<double> frame;
    int dim = 0;
    for (int i = 0; i < count; ++i) {
        if (!ReadBinaryVeltG<double>(*is, frame, false)) return fail("Unexpected EOF in file: ");
        if (i == 0) {
            dim = static_cast<int>(frame.size());
            // Every frame takes 4 + 4 x dim bytes: the file must hold them
            // all before the matrix is sized for them.
            int64_t const left = StreamBytesLeftG(*is);
            if (int64_t(count) * dim > cvalMaxS ||
                (left >= 0 && (int64_t(count) - 1) * (4 + 4 * int64_t(dim)) > left))
                return fail("Unexpected EOF in file: ");
            buffer.set_size(left >= 0 ? count : 1, dim);
        } else if (i >= buffer.get_frame_count()) {
            // A stream that cannot tell its size: the matrix grows as the
            // frames arrive.
            buffer.set_size(std::min<int64_t>(int64_t(i) * 2, count), dim);
        }
        if (frame.size() != static_cast<size_t>(dim))
            return fail("Unexpected vector size in file: ");
        float* row = dim > 0 ? buffer.get_frame(i) : nullptr;
        for (int j = 0; j < dim; ++j)
            row[j] = static_cast<float>(frame[j]);
    }
    if (buffer.get_frame_count() != count) buffer.set_size(count, dim);
    if (!CheckEndS(*is, name, errorInfoM)) {
        buffer.clear();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Output "lxfloat"

bool FEOutputLxFloat::write_segment(std::string const& file, FrontEndItf<float>& input,
                                    ParamSet const& params, ErrorInfo& info) const
{
    if (!IsFileNameStreamG(file))
        KADO_TRACE(*getLogger(), INFO, SPrintf("Writing front end features to '%s' ...") << file);
    std::unique_ptr<std::ostream> os(OpenOutputFileG(file, true));
    int const announced = input.get_frame_count();
    WriteIntG(*os, announced, true, false);
    Array<float> frame;
    frame.set_size(static_cast<size_t>(std::max(0, input.get_dim())));
    bool const saveStatus = params.find_bool("save_data_status", false);
    Array<int> statuses;
    if (input.get_frame_index() != 0) {
        KADO_SET_ERROR(info, "FEOutputLxFloat: front end not rewound.", 1);
        return false;
    }
    int read = 0;
    int written = 0;
    for (;;) {
        // Each frame's word starts from invalid: a mark of one frame must
        // not reach the next.
        DataStatus status(dataInvalidE);
        StatusCode const rc = input.read_frame(frame.begin(), true, &status);
        if (rc == statusErrE) {
            info = input.get_error_info();
            return false;
        }
        if (rc == statusEofE) break;
        if (saveStatus) {
            statuses.set_size(statuses.size() + 1);
            statuses.back() = static_cast<int>(status.get_word());
        }
        if (status == dataOkE) {
            WriteBinaryVeltG<float>(*os, frame, true);
            ++written;
        }
        ++read;
    }
    if (announced >= 0 && announced != read) {
        KADO_SET_ERROR(info, "FEOutputLxFloat: 'get_frame_count()' returned bad value.", 8);
        return false;
    }
    if (saveStatus) WriteBinaryVeltG<int>(*os, statuses, true);
    std::streampos const end = os->tellp();
    if (end != std::streampos(-1)) os->seekp(0, std::ios::beg);
    if (end == std::streampos(-1) || os->fail()) {
        KADO_SET_ERROR(info, "FEOutputLxFloat: 'seek()' failed.", 9);
        return false;
    }
    WriteIntG(*os, written, true, false);
    os->seekp(end);
    if (os->fail()) {
        KADO_SET_ERROR(info, "FEOutputLxFloat: 'seek()' failed.", 9);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// "read_rank"

FECtrlReadRank::FECtrlReadRank(ParamSet const& params, FrontEnd<int> const* /*type*/,
                               FrontEndItf<int>* input)
    : cfrBufM(BlockFramesS(params)),
      cfrTotM(0),
      cdimM(0),
      ifrBufMinM(0),
      ifrBufMaxM(0),
      ifrCurM(0),
      fReadyM(false)
{
    WarnInputIgnoredS(input, loggerM, "read_rank");
    StoreFrameRateS(params, propertiesM);
}

FECtrlReadRank::~FECtrlReadRank() {}

int FECtrlReadRank::get_buffered_frame_count()
{
    int const n = cfrTotM - ifrCurM;
    return n > 0 ? n : -1;
}

bool FECtrlReadRank::open_segment(ParamSet const& params)
{
    fReadyM = false;
    strFileM = SegmentFileS(
        params, "FECtrlReadRank: No input filename supplied for 'read_rank' front-end module.");
    std::istream* is = OpenReaderS(strFileM, loggerM, false, errorInfoM);
    if (is != pisM.get()) pisM.reset(is);
    cfrTotM = 0;
    cdimM = 0;
    ifrBufMinM = 0;
    ifrBufMaxM = 0;
    ifrCurM = 0;
    rgBufM.set_size(0);
    if (!pisM) return false;
    if (!ReadFrameCountS(*pisM, strFileM, errorInfoM, cfrTotM)) return false;
    return FFillBuffer(0);
}

void FECtrlReadRank::close_segment()
{
    pisM.reset();
    fReadyM = false;
}

namespace {

// The int16 word and the short array of one rank frame; an empty array is
// a fault of the file.
bool ReadRankFrameS(std::istream& is, Array<short>& frame)
{
    bool ok = false;
    ReadShortG(is, &ok, false);
    return ok && ReadBinaryVeltG<short>(is, frame, false) && !frame.empty();
}

}  // namespace

bool FECtrlReadRank::FFillBuffer(int ifrBase)
{
    KADO_ASSERT(ifrBase >= 0 && ifrBase <= cfrTotM);
    fReadyM = false;
    ifrBufMinM = ifrBase;
    ifrBufMaxM = static_cast<int>(std::min<int64_t>(int64_t(ifrBase) + cfrBufM, cfrTotM));
    rgBufM.set_size(0);
    if (ifrBase >= cfrTotM) {
        fReadyM = true;
        return true;
    }
    std::istream& is = *pisM;
    int const frames = ifrBufMaxM - ifrBase;
    for (int k = 0; k < frames; ++k) {
        if (!ReadRankFrameS(is, rgFrameM))
            return FileErrorS(errorInfoM, "Unexpected EOF in file: ", strFileM);
        if (k == 0 && cdimM == 0) cdimM = static_cast<int>(rgFrameM.size());
        if (rgFrameM.size() != static_cast<size_t>(cdimM))
            return FileErrorS(errorInfoM, "Unexpected vector size in file: ", strFileM);
        if (!GrowBlockS(rgBufM, (int64_t(k) + 1) * cdimM))
            return FileErrorS(errorInfoM, "Unexpected EOF in file: ", strFileM);
        std::copy(rgFrameM.begin(), rgFrameM.end(), rgBufM.begin() + size_t(k) * cdimM);
    }
    if (ifrBufMaxM == cfrTotM && !CheckEndS(is, strFileM, errorInfoM)) return false;
    fReadyM = true;
    return true;
}

StatusCode FECtrlReadRank::read_frame(int* out, bool /*blocking*/, DataStatus* status)
{
    if (!fReadyM) {
        if (!pisM) KADO_SET_ERROR(errorInfoM, "FECtrlReadRank: no segment open for reading.", 2);
        return statusErrE;
    }
    if (ifrCurM >= cfrTotM) return statusEofE;
    if (ifrCurM < ifrBufMinM || ifrCurM > ifrBufMaxM)
        KADO_THROW(std::logic_error("Invalid internal state for front end."));
    if (ifrCurM == ifrBufMaxM && !FFillBuffer(ifrCurM)) return statusErrE;
    if (out) {
        short const* row = rgBufM.begin() + size_t(ifrCurM - ifrBufMinM) * cdimM;
        std::copy(row, row + cdimM, out);
    }
    ++ifrCurM;
    MarkOkS(status);
    return statusOkE;
}

bool FECtrlReadRank::set_frame_index(int frame)
{
    if (frame < 0 || frame > cfrTotM) {
        KADO_SET_ERROR(errorInfoM, "Out-of-bounds seek in front end.", 111);
        return false;
    }
    if (!pisM) {
        KADO_SET_ERROR(errorInfoM, "FECtrlReadRank: no segment open for reading.", 2);
        return false;
    }
    ifrCurM = frame;
    if (fReadyM && ifrBufMinM <= frame && frame <= ifrBufMaxM) return true;
    SeekS(*pisM, 4 + int64_t(frame) * (2 * int64_t(cdimM) + 6), strFileM);
    return FFillBuffer(frame);
}

// ---------------------------------------------------------------------------
// "read_top_rank"

FECtrlReadTopRank::FECtrlReadTopRank(ParamSet const& params, FrontEnd<int> const* /*type*/,
                                     FrontEndItf<int>* input)
    : cmaxRankM(params.find_int("max_rank", 0)),
      ctopRankM(params.find_int("top_rank", cmaxRankM)),
      rankDefaultM(params.find_int("default_rank", ctopRankM + 1)),
      cfrBufM(BlockFramesS(params)),
      cfrTotM(0),
      ifrBufMinM(0),
      ifrBufMaxM(0),
      ifrCurM(0),
      fReadyM(false)
{
    WarnInputIgnoredS(input, loggerM, "read_top_rank");
    // Ranks and leaves are held in 16 bits.
    if (cmaxRankM < 1 || ctopRankM < 1 || cmaxRankM < ctopRankM ||
        cmaxRankM > std::numeric_limits<short>::max()) {
        KADO_THROW(
            std::invalid_argument("FECtrlReadTopRank: 'read_top_rank' front end has "
                                  "invalid/missing 'max_rank' and/or 'top_rank' params."));
    }
    if (rankDefaultM < std::numeric_limits<short>::min() ||
        rankDefaultM > std::numeric_limits<short>::max()) {
        KADO_THROW(std::invalid_argument(
            "FECtrlReadTopRank: 'default_rank' param does not fit in 16 bits."));
    }
    StoreFrameRateS(params, propertiesM);
}

FECtrlReadTopRank::~FECtrlReadTopRank() {}

int FECtrlReadTopRank::get_buffered_frame_count()
{
    int const n = cfrTotM - ifrCurM;
    return n > 0 ? n : -1;
}

bool FECtrlReadTopRank::open_segment(ParamSet const& params)
{
    fReadyM = false;
    strFileM = SegmentFileS(params,
                            "FECtrlReadTopRank: No input filename supplied for "
                            "'read_top_rank' front-end module.");
    std::istream* is = OpenReaderS(strFileM, loggerM, true, errorInfoM);
    if (is != pisM.get()) pisM.reset(is);
    cfrTotM = 0;
    ifrBufMinM = 0;
    ifrBufMaxM = 0;
    ifrCurM = 0;
    rgBufM.set_size(0);
    if (!ReadFrameCountS(*pisM, strFileM, errorInfoM, cfrTotM)) return false;
    return FFillBuffer(0);
}

void FECtrlReadTopRank::close_segment()
{
    pisM.reset();
    fReadyM = false;
}

bool FECtrlReadTopRank::FFillBuffer(int ifrBase)
{
    KADO_ASSERT(ifrBase >= 0 && ifrBase <= cfrTotM);
    fReadyM = false;
    ifrBufMinM = ifrBase;
    ifrBufMaxM = static_cast<int>(std::min<int64_t>(int64_t(ifrBase) + cfrBufM, cfrTotM));
    rgBufM.set_size(0);
    if (ifrBase >= cfrTotM) {
        fReadyM = true;
        return true;
    }
    std::istream& is = *pisM;
    int const frames = ifrBufMaxM - ifrBase;
    for (int k = 0; k < frames; ++k) {
        if (!ReadRankFrameS(is, rgFrameM))
            return FileErrorS(errorInfoM, "Unexpected EOF in file: ", strFileM);
        if (!GrowBlockS(rgBufM, (int64_t(k) + 1) * cmaxRankM))
            return FileErrorS(errorInfoM, "Unexpected EOF in file: ", strFileM);
        int const n = static_cast<int>(std::min<size_t>(rgFrameM.size(), cvalMaxS));
        int const used = std::min(ctopRankM, n);
        short const fill = static_cast<short>(n < ctopRankM ? n + 1 : rankDefaultM);
        short* row = rgBufM.begin() + size_t(k) * cmaxRankM;
        std::fill(row, row + cmaxRankM, fill);
        for (int j = 0; j < used; ++j) {
            int const leaf = rgFrameM[j];
            if (leaf < 0 || leaf > cmaxRankM)
                return FileErrorS(errorInfoM, "Out-of-bounds leaf index: ", strFileM);
            if (leaf >= 1) row[leaf - 1] = static_cast<short>(j + 1);
        }
    }
    if (ifrBufMaxM == cfrTotM && !CheckEndS(is, strFileM, errorInfoM)) return false;
    fReadyM = true;
    return true;
}

StatusCode FECtrlReadTopRank::read_frame(int* out, bool /*blocking*/, DataStatus* status)
{
    if (!fReadyM) {
        if (!pisM) KADO_SET_ERROR(errorInfoM, "FECtrlReadTopRank: no segment open for reading.", 2);
        return statusErrE;
    }
    if (ifrCurM >= cfrTotM) return statusEofE;
    if (ifrCurM < ifrBufMinM || ifrCurM > ifrBufMaxM)
        KADO_THROW(std::logic_error("Invalid internal state for front end."));
    if (ifrCurM == ifrBufMaxM && !FFillBuffer(ifrCurM)) return statusErrE;
    if (out) {
        short const* row = rgBufM.begin() + size_t(ifrCurM - ifrBufMinM) * cmaxRankM;
        std::copy(row, row + cmaxRankM, out);
    }
    ++ifrCurM;
    MarkOkS(status);
    return statusOkE;
}

bool FECtrlReadTopRank::set_frame_index(int frame)
{
    if (frame < 0 || frame > cfrTotM) {
        KADO_SET_ERROR(errorInfoM, "Out-of-bounds seek in front end.", 111);
        return false;
    }
    if (frame == ifrCurM && fReadyM) return true;
    if (frame != 0) {
        KADO_SET_ERROR(errorInfoM, "Only seek to beginning of file supported.", 112);
        return false;
    }
    if (!pisM) {
        KADO_SET_ERROR(errorInfoM, "FECtrlReadTopRank: no segment open for reading.", 2);
        return false;
    }
    ifrCurM = 0;
    if (fReadyM && ifrBufMinM == 0 && ifrBufMaxM >= 1) return true;
    SeekS(*pisM, 4, strFileM);
    return FFillBuffer(0);
}

// ---------------------------------------------------------------------------
// Registration, in this order.

namespace {

ObjectFactory<FrontEndTrivial<FECtrlReadRank>, FrontEnd<int>, 0> const fetReadRankS("read_rank");
ObjectFactory<FrontEndTrivial<FECtrlReadTopRank>, FrontEnd<int>, 0> const fetReadTopRankS(
    "read_top_rank");
ObjectFactory<FrontEndTrivial<FECtrlLxFloat>, FrontEnd<float>, 0> const fetLxFloatS("lxfloat");
ObjectFactory<FrontEndTrivial<FECtrlLxFloatBatch>, FrontEnd<float>, 0> const fetLxFloatBatchS(
    "lxfloat_batch");
ObjectFactory<FEOutputLxFloat, FrontEndOutput<float>, 0> const feofLxFloatS("lxfloat");

}  // namespace

}  // namespace Kado
