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

// Reads and writes binary files that hold a 4-byte frame count followed by one record per frame.
// The block readers share VeltBlockReader: open_file() reads the count and the first block,
// read_frame() serves rows from memory, and FFillBuffer() loads the next block, with
// read_block_frame() of the derived class decoding each record. The batch module loads the whole
// file into its buffer instead. The output writes a provisional count first and replaces it at the
// end, so its stream must be able to seek.
int64_t const cvalMaxS = std::numeric_limits<int32_t>::max();

// Frames per block from "buffer": below 1 the default, then at least 100.
int BlockFramesS(ParamSet const& params)
{
    // A missing value, 0 or -5 gives 10000 frames, 50 gives 100, and 500 stays 500.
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
std::string SegmentFileS(ParamSet const& params, std::string const& message)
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
    // The caller owns the returned stream: open_file() puts it into pisM, the batch module into a
    // unique_ptr.
    std::istream* is = OpenInputFileG(name, raise);
    if (!is) KADO_SET_ERROR(err, "Couldn't open file for reading: " + name, errorBadArgumentE);
    return is;
}

bool FileErrorS(ErrorInfo& err, char const* what, std::string const& name)
{
    KADO_SET_ERROR(err, what + name, errorBadContentE);
    return false;
}

// Reads N, which must be at least 1.
bool ReadFrameCountS(std::istream& is, std::string const& name, ErrorInfo& err, int& count)
{
    bool ok = false;
    count = ReadIntG(is, &ok, false);
    if (!ok) {
        // Zeroed so that a reader whose count could not be read has no frames to offer.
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

}  // namespace

// ---------------------------------------------------------------------------
// Block reading.

template <class T, class E>
VeltBlockReader<T, E>::VeltBlockReader(ParamSet const& params, char const* who, char const* kind,
                                       FrontEndItfBase const* input, int fixedDim)
    : szWhoM(who),
      szKindM(kind),
      cfrBufM(BlockFramesS(params)),
      cfrTotM(0),
      cdimM(fixedDim),
      cdimFixedM(fixedDim),
      ifrBufMinM(0),
      ifrBufMaxM(0),
      ifrCurM(0),
      fReadyM(false)
{
    WarnInputIgnoredS(input, this->loggerM, kind);
    StoreFrameRateS(params, this->propertiesM);
}

template <class T, class E>
VeltBlockReader<T, E>::~VeltBlockReader()
{}

template <class T, class E>
int VeltBlockReader<T, E>::get_buffered_frame_count()
{
    // Counts the frames left in the whole file, not just in the block: at frame 100 of 250 it
    // gives 150. With none left it gives -1, not 0.
    int const n = cfrTotM - ifrCurM;
    return n > 0 ? n : -1;
}

template <class T, class E>
bool VeltBlockReader<T, E>::file_error(char const* what)
{
    return FileErrorS(this->errorInfoM, what, strFileM);
}

template <class T, class E>
bool VeltBlockReader<T, E>::open_file(ParamSet const& params, bool raise)
{
    // Cleared first, so that read_frame() refuses to serve old rows if any later step fails or
    // throws.
    fReadyM = false;
    strFileM = SegmentFileS(params, std::string(szWhoM) + ": No input filename supplied for '" +
                                        szKindM + "' front-end module.");
    std::istream* is = OpenReaderS(strFileM, this->loggerM, raise, this->errorInfoM);
    // Resetting to the pointer already held would destroy the stream about to be read, so an equal
    // pointer is left alone. A null result drops the earlier file.
    if (is != pisM.get()) pisM.reset(is);
    cfrTotM = 0;
    // A fixed dimension of 0 means that the first frame sets cdimM; "read_top_rank" passes its
    // max_rank, which holds for each row whatever the length of its record.
    cdimM = cdimFixedM;
    ifrBufMinM = 0;
    ifrBufMaxM = 0;
    ifrCurM = 0;
    rgBufM.set_size(0);
    if (!pisM) return false;
    if (!ReadFrameCountS(*pisM, strFileM, this->errorInfoM, cfrTotM)) return false;
    // Loading the first block now makes a damaged start fail the open, and fixes the dimension
    // before the first read_frame().
    return FFillBuffer(0);
}

template <class T, class E>
void VeltBlockReader<T, E>::close_segment()
{
    pisM.reset();
    fReadyM = false;
}

// Makes room for row k and returns its start; with k = 2 and dimension 39 the buffer gets 117
// values and the row starts at 78. Growing row by row means that a false frame count in the file
// can't claim memory before its frames have been read. The next call may move the buffer, so the
// pointer must be used before that.
template <class T, class E>
E* VeltBlockReader<T, E>::grow_row(int k)
{
    int64_t const values = (int64_t(k) + 1) * cdimM;
    if (values > cvalMaxS) {
        file_error("Unexpected EOF in file: ");
        return nullptr;
    }
    rgBufM.set_size(static_cast<size_t>(values));
    return rgBufM.begin() + size_t(k) * cdimM;
}

// Loads the frames from ifrBase up to, but not including, ifrBufMaxM. The stream must already
// stand at record ifrBase. With blocks of 100 and 250 frames in total, base 200 loads 200 to 249
// and sets ifrBufMaxM to 250. A base equal to cfrTotM gives an empty but ready block, which a seek
// to the end needs.
template <class T, class E>
bool VeltBlockReader<T, E>::FFillBuffer(int ifrBase)
{
    KADO_ASSERT(ifrBase >= 0 && ifrBase <= cfrTotM);
    fReadyM = false;
    ifrBufMinM = ifrBase;
    ifrBufMaxM = static_cast<int>(std::min<int64_t>(int64_t(ifrBase) + cfrBufM, cfrTotM));
    rgBufM.set_size(0);
    int const frames = ifrBufMaxM - ifrBase;
    for (int k = 0; k < frames; ++k) {
        if (!read_block_frame(*pisM, k)) return false;
    }
    // Only the block with the last frame can tell whether data follow it; an empty block has read
    // nothing and skips the check.
    if (frames > 0 && ifrBufMaxM == cfrTotM && !CheckEndS(*pisM, strFileM, this->errorInfoM))
        return false;
    // Set last: after a failed block reads return statusErrE until a seek or a new open loads a
    // block in full.
    fReadyM = true;
    return true;
}

template <class T, class E>
StatusCode VeltBlockReader<T, E>::read_frame(T* out, bool /*blocking*/, DataStatus* status)
{
    if (!fReadyM) {
        // The block is not the file's after a close or a failed block read
        // (whose reason stays in the record).
        if (!pisM)
            KADO_SET_ERROR(this->errorInfoM, std::string(szWhoM) + ": no segment open for reading.",
                           errorNotSupportedE);
        return statusErrE;
    }
    if (ifrCurM >= cfrTotM) return statusEofE;
    // An index equal to ifrBufMaxM is legal and means that the block is used up.
    if (ifrCurM < ifrBufMinM || ifrCurM > ifrBufMaxM)
        KADO_THROW(std::logic_error("Invalid internal state for front end."));
    // While fReadyM is set the stream stands right behind the block's last frame, so the next
    // block can be read without a seek. Code that moves the stream must therefore reload the block
    // too.
    if (ifrCurM == ifrBufMaxM && !FFillBuffer(ifrCurM)) return statusErrE;
    if (out) {
        E const* row = rgBufM.begin() + size_t(ifrCurM - ifrBufMinM) * cdimM;
        // Copying value by value also widens the stored short ranks to the int that rank modules
        // hand out.
        std::copy(row, row + cdimM, out);
    }
    ++ifrCurM;
    if (status) *status = dataOkE;
    return statusOkE;
}

template <class T, class E>
bool VeltBlockReader<T, E>::check_seek(int frame)
{
    // The frame count itself is allowed: a seek there makes the next read answer statusEofE.
    if (frame >= 0 && frame <= cfrTotM) return true;
    KADO_SET_ERROR(this->errorInfoM, "Out-of-bounds seek in front end.", errorSeekOutOfRangeE);
    return false;
}

template <class T, class E>
void VeltBlockReader<T, E>::reposition(int64_t offset)
{
    // Reading up to the end may have left the stream's end or fail flags set, and seekg() does
    // nothing on a failed stream.
    pisM->clear();
    pisM->seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (pisM->fail()) KADO_THROW(std::runtime_error("seekg() in file failed: " + strFileM));
}

// Seeks in files whose records all have the same size, frameBytes. A target within the block only
// moves ifrCurM; other targets move the stream past the 4-byte count and the earlier records and
// load a new block there.
template <class T, class E>
bool VeltBlockReader<T, E>::seek_fixed(int frame, int64_t frameBytes)
{
    if (!check_seek(frame)) return false;
    if (!pisM) {
        KADO_SET_ERROR(this->errorInfoM, std::string(szWhoM) + ": no segment open for reading.",
                       errorNotSupportedE);
        return false;
    }
    ifrCurM = frame;
    // The frame just behind the block counts as inside, because the stream already stands there
    // and read_frame() will load it.
    if (fReadyM && ifrBufMinM <= frame && frame <= ifrBufMaxM) return true;
    reposition(4 + int64_t(frame) * frameBytes);
    return FFillBuffer(frame);
}

// The first type is what read_frame() hands out, the second what the block stores. The members are
// defined in this source file, so a new pair of types needs its own line here.
template class VeltBlockReader<float, float>;
template class VeltBlockReader<int, short>;

// ---------------------------------------------------------------------------
// "lxfloat"

FECtrlLxFloat::FECtrlLxFloat(ParamSet const& params, FrontEnd<float> const* /*type*/,
                             FrontEndItf<float>* input)
    : VeltBlockReader<float, float>(params, "FECtrlLxFloat", "lxfloat", input, 0)
{}

bool FECtrlLxFloat::open_segment(ParamSet const& params) { return open_file(params, false); }

bool FECtrlLxFloat::read_block_frame(std::istream& is, int k)
{
    // An empty frame is refused, which lets cdimM == 0 mean that the dimension isn't known yet.
    if (!ReadBinaryVeltG<float>(is, rgFrameM, false) || rgFrameM.empty())
        return file_error("Unexpected EOF in file: ");
    if (cdimM == 0) cdimM = static_cast<int>(rgFrameM.size());
    if (rgFrameM.size() != static_cast<size_t>(cdimM))
        return file_error("Unexpected vector size in file: ");
    float* row = grow_row(k);
    if (!row) return false;
    std::copy(rgFrameM.begin(), rgFrameM.end(), row);
    return true;
}

bool FECtrlLxFloat::set_frame_index(int frame)
{
    // A record is a 4-byte length and 4 bytes per value: dimension 39 gives 160 bytes, so frame 10
    // starts at byte 1604.
    return seek_fixed(frame, (int64_t(cdimM) + 1) * 4);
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
    // Once the buffer may be partly filled, errors leave through here, so that no half-read matrix
    // stays behind. FileErrorS() returns false, which becomes the result of process_segment().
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
            // The first frame has already been read, so count - 1 records must remain: 100 frames
            // of dimension 39 need 99 x 160 = 15840 bytes. A negative left means that the size is
            // unknown, and then only the limit on the number of values applies.
            if (int64_t(count) * dim > cvalMaxS ||
                (left >= 0 && (int64_t(count) - 1) * (4 + 4 * int64_t(dim)) > left))
                return fail("Unexpected EOF in file: ");
            // With an unknown size the matrix starts with one row and doubles when full: frame 1
            // makes it 2 rows, frame 2 makes it 4, frame 4 makes it 8, never more than count.
            buffer.set_size(left >= 0 ? count : 1, dim);
        } else if (i >= buffer.get_frame_count()) {
            // A stream that cannot tell its size: the matrix grows as the
            // frames arrive.
            buffer.set_size(std::min<int64_t>(int64_t(i) * 2, count), dim);
        }
        if (frame.size() != static_cast<size_t>(dim))
            return fail("Unexpected vector size in file: ");
        // Frames of dimension 0 are accepted; row then stays null and the loop below doesn't run.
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
    // Holds the place of the count at the start of the file; the number of frames really written
    // replaces it below.
    WriteIntG(*os, announced, true, false);
    int const dim = input.get_dim();
    Array<float> frame;
    frame.set_size(static_cast<size_t>(std::max(0, dim)));
    bool const saveStatus = params.find_bool("save_data_status", false);
    Array<int> statuses;
    if (input.get_frame_index() != 0) {
        KADO_SET_ERROR(info, "FEOutputLxFloat: front end not rewound.", errorBadArgumentE);
        return false;
    }
    int read = 0;
    int written = 0;
    for (;;) {
        // Each frame's word starts from invalid: a mark of one frame must
        // not reach the next.
        DataStatus status(dataInvalidE);
        // The frame array has room for the dimension the segment began with.
        int const now = input.get_dim();
        if (now != dim) {
            FramePullDimChangedG(info, FramePull{"FEOutputLxFloat", ""}, dim, now);
            return false;
        }
        StatusCode const rc = input.read_frame(frame.begin(), true, &status);
        if (rc == statusErrE) {
            info = input.get_error_info();
            return false;
        }
        if (rc == statusEofE) break;
        if (saveStatus) {
            // Each frame read adds an entry, also those not written. Of five frames with two
            // silent ones the file gets five statuses, three frames and the count 3.
            statuses.set_size(statuses.size() + 1);
            statuses.back() = static_cast<int>(status.get_word());
        }
        if (status == dataOkE) {
            WriteBinaryVeltG<float>(*os, frame, true);
            ++written;
        }
        ++read;
    }
    // A negative announcement means an unknown length and skips the check. It is compared with the
    // frames read, not those written, since dropped frames were announced too.
    if (announced >= 0 && announced != read) {
        KADO_SET_ERROR(info, "FEOutputLxFloat: 'get_frame_count()' returned bad value.",
                       errorInputViolationE);
        return false;
    }
    // The statuses follow the last frame as one more vector and are not part of the frame count.
    if (saveStatus) WriteBinaryVeltG<int>(*os, statuses, true);
    // tellp() gives -1 on a failed stream or one without positions, such as a pipe. The count
    // can't be corrected there, so the segment fails.
    std::streampos const end = os->tellp();
    if (end != std::streampos(-1)) os->seekp(0, std::ios::beg);
    if (end == std::streampos(-1) || os->fail()) {
        KADO_SET_ERROR(info, "FEOutputLxFloat: 'seek()' failed.", errorRepositionE);
        return false;
    }
    WriteIntG(*os, written, true, false);
    os->seekp(end);
    if (os->fail()) {
        KADO_SET_ERROR(info, "FEOutputLxFloat: 'seek()' failed.", errorRepositionE);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// "read_rank"

namespace {

// The int16 word and the short array of one rank frame; an empty array is
// a fault of the file.
bool ReadRankFrameS(std::istream& is, Array<short>& frame)
{
    // The leading 16-bit word must be present, but its value isn't used.
    bool ok = false;
    ReadShortG(is, &ok, false);
    return ok && ReadBinaryVeltG<short>(is, frame, false) && !frame.empty();
}

}  // namespace

FECtrlReadRank::FECtrlReadRank(ParamSet const& params, FrontEnd<int> const* /*type*/,
                               FrontEndItf<int>* input)
    : VeltBlockReader<int, short>(params, "FECtrlReadRank", "read_rank", input, 0)
{}

bool FECtrlReadRank::open_segment(ParamSet const& params) { return open_file(params, false); }

bool FECtrlReadRank::read_block_frame(std::istream& is, int k)
{
    if (!ReadRankFrameS(is, rgFrameM)) return file_error("Unexpected EOF in file: ");
    if (cdimM == 0) cdimM = static_cast<int>(rgFrameM.size());
    if (rgFrameM.size() != static_cast<size_t>(cdimM))
        return file_error("Unexpected vector size in file: ");
    short* row = grow_row(k);
    if (!row) return false;
    std::copy(rgFrameM.begin(), rgFrameM.end(), row);
    return true;
}

bool FECtrlReadRank::set_frame_index(int frame)
{
    // A record is the 2-byte word, a 4-byte length and 2 bytes per value: dimension 10 gives 26
    // bytes, so frame 3 starts at byte 82.
    return seek_fixed(frame, 2 * int64_t(cdimM) + 6);
}

// ---------------------------------------------------------------------------
// "read_top_rank"

FECtrlReadTopRank::FECtrlReadTopRank(ParamSet const& params, FrontEnd<int> const* /*type*/,
                                     FrontEndItf<int>* input)
    : VeltBlockReader<int, short>(params, "FECtrlReadTopRank", "read_top_rank", input,
                                  params.find_int("max_rank", 0)),
      cmaxRankM(cdimM),
      ctopRankM(params.find_int("top_rank", cmaxRankM)),
      rankDefaultM(params.find_int("default_rank", ctopRankM + 1))
{
    // Ranks and leaves are held in 16 bits.
    if (cmaxRankM < 1 || ctopRankM < 1 || cmaxRankM < ctopRankM ||
        cmaxRankM > std::numeric_limits<short>::max()) {
        // A missing max_rank arrives as 0 and is refused here, while a missing top_rank takes the
        // value of max_rank. The upper limit keeps leaf numbers and ranks within a short.
        KADO_THROW(
            std::invalid_argument("FECtrlReadTopRank: 'read_top_rank' front end has "
                                  "invalid/missing 'max_rank' and/or 'top_rank' params."));
    }
    // The default is top_rank + 1, so it can leave the range even if the other two fit: max_rank
    // 32767 with nothing else given makes it 32768, which is refused.
    if (rankDefaultM < std::numeric_limits<short>::min() ||
        rankDefaultM > std::numeric_limits<short>::max()) {
        KADO_THROW(std::invalid_argument(
            "FECtrlReadTopRank: 'default_rank' param does not fit in 16 bits."));
    }
}

// Unlike the other readers, this one throws if the file can't be opened.
bool FECtrlReadTopRank::open_segment(ParamSet const& params) { return open_file(params, true); }

// Turns a list of leaves, best first, into a row that holds the rank of each leaf. With max_rank
// 5, top_rank 3 and default_rank 4, the record 4 2 5 1 gives the row 4 2 4 1 3: leaf 4 has rank 1,
// leaf 2 rank 2, leaf 5 rank 3, and the fourth entry is past top_rank and ignored.
bool FECtrlReadTopRank::read_block_frame(std::istream& is, int k)
{
    if (!ReadRankFrameS(is, rgFrameM)) return file_error("Unexpected EOF in file: ");
    short* row = grow_row(k);
    if (!row) return false;
    int const n = static_cast<int>(std::min<size_t>(rgFrameM.size(), cvalMaxS));
    int const used = std::min(ctopRankM, n);
    // Leaves not listed get default_rank, but if the record is shorter than top_rank they get the
    // rank after its last entry: two entries give 3.
    std::fill(row, row + cmaxRankM, static_cast<short>(n < ctopRankM ? n + 1 : rankDefaultM));
    for (int j = 0; j < used; ++j) {
        int const leaf = rgFrameM[j];
        if (leaf < 0 || leaf > cmaxRankM) return file_error("Out-of-bounds leaf index: ");
        // Leaves count from 1. A 0 names no leaf yet still takes up its rank, and a leaf listed
        // twice keeps the later rank.
        if (leaf >= 1) row[leaf - 1] = static_cast<short>(j + 1);
    }
    return true;
}

bool FECtrlReadTopRank::set_frame_index(int frame)
{
    if (!check_seek(frame)) return false;
    if (frame == ifrCurM) return true;
    // Records here may differ in length, so the place of a frame can't be computed; only the
    // start, right behind the 4-byte count, is known.
    if (frame != 0) {
        KADO_SET_ERROR(errorInfoM, "Only seek to beginning of file supported.",
                       errorSeekToStartOnlyE);
        return false;
    }
    if (!pisM) {
        KADO_SET_ERROR(errorInfoM, "FECtrlReadTopRank: no segment open for reading.",
                       errorNotSupportedE);
        return false;
    }
    ifrCurM = 0;
    // The first block is still in memory, so rewinding needs no file access; the stream stays
    // behind that block for the next load.
    if (fReadyM && ifrBufMinM == 0 && ifrBufMaxM >= 1) return true;
    reposition(4);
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
// The name "lxfloat" is used twice, above for a source of type FrontEnd<float> and here for an
// output of type FrontEndOutput<float>.
ObjectFactory<FEOutputLxFloat, FrontEndOutput<float>, 0> const feofLxFloatS("lxfloat");

}  // namespace

}  // namespace Kado
