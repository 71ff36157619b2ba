// PcmConnector2: the audio entry of an engine composition.  The engine pushes
// the client's samples in as they arrive (load_data); the connector converts
// them to float, cuts them into frames of "frame_shift" samples and keeps the
// frames in a circular frame buffer.  The first front-end module pulls the
// frames out through the connector's frame-source face; when it asks for a
// frame that has not arrived yet, the connector puts the reading task on its
// semaphore and answers 0 (wait), and the next audio readies the task.
//
// Parameters: "audio_format" (required: "mulaw", "alaw", "float" or
// "short_linear"), "frame_shift" (samples per frame, 120), and the section
// "buffer" for the frame buffer ("buffer.size", frames in the ring, 500; any
// other key of the section, such as "compression_lag", reaches the buffer).
//
// The connector publishes "segment_start" in its properties: the frames that
// lie, since the last fresh start, before frame 0 of the current segment.
#ifndef KADO_PCM_CONNECTOR2_KADO_H
#define KADO_PCM_CONNECTOR2_KADO_H

#include <cstdint>
#include <memory>
#include <string>

#include "error_kado.h"
#include "fe_fuser_assist_fe_impl_kado.h"
#include "frame_buffer_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"
#include "semaphore_kado.h"
#include "task_kado.h"

namespace Kado {

// The element type of the connector's frames.
typedef float PcmFeatType;

// The bytes of one sample of an "audio_format": 1 ("mulaw", "alaw"), 2
// ("short_linear"), 4 ("float"); 0 for a format of no known width.
int SampleWidthG(std::string const& format);

// The most samples the connector's ring holds ("buffer.size" frames of
// "frame_shift" samples): about 35 minutes at 8 kHz.
int64_t const kPcmBufferMaxSamplesC = int64_t(1) << 24;

class PcmConnector2 : public FrontEndCtrl<PcmFeatType> {
public:
    // task: the task that reads from the connector (not owned; it waits on
    // the connector's semaphore when no frame is there).  A missing
    // "audio_format", one of no known width, or a ring of more than
    // kPcmBufferMaxSamplesC samples throws std::invalid_argument and no
    // connector is made.
    PcmConnector2(ParamSet const& params, Task* task);
    ~PcmConnector2() override;

    PcmConnector2(PcmConnector2 const&) = delete;
    PcmConnector2& operator=(PcmConnector2 const&) = delete;

    // Adds count samples from data.  count is a number of samples in the
    // configured format: one byte each for "mulaw" and "alaw", a 16-bit
    // integer in host byte order for "short_linear", a 4-byte float for
    // "float".  prompt marks the frames as written while a prompt plays
    // (status word 10 instead of 2).  A count of 0 announces the end of the
    // audio.  Returns count when every sample was taken; -2 when the buffer
    // refused a frame, -1 for an unknown audio format (errors in
    // get_error_info()); a negative count is returned unchanged.
    int load_data(void const* data, int count, bool prompt);

    // The frame at the cursor: 1, 0 (no complete frame yet: the task waits
    // on the semaphore), -1 (the audio has ended) or -2.
    StatusCode read_frame(PcmFeatType* out, bool blocking, DataStatus* status) override;
    // Not supported: "Not implemented", -2.
    int read_n_frames(int n, PcmFeatType* out, bool blocking, DataStatus* status) override;
    // The frame shift.
    int get_dim() const override { return frameShiftM; }
    int get_frame_index() const override { return frameIndexM; }
    bool set_frame_index(int frame) override;
    bool has_internal_buffer() const override { return false; }
    // Complete frames ahead of the cursor; -1 when none is left after the
    // end of the audio.
    int get_buffered_frame_count() override;
    // "segment_start": -1 (or absent) for a fresh start, else the frame of
    // the current segment at which the new segment begins.
    bool open_segment(ParamSet const& params) override;
    ParamSet* get_properties() override { return &pcmPropertiesM; }
    ParamSet const* get_properties() const override { return &pcmPropertiesM; }

    // The second output: a reader over the connector's frames, wrapped so
    // that it reads through the connector when it runs ahead.  Once per
    // connector; a second call logs a warning and returns null.  The
    // connector owns what it hands out.
    FrontEndItf<PcmFeatType>* get_itf();

    Semaphore* get_semaphore() { return &semaphoreM; }
    Task* get_task() const { return taskM; }
    FrameBuffer<PcmFeatType>* get_buffer() const { return bufferM.get(); }
    std::string const& get_audio_format() const { return audioFormatM; }
    int get_segment_origin() const { return segmentOriginM; }
    int get_frames_loaded() const { return framesLoadedM; }
    // Samples already in the frame being filled (the frame shift when none
    // is being filled).
    int get_fill() const { return fillM; }
    bool is_end_of_data() const { return endOfDataM; }

    // The 16-bit linear values of the G.711 code bytes.
    static int16_t MulawToLinearG(uint8_t code);
    static int16_t AlawToLinearG(uint8_t code);

private:
    class CompleteFrameReader;

    // Converts n samples, starting with sample first of data, into dst;
    // false for an unknown format.
    bool convert(void const* data, int first, int n, PcmFeatType* dst) const;
    // No complete frame: the task waits; 0, or -2 when the wait is refused.
    StatusCode wait_for_audio();

    Task* taskM;  // not owned
    Semaphore semaphoreM;
    int32_t frameIndexM;
    int32_t segmentOriginM;
    std::unique_ptr<FrameBuffer<PcmFeatType>> bufferM;
    std::string audioFormatM;
    int32_t frameShiftM;
    bool endOfDataM;
    PcmFeatType* currentFrameM;  // inside the buffer
    int32_t fillM;
    DataStatus* currentStatusM;  // inside the buffer
    int32_t framesLoadedM;
    ParamSet pcmPropertiesM;
    // The second output reads through its reader: declared after it, so
    // that it goes first.
    std::unique_ptr<FrameBufferItf<PcmFeatType>> secondReaderM;
    std::unique_ptr<FuserAssistFe<PcmFeatType>> secondOutputM;
};

}  // namespace Kado

#endif
