// Feature and rank files in the big-endian array layout of the older model
// files (every number big-endian, no padding; an array is an int32 count
// followed by its elements).
//
// lxfloat file:  int32 N (at least 1), then N frames, each a float array of
// D values (the same D for all frames), then optionally a status trailer (an
// int array of DataStatus words) that only a stream-pointer name may carry.
// Frame k starts at byte 4 + k x (4 + 4 x D).
//
//   "lxfloat"        FECtrlLxFloat: source module, reads block by block
//                    ("buffer" frames, default 10000, at least 100) and
//                    seeks to any frame 0..N
//   "lxfloat_batch"  FECtrlLxFloatBatch: batch module, reads the whole
//                    file when the segment opens (zero-length frames allowed)
//   output "lxfloat" FEOutputLxFloat: writes the frames marked ok, and with
//                    "save_data_status" the trailer of every frame's word
//
// rank file:  int32 N (at least 1), then N frames, each an int16 word
// (skipped) and a short array.
//
//   "read_rank"      FECtrlReadRank: every frame is its array; all arrays
//                    have the first one's length D; frame k starts at byte
//                    4 + k x (6 + 2 x D); any frame 0..N may be sought
//   "read_top_rank"  FECtrlReadTopRank: every array is a ranked list of
//                    leaves 1..max_rank (0: a rank without a leaf); the
//                    frame holds each leaf's rank; only rewinding
//
// The files are untrusted: counts are checked against the bytes the stream
// holds, buffers grow with the frames actually read, and every fault of the
// content is error 6 in the module's record ("Unexpected EOF in file: ",
// "Unexpected vector size in file: ", "Unexpected data after EOF: ",
// "File has non-positive number of frames: ", "Out-of-bounds leaf index: "
// and the name).  A read after close_segment or after a failed block read
// gives -2 with an error.  Both source modules ignore an input module.
#ifndef KADO_FE_VELT_KADO_H
#define KADO_FE_VELT_KADO_H

#include <istream>
#include <memory>
#include <string>

#include "array_kado.h"
#include "error_kado.h"
#include "fe_ctrl_buffer_kado.h"
#include "fe_output_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"

namespace Kado {

// The block reading shared by the three source modules: the open stream,
// the frame count N, and the block of frames [ifrBufMinM, ifrBufMaxM) in
// memory, cdimM values of E per frame, delivered as T.
template <class T, class E>
class VeltBlockReader : public FrontEndCtrl<T> {
public:
    int get_frame_count() const override { return cfrTotM; }
    int get_dim() const override { return cdimM; }
    int get_frame_index() const override { return ifrCurM; }
    // Frames after the position, or -1 at the end.
    int get_buffered_frame_count() override;
    // The next frame, marked dataOkE (other bits of *status stay); -1 at
    // the end; -2 after close_segment or a failed block read.
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return true; }
    // Closes the stream.
    void close_segment() override;

    // Frames per block: "buffer", below 1 the default 10000, at least 100.
    int get_block_frames() const { return cfrBufM; }

protected:
    // who names the module in messages ("FECtrlLxFloat"), kind its type
    // ("lxfloat"); fixedDim is the frame width when it does not come from
    // the file (0: the first frame's).
    VeltBlockReader(ParamSet const& params, char const* who, char const* kind,
                    FrontEndItfBase const* input, int fixedDim);
    ~VeltBlockReader() override;

    // Opens "file" and reads N and the first block.  No "file" throws
    // std::invalid_argument; an unopenable file throws with raise, else it
    // is error 1.
    bool open_file(ParamSet const& params, bool raise);
    // Reads the block of frames starting at ifrBase (0..N).
    bool FFillBuffer(int ifrBase);
    // Moves to frame (0..N, else error 111) by frames of frameBytes bytes
    // after the 4-byte count; a failed repositioning throws
    // std::runtime_error "seekg() in file failed: " and the name.
    bool seek_fixed(int frame, int64_t frameBytes);
    // Puts the stream on byte offset (throwing as seek_fixed does).
    void reposition(int64_t offset);
    // Records "Out-of-bounds seek in front end." (111) outside 0..N.
    bool check_seek(int frame);
    // Error 6 with the file name; false.
    bool file_error(char const* what);
    // Reads frame k of the block from the stream and stores it through
    // grow_row(k); false with the error recorded.
    virtual bool read_block_frame(std::istream& is, int k) = 0;
    // Row k of the block, which grows to hold it: the block never holds
    // more frames than were read, and stays below 2^31 values.  Null with
    // error 6 beyond.
    E* grow_row(int k);

    char const* szWhoM;
    char const* szKindM;
    int cfrBufM;
    std::string strFileM;
    std::unique_ptr<std::istream> pisM;
    int cfrTotM;
    int cdimM;
    int cdimFixedM;
    int ifrBufMinM;
    int ifrBufMaxM;
    Array<E> rgBufM;
    int ifrCurM;
    Array<E> rgFrameM;
    // The block in memory matches the file: cleared by close_segment and by
    // a failed block read.
    bool fReadyM;
};

class FECtrlLxFloat : public VeltBlockReader<float, float> {
public:
    FECtrlLxFloat(ParamSet const& params, FrontEnd<float> const* type, FrontEndItf<float>* input);
    ~FECtrlLxFloat() override {}

    // Any index 0..N; outside: code 111.
    bool set_frame_index(int frame) override;
    // Opens "file" and reads the first block; "file" missing throws.
    bool open_segment(ParamSet const& params) override;
    int get_seek_range() const override { return -1; }

protected:
    bool read_block_frame(std::istream& is, int k) override;
};

class FECtrlLxFloatBatch : public FECtrlBuffer<float> {
public:
    FECtrlLxFloatBatch(ParamSet const& params, FrontEnd<float> const* type,
                       FrontEndItf<float>* input);
    ~FECtrlLxFloatBatch() override {}

protected:
    bool process_segment(ParamSet const& params) override;
};

class FEOutputLxFloat : public FrontEndOutput<float> {
public:
    explicit FEOutputLxFloat(ParamSet const& /*params*/) {}
    ~FEOutputLxFloat() override {}
    using FrontEndOutput<float>::write_segment;
    bool write_segment(std::string const& file, FrontEndItf<float>& input, ParamSet const& params,
                       ErrorInfo& info) const override;
};

class FECtrlReadRank : public VeltBlockReader<int, short> {
public:
    FECtrlReadRank(ParamSet const& params, FrontEnd<int> const* type, FrontEndItf<int>* input);
    ~FECtrlReadRank() override {}

    bool set_frame_index(int frame) override;
    bool open_segment(ParamSet const& params) override;
    int get_seek_range() const override { return -1; }

protected:
    bool read_block_frame(std::istream& is, int k) override;
};

class FECtrlReadTopRank : public VeltBlockReader<int, short> {
public:
    // "max_rank" (1..32767), "top_rank" (1..max_rank, default max_rank) and
    // "default_rank" (16-bit, default top_rank + 1); others throw.
    FECtrlReadTopRank(ParamSet const& params, FrontEnd<int> const* type, FrontEndItf<int>* input);
    ~FECtrlReadTopRank() override {}

    // Only to 0 or to the current index; others: code 112 (111 outside 0..N).
    bool set_frame_index(int frame) override;
    // Opens "file" (an unopenable file throws) and reads the first block.
    bool open_segment(ParamSet const& params) override;
    int get_seek_range() const override { return 0; }

protected:
    bool read_block_frame(std::istream& is, int k) override;

private:
    int cmaxRankM;
    int ctopRankM;
    int rankDefaultM;
};

extern template class VeltBlockReader<float, float>;
extern template class VeltBlockReader<int, short>;

}  // namespace Kado

#endif
