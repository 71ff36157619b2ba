// Constructors that own several heap parts leak nothing when an allocation
// fails half-way.  This program replaces the global allocation functions:
// they count the live blocks and, when armed, fail the n-th allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "frame_buffer_kado.h"
#include "master_logger_test.h"
#include "param_set_kado.h"
#include "pcm_connector2_kado.h"
#include "task_kado.h"

namespace {

std::atomic<long> gLive(0);
std::atomic<long> gCountdown(0);  // 0: not armed; n: the n-th allocation fails

void* allocate(std::size_t size)
{
    if (gCountdown.load() > 0 && gCountdown.fetch_sub(1) == 1) throw std::bad_alloc();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    gLive.fetch_add(1);
    return p;
}

void release(void* p)
{
    if (!p) return;
    gLive.fetch_sub(1);
    std::free(p);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
#pragma GCC diagnostic pop

namespace {

// Builds an object with the n-th allocation failing, for n = 1, 2, … until
// it is built whole; every failed build leaves as many live blocks as before.
template <class Build>
void EveryFailureLeaksNothing(Build build)
{
    build();  // once whole, so that lazily made statics exist before counting
    for (long n = 1; n < 10000; ++n) {
        long const before = gLive.load();
        gCountdown.store(n);
        bool built = false;
        try {
            build();
            built = true;
        } catch (std::bad_alloc const&) {}
        gCountdown.store(0);
        ASSERT_EQ(before, gLive.load()) << "allocation " << n << " failing";
        if (built) return;
    }
    FAIL() << "never built";
}

class ConstructorFailure : public kado_test::MasterLoggerTest {};

TEST_F(ConstructorFailure, FrameBufferLeaksNothing)
{
    for (bool circular : {false, true}) {
        Kado::ParamSet params;
        params.insert("dimension", 4);
        params.insert("size", 16);
        params.insert("circular", circular);
        EveryFailureLeaksNothing([&] { Kado::FrameBuffer<float> buffer(params); });
    }
}

TEST_F(ConstructorFailure, PcmConnectorLeaksNothing)
{
    Kado::ParamSet params;
    params.insert("audio_format", "short_linear");
    params.insert("frame_shift", 80);
    Kado::Task task("pcm");
    EveryFailureLeaksNothing([&] { Kado::PcmConnector2 connector(params, &task); });
}

}  // namespace
