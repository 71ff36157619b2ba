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

class FECtrlLxFloat : public FrontEndCtrl<float> {
public:
    FECtrlLxFloat(ParamSet const& params, FrontEnd<float> const* type, FrontEndItf<float>* input);
    ~FECtrlLxFloat() override;

    int get_frame_count() const override { return cfrTotM; }
    int get_dim() const override { return cdimM; }
    int get_frame_index() const override { return ifrCurM; }
    int get_buffered_frame_count() override;
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return true; }
    // Any index 0..N; outside: code 111.
    bool set_frame_index(int frame) override;
    // Opens "file" and reads the first block; "file" missing throws.
    bool open_segment(ParamSet const& params) override;
    // Closes the stream.
    void close_segment() override;
    int get_seek_range() const override { return -1; }

    // Frames per block.
    int get_block_frames() const { return cfrBufM; }

private:
    bool FFillBuffer(int ifrBase);

    int cfrBufM;
    std::string strFileM;
    std::unique_ptr<std::istream> pisM;
    int cfrTotM;
    int cdimM;
    int ifrBufMinM;
    int ifrBufMaxM;
    Array<float> rgBufM;
    int ifrCurM;
    Array<float> rgFrameM;
    // The block in memory matches the file: cleared by close_segment and by
    // a failed block read.
    bool fReadyM;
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

class FECtrlReadRank : public FrontEndCtrl<int> {
public:
    FECtrlReadRank(ParamSet const& params, FrontEnd<int> const* type, FrontEndItf<int>* input);
    ~FECtrlReadRank() override;

    int get_frame_count() const override { return cfrTotM; }
    int get_dim() const override { return cdimM; }
    int get_frame_index() const override { return ifrCurM; }
    int get_buffered_frame_count() override;
    StatusCode read_frame(int* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return true; }
    bool set_frame_index(int frame) override;
    bool open_segment(ParamSet const& params) override;
    void close_segment() override;
    int get_seek_range() const override { return -1; }

private:
    bool FFillBuffer(int ifrBase);

    int cfrBufM;
    std::string strFileM;
    std::unique_ptr<std::istream> pisM;
    int cfrTotM;
    int cdimM;
    int ifrBufMinM;
    int ifrBufMaxM;
    Array<short> rgBufM;
    int ifrCurM;
    Array<short> rgFrameM;
    bool fReadyM;
};

class FECtrlReadTopRank : public FrontEndCtrl<int> {
public:
    // "max_rank" (1..32767), "top_rank" (1..max_rank, default max_rank) and
    // "default_rank" (16-bit, default top_rank + 1); others throw.
    FECtrlReadTopRank(ParamSet const& params, FrontEnd<int> const* type, FrontEndItf<int>* input);
    ~FECtrlReadTopRank() override;

    int get_frame_count() const override { return cfrTotM; }
    int get_dim() const override { return cmaxRankM; }
    int get_frame_index() const override { return ifrCurM; }
    int get_buffered_frame_count() override;
    StatusCode read_frame(int* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return true; }
    // Only to 0 or to the current index; others: code 112 (111 outside 0..N).
    bool set_frame_index(int frame) override;
    // Opens "file" (an unopenable file throws) and reads the first block.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override;
    int get_seek_range() const override { return 0; }

private:
    bool FFillBuffer(int ifrBase);

    int cmaxRankM;
    int ctopRankM;
    int rankDefaultM;
    int cfrBufM;
    std::string strFileM;
    std::unique_ptr<std::istream> pisM;
    int cfrTotM;
    int ifrBufMinM;
    int ifrBufMaxM;
    Array<short> rgBufM;
    int ifrCurM;
    Array<short> rgFrameM;
    bool fReadyM;
};

}  // namespace Kado

#endif
