#include "poll_relay.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace kado_audio {

namespace {

void raise(int fd)
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {}
}

void clear(int fd)
{
    uint64_t count;
    while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {}
}

void closeFd(int* fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

int PollRelay::Start(std::vector<pollfd> fds, Ready ready)
{
    Stop();
    if (fds.empty() || !ready) return -1;
    signal_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (signal_fd_ < 0 || wake_fd_ < 0) {
        Stop();
        return -1;
    }
    fds_ = std::move(fds);
    ready_ = std::move(ready);
    stopping_ = false;
    // The helper takes none of the process's signals: they keep going to
    // the threads of the program that loaded us, whose handlers expect them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
        helper_ = std::thread(&PollRelay::Run, this);
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        Stop();
        return -1;
    }
    return signal_fd_;
}

void PollRelay::Consumed()
{
    if (!running()) return;
    clear(signal_fd_);
    raise(wake_fd_);
}

void PollRelay::Stop()
{
    if (helper_.joinable()) {
        stopping_ = true;
        raise(wake_fd_);
        helper_.join();
    }
    closeFd(&signal_fd_);
    closeFd(&wake_fd_);
    fds_.clear();
    ready_ = nullptr;
}

void PollRelay::Run()
{
    // The device's descriptors, then the wake descriptor.
    std::vector<pollfd> all = fds_;
    all.push_back(pollfd{wake_fd_, POLLIN, 0});
    const nfds_t device = static_cast<nfds_t>(fds_.size());
    bool looking = true;  // false while the descriptor is set and unread
    while (!stopping_) {
        for (pollfd& fd : all)
            fd.revents = 0;
        // Once the descriptor is set, only the wake descriptor is watched:
        // a device that stays ready must not keep the helper busy.
        pollfd* first = looking ? all.data() : &all[device];
        nfds_t count = looking ? device + 1 : 1;
        int got = poll(first, count, -1);
        if (got < 0 && errno == EINTR) continue;
        if (all[device].revents & POLLIN) {
            clear(wake_fd_);
            looking = true;
            continue;  // stop, or look at the device afresh
        }
        if (!looking) continue;
        // A failed poll is handed to the reader as readiness: its read finds
        // the device's own error.
        if (got < 0 || ready_(all.data(), static_cast<unsigned>(device))) {
            raise(signal_fd_);
            looking = false;
        }
    }
}

}  // namespace kado_audio
