// Frame buffer and its readers: the definitions, instantiated for the
// element types the runtime uses.
#include "frame_buffer_kado.h"

namespace Kado {

// Stores the frames of a segment, cuts silence out of the store and still serves frames under
// their original numbers. Writers reserve slots with fetch_n_frames(), published at once or held
// back, and squeze() removes silent runs older than the compression lag. get_n_frames_internal()
// turns a frame number into a store position by subtracting the frames removed before it: run j
// covers runStartsM[j] up to, but not including, runEndsM[j + 1]. FrameBufferItf objects read the
// same buffer through cursors of their own. After the end of data, open_segment() must come before
// the next write.
template <class T>
int FrameBufferItf<T>::get_dim() const
{
    return bufferM->get_dim();
}

// Counts frames while their status shares a bit with the first one's, then limits the count to
// what the buffer can give in one piece. It pulls no input: a frame not yet published gives
// statusWaitE, or statusEofE after the end of data.
template <class T>
int FrameBufferItf<T>::get_n_frames_internal(int frame, T*& data, int n, DataStatus** status)
{
    int const last = bufferM->get_last_published_frame();
    if (frame > last) return bufferM->is_end_of_data() ? statusEofE : statusWaitE;
    frameIndexM = frame;
    // A copy, since the status lookups in the loop may overwrite the word that the buffer shares
    // among removed frames.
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
    // Looked up last for the same reason: the shared word has to describe this frame again.
    if (status) *status = bufferM->get_n_data_status(frame);
    return count;
}

template <class T>
int FrameBufferItf<T>::get_n_frames(int frame, int n, T* out, DataStatus* status)
{
    if (!out) {
        this->record_error("'get_n_frames()' requires nonzero feature ptr argument.",
                           errorBadArgumentE, KADO_HERE);
        return statusErrE;
    }
    T* data = nullptr;
    DataStatus* words = nullptr;
    int const rc = get_n_frames_internal(frame, data, n, &words);
    if (rc <= 0) return rc;
    // For a removed frame data stays null, and for a status other than dataOkE the caller's values
    // are left as they were.
    if (words[0] == dataOkE && data) {
        std::copy(data, data + static_cast<size_t>(rc) * get_dim(), out);
    }
    if (status) {
        // Removed frames have no stored status words. One shared word stands for the whole run, so
        // indexing it by k would read past it.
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
    // Can be 0 while more frames may still come; after the end of data that becomes statusEofE.
    int const count = bufferM->get_last_published_frame() + 1 - frameIndexM;
    if (bufferM->is_end_of_data() && count <= 0) return statusEofE;
    return count;
}

// Chooses between a ring of fixed size and a growable store, then opens the first segment. A
// dimension of 0 passes the size checks here, so fetch_n_frames() repeats them with the dimension
// of the first frame.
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
                           errorGenericE);
            bufferSizeM = 0;
        } else if (static_cast<int64_t>(bufferSizeM) * dimM > INT_MAX) {
            // The ring's values would not be countable: refuse it as above.
            unusableM = true;
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("FrameBuffer: circular buffer %s of %d frames of %d values "
                                   "is too large")
                               << nameM << static_cast<int>(bufferSizeM) << static_cast<int>(dimM),
                           errorGenericE);
            bufferSizeM = 0;
        }
        frameStoreM.reset(new CircularBuffer<T>(bufferSizeM * dimM, T()));
        statusStoreM.reset(new CircularBuffer<DataStatus>(bufferSizeM, invalid));
        KADO_TRACEF(log, VERBOSE, "Circular buffer created: %s at %x", nameM.c_str(),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(statusStoreM.get())));
    } else {
        bufferSizeM = paramsM.find_int("size", 0);
        // A growable buffer starts small when the size asked for would not
        // be countable; it grows as frames arrive.
        if (bufferSizeM < 0 || static_cast<int64_t>(bufferSizeM) * dimM > INT_MAX) bufferSizeM = 0;
        frameStoreM.reset(new GrowableBuffer<T>(bufferSizeM * dimM, T()));
        statusStoreM.reset(new GrowableBuffer<DataStatus>(bufferSizeM, invalid));
        KADO_TRACEF(log, VERBOSE, "Growable buffer created: %s at %x", nameM.c_str(),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(statusStoreM.get())));
    }
    FrameBuffer<T>::open_segment(ParamSet());
}

// The buffer owns its readers, so a pointer to one must not be used after this.
template <class T>
FrameBuffer<T>::~FrameBuffer()
{
    statusStoreM.reset();
    frameStoreM.reset();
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

// The count is unknown, -1, until the end of data has been signalled.
template <class T>
int FrameBuffer<T>::get_frame_count() const
{
    return endOfDataM ? lastPublishedFrameM + 1 : -1;
}

// Counts from the buffer's own cursor. Held frames are left out, as they are not published.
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
                   errorGenericE);
}

// Returns how many frames, starting at the given one, can be read in one contiguous piece, or a
// status code; an n of 0 or less sets no limit. Suppose frames 10..14 and 30..33 are removed:
// runStartsM is {10, 30}, runEndsM is {0, 15, 34} and removedFramesM is 9. Frame 40 is then at
// position 31 and frame 20 at position 15, while frame 12 is a removed one with 3 frames left in
// its run.
template <class T>
int FrameBuffer<T>::get_n_frames_internal(int frame, T*& data, int n, DataStatus** status)
{
    int const f = frame;
    if (f < 0) {
        KADO_SET_ERROR(this->errorInfoM, SPrintf("FrameBuffer: illegal frame number %d") << f,
                       errorGenericE);
        return statusErrE;
    }
    if (f > lastPublishedFrameM) {
        if (endOfDataM) return statusEofE;
        // One attempt to obtain more frames. The wanted frame may still be missing afterwards,
        // which is a wait and no error.
        if (get_avail_frame_count() == statusErrE) return statusErrE;
        if (f > lastPublishedFrameM) return endOfDataM ? statusEofE : statusWaitE;
    }
    GrowableBuffer<DataStatus>& st = *statusStoreM;
    maxQueueM = std::max<int32_t>(maxQueueM, st.max_seen() + 1 + removedFramesM - f);

    int shift = removedFramesM;
    int count = 0;
    // Past the last run, all removed frames lie before f, so the full shift applies without a
    // search.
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
        // Storage may stop being contiguous inside the piece, and data must be readable as one
        // array.
        count = st.maxContinuous(s, same);
    } else {
        int j = lastRunM;
        // Makes shift the number of frames removed before run j, walking back until f is no longer
        // before the end of the previous run. In the example above, frame 20 stops at once with 9
        // - 4 = 5, while frame 12 goes on to run 0 with 5 - 5 = 0.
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
            // data is not set on this path, and callers test it before they copy values.
            if (status) *status = &runStatusM;
            return count;
        }
        // Stored frames ahead of run j. The piece may reach up to the run and is not split by
        // status here; FrameBufferItf makes that comparison itself.
        count = runStartsM[j] - f;
        if (n > 0) count = std::min(count, n);
        count = st.maxContinuous(f - shift, count);
    }
    maxCompressedQueueM = std::max<int32_t>(maxCompressedQueueM, st.max_seen() + 1 - f + shift);
    // Frames ahead of a run have not been checked against the store before this point.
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
    // With n = 1 the count is at most 1, and counts and status codes share the same return value.
    return static_cast<StatusCode>(get_n_frames(frame, 1, out, status));
}

// Copies frames out; either output pointer may be null. The values in out stay as they were for
// removed frames and when the first frame is silence, while status is filled for each frame
// returned.
template <class T>
int FrameBuffer<T>::get_n_frames(int frame, int n, T* out, DataStatus* status)
{
    T* data = nullptr;
    DataStatus* words = nullptr;
    int const rc = get_n_frames_internal(frame, data, n, &words);
    if (rc <= 0) return rc;
    // The address decides, not the value: a stored frame can be silence too, and then has a status
    // word of its own.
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

// Drops the frames, books the old segment's removal count in the statistics and reopens the
// readers. The statistics must come before the resets, which wipe removedFramesM and
// lastPublishedFrameM.
template <class T>
bool FrameBuffer<T>::open_segment(ParamSet const& /*params*/)
{
    // 500 * dimM values are 500 frames. A growable store above that releases its storage instead
    // of keeping it for the next segment.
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
    // One empty run at 0 stays as a placeholder. It keeps runEndsM[lastRunM + 1] valid and lets
    // frames from 0 on count as lying after the last run.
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
                   errorGenericE);
    return false;
}

// Reserves up to n slots and returns how many, with data and status at the first one. The count
// may be below n where contiguous storage ends, so a caller with more to write must ask again. A
// call without hold publishes its own slots together with earlier held ones. Such slots are
// visible before they are filled, so the caller must fill them before the next read.
template <class T>
int FrameBuffer<T>::fetch_n_frames(T*& data, int dim, DataStatus*& status, int n, bool hold)
{
    if (!usable()) return statusErrE;
    if (endOfDataM) {
        KADO_SET_ERROR(this->errorInfoM, "FrameBuffer: illegal attempt to add more data",
                       errorGenericE);
        return statusErrE;
    }
    if (lastWrittenFrameM == -1) {
        // The first frame of the segment fixes the dimension.
        if (dim < 0) {
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("FrameBuffer: illegal frame dimension %d") << dim,
                           errorGenericE);
            return statusErrE;
        }
        // Formed in 64 bits, because 100000 frames of 40000 values make 4000000000, which an int
        // cannot hold.
        int64_t const values = static_cast<int64_t>(bufferSizeM) * dim;
        if (circularM && values > INT_MAX) {
            // The ring's values would not be countable, as at construction.
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("FrameBuffer: circular buffer %s of %d frames of %d values "
                                   "is too large")
                               << nameM << static_cast<int>(bufferSizeM) << dim,
                           errorGenericE);
            return statusErrE;
        }
        dimM = dim;
        // A growable store too large to count starts empty and grows with
        // the frames.
        frameStoreM->_resize(values > INT_MAX ? 0 : static_cast<int>(values));
        statusStoreM->_resize(bufferSizeM);
    } else if (dim != dimM) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("Mismatch of frame dimensions, old: %d new: %d")
                           << static_cast<int>(dimM) << dim,
                       errorGenericE);
        return statusErrE;
    }
    // Comes after the dimension checks, so a call with n = 0 on an empty segment still fixes the
    // dimension.
    if (n <= 0) return 0;
    // Silence goes first: the new frames can then take the freed positions, and p below uses the
    // updated removedFramesM.
    if (!hold) squeze();
    // If frame 33 was written last and 9 frames are removed, the next position is 33 - 9 + 1 = 25.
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
    // Both pointers are taken after grow(), so that they refer to the stores as grown.
    data = frame_at(p);
    status = &(*statusStoreM)[p];
    if (!hold) lastPublishedFrameM = lastWrittenFrameM;
    return m;
}

// Cuts the silent frames that end at the newest frame outside the lag and returns their number.
// Take a lag of 2, nothing removed so far, frame 9 newest and frames 5..7 silent: c is 7 and i is
// 3, frames 8 and 9 move to positions 5 and 6, the run becomes 5..7 and frame 10 will get position
// 7. A negative lag turns this off, and held frames postpone it.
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
    // Ascending order matters: targets lie below their sources, so each frame is read before it is
    // overwritten. The positions rely on the old removedFramesM, which is why it changes after the
    // loop.
    for (int j = c + 1; j <= lastPublishedFrameM; ++j) {
        int const src = j - removedFramesM;
        int const dst = src - i;
        if (dimM > 0) std::copy(frame_at(src), frame_at(src) + dimM, frame_at(dst));
        st[dst] = st[src];
    }
    removedFramesM += i;
    // The cut extends the last run if it touches it, otherwise fills an empty last run or starts a
    // new one. Merging touching runs keeps stored frames between one run and the next.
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

// Takes back the newest frame, such as a slot whose input gave no data. At least one frame must
// have been written. A removed frame occupies no slot, so for it the run and the counters change
// while the stores keep their size.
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
    // A held frame was not published yet; then lastPublishedFrameM stays where it is.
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
        KADO_SET_ERROR(this->errorInfoM, "FrameBuffer: illegal attempt to set the origin",
                       errorGenericE);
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
        // Adds the part of the run that lies before o. For a run that starts after o the
        // difference is negative, hence the floor of 0.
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
    // The origin may lie among held frames; then nothing is published, which is -1.
    lastPublishedFrameM = std::max(lastPublishedFrameM - o, -1);
    frameIndexM = 0;
    statusStoreM->set_origin(position);
    frameStoreM->set_origin(position * dimM);
    return true;
}

// A null data pointer signals the end of data and adds no frame; further frames are refused until
// open_segment(). Otherwise one slot is fetched and filled, with its status written last.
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

// Zeros are written again at each call, so a caller's changes to the frame do not last. At least
// one value is kept, which gives a usable pointer even for a dimension of 0.
template <class T>
T* FrameBuffer<T>::dummy_frame()
{
    dummyFrameM.assign(static_cast<size_t>(std::max<int32_t>(dimM, 1)), T());
    return dummyFrameM.data();
}

template <class T>
T* FrameBuffer<T>::operator[](int frame)
{
    // Tested before the lookup, which would otherwise try to pull more input.
    if (frame > lastPublishedFrameM) {
        KADO_TRACEF(this->loggerM, INFO, "FrameBuffer access out of range!");
        return dummy_frame();
    }
    T* data = nullptr;
    DataStatus* status = nullptr;
    int const rc = get_n_frames_internal(frame, data, 1, &status);
    // A removed, failed or otherwise not dataOkE frame reads as zeros, so the result can be used
    // without a null test.
    if (rc > 0 && data && status && *status == dataOkE) return data;
    return dummy_frame();
}

// The result may point to the word shared by removed frames, which later lookups overwrite, so a
// caller that needs the status for longer must copy it.
template <class T>
DataStatus* FrameBuffer<T>::get_n_data_status(int frame)
{
    if (frame > lastPublishedFrameM) {
        KADO_TRACEF(this->loggerM, INFO, "FrameBuffer access out of range");
        // Set again at each use, since a caller may have written through an earlier pointer.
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

// The member definitions are in this source file, so a further element type needs its own lines
// here.
template class FrameBufferItf<float>;
template class FrameBufferItf<short>;
template class FrameBuffer<float>;
template class FrameBuffer<short>;

}  // namespace Kado
