// Reading windows of rank labels for the stack decoder.
#include "label_buffer.h"

#include "logger_kado.h"
#include "stack_log.h"

namespace {

// True when at least one of the bits in the mask is set.
bool Has(Kado::DataStatus const& status, uint32_t bit) { return (status.get_word() & bit) != 0; }

}  // namespace

std::string LabelBuffer::error_text() const { return rankItfM->get_error_info().get_message(); }

// Reads up to maxNum labels from start and says how the speech run stands. bioOkE is a usable
// window, bioEndE the last window of a run, bioWaitE too few frames so far, and bioShortE no
// speech at start or a run that ended below finalNum. The labels point at the stream's own data,
// so a later read may make them stale.
BIO_RC LabelBuffer::readLabels(int maxNum, int minNum, int finalNum, int start, int16_t*& labels,
                               int& nFrames)
{
    labels = nullptr;
    nFrames = 0;
    if (!rankItfM->set_frame_index(start)) {
        KADO_TRACEF(Kado::Log(), Kado::ERROR,
                    "Failed to set_frame_index to (%d) on input ranks: %s", start,
                    error_text().c_str());
        return bioErrorE;
    }
    short* data = nullptr;
    Kado::DataStatus* status = nullptr;
    int t = rankItfM->read_n_frames_internal(data, maxNum, false, &status);
    // End of stream is sorted out before the range check below, which would otherwise be free to
    // take its code for a broken answer.
    if (t == Kado::statusEofE) {
        labels = data;
        return bioShortE;
    }
    // A stream that answers more than it was asked for, or frames without
    // their statuses, is broken.  A run of silence frames may come without
    // values (a store that keeps no values for removed silence); only speech
    // frames need them.
    if (t < 0 || (t > 0 && (t > maxNum || !status || (!data && Has(status[0], Kado::dataOkE))))) {
        labels = data;
        KADO_TRACEF(Kado::Log(), Kado::ERROR,
                    "Failed to read_n_frames_internal at frame (%d), requested maximum of (%d) "
                    "frames: %s",
                    start, maxNum, error_text().c_str());
        return bioErrorE;
    }
    // Set before the short returns, so with bioShortE the count is the frames read, not the speech
    // frames. With 10 read, 4 of them speech and finalNum 6, the caller gets bioShortE and 10;
    // with finalNum 3 it gets bioEndE and 4.
    nFrames = t;
    labels = data;
    if (t == 0) return bioWaitE;
    if (!Has(status[0], Kado::dataOkE)) return bioShortE;

    int i = 1;
    while (i < t && Has(status[i], Kado::dataOkE))
        ++i;
    if (i < t) {
        if (i < finalNum) return bioShortE;
        nFrames = i;
        return bioEndE;
    }

    // All t frames are speech: look one frame ahead, then read the window
    // again in place (the look-ahead may have moved the store).
    Kado::DataStatus ahead;
    // Asks for the status alone, without values, of the frame right after the window.
    int const d = rankItfM->read_frame(nullptr, false, &ahead);
    if (!rankItfM->set_frame_index(start)) {
        KADO_TRACEF(Kado::Log(), Kado::ERROR,
                    "Failed to set_frame_index to (%d) on input ranks: %s", start,
                    error_text().c_str());
        return bioErrorE;
    }
    short* again = nullptr;
    Kado::DataStatus* againStatus = nullptr;
    int const reread = rankItfM->read_n_frames_internal(again, t, false, &againStatus);
    if (reread != t || !again) {
        KADO_TRACEF(Kado::Log(), Kado::ERROR,
                    "Failed to read_n_frames_internal at frame (%d), requested maximum of (%d) "
                    "frames: %s",
                    start, t, error_text().c_str());
        nFrames = 0;
        labels = nullptr;
        return bioErrorE;
    }
    labels = again;
    nFrames = t;
    // A failed look-ahead is logged but does not spoil the window, whose t frames were read again
    // successfully. It counts as no end seen.
    if (d == Kado::statusErrE) {
        KADO_TRACEF(Kado::Log(), Kado::ERROR, "Failed to read_frame at frame (%d): %s", start + t,
                    error_text().c_str());
    }
    // Only end of stream or a silence frame ends the run; a next frame that has not arrived leaves
    // it open. With t = 8, minNum 10 and finalNum 5, silence ahead gives bioEndE, while nothing
    // ahead gives bioWaitE.
    bool const ended =
        d == Kado::statusEofE || (d == Kado::statusOkE && Has(ahead, Kado::dataSilenceE));
    if (ended) {
        if (i < finalNum) return bioShortE;
        nFrames = i;
        return bioEndE;
    }
    if (i < minNum) return bioWaitE;
    nFrames = i;
    return bioOkE;
}

// Moves frame past the rest of a speech run and the silence behind it. From frame 20, with 5
// speech and 3 silence frames before the next speech, it ends at 28. An error in the first loop
// leaves frame alone; one in the second leaves it at the end of the speech.
BIO_RC LabelBuffer::skipLabels(int& frame)
{
    if (!rankItfM->set_frame_index(frame)) {
        KADO_TRACEF(Kado::Log(), Kado::ERROR,
                    "Failed to set_frame_index to (%d) on input ranks: %s", frame,
                    error_text().c_str());
        return bioErrorE;
    }
    // The speech run.
    int n = 0;
    Kado::DataStatus word;
    int d;
    for (;;) {
        // Cleared for each read, since the bits are also tested after reads that delivered no
        // frame and must not be those of the frame before.
        word = Kado::DataStatus();
        d = rankItfM->read_frame(nullptr, false, &word);
        if (d != Kado::statusOkE || !Has(word, Kado::dataOkE)) break;
        ++n;
    }
    if (d == Kado::statusErrE || (d == Kado::statusOkE && Has(word, Kado::dataInvalidE))) {
        KADO_TRACEF(Kado::Log(), Kado::ERROR, "Failed to read_frame at frame (%d): %s", frame + n,
                    error_text().c_str());
        return bioErrorE;
    }
    // The stream gave out inside the speech run: frame stops at the first frame not read, and
    // bioOkE here means more may follow.
    if (d != Kado::statusOkE) {
        frame += n;
        return d == Kado::statusEofE ? bioEndE : bioOkE;
    }
    frame += n;
    // The non-speech run after it, its first frame already read.
    int m = 1;
    for (;;) {
        word = Kado::DataStatus();
        d = rankItfM->read_frame(nullptr, false, &word);
        if (d != Kado::statusOkE || !Has(word, Kado::dataSilenceE)) break;
        ++m;
    }
    if (d == Kado::statusErrE || Has(word, Kado::dataInvalidE)) {
        KADO_TRACEF(Kado::Log(), Kado::ERROR, "Failed to read_frame at frame (%d): %s", frame + m,
                    error_text().c_str());
        return bioErrorE;
    }
    frame += m;
    return d == Kado::statusEofE ? bioEndE : bioOkE;
}
