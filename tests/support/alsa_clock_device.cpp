// A capture device for the microphone library's tests, loaded by the sound
// interface as an external plugin: it paces a raw recording in real time,
// mono signed 16-bit at the rate asked, and is polled on two descriptors
// (an idle one first, then a timer that ticks every period), as some
// devices are, or on the timer alone.  It overruns like a device: a reader that falls more than
// the buffer behind gets the overrun error.
//
//     pcm_type.kado_clock { lib "/path/libasound_module_pcm_kado_clock.so" }
//     pcm.kado_two {
//         type kado_clock
//         infile "/path/mic.raw"    # the recording; silence after its end
//         lose_after 4000          # optional: gone after this many frames
//         descriptors 1            # optional: the timer alone (default 2)
//     }
//
// A device with lose_after is lost once it has run that long: reads fail
// and it cannot be prepared again until it is reopened.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Plays a recording as a capture device whose position is computed from the monotonic clock
// instead of being advanced by a thread. The plugin entry point fills a Device, registers the
// callbacks and limits the formats; the callbacks get back to the Device through private_data.
// Frames captured since the start, less the frames delivered, are what the reader has yet to
// fetch, and that difference decides readiness and overrun. The periodic timer just wakes pollers,
// and its tick is consumed once less than a period is waiting. The Device contains the plugin
// structure itself, so it lives until the close callback.
struct Device {
    snd_pcm_ioplug_t io;
    std::vector<int16_t> samples;
    size_t played = 0;  // samples of the recording handed on since the open
    int idle_fd = -1;
    int timer_fd = -1;
    int64_t start_ns = 0;
    bool running = false;
    snd_pcm_uframes_t delivered = 0;  // frames read since the start
    long lose_after = 0;
    bool lost = false;
    int descriptors = 2;
};

int64_t now()
{
    timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

Device* device(snd_pcm_ioplug_t* io) { return static_cast<Device*>(io->private_data); }

// Frames the device has captured since it started.
snd_pcm_uframes_t captured(Device* dev)
{
    // A stopped device has captured nothing, which agrees with the zero that prepare() puts into
    // delivered.
    if (!dev->running) return 0;
    // Elapsed nanoseconds times the rate, divided last to keep the precision: 250 ms at 16000 Hz
    // is 250000000 * 16000 / 1000000000 = 4000 frames.
    return static_cast<snd_pcm_uframes_t>((now() - dev->start_ns) * dev->io.rate / 1000000000);
}

// Reading a timer descriptor takes its count of expirations and makes it unreadable until the next
// tick. The descriptor is non-blocking, so with no tick pending the read fails at once instead of
// waiting.
void clearTimer(Device* dev)
{
    uint64_t ticks;
    if (read(dev->timer_fd, &ticks, sizeof(ticks)) < 0) {
        // Nothing pending.
    }
}

// 0, or the error of a lost device or an overrun.
int check(Device* dev)
{
    // Once set, the loss stays until the device is closed, and it is tested first so that a lost
    // device does not report an overrun instead.
    if (dev->lost) return -ENODEV;
    snd_pcm_uframes_t frames = captured(dev);
    // The limit is measured from the latest start, because captured() counts from start_ns. Zero
    // or less turns it off.
    if (dev->lose_after > 0 && frames >= static_cast<snd_pcm_uframes_t>(dev->lose_after)) {
        dev->lost = true;
        return -ENODEV;
    }
    // A buffer that is exactly full still passes: with 1600 frames, 1600 unread are accepted and
    // 1601 are an overrun.
    if (frames - dev->delivered > dev->io.buffer_size) return -EPIPE;
    return 0;
}

int start(snd_pcm_ioplug_t* io)
{
    Device* dev = device(io);
    dev->start_ns = now();
    dev->running = true;
    // A period of 160 frames at 16000 Hz gives 10000000 ns, a tick every 10 ms.
    long period_ns = static_cast<long>(1000000000LL * io->period_size / io->rate);
    // The interval comes first, then the first expiry, which is also one period away; a first
    // expiry of zero would disarm the timer. Seconds are split off because the nanosecond field
    // must stay below one second.
    itimerspec tick = {{period_ns / 1000000000, period_ns % 1000000000},
                       {period_ns / 1000000000, period_ns % 1000000000}};
    return timerfd_settime(dev->timer_fd, 0, &tick, nullptr) == 0 ? 0 : -errno;
}

int stop(snd_pcm_ioplug_t* io)
{
    Device* dev = device(io);
    dev->running = false;
    // All zeros disarm the timer. A tick that had already expired is taken afterwards, so a poll
    // does not wake for a stopped device.
    itimerspec off = {};
    timerfd_settime(dev->timer_fd, 0, &off, nullptr);
    clearTimer(dev);
    return 0;
}

snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io)
{
    Device* dev = device(io);
    int error = check(dev);
    if (error < 0) return error;
    snd_pcm_uframes_t frames = captured(dev);
    // The position is given within the ring buffer, so it wraps: 1700 captured frames in a buffer
    // of 1600 give 100.
    return static_cast<snd_pcm_sframes_t>(frames % io->buffer_size);
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    Device* dev = device(io);
    // Channel areas are described in bits. With first 0 and a step of 16, offset 160 starts at
    // byte 320.
    char* base = static_cast<char*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        int16_t sample = dev->played < dev->samples.size() ? dev->samples[dev->played] : 0;
        // Counts on past the end, where silence is delivered. Neither prepare() nor start() resets
        // it, so after an overrun the recording goes on from the last sample read instead of
        // starting again.
        ++dev->played;
        std::memcpy(base + i * (areas[0].step / 8), &sample, 2);
    }
    dev->delivered += size;
    // The tick is kept while a whole period is still waiting, so that the next poll returns at
    // once rather than sleeping through data that is ready.
    if (captured(dev) - dev->delivered < io->period_size) clearTimer(dev);
    return static_cast<snd_pcm_sframes_t>(size);
}

int prepare(snd_pcm_ioplug_t* io)
{
    Device* dev = device(io);
    // Refusing here is what makes the loss permanent for this open; otherwise the usual recovery
    // by preparing again would revive the device.
    if (dev->lost) return -ENODEV;
    dev->delivered = 0;
    dev->running = false;
    clearTimer(dev);
    return 0;
}

// Has to agree with the number of entries that pollDescriptors() fills.
int pollCount(snd_pcm_ioplug_t* io) { return device(io)->descriptors; }

int pollDescriptors(snd_pcm_ioplug_t* io, pollfd* fds, unsigned space)
{
    Device* dev = device(io);
    if (space < static_cast<unsigned>(dev->descriptors)) return -EINVAL;
    if (dev->descriptors == 1) {
        fds[0] = pollfd{dev->timer_fd, POLLIN, 0};
        return 1;
    }
    // The idle descriptor is never written to, so it does not become readable. A caller that
    // watches the first entry alone would miss the data.
    fds[0] = pollfd{dev->idle_fd, POLLIN, 0};
    fds[1] = pollfd{dev->timer_fd, POLLIN, 0};
    return 2;
}

int pollRevents(snd_pcm_ioplug_t* io, pollfd*, unsigned count, unsigned short* revents)
{
    Device* dev = device(io);
    *revents = 0;
    if (count < static_cast<unsigned>(dev->descriptors)) return -EINVAL;
    // A loss or an overrun is reported as an error event, so a waiting reader wakes up and meets
    // the error on its next call.
    if (check(dev) < 0) {
        *revents = POLLERR;
    } else if (dev->running && captured(dev) - dev->delivered >= io->period_size) {
        *revents = POLLIN;
    } else {
        // Woken with less than a period waiting: taking the tick lets the caller sleep until the
        // next one instead of spinning on a readable descriptor.
        clearTimer(dev);
    }
    return 0;
}

int closeDevice(snd_pcm_ioplug_t* io)
{
    Device* dev = device(io);
    close(dev->idle_fd);
    close(dev->timer_fd);
    delete dev;
    return 0;
}

// Zeroed first, so the callbacks that are not assigned stay null. It is static because each device
// keeps a pointer to it.
const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t callbacks = {};
    callbacks.start = start;
    callbacks.stop = stop;
    callbacks.pointer = pointer;
    callbacks.transfer = transfer;
    callbacks.prepare = prepare;
    callbacks.close = closeDevice;
    callbacks.poll_descriptors_count = pollCount;
    callbacks.poll_descriptors = pollDescriptors;
    callbacks.poll_revents = pollRevents;
    return callbacks;
}();

bool readRecording(const char* path, std::vector<int16_t>* samples)
{
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    int16_t block[1024];
    size_t got;
    // Reads whole 2-byte samples, so an odd byte at the end is dropped. An empty file still counts
    // as read and plays as silence.
    while ((got = std::fread(block, 2, 1024, file)) > 0)
        samples->insert(samples->end(), block, block + got);
    std::fclose(file);
    return true;
}

// Needs a plugin that has already been created, as the limits are attached to it. With mono 16-bit
// samples, 32 to 64000 period bytes are 16 to 32000 frames.
int constrain(snd_pcm_ioplug_t* io)
{
    unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    unsigned format[] = {SND_PCM_FORMAT_S16_LE};
    int error;
    if ((error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 32, 64000)) <
            0 ||
        (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0)
        return error;
    return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(kado_clock)
{
    (void)root;
    if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
    const char* infile = nullptr;
    long lose_after = 0;
    long descriptors = 2;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* item = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(item, &id) < 0) continue;
        // These keys may stand in any definition and are skipped; an unknown key fails the open,
        // so a misspelled option does not go unnoticed.
        if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint"))
            continue;
        if (!std::strcmp(id, "infile")) {
            if (snd_config_get_string(item, &infile) < 0) return -EINVAL;
        } else if (!std::strcmp(id, "lose_after")) {
            if (snd_config_get_integer(item, &lose_after) < 0) return -EINVAL;
        } else if (!std::strcmp(id, "descriptors")) {
            if (snd_config_get_integer(item, &descriptors) < 0 || descriptors < 1 ||
                descriptors > 2)
                return -EINVAL;
        } else {
            SNDERR("Unknown field %s", id);
            return -EINVAL;
        }
    }
    // A failed allocation becomes an error code here, since the caller is a C library.
    Device* dev = new (std::nothrow) Device();
    if (!dev) return -ENOMEM;
    if (!infile || !readRecording(infile, &dev->samples)) {
        SNDERR("kado_clock needs a readable infile");
        delete dev;
        return -EINVAL;
    }
    dev->lose_after = lose_after;
    dev->descriptors = static_cast<int>(descriptors);
    dev->idle_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    dev->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    dev->io.version = SND_PCM_IOPLUG_VERSION;
    dev->io.name = "kado clock";
    dev->io.callback = &kCallbacks;
    dev->io.private_data = dev;
    dev->io.poll_fd = dev->timer_fd;
    dev->io.poll_events = POLLIN;
    int error = dev->idle_fd < 0 || dev->timer_fd < 0 ? -errno : 0;
    if (error == 0) error = snd_pcm_ioplug_create(&dev->io, name, stream, mode);
    // No plugin exists yet at this point, so its close callback will not run and the descriptors
    // and the Device are released by hand.
    if (error < 0) {
        if (dev->idle_fd >= 0) close(dev->idle_fd);
        if (dev->timer_fd >= 0) close(dev->timer_fd);
        delete dev;
        return error;
    }
    error = constrain(&dev->io);
    if (error < 0) {
        // Deleting the plugin runs closeDevice(), which closes both descriptors and frees the
        // Device; releasing them here as well would do it twice.
        snd_pcm_ioplug_delete(&dev->io);
        return error;
    }
    *pcmp = dev->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(kado_clock);

}  // extern "C"
