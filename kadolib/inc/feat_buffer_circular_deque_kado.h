// FeatBufferCircularDeque: a ring of frames of one fixed dimension, each
// with a FrameStatus.  Frames are appended as the newest and removed as the
// oldest; any frame can be read by its position counted from the oldest.
//
// Only speech frames have their values stored; silence and end frames carry
// a status only and leave the values of their slot as they were.  The ring's
// storage is allocated by init() and reused: pushes and pops allocate
// nothing.  When the grow flag is set, a push into a full ring doubles its
// capacity; every user in this library leaves it off, so the capacity of
// init() is a hard limit.
//
// Every operation returns true on success.  A failure writes the deque's
// error record (get_error_info()) and leaves the deque unchanged.
#ifndef KADO_FEAT_BUFFER_CIRCULAR_DEQUE_KADO_H
#define KADO_FEAT_BUFFER_CIRCULAR_DEQUE_KADO_H

#include <algorithm>
#include <cstring>

#include "error_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

template <class FeatType>
class FeatBufferCircularDeque {
public:
    FeatBufferCircularDeque()
        : iDimM(-1),
          iOldestM(-1),
          iNewestM(-1),
          iLastSlotM(-1),
          iCountM(-1),
          iCapacityM(-1),
          fInitM(false),
          fGrowM(false)
    {}

    // Sizes the storage for max_frames frames of dimension values and
    // empties the ring; may be called again to re-size.
    bool init(int dimension, int max_frames, bool grow_when_full);
    // Empties the ring; capacity, dimension and storage stay.
    bool reset();
    // Raises the capacity to max_frames, keeping the frames and their order.
    bool resize(int max_frames);

    // Appends one frame as the newest.  values is read for speech frames
    // only (dimension values); silence and end frames may pass null.
    bool push_back(FeatType const* values, FrameStatus status);
    // The same from a vector, whose size must equal the dimension.
    bool push_back(KadoLx::vector<FeatType> const& frame, FrameStatus status);
    // Appends a copy of the newest frame.  Never grows the ring.
    bool push_back_last();
    // Removes the oldest frame.
    bool pop_front();

    // Reads the oldest frame: with copy set, status receives its status and a
    // speech frame's values are copied to out; with copy clear nothing is read.
    bool front(FeatType* out, FrameStatus& status, bool copy);
    bool front(KadoLx::vector<FeatType>& out, FrameStatus& status, bool copy);
    // Reads frame index (0 = oldest) without removing it; with copy clear
    // only the status is set.
    bool at(int index, FeatType* out, FrameStatus& status, bool copy);
    // The status of the frame in slot, and for a speech frame with out not
    // null its values.  Slot numbers are storage positions, not positions
    // counted from the oldest.
    bool copy_frame(int slot, FeatType* out, FrameStatus& status);

    // Frames held (-1 before init), capacity (-1 before init), dimension.
    int size() const { return iCountM; }
    bool empty() const { return iCountM == 0; }
    int get_capacity() const { return iCapacityM; }
    int get_dim() const { return iDimM; }
    bool is_initialized() const { return fInitM; }
    // Storage positions of the oldest and newest frame, -1 when empty.
    int get_oldest_slot() const { return iOldestM; }
    int get_newest_slot() const { return iNewestM; }

    ErrorInfo& get_error_info() { return errM; }
    ErrorInfo const& get_error_info() const { return errM; }

private:
    bool check_init(char const* file, int line);
    bool resize_failed(int max_frames)
    {
        KADO_SET_ERROR(
            errM,
            SPrintf("New number of maximum frame (%d) is invalid (<0). Resizing failed).")
                << max_frames,
            errorBadArgumentE);
        return false;
    }
    static bool is_storable(FrameStatus status)
    {
        return status == frameSpeechE || status == frameSilenceE || status == frameEofE;
    }
    // Stores one frame in the slot after the newest; the ring has room and
    // status is storable.
    void append(FeatType const* values, FrameStatus status);
    FeatType* slot_values(int slot) { return &valuesM[0] + static_cast<size_t>(slot) * iDimM; }

    int iDimM;
    KadoLx::vector<FeatType> valuesM;
    KadoLx::vector<FrameStatus> statusesM;
    int iOldestM;
    int iNewestM;
    int iLastSlotM;
    int iCountM;
    int iCapacityM;
    bool fInitM;
    bool fGrowM;
    ErrorInfo errM;
};

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::check_init(char const* file, int line)
{
    if (fInitM) return true;
    SetErrorSubG(errM,
                 "initialization has not been performed yet, i.e. init() has never been called.",
                 errorStepFailedE, file, line);
    return false;
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::init(int dimension, int max_frames, bool grow_when_full)
{
    if (dimension <= 0) {
        KADO_SET_ERROR(errM, SPrintf("Dimension (%d) for input frame is invalid.") << dimension,
                       errorBadArgumentE);
        return false;
    }
    iDimM = dimension;
    if (max_frames <= 0) {
        KADO_SET_ERROR(
            errM, SPrintf("Maximum number of frame (%d) for input frame is invalid.") << max_frames,
            errorBadArgumentE);
        return false;
    }
    valuesM.clear();
    statusesM.clear();
    if (valuesM.resize(static_cast<size_t>(max_frames) * static_cast<size_t>(dimension),
                       FeatType(0)) != 0 ||
        statusesM.resize(static_cast<size_t>(max_frames), frameUndefinedE) != 0) {
        // No storage for that many frames: the ring stays unusable.
        valuesM.clear();
        statusesM.clear();
        fInitM = false;
        iCountM = -1;
        iCapacityM = -1;
        KADO_SET_ERROR(
            errM, SPrintf("Maximum number of frame (%d) for input frame is invalid.") << max_frames,
            errorBadArgumentE);
        return false;
    }
    iCapacityM = max_frames;
    fGrowM = grow_when_full;
    iOldestM = -1;
    iNewestM = -1;
    iLastSlotM = max_frames - 1;
    iCountM = 0;
    fInitM = true;
    return true;
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::reset()
{
    if (!check_init(KADO_HERE)) return false;
    iCountM = 0;
    iOldestM = -1;
    iNewestM = -1;
    return true;
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::resize(int max_frames)
{
    if (!check_init(KADO_HERE)) return false;
    if (max_frames < 0) {
        KADO_SET_ERROR(
            errM,
            SPrintf("New number of maximum frame (%d) is invalid (<0). Resizing failed).")
                << max_frames,
            errorBadArgumentE);
        return false;
    }
    if (max_frames < iCapacityM) {
        KADO_SET_ERROR(errM,
                       SPrintf("New number of maximum frame (%d) is smaller than original (%d). "
                               "Resizing failed).")
                           << max_frames << iCapacityM,
                       errorBadArgumentE);
        return false;
    }
    size_t const dim = static_cast<size_t>(iDimM);
    if (iCountM == 0 || iOldestM <= iNewestM) {
        // Not wrapped: the frames keep their slots.
        // A failed growth leaves a vector as it was; surplus storage of the
        // other one is harmless, as the capacity stays.
        if (valuesM.resize(static_cast<size_t>(max_frames) * dim, FeatType(0)) != 0 ||
            statusesM.resize(static_cast<size_t>(max_frames), frameUndefinedE) != 0) {
            return resize_failed(max_frames);
        }
    } else {
        KadoLx::vector<FeatType> values;
        KadoLx::vector<FrameStatus> statuses;
        if (values.resize(static_cast<size_t>(max_frames) * dim, FeatType(0)) != 0 ||
            statuses.resize(static_cast<size_t>(max_frames), frameUndefinedE) != 0) {
            return resize_failed(max_frames);
        }
        for (int i = 0; i < iCountM; ++i) {
            int const slot = (iOldestM + i) % iCapacityM;
            std::copy(slot_values(slot), slot_values(slot) + dim, &values[0] + i * dim);
            statuses[i] = statusesM[slot];
        }
        valuesM.swap(values);
        statusesM.swap(statuses);
        iOldestM = 0;
        iNewestM = iCountM - 1;
    }
    iCapacityM = max_frames;
    iLastSlotM = max_frames - 1;
    return true;
}

template <class FeatType>
void FeatBufferCircularDeque<FeatType>::append(FeatType const* values, FrameStatus status)
{
    if (iCountM == 0) {
        iOldestM = 0;
        iNewestM = 0;
    } else {
        iNewestM = iNewestM == iLastSlotM ? 0 : iNewestM + 1;
    }
    if (status == frameSpeechE) std::copy(values, values + iDimM, slot_values(iNewestM));
    statusesM[iNewestM] = status;
    ++iCountM;
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::push_back(FeatType const* values, FrameStatus status)
{
    if (!check_init(KADO_HERE)) return false;
    if (iCountM == iCapacityM) {
        if (!fGrowM) {
            KADO_SET_ERROR(errM, "Push collision occured.", errorStepFailedE);
            return false;
        }
        if (!resize(2 * iCountM)) {
            KADO_ADD_INFO(errM, "Resizing of buffer on collision failed.");
            return false;
        }
        if (!push_back(values, status)) {
            KADO_ADD_INFO(errM, "push_back() failed after collision resizing.");
            return false;
        }
        return true;
    }
    if (status == frameUndefinedE) {
        KADO_SET_ERROR(errM, "Frame is not allowed to be of undefined frame status.",
                       errorStepFailedE);
        return false;
    }
    if (!is_storable(status)) {
        KADO_SET_ERROR(errM, "Frame Status of current frame is not supported.", errorStepFailedE);
        return false;
    }
    if (status == frameSpeechE && values == nullptr) {
        KADO_SET_ERROR(errM, "Pointer to data to push is invalid (null).", errorBadArgumentE);
        return false;
    }
    append(values, status);
    return true;
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::push_back(KadoLx::vector<FeatType> const& frame,
                                                  FrameStatus status)
{
    if (!check_init(KADO_HERE)) return false;
    if (static_cast<int>(frame.size()) != iDimM) {
        KADO_SET_ERROR(errM,
                       SPrintf("Size of input vector (%d) does not match data frame size (%d) in "
                               "buffer.")
                           << static_cast<int>(frame.size()) << iDimM,
                       errorInvalidValueE);
        return false;
    }
    return push_back(&frame[0], status);
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::push_back_last()
{
    if (!check_init(KADO_HERE)) return false;
    if (iCountM == iCapacityM) {
        KADO_SET_ERROR(errM, "Push collision occured.", errorStepFailedE);
        return false;
    }
    if (iCountM == 0) {
        KADO_SET_ERROR(errM, "Buffer empty. Cannot repeat last frame.", errorStepFailedE);
        return false;
    }
    int const from = iNewestM;
    // The source slot is never the target: the ring has a free slot.
    append(slot_values(from), statusesM[from]);
    return true;
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::pop_front()
{
    if (!check_init(KADO_HERE)) return false;
    if (iCountM == 0) {
        KADO_SET_ERROR(errM, "Buffer is empty. no frame to pop.", errorStepFailedE);
        return false;
    }
    iOldestM = iOldestM == iLastSlotM ? 0 : iOldestM + 1;
    if (--iCountM == 0) {
        iOldestM = -1;
        iNewestM = -1;
    }
    return true;
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::copy_frame(int slot, FeatType* out, FrameStatus& status)
{
    // A slot outside the storage (also before init, when there is none) is
    // refused as well as a negative one.
    if (slot < 0 || slot >= iCapacityM || !fInitM) {
        KADO_SET_ERROR(errM, SPrintf("index (%d) of frame to copy is invalid.") << slot,
                       errorBadArgumentE);
        return false;
    }
    status = statusesM[slot];
    if (status == frameSpeechE && out != nullptr) {
        FeatType const* from = slot_values(slot);
        std::copy(from, from + iDimM, out);
    }
    return true;
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::front(FeatType* out, FrameStatus& status, bool copy)
{
    if (!check_init(KADO_HERE)) return false;
    if (!copy) return true;
    if (!copy_frame(iOldestM, out, status)) {
        KADO_ADD_INFO(errM, "Copy frame failed in front() call.");
        return false;
    }
    return true;
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::front(KadoLx::vector<FeatType>& out, FrameStatus& status,
                                              bool copy)
{
    if (!check_init(KADO_HERE)) return false;
    if (static_cast<int>(out.size()) != iDimM) {
        KADO_SET_ERROR(errM,
                       SPrintf("Size of input vector (%d) does not match data frame size (%d) in "
                               "buffer.")
                           << static_cast<int>(out.size()) << iDimM,
                       errorInvalidValueE);
        return false;
    }
    return front(&out[0], status, copy);
}

template <class FeatType>
bool FeatBufferCircularDeque<FeatType>::at(int index, FeatType* out, FrameStatus& status, bool copy)
{
    if (!check_init(KADO_HERE)) return false;
    if (index < 0) {
        KADO_SET_ERROR(errM, SPrintf("index (%d) for buffer random access is invalid.") << index,
                       errorBadArgumentE);
        return false;
    }
    if (iCountM == 0) {
        KADO_SET_ERROR(errM, "Bufffer is empty. No random access is possible.", errorBadArgumentE);
        return false;
    }
    if (index >= iCountM) {
        KADO_SET_ERROR(errM,
                       SPrintf("index (%d) for buffer random access is out of bonds (>=%d).")
                           << index << iCountM,
                       errorBadArgumentE);
        return false;
    }
    int const slot = (iOldestM + index) % iCapacityM;
    if (!copy) {
        status = statusesM[slot];
        return true;
    }
    if (!copy_frame(slot, out, status)) {
        KADO_ADD_INFO(errM, "Copy frame error in at() function");
        return false;
    }
    return true;
}

}  // namespace Kado

#endif
