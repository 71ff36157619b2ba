// A recording of the audio controller's save file into a file in memory, as
// the controller starts one when a client asks for the audio to be saved:
// the save state of the controller readied for one utterance, the file's
// place of the header written.  The controller's Stop_Saving finishes the
// file and closes its descriptor, so that each recording takes a new one of
// the same file.
#ifndef KADO_BENCH_SAVED_RECORDING_H
#define KADO_BENCH_SAVED_RECORDING_H

#include <unistd.h>

#include <cstdlib>

#include "pap_direct.h"

namespace kado_bench {

inline void StartSavedRecording(PapState& s, int memory, int rate)
{
    int fd = dup(memory);
    if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
    lseek(fd, 0, SEEK_SET);
    s.save_fd = fd;
    if (s.mode != 0) {
        s.wave.Write_Header_Wave(fd, s.mode, rate, 0, 0, 0, 0);
    } else {
        char zeros[16] = {};
        if (write(fd, zeros, 16) != 16) std::abort();
    }
    s.linear_bytes = s.stored_bytes = s.counted_bytes = s.samples_saved = 0;
    s.adpcm_fill = 0;
    s.save_failed = s.save_full = 0;
    s.options = 1;
    s.pool.Restart();
    s.head_label = s.last_label = s.pool.Take();
    s.pcm_state = PCM_RECORDING;
}

}  // namespace kado_bench

#endif
