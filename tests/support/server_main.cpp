// The engine's start-up and shut-down as a program of the server's tests,
// over the scripted engine bridge and the doubles of the server's later
// parts.  The command line is the engine's own.
//
// Two environment variables serve the tests:
//   KADO_TEST_LOG_LEVEL=<n>       every log type of the engine log at level n
//                                 from the start (the start-up's level-3 lines)
//   KADO_TEST_FAIL_ALLOCATION=<n> every allocation of exactly n bytes fails,
//                                 as when the memory runs out
#include <cstdlib>
#include <new>

#include "corvane.h"
#include "engine_main.h"

// ThreadSanitizer's run-time library defines the allocation functions
// itself (clang links it into the program), so under it they are not
// replaced and KADO_TEST_FAIL_ALLOCATION has no effect; the start-up tests
// are not among the thread-sanitizer stage's.
#if defined(__SANITIZE_THREAD__)
#define KADO_REPLACE_ALLOCATION 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KADO_REPLACE_ALLOCATION 0
#endif
#endif
#ifndef KADO_REPLACE_ALLOCATION
#define KADO_REPLACE_ALLOCATION 1
#endif

namespace {

std::size_t failing_size = 0;

}  // namespace

#if KADO_REPLACE_ALLOCATION
namespace {

void* allocate(std::size_t size)
{
    for (;;) {
        void* p = size == failing_size ? nullptr : std::malloc(size == 0 ? 1 : size);
        if (p) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

// Every form the program may call is replaced, the non-throwing ones too:
// memory from a form left to the run-time library (under AddressSanitizer,
// its own allocator) would otherwise reach std::free through these
// operator deletes.
void* allocate_or_null(std::size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

int main(int argc, char** argv)
{
    if (const char* level = std::getenv("KADO_TEST_LOG_LEVEL"))
        LoggerP->Set_Log_Level(0xffffffffu, std::atoi(level));
    if (const char* size = std::getenv("KADO_TEST_FAIL_ALLOCATION"))
        failing_size = static_cast<std::size_t>(std::strtoul(size, nullptr, 10));
    return engine_main(argc, argv);
}
