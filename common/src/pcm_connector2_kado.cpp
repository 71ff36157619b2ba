// PcmConnector2: audio samples in, frames of float samples out.
#include "pcm_connector2_kado.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Status words of an audio frame: valid data, plus the prompt mark while a
// prompt plays.
uint32_t const kAudioStatusS = dataOkE;
uint32_t const kPromptStatusS = dataOkE | 8u;

// Both decoders have just 256 possible inputs, so all results are worked out once and convert()
// needs one lookup per sample.
struct G711TablesS {
    G711TablesS()
    {
        for (int i = 0; i < 256; ++i) {
            mulaw[i] = PcmConnector2::MulawToLinearG(static_cast<uint8_t>(i));
            alaw[i] = PcmConnector2::AlawToLinearG(static_cast<uint8_t>(i));
        }
    }
    float mulaw[256];
    float alaw[256];
};

G711TablesS const& G711TablesG()
{
    // Built on the first call. The connector's constructor makes that call, so the cost does not
    // fall on the first audio.
    static G711TablesS const tables;
    return tables;
}

}  // namespace

// The connector's second reader.  The frame being filled is already reserved,
// and so published, in the buffer; this reader hands out complete frames
// only, and reports the end once the connector's audio has ended.
class PcmConnector2::CompleteFrameReader : public FrameBufferItf<PcmFeatType> {
public:
    // Buffer and owner are borrowed and must outlive the reader.
    CompleteFrameReader(FrameBuffer<PcmFeatType>* buffer, PcmConnector2 const* owner)
        : FrameBufferItf<PcmFeatType>(buffer), ownerM(owner)
    {}

    int get_n_frames_internal(int frame, PcmFeatType*& data, int n, DataStatus** status) override
    {
        // Frames below this count are completely filled. The end is reported only when they are
        // used up, so audio loaded before the end is still delivered.
        int const complete = ownerM->framesLoadedM;
        if (frame >= complete) return ownerM->endOfDataM ? statusEofE : statusWaitE;
        int const limit = complete - frame;
        // The request is cut to the complete frames: from frame 3 with 5 complete, at most 2 are
        // handed out. An n of 0 or less asks for all of them.
        return FrameBufferItf<PcmFeatType>::get_n_frames_internal(
            frame, data, n > 0 ? std::min(n, limit) : limit, status);
    }

    // 0 means that more frames may still come, -1 that the audio has ended and all complete frames
    // are read.
    int get_avail_frame_count() override
    {
        int const avail = ownerM->framesLoadedM - frameIndexM;
        if (avail > 0) return avail;
        return ownerM->endOfDataM ? -1 : 0;
    }

private:
    PcmConnector2 const* ownerM;
};

// The code is stored inverted. Its low four bits are the step, the next three the shift, and the
// top bit the sign; the bias 0x84 is added before the shift and removed after it. 0xFF gives 0,
// and 0x00 gives (120 + 132) << 7 = 32256, less 132, so -32124.
int16_t PcmConnector2::MulawToLinearG(uint8_t code)
{
    int const u = ~code & 0xFF;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// The XOR undoes the inversion of every other bit. The added 8 puts the value in the middle of its
// step, and from segment 1 on 0x100 supplies the implied leading bit. 0xD5 gives 8, 0x55 gives -8,
// and 0xAA gives (240 + 264) << 6 = 32256.
int16_t PcmConnector2::AlawToLinearG(uint8_t code)
{
    int const a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    int const segment = (a & 0x70) >> 4;
    if (segment == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= segment - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

PcmConnector2::PcmConnector2(ParamSet const& params, Task* task)
    : taskM(task),
      frameIndexM(0),
      segmentOriginM(0),
      bufferM(nullptr),
      frameShiftM(120),
      endOfDataM(false),
      currentFrameM(nullptr),
      fillM(0),
      currentStatusM(nullptr),
      framesLoadedM(0)
{
    if (!params.find("audio_format")) {
        params.find_string_must("audio_format");
        KADO_THROW(
            std::invalid_argument("PcmConnector2: required parameter missing: audio_format"));
    }
    audioFormatM = params.find_string("audio_format", std::string());
    // The format is settled here, so convert() always finds a branch for it later.
    if (SampleWidthG(audioFormatM) == 0) {
        KADO_THROW(std::invalid_argument(
            (SPrintf("PcmConnector2: unknown audio_format \"%s\"") << audioFormatM).str()));
    }
    frameShiftM = params.find_int("frame_shift", 120);

    ParamSet section(params, "buffer", true);
    int const size = section.find_int("size", 500);
    // The product is formed in 64 bits so that large settings cannot overflow. A frame shift below
    // 1 counts as 1, which still limits the number of frames. The defaults give 500 * 120 = 60000
    // samples.
    if (static_cast<int64_t>(size) * std::max(frameShiftM, 1) > kPcmBufferMaxSamplesC) {
        KADO_THROW(std::invalid_argument(
            (SPrintf("PcmConnector2: buffer.size %d of frames of %d samples is above the "
                     "limit of %d samples")
             << size << static_cast<int>(frameShiftM) << static_cast<int>(kPcmBufferMaxSamplesC))
                .str()));
    }
    ParamSet bufferParams;
    bufferParams.insert(section, std::string());
    bufferParams.insert("size", size);
    bufferParams.insert("circular", true);
    // One frame of the buffer holds exactly one frame shift of samples.
    bufferParams.insert("dimension", static_cast<int>(frameShiftM));
    bufferM.reset(new FrameBuffer<PcmFeatType>(bufferParams));

    // Counters as for a fresh start, so that audio before the first
    // open_segment is taken in order.
    fillM = frameShiftM;
    G711TablesG();
}

PcmConnector2::~PcmConnector2() {}

// Bytes per sample; 0 marks an unknown format, which the constructor relies on.
int SampleWidthG(std::string const& format)
{
    if (format == "mulaw" || format == "alaw") return 1;
    if (format == "short_linear") return 2;
    if (format == "float") return 4;
    return 0;
}

// first and n count samples, not bytes, and dst needs room for n floats. Values keep the 16-bit
// range and are not scaled to 1.
bool PcmConnector2::convert(void const* data, int first, int n, PcmFeatType* dst) const
{
    if (audioFormatM == "mulaw") {
        uint8_t const* src = static_cast<uint8_t const*>(data) + first;
        float const* table = G711TablesG().mulaw;
        for (int i = 0; i < n; ++i)
            dst[i] = table[src[i]];
        return true;
    }
    if (audioFormatM == "alaw") {
        uint8_t const* src = static_cast<uint8_t const*>(data) + first;
        float const* table = G711TablesG().alaw;
        for (int i = 0; i < n; ++i)
            dst[i] = table[src[i]];
        return true;
    }
    if (audioFormatM == "float") {
        std::memcpy(dst,
                    static_cast<char const*>(data) + static_cast<size_t>(first) * sizeof(float),
                    static_cast<size_t>(n) * sizeof(float));
        return true;
    }
    if (audioFormatM == "short_linear") {
        char const* src =
            static_cast<char const*>(data) + static_cast<size_t>(first) * sizeof(int16_t);
        for (int i = 0; i < n; ++i) {
            int16_t v;
            // Copied bytewise because the caller's data need not be aligned for int16_t.
            std::memcpy(&v, src + static_cast<size_t>(i) * sizeof(int16_t), sizeof v);
            dst[i] = static_cast<float>(v);
        }
        return true;
    }
    return false;
}

// count is in samples: 0 ends the audio, a negative value is handed back unchanged. Samples need
// not come in whole frames, as fillM carries a partly filled frame over to the next call. With a
// frame shift of 120, 300 samples complete two frames and leave 60 in a third, which the next 60
// complete.
int PcmConnector2::load_data(void const* data, int count, bool prompt)
{
    if (count == 0) {
        endOfDataM = true;
        // Wakes a waiting reader, which would otherwise not notice the end.
        semaphoreM.signal();
        return 0;
    }
    if (count < 0) return count;
    if (frameShiftM <= 0) {
        // A frame of no samples would never fill.
        KADO_SET_ERROR(
            errorInfoM,
            (SPrintf("PcmConnector2::load_data() illegal frame shift %d") << frameShiftM).str(),
            errorGenericE);
        return statusErrE;
    }
    if (!data) {
        KADO_SET_ERROR(errorInfoM, "PcmConnector2::load_data() no data", errorGenericE);
        return statusErrE;
    }

    int taken = 0;
    int completed = 0;
    while (taken < count) {
        // A new frame is fetched only when there is a sample to put in it, not as soon as the last
        // one is full. Otherwise an empty frame would be reserved in the buffer.
        if (fillM >= frameShiftM) {
            if (!bufferM->fetch_frame(currentFrameM, frameShiftM, currentStatusM, false)) {
                KADO_COPY_ERROR(errorInfoM, bufferM->get_error_info(),
                                "PcmConnector2::load_data()");
                return statusErrE;
            }
            fillM = 0;
        }
        // Set again for each piece, so a frame filled by several calls carries the mark of the
        // last one.
        currentStatusM->set_word(prompt ? kPromptStatusS : kAudioStatusS);
        int const n = std::min(frameShiftM - fillM, count - taken);
        if (!convert(data, taken, n, currentFrameM + fillM)) {
            KADO_SET_ERROR(errorInfoM,
                           (SPrintf("PcmConnector2 unknown format %s.") << audioFormatM).str(),
                           errorGenericE);
            return statusEofE;
        }
        fillM += n;
        taken += n;
        if (fillM == frameShiftM) {
            // Raised only after the last sample is in place, since readers take every frame below
            // this count as complete.
            ++framesLoadedM;
            ++completed;
        }
    }

    PcmFeatType* first = nullptr;
    // Asks for the frame at the read position just to see whether the buffer reports an error for
    // it. The frame itself is not used, and other results are ignored.
    if (bufferM->get_n_frames_internal(bufferM->get_frame_index(), first, 1, nullptr) ==
        statusErrE) {
        KADO_COPY_ERROR(errorInfoM, bufferM->get_error_info(), "PcmConnector2::load_data()");
        return statusErrE;
    }
    semaphoreM.signal();
    KADO_TRACEF(loggerM, VERBOSE, "PcmConnector2::load_data() %d frames loaded, %d total.",
                completed, static_cast<int>(framesLoadedM));
    return count;
}

// Returns statusWaitE even after a successful wait: the caller has to read again to get the frame.
// Without a task it does not wait at all.
StatusCode PcmConnector2::wait_for_audio()
{
    if (taskM && semaphoreM.wait(taskM) == statusErrE) {
        KADO_COPY_ERROR(errorInfoM, semaphoreM.get_error_info(), "PcmConnector2::read_frame()");
        return statusErrE;
    }
    return statusWaitE;
}

StatusCode PcmConnector2::read_frame(PcmFeatType* out, bool blocking, DataStatus* status)
{
    KADO_TRACEF(loggerM, DEBUG, "PcmConnector2::read_frame()");

    StatusCode result;
    // Only complete frames count; a segment start past a partly filled frame
    // leaves the count below 0 until that frame completes.
    int const available = framesLoadedM - bufferM->get_frame_index();
    if (available <= 0) {
        // The end is tested before waiting, as after the end no more audio may come to wake the
        // reader.
        result = endOfDataM ? statusEofE : wait_for_audio();
    } else {
        result = bufferM->read_frame(out, blocking, status);
        if (result == statusOkE) {
            // Kept equal to the buffer's read position, from which get_buffered_frame_count()
            // works out what is left.
            frameIndexM = bufferM->get_frame_index();
        } else if (result == statusErrE) {
            KADO_COPY_ERROR(errorInfoM, bufferM->get_error_info(), "PcmConnector2::read_frame()");
        }
    }

    KADO_TRACEF(loggerM, DEBUG, "PcmConnector2::read_frame() rc=(%d) get_frame_index()=(%d)",
                static_cast<int>(result), get_frame_index());
    return result;
}

int PcmConnector2::read_n_frames(int /*n*/, PcmFeatType* /*out*/, bool /*blocking*/,
                                 DataStatus* /*status*/)
{
    KADO_SET_ERROR(errorInfoM, "Not implemented", errorGenericE);
    return statusErrE;
}

bool PcmConnector2::set_frame_index(int frame)
{
    frameIndexM = frame;
    return bufferM->set_frame_index(frame);
}

int PcmConnector2::get_buffered_frame_count()
{
    KADO_TRACEF(loggerM, DEBUG, "PcmConnector2::get_buffered_frame_count()");
    int const count = framesLoadedM - frameIndexM;
    if (count > 0) return count;
    return endOfDataM ? -1 : 0;
}

// segment_start is a frame number relative to the current segment. Without it, or once the audio
// has ended, everything starts afresh; otherwise the frames from that one on are kept and
// renumbered from 0.
bool PcmConnector2::open_segment(ParamSet const& params)
{
    int start = params.find_int("segment_start", -1);
    if (endOfDataM) {
        if (start != -1 && loggerM.iflog(VERBOSE)) {
            loggerM.trace(VERBOSE, "PcmConnector: %d samples of audio discarded",
                          bufferM->get_last_published_frame() + 1 - start);
        }
        start = -1;
    }
    if (start == -1) {
        // A full fill count makes the next load_data() fetch a new frame. The other branch leaves
        // fillM alone, so a partly filled frame goes on being filled.
        fillM = frameShiftM;
        segmentOriginM = 0;
        framesLoadedM = 0;
        bufferM->open_segment(ParamSet());
    } else {
        if (!bufferM->set_origin(start)) {
            KADO_COPY_ERROR(errorInfoM, bufferM->get_error_info(), "PcmConnector2::open_segment()");
            return false;
        }
        // With 10 frames loaded, a start of 4 leaves 6 and moves the origin by 4. A later start of
        // 3 counts from there and brings the origin to 7.
        framesLoadedM -= start;
        segmentOriginM += start;
        bufferM->set_frame_index(0);
    }
    // Frame numbers now have a new origin, so the second reader and its output must start over
    // too.
    if (secondReaderM) secondReaderM->open_segment();
    if (secondOutputM) secondOutputM->open_segment(ParamSet());
    frameIndexM = 0;
    KADO_TRACEF(loggerM, INFO, "Reference time of the segment start: %d",
                static_cast<int>(segmentOriginM));
    // Cleared only now, because the choice between a fresh start and kept audio above depends on
    // it.
    endOfDataM = false;
    pcmPropertiesM.insert("segment_start", static_cast<int>(segmentOriginM));
    return true;
}

FrontEndItf<PcmFeatType>* PcmConnector2::get_itf()
{
    if (secondOutputM) {
        KADO_TRACEF(loggerM, WARNING, "can get itf on bufferPM only once.");
        return nullptr;
    }
    // The reader must exist before the output, which takes a pointer to it. Both stay owned by the
    // connector, and so does the returned interface: the caller must not delete it.
    secondReaderM.reset(new CompleteFrameReader(bufferM.get(), this));
    secondOutputM.reset(new FuserAssistFe<PcmFeatType>(ParamSet(), this, secondReaderM.get()));
    return secondOutputM.get();
}

}  // namespace Kado
