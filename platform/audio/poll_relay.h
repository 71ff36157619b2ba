// One descriptor for a device that must be polled on several: a helper
// thread waits on the device's descriptors and keeps an eventfd readable
// while the device has audio for the reader, so that the server's select
// loop, which waits on one audio descriptor, wakes on audio as it does for
// a device with one.  The helper runs from Start to Stop, one recording.
//
// The eventfd stays in step with the device: once the helper has found the
// device ready it sets the eventfd and looks no further until the reader
// calls Consumed after its read, which clears the eventfd and lets the
// helper look again (and set it again at once when audio is still waiting).
// The helper never spins on a device that stays ready, and blocks every
// signal, so that the process's signals reach the program's own threads.
#ifndef KADO_PLATFORM_AUDIO_POLL_RELAY_H
#define KADO_PLATFORM_AUDIO_POLL_RELAY_H

#include <poll.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace kado_audio {

class PollRelay {
public:
    // Given the device's descriptors with the revents of one poll: true when
    // the device has audio, or an error, for the reader.  Called on the
    // helper thread; the caller keeps it from racing its own reads.
    using Ready = std::function<bool(pollfd* fds, unsigned count)>;

    PollRelay() = default;
    ~PollRelay() { Stop(); }
    PollRelay(const PollRelay&) = delete;
    PollRelay& operator=(const PollRelay&) = delete;

    // Starts the helper over `fds` (with the events the device asks for).
    // The descriptor to hand the server, or -1 when `fds` is empty or the
    // eventfds or the thread cannot be made.  A running relay is stopped
    // first.
    int Start(std::vector<pollfd> fds, Ready ready);
    // The reader has read: clears the descriptor until the helper finds the
    // device ready again.  Nothing when not running.
    void Consumed();
    // Stops and joins the helper and closes the descriptor.
    void Stop();

    bool running() const { return helper_.joinable(); }
    int descriptor() const { return signal_fd_; }

private:
    void Run();

    std::vector<pollfd> fds_;
    Ready ready_;
    int signal_fd_ = -1;  // handed to the server
    int wake_fd_ = -1;    // wakes the helper: audio consumed, or stop
    std::atomic<bool> stopping_{false};
    std::thread helper_;
};

}  // namespace kado_audio

#endif
