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
// Instantiated for float and short (frame_buffer_kado.cpp).
#ifndef KADO_FRAME_BUFFER_KADO_H
#define KADO_FRAME_BUFFER_KADO_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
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

// The frame store's allocator: an element added by resize() is default-
// initialised, so a number is left as it is; the store zeroes what it adds
// itself unless its writer fills every value it reserves.
template <class X>
class UnfilledAllocator : public std::allocator<X> {
public:
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    template <class U>
    UnfilledAllocator(UnfilledAllocator<U> const& other) noexcept : std::allocator<X>(other)
    {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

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
    // Elements added start as X() unless the store is told that its writer
    // fills every element it grows by (set_zero_growth(false)).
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
        virtual void grow(int n) { resize_to(n, zeroGrowthM); }
        virtual void shrink(int n)
        {
            int const size = static_cast<int>(dataM.size());
            dataM.resize(n >= size ? 0 : size - (n > 0 ? n : 0));
        }
        virtual void _resize(int n) { resize_to(n, true); }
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
        void release_storage() { Store().swap(dataM); }
        // Room for n elements without a reallocation (never less than now).
        void reserve(size_t n) { dataM.reserve(n); }
        int max_seen() const { return maxSeenM; }
        size_t capacity() const { return dataM.capacity(); }
        // false: grow() leaves the added elements unset, for a writer that
        // sets every value of every frame it reserves.
        void set_zero_growth(bool zero) { zeroGrowthM = zero; }
        bool zero_growth() const { return zeroGrowthM; }

    protected:
        using Store = std::vector<X, frame_buffer_detail::UnfilledAllocator<X>>;

        // Resizes to n (0 below 0); with zero the added elements are X().
        void resize_to(int n, bool zero)
        {
            size_t const before = dataM.size();
            size_t const after = n > 0 ? size_t(n) : 0;
            dataM.resize(after);
            if (zero && after > before) std::fill(dataM.begin() + long(before), dataM.end(), X());
        }

        int32_t maxSeenM;
        Store dataM;
        bool zeroGrowthM = true;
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
            this->resize_to(sizeM, true);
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
    // Sets the dimension while the segment holds no frame yet (readers that
    // take it at their segment start see it); the first frame fixes it anyway.
    void set_dim(int dim)
    {
        if (lastWrittenFrameM == -1 && dim >= 0) dimM = dim;
    }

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
    std::unique_ptr<GrowableBuffer<T>> frameStoreM;
    std::unique_ptr<GrowableBuffer<DataStatus>> statusStoreM;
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

}  // namespace Kado

#endif
