// Frame buffer: the frame store of the processing runtime.  One writer
// reserves frames and fills them in place; any number of readers take them
// out at their own pace, each with its own cursor.  Every frame is a row of
// get_dim() values of type T with one DataStatus word.
//
// Storage is growable (keeps every frame of the segment) or circular (a ring
// of "size" frames: the newest size - 1 published frames stay readable, an
// older frame reports an overflow error).
//
// Silence compression: a frame with dataSilenceE that has fallen
// "compression_lag" frames behind the newest frame leaves storage, together
// with the silence right before it.  Frame numbers never change; a removed
// frame still reads as a frame with silence status and no values.
//
// Parameters: "logger" (default "FrameBuffer"), "compression_lag" (0; below
// 0 turns compression off), "dimension" (0), "circular" (false), "size"
// (frames; required when circular).
//
// Instantiated for float and short.
#ifndef KADO_FRAME_BUFFER_KADO_H
#define KADO_FRAME_BUFFER_KADO_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "error_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"
#include "types_kado.h"

namespace Kado {

template <class T>
class FrameBuffer;

namespace frame_buffer_detail {

// The sequential reads of a frame source with its own cursor: they read at
// index, which moves on by what was read.
template <class Source, class T>
StatusCode ReadFrameAt(Source& source, int& index, T* out, DataStatus* status)
{
    int const rc = source.get_n_frames(index, 1, out, status);
    if (rc == 1) {
        ++index;
        return statusOkE;
    }
    return static_cast<StatusCode>(rc);
}

template <class Source, class T>
int ReadFramesAt(Source& source, int& index, T*& data, int n, DataStatus** status)
{
    int const rc = source.get_n_frames_internal(index, data, n, status);
    if (rc > 0) index += rc;
    return rc;
}

}  // namespace frame_buffer_detail

// One reader's cursor over a frame buffer: a plain frame source whose reads
// come straight from the buffer's storage at the reader's own frame number.
// A reader never makes the buffer read more input.  A reader listed with its
// buffer (add_reader) is reset at every new segment and deleted with the
// buffer; other makers keep and reset their readers themselves.
template <class T>
class FrameBufferItf : public FrontEndItf<T> {
public:
    explicit FrameBufferItf(FrameBuffer<T>* buffer) : frameIndexM(0), bufferM(buffer)
    {
        statusMaskM = dataInvalidE;
    }
    virtual ~FrameBufferItf() {}

    int get_dim() const override;
    int get_frame_index() const override { return frameIndexM; }
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    bool has_internal_buffer() const override { return true; }
    int read_n_frames_internal(T*& data, int n, bool blocking, DataStatus** status) override;
    int get_n_frames_internal(int frame, T*& data, int n, DataStatus** status) override;
    bool set_frame_index(int frame) override
    {
        frameIndexM = frame;
        return true;
    }
    // Copying read; out is required.  Values are copied only when the first
    // frame read holds valid data (dataOkE).
    int get_n_frames(int frame, int n, T* out, DataStatus* status) override;
    // Frames published ahead of the cursor; -1 once the buffer's data has
    // ended and the cursor stands after the last frame.
    virtual int get_avail_frame_count();

    // Back to frame 0; called by the buffer at every new segment.
    void open_segment() { frameIndexM = 0; }

    FrameBuffer<T>* get_buffer() const { return bufferM; }

protected:
    int32_t frameIndexM;
    DataStatus statusMaskM;
    FrameBuffer<T>* bufferM;
};

template <class T>
class FrameBuffer : public FrontEndCtrl<T> {
public:
    // Element store indexed by store position (frame store: position x dim
    // plus column).  Growable: the vector holds exactly the elements in use.
    template <class X>
    class GrowableBuffer {
    public:
        GrowableBuffer(int n, X const& fill) : maxSeenM(-1), dataM(n > 0 ? n : 0, fill) {}
        virtual ~GrowableBuffer() {}

        virtual X& operator[](int i)
        {
            if (i > maxSeenM) maxSeenM = i;
            return dataM[i];
        }
        // Elements, at most n, lying one after another in storage from i.
        virtual int maxContinuous(int /*i*/, int n) const { return n; }
        virtual void grow(int n) { dataM.resize(n > 0 ? n : 0); }
        virtual void shrink(int n)
        {
            int const size = static_cast<int>(dataM.size());
            dataM.resize(n >= size ? 0 : size - (n > 0 ? n : 0));
        }
        virtual void _resize(int n) { dataM.resize(n > 0 ? n : 0); }
        virtual int size() const { return static_cast<int>(dataM.size()); }
        // Whether element i has been overwritten.
        virtual bool overflow(int /*i*/) const { return false; }
        // Makes element i element 0: the elements before it are dropped.
        virtual void set_origin(int i)
        {
            int const size = static_cast<int>(dataM.size());
            int const k = std::min(std::max(i, 0), size);
            dataM.erase(dataM.begin(), dataM.begin() + k);
            maxSeenM = std::max(maxSeenM - k, -1);
        }

        // Empty, keeping the storage (a ring becomes an empty ring).
        virtual void clear() { dataM.clear(); }
        // Empty and without capacity.
        void release_storage() { std::vector<X>().swap(dataM); }
        int max_seen() const { return maxSeenM; }
        size_t capacity() const { return dataM.capacity(); }

    protected:
        int32_t maxSeenM;
        std::vector<X> dataM;
    };

    // A ring of sizeM elements.  Element indices given by callers are shifted
    // by originM; maxSeenM is the high-water index, lapStartM the first index
    // of the lap that holds it.
    template <class X>
    class CircularBuffer : public GrowableBuffer<X> {
    public:
        CircularBuffer(int n, X const& fill)
            : GrowableBuffer<X>(n, fill), sizeM(n > 0 ? n : 0), lapStartM(0), originM(0)
        {}

        X& operator[](int i) override
        {
            int const a = i + originM;
            if (a > this->maxSeenM && a - this->maxSeenM <= sizeM) {
                advance_lap(a);
                this->maxSeenM = a;
            }
            return this->dataM[physical(a)];
        }
        int maxContinuous(int i, int n) const override
        {
            if (sizeM <= 0) return 0;
            int const room = sizeM - physical(i + originM);
            return std::min(n, room);
        }
        void grow(int n) override
        {
            int const a = n + originM;
            if (a - this->maxSeenM <= sizeM && this->maxSeenM < a) {
                advance_lap(a);
                this->maxSeenM = a;
            }
        }
        void shrink(int n) override
        {
            this->maxSeenM -= n;
            if (this->maxSeenM <= 0) this->maxSeenM = -1;
        }
        void clear() override
        {
            this->maxSeenM = -1;
            lapStartM = 0;
            originM = 0;
        }
        // Re-sizes the ring; it starts empty.
        void _resize(int n) override
        {
            this->maxSeenM = -1;
            sizeM = n > 0 ? n : 0;
            lapStartM = 0;
            originM = 0;
            this->dataM.resize(sizeM);
        }
        int size() const override { return sizeM; }
        bool overflow(int i) const override { return this->maxSeenM - sizeM >= i + originM; }
        void set_origin(int k) override
        {
            if (sizeM <= 0) return;
            int const x = originM + k;
            KADO_ASSERT(x <= this->maxSeenM);
            int const rest = this->maxSeenM - x;
            originM = x % sizeM;
            this->maxSeenM = originM + rest;
            lapStartM = sizeM * (this->maxSeenM / sizeM);
        }

        int ring_size() const { return sizeM; }

    private:
        void advance_lap(int a)
        {
            if (sizeM <= 0) return;
            while (lapStartM + sizeM <= a)
                lapStartM += sizeM;
        }
        // Position of shifted index a in the ring storage.  The same as
        // a - lapStartM (+ sizeM for the previous lap) for every index the
        // buffer hands out, and never outside the storage for any other.
        int physical(int a) const
        {
            if (sizeM <= 0) return 0;
            int const p = a % sizeM;
            return p < 0 ? p + sizeM : p;
        }

        int32_t sizeM;
        int32_t lapStartM;
        int32_t originM;
    };

    explicit FrameBuffer(ParamSet const& params);
    virtual ~FrameBuffer();

    FrameBuffer(FrameBuffer const&) = delete;
    FrameBuffer& operator=(FrameBuffer const&) = delete;

    // Reader side, at the buffer's own cursor.
    int get_frame_count() const override;
    int get_dim() const override { return dimM; }
    int get_frame_index() const override { return frameIndexM; }
    int get_buffered_frame_count() override;
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    bool has_internal_buffer() const override { return true; }
    int read_n_frames_internal(T*& data, int n, bool blocking, DataStatus** status) override;
    // Zero-copy read of up to n frames (n of 0: no limit) from frame; data
    // is not set for removed frames, whose status is the silence status.
    int get_n_frames_internal(int frame, T*& data, int n, DataStatus** status) override;
    bool set_frame_index(int frame) override
    {
        frameIndexM = frame;
        return true;
    }
    // One frame by number; the cursor does not move.  out may be null.
    StatusCode get_frame(int frame, T* out, DataStatus* status) override;
    // Copying read; out and status may be null.  No values are copied when
    // the first frame read is silence.
    int get_n_frames(int frame, int n, T* out, DataStatus* status) override;
    // Starts a new segment; params is not read.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}
    int get_seek_range() const override { return -1; }
    // Frames available at the own cursor; a buffer that pulls its input
    // overrides it to read one more frame.
    virtual int get_avail_frame_count() { return get_buffered_frame_count(); }

    // Writer side.  Reserves up to n new frames of dimension dim (those that
    // lie one after another in storage); data and status point at the first
    // one, whose status words start as dataInvalidE.  With hold the frames
    // stay invisible until a later call without hold.  Returns the number
    // reserved, or -2.
    int fetch_n_frames(T*& data, int dim, DataStatus*& status, int n, bool hold);
    bool fetch_frame(T*& data, int dim, DataStatus*& status, bool hold)
    {
        return fetch_n_frames(data, dim, status, 1, hold) == 1;
    }
    // Takes back the most recently written frame.
    void pop_frame();
    // Runs the silence compression; returns the number of frames removed.
    int squeze();
    // Makes frame number frame 0, dropping the frames before it; the frame
    // after the last written one starts a new segment.  False after an error.
    bool set_origin(int frame);
    // Copies one frame in (dim values and the status word); with null data
    // marks the end of the segment's data instead.
    bool push_frame(T const* data, int dim, DataStatus status, bool hold);
    // Marks the end of the segment's data.
    void set_end_of_data() { endOfDataM = true; }

    // Random access: the frame's values when it holds valid data, else a
    // zero frame of the current dimension.
    T* operator[](int frame);
    // The frame's status word; an invalid status beyond the published frames.
    DataStatus* get_n_data_status(int frame);

    // Lists reader with this buffer, which then owns it.
    void add_reader(FrameBufferItf<T>* reader) { readersM.push_back(reader); }
    std::vector<FrameBufferItf<T>*> const& get_readers() const { return readersM; }

    // The one status word handed out for every frame of a removed run.
    DataStatus const* get_run_status() const { return &runStatusM; }
    int get_last_published_frame() const { return lastPublishedFrameM; }
    int get_last_written_frame() const { return lastWrittenFrameM; }
    bool is_end_of_data() const { return endOfDataM; }
    bool is_circular() const { return circularM; }
    int get_buffer_size() const { return bufferSizeM; }
    int get_compression_lag() const { return compressionLagM; }
    std::string const& get_name() const { return nameM; }
    // Frames removed by compression in this segment.
    int get_removed_frames() const { return removedFramesM; }
    // Compressed runs: run j covers [get_run_start(j), get_run_end(j)).
    int get_last_run() const { return lastRunM; }
    int get_run_start(int j) const { return runStartsM[j]; }
    int get_run_end(int j) const { return runEndsM[j + 1]; }
    // Frames held in storage.
    int get_stored_frame_count() const { return lastWrittenFrameM + 1 - removedFramesM; }
    size_t get_frame_capacity() const { return frameStoreM->capacity(); }
    int get_max_queue() const { return maxQueueM; }
    int get_max_compressed_queue() const { return maxCompressedQueueM; }
    int get_removed_sum() const { return removedSumM; }
    int get_removed_max() const { return removedMaxM; }
    int get_removed_min() const { return removedMinM; }
    int get_segment_count() const { return segmentCountM; }

protected:
    // Frame store position p as a pointer (null for frames without values).
    T* frame_at(int p) { return dimM > 0 ? &(*frameStoreM)[p * dimM] : nullptr; }
    // The zero frame handed out when a frame cannot be delivered.
    T* dummy_frame();
    void report_overflow(int frame, int shift);
    bool usable();

    ParamSet paramsM;
    int32_t bufferSizeM;
    int32_t dimM;
    int32_t frameIndexM;
    DataStatus runStatusM;
    DataStatus invalidStatusM;
    int32_t lastPublishedFrameM;
    int32_t lastWrittenFrameM;
    bool endOfDataM;
    std::vector<T> dummyFrameM;
    GrowableBuffer<T>* frameStoreM;
    GrowableBuffer<DataStatus>* statusStoreM;
    std::vector<FrameBufferItf<T>*> readersM;  // owned
    std::vector<int32_t> runStartsM;
    std::vector<int32_t> runEndsM;
    int32_t removedFramesM;
    int32_t removedSumM;
    int32_t removedMaxM;
    int32_t removedMinM;
    int32_t segmentCountM;
    int32_t lastRunM;
    int32_t compressionLagM;
    std::string nameM;
    bool circularM;
    int32_t maxCompressedQueueM;
    int32_t maxQueueM;
    Logger bufferLoggerM;
    // A circular buffer without a ring size refuses every write.
    bool unusableM;
};

template <class T>
int FrameBufferItf<T>::get_dim() const
{
    return bufferM->get_dim();
}

template <class T>
int FrameBufferItf<T>::get_n_frames_internal(int frame, T*& data, int n, DataStatus** status)
{
    int const last = bufferM->get_last_published_frame();
    if (frame > last) return bufferM->is_end_of_data() ? statusEofE : statusWaitE;
    frameIndexM = frame;
    statusMaskM = *bufferM->get_n_data_status(frame);
    uint32_t const mask = statusMaskM.get_word();
    int count = 0;
    for (int g = frame; g <= last && (n <= 0 || count < n); ++g) {
        if ((bufferM->get_n_data_status(g)->get_word() & mask) == 0) break;
        ++count;
    }
    int const rc = bufferM->get_n_frames_internal(frame, data, 0, nullptr);
    if (rc <= 0) return rc;
    count = std::min(count, rc);
    if (status) *status = bufferM->get_n_data_status(frame);
    return count;
}

template <class T>
int FrameBufferItf<T>::get_n_frames(int frame, int n, T* out, DataStatus* status)
{
    if (!out) {
        this->record_error("'get_n_frames()' requires nonzero feature ptr argument.", 1, KADO_HERE);
        return statusErrE;
    }
    T* data = nullptr;
    DataStatus* words = nullptr;
    int const rc = get_n_frames_internal(frame, data, n, &words);
    if (rc <= 0) return rc;
    if (words[0] == dataOkE && data) {
        std::copy(data, data + static_cast<size_t>(rc) * get_dim(), out);
    }
    if (status) {
        bool const removed = words == bufferM->get_run_status();
        for (int k = 0; k < rc; ++k)
            status[k] = removed ? words[0] : words[k];
    }
    return rc;
}

template <class T>
StatusCode FrameBufferItf<T>::read_frame(T* out, bool /*blocking*/, DataStatus* status)
{
    return frame_buffer_detail::ReadFrameAt(*this, frameIndexM, out, status);
}

template <class T>
int FrameBufferItf<T>::read_n_frames_internal(T*& data, int n, bool /*blocking*/,
                                              DataStatus** status)
{
    return frame_buffer_detail::ReadFramesAt(*this, frameIndexM, data, n, status);
}

template <class T>
int FrameBufferItf<T>::get_avail_frame_count()
{
    int const count = bufferM->get_last_published_frame() + 1 - frameIndexM;
    if (bufferM->is_end_of_data() && count <= 0) return statusEofE;
    return count;
}

template <class T>
FrameBuffer<T>::FrameBuffer(ParamSet const& params)
    : FrontEndCtrl<T>(ParamSet()),
      paramsM(params),
      bufferSizeM(0),
      dimM(0),
      frameIndexM(0),
      lastPublishedFrameM(-1),
      lastWrittenFrameM(-1),
      endOfDataM(false),
      frameStoreM(nullptr),
      statusStoreM(nullptr),
      runStartsM(1, 0),
      runEndsM(2, 0),
      removedFramesM(0),
      removedSumM(0),
      removedMaxM(0),
      removedMinM(INT_MAX),
      segmentCountM(0),
      lastRunM(0),
      compressionLagM(0),
      nameM(params.full_name("")),
      circularM(false),
      maxCompressedQueueM(0),
      maxQueueM(0),
      bufferLoggerM(LoggerNameG(params, "FrameBuffer")),
      unusableM(false)
{
    runStatusM = dataInvalidE;
    invalidStatusM = dataInvalidE;
    compressionLagM = paramsM.find_int("compression_lag", 0);
    dimM = paramsM.find_int("dimension", 0);
    if (dimM < 0) dimM = 0;
    circularM = paramsM.find_bool("circular", false);
    DataStatus invalid;
    invalid = dataInvalidE;
    Logger& log = this->loggerM;
    if (circularM) {
        bufferSizeM = paramsM.find_int_must("size");
        if (bufferSizeM <= 0) {
            // Without a ring there is nowhere to put a frame: keep the buffer
            // empty and refuse every write.
            unusableM = true;
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("FrameBuffer: circular buffer %s needs a size above 0, got %d")
                               << nameM << static_cast<int>(bufferSizeM),
                           0);
            bufferSizeM = 0;
        }
        frameStoreM = new CircularBuffer<T>(bufferSizeM * dimM, T());
        statusStoreM = new CircularBuffer<DataStatus>(bufferSizeM, invalid);
        KADO_TRACEF(log, VERBOSE, "Circular buffer created: %s at %x", nameM.c_str(),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(statusStoreM)));
    } else {
        bufferSizeM = paramsM.find_int("size", 0);
        if (bufferSizeM < 0) bufferSizeM = 0;
        frameStoreM = new GrowableBuffer<T>(bufferSizeM * dimM, T());
        statusStoreM = new GrowableBuffer<DataStatus>(bufferSizeM, invalid);
        KADO_TRACEF(log, VERBOSE, "Growable buffer created: %s at %x", nameM.c_str(),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(statusStoreM)));
    }
    FrameBuffer<T>::open_segment(ParamSet());
}

template <class T>
FrameBuffer<T>::~FrameBuffer()
{
    delete statusStoreM;
    delete frameStoreM;
    statusStoreM = nullptr;
    frameStoreM = nullptr;
    Logger& log = this->loggerM;
    KADO_TRACEF(log, INFO, "%s FrameBuffer: max queue: %d max compressed queue:%d", nameM.c_str(),
                static_cast<int>(maxQueueM), static_cast<int>(maxCompressedQueueM));
    if (log.iflog(INFO)) {
        int const avg = segmentCountM == 0 ? -1 : removedSumM / segmentCountM;
        log.trace(INFO, "%s            : removed silence: max: %d min: %d avg:%d", nameM.c_str(),
                  static_cast<int>(removedMaxM), static_cast<int>(removedMinM), avg);
    }
    for (FrameBufferItf<T>* reader : readersM)
        delete reader;
    readersM.clear();
}

template <class T>
int FrameBuffer<T>::get_frame_count() const
{
    return endOfDataM ? lastPublishedFrameM + 1 : -1;
}

template <class T>
int FrameBuffer<T>::get_buffered_frame_count()
{
    int const count = lastPublishedFrameM - frameIndexM + 1;
    if (endOfDataM && count <= 0) return statusEofE;
    return count;
}

template <class T>
StatusCode FrameBuffer<T>::read_frame(T* out, bool /*blocking*/, DataStatus* status)
{
    return frame_buffer_detail::ReadFrameAt(*this, frameIndexM, out, status);
}

template <class T>
int FrameBuffer<T>::read_n_frames_internal(T*& data, int n, bool /*blocking*/, DataStatus** status)
{
    return frame_buffer_detail::ReadFramesAt(*this, frameIndexM, data, n, status);
}

template <class T>
void FrameBuffer<T>::report_overflow(int frame, int shift)
{
    KADO_SET_ERROR(this->errorInfoM,
                   SPrintf("Buffer overflow: reading %d : shift: %d written:%d")
                       << frame << shift << statusStoreM->max_seen() + 1,
                   0);
}

template <class T>
int FrameBuffer<T>::get_n_frames_internal(int frame, T*& data, int n, DataStatus** status)
{
    int const f = frame;
    if (f < 0) {
        KADO_SET_ERROR(this->errorInfoM, SPrintf("FrameBuffer: illegal frame number %d") << f, 0);
        return statusErrE;
    }
    if (f > lastPublishedFrameM) {
        if (endOfDataM) return statusEofE;
        if (get_avail_frame_count() == statusErrE) return statusErrE;
        if (f > lastPublishedFrameM) return endOfDataM ? statusEofE : statusWaitE;
    }
    GrowableBuffer<DataStatus>& st = *statusStoreM;
    maxQueueM = std::max<int32_t>(maxQueueM, st.max_seen() + 1 + removedFramesM - f);

    int shift = removedFramesM;
    int count = 0;
    if (f >= runEndsM[lastRunM + 1]) {
        int const s = f - shift;
        if (st.overflow(s)) {
            report_overflow(f, shift);
            return statusErrE;
        }
        runStatusM = st[s];
        uint32_t const mask = runStatusM.get_word();
        int same = 0;
        for (int g = f; g <= lastPublishedFrameM && (n <= 0 || same < n); ++g) {
            if ((st[g - shift].get_word() & mask) == 0) break;
            ++same;
        }
        count = st.maxContinuous(s, same);
    } else {
        int j = lastRunM;
        shift -= runEndsM[j + 1] - runStartsM[j];
        while (j > 0 && f < runEndsM[j]) {
            --j;
            shift -= runEndsM[j + 1] - runStartsM[j];
        }
        if (f >= runStartsM[j]) {
            // A removed frame: silence status, no values.
            runStatusM = dataSilenceE;
            count = runEndsM[j + 1] - f;
            if (n > 0) count = std::min(count, n);
            if (status) *status = &runStatusM;
            return count;
        }
        count = runStartsM[j] - f;
        if (n > 0) count = std::min(count, n);
        count = st.maxContinuous(f - shift, count);
    }
    maxCompressedQueueM = std::max<int32_t>(maxCompressedQueueM, st.max_seen() + 1 - f + shift);
    if (st.overflow(f - shift)) {
        report_overflow(f, shift);
        return statusErrE;
    }
    data = frame_at(f - shift);
    if (status) *status = &st[f - shift];
    return count;
}

template <class T>
StatusCode FrameBuffer<T>::get_frame(int frame, T* out, DataStatus* status)
{
    return static_cast<StatusCode>(get_n_frames(frame, 1, out, status));
}

template <class T>
int FrameBuffer<T>::get_n_frames(int frame, int n, T* out, DataStatus* status)
{
    T* data = nullptr;
    DataStatus* words = nullptr;
    int const rc = get_n_frames_internal(frame, data, n, &words);
    if (rc <= 0) return rc;
    bool const removed = words == &runStatusM;
    if (out && data && !removed && !(words[0] == dataSilenceE)) {
        std::copy(data, data + static_cast<size_t>(rc) * dimM, out);
    }
    if (status) {
        for (int k = 0; k < rc; ++k)
            status[k] = removed ? runStatusM : words[k];
    }
    return rc;
}

template <class T>
bool FrameBuffer<T>::open_segment(ParamSet const& /*params*/)
{
    if (circularM || frameStoreM->size() <= 500 * dimM) {
        frameStoreM->clear();
        statusStoreM->clear();
    } else {
        frameStoreM->release_storage();
        statusStoreM->release_storage();
    }
    runEndsM.resize(2);
    runStartsM.resize(1);
    removedSumM += removedFramesM;
    segmentCountM += 1;
    removedMaxM = std::max(removedMaxM, removedFramesM);
    if (removedFramesM < removedMinM && lastPublishedFrameM > 0) removedMinM = removedFramesM;
    removedFramesM = 0;
    endOfDataM = false;
    runStartsM[0] = runEndsM[0] = runEndsM[1] = 0;
    lastRunM = 0;
    frameIndexM = 0;
    lastPublishedFrameM = lastWrittenFrameM = -1;
    for (FrameBufferItf<T>* reader : readersM)
        reader->open_segment();
    return true;
}

template <class T>
bool FrameBuffer<T>::usable()
{
    if (!unusableM) return true;
    KADO_SET_ERROR(this->errorInfoM,
                   SPrintf("FrameBuffer: circular buffer %s has no size, frame refused") << nameM,
                   0);
    return false;
}

template <class T>
int FrameBuffer<T>::fetch_n_frames(T*& data, int dim, DataStatus*& status, int n, bool hold)
{
    if (!usable()) return statusErrE;
    if (endOfDataM) {
        KADO_SET_ERROR(this->errorInfoM, "FrameBuffer: illegal attempt to add more data", 0);
        return statusErrE;
    }
    if (lastWrittenFrameM == -1) {
        // The first frame of the segment fixes the dimension.
        if (dim < 0) {
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("FrameBuffer: illegal frame dimension %d") << dim, 0);
            return statusErrE;
        }
        dimM = dim;
        frameStoreM->_resize(dim * bufferSizeM);
        statusStoreM->_resize(bufferSizeM);
    } else if (dim != dimM) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("Mismatch of frame dimensions, old: %d new: %d")
                           << static_cast<int>(dimM) << dim,
                       0);
        return statusErrE;
    }
    if (n <= 0) return 0;
    if (!hold) squeze();
    int const p = lastWrittenFrameM - removedFramesM + 1;
    int const m = statusStoreM->maxContinuous(p, n);
    if (m <= 0) return 0;
    lastWrittenFrameM += m;
    frameStoreM->grow((p + m) * dimM);
    statusStoreM->grow(p + m);
    for (int k = m - 1; k >= 0; --k) {
        // A frame whose writer never sets its status reads as invalid.
        (*statusStoreM)[p + k] = DataStatus(dataInvalidE);
    }
    data = frame_at(p);
    status = &(*statusStoreM)[p];
    if (!hold) lastPublishedFrameM = lastWrittenFrameM;
    return m;
}

template <class T>
int FrameBuffer<T>::squeze()
{
    if (compressionLagM < 0 || lastWrittenFrameM != lastPublishedFrameM) return 0;
    int const c = lastPublishedFrameM - compressionLagM;
    int const runEnd = runEndsM[lastRunM + 1];
    if (c < runEnd) return 0;
    GrowableBuffer<DataStatus>& st = *statusStoreM;
    int i = 0;
    for (int g = c; g >= runEnd; --g) {
        int const pos = g - removedFramesM;
        if (st.overflow(pos) || !(st[pos] == dataSilenceE)) break;
        ++i;
    }
    if (i == 0) return 0;
    for (int j = c + 1; j <= lastPublishedFrameM; ++j) {
        int const src = j - removedFramesM;
        int const dst = src - i;
        if (dimM > 0) std::copy(frame_at(src), frame_at(src) + dimM, frame_at(dst));
        st[dst] = st[src];
    }
    removedFramesM += i;
    if (c - i + 1 == runEnd) {
        runEndsM[lastRunM + 1] = c + 1;
    } else if (runEndsM[lastRunM + 1] <= runStartsM[lastRunM]) {
        runStartsM[lastRunM] = c - i + 1;
        runEndsM[lastRunM + 1] = c + 1;
    } else {
        lastRunM += 1;
        runEndsM.resize(lastRunM + 2, 0);
        runStartsM.resize(lastRunM + 1, 0);
        runStartsM[lastRunM] = c - i + 1;
        runEndsM[lastRunM + 1] = c + 1;
    }
    frameStoreM->shrink(i * dimM);
    statusStoreM->shrink(i);
    return i;
}

template <class T>
void FrameBuffer<T>::pop_frame()
{
    KADO_ASSERT(lastWrittenFrameM >= 0);
    if (lastWrittenFrameM == lastPublishedFrameM && lastWrittenFrameM < runEndsM[lastRunM + 1]) {
        if (runEndsM[lastRunM + 1] > runStartsM[lastRunM]) {
            // The newest frame is a removed one: the run gets shorter.
            runEndsM[lastRunM + 1] -= 1;
            lastPublishedFrameM -= 1;
            removedFramesM -= 1;
            lastWrittenFrameM -= 1;
            return;
        }
        // An empty newest run right after the frame: drop it, or move it one
        // frame earlier.  Run 0 always stays.
        if (lastRunM > 0 && runEndsM[lastRunM] + 1 == runStartsM[lastRunM]) {
            lastRunM -= 1;
        } else if (runStartsM[lastRunM] > 0) {
            runStartsM[lastRunM] -= 1;
            runEndsM[lastRunM + 1] -= 1;
        }
    }
    if (lastWrittenFrameM == lastPublishedFrameM) lastPublishedFrameM -= 1;
    lastWrittenFrameM -= 1;
    frameStoreM->shrink(dimM);
    statusStoreM->shrink(1);
}

template <class T>
bool FrameBuffer<T>::set_origin(int frame)
{
    int const o = frame;
    segmentCountM += 1;
    removedMaxM = std::max(removedMaxM, removedFramesM);
    if (o == lastWrittenFrameM + 1) return this->open_segment(ParamSet());
    if (o < 0 || o > lastWrittenFrameM) {
        KADO_SET_ERROR(this->errorInfoM, "FrameBuffer: illegal attempt to set the origin", 0);
        return false;
    }
    // Store position of frame o (or of the first stored frame after it when
    // o lies in a removed run): o minus the frames removed before it.
    int removedBefore = 0;
    std::vector<int32_t> starts;
    std::vector<int32_t> ends(1, 0);
    for (int j = 0; j <= lastRunM; ++j) {
        int const s = runStartsM[j];
        int const e = runEndsM[j + 1];
        if (e <= s) continue;
        removedBefore += std::max(0, std::min(e, o) - s);
        if (e > o) {
            // Runs at or after o are kept, cut at o and renumbered.
            starts.push_back(std::max(s, o) - o);
            ends.push_back(e - o);
        }
    }
    if (starts.empty()) {
        starts.push_back(0);
        ends.push_back(0);
    }
    int const position = o - removedBefore;
    int removed = 0;
    for (size_t j = 0; j < starts.size(); ++j)
        removed += ends[j + 1] - starts[j];
    runStartsM = starts;
    runEndsM = ends;
    lastRunM = static_cast<int32_t>(starts.size()) - 1;
    removedFramesM = removed;
    lastWrittenFrameM -= o;
    lastPublishedFrameM = std::max(lastPublishedFrameM - o, -1);
    frameIndexM = 0;
    statusStoreM->set_origin(position);
    frameStoreM->set_origin(position * dimM);
    return true;
}

template <class T>
bool FrameBuffer<T>::push_frame(T const* data, int dim, DataStatus status, bool hold)
{
    if (!data) {
        endOfDataM = true;
        return true;
    }
    T* frame = nullptr;
    DataStatus* word = nullptr;
    if (!fetch_frame(frame, dim, word, hold)) return false;
    if (frame && dim > 0) std::copy(data, data + dim, frame);
    *word = status;
    return true;
}

template <class T>
T* FrameBuffer<T>::dummy_frame()
{
    dummyFrameM.assign(static_cast<size_t>(std::max<int32_t>(dimM, 1)), T());
    return dummyFrameM.data();
}

template <class T>
T* FrameBuffer<T>::operator[](int frame)
{
    if (frame > lastPublishedFrameM) {
        KADO_TRACEF(this->loggerM, INFO, "FrameBuffer access out of range!");
        return dummy_frame();
    }
    T* data = nullptr;
    DataStatus* status = nullptr;
    int const rc = get_n_frames_internal(frame, data, 1, &status);
    if (rc > 0 && data && status && *status == dataOkE) return data;
    return dummy_frame();
}

template <class T>
DataStatus* FrameBuffer<T>::get_n_data_status(int frame)
{
    if (frame > lastPublishedFrameM) {
        KADO_TRACEF(this->loggerM, INFO, "FrameBuffer access out of range");
        invalidStatusM = dataInvalidE;
        return &invalidStatusM;
    }
    T* data = nullptr;
    DataStatus* status = nullptr;
    int const rc = get_n_frames_internal(frame, data, 1, &status);
    if (rc == statusErrE || !status) {
        invalidStatusM = dataInvalidE;
        return &invalidStatusM;
    }
    return status;
}

}  // namespace Kado

#endif
