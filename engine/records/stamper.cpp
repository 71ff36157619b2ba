// Time-stamp files.
#include "stamper.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Ticks of the process-time call since the first call of the process.
unsigned long ticksSinceBase(struct tms* buffer)
{
    static const int64_t base = (int64_t)times(buffer);
    return (unsigned long)((int64_t)times(buffer) - base);
}

}  // namespace

Stamper::~Stamper()
{
    Close();
    std::free(name_);
    name_ = nullptr;
    state_ = NOT_OPENED;
}

int Stamper::Use_File(const char* name)
{
    std::free(name_);
    name_ = name != nullptr ? strdup(name) : nullptr;
    return 0;
}

int Stamper::Open()
{
    if (state_ == OPEN) return 0;
    if (name_ == nullptr) return -1;
    // A stream left by a failed write is let go before the file is opened anew.
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::fopen(name_, "w");
    if (file_ == nullptr) {
        std::fprintf(stderr, "Stamper: Unable to open stamping file [%s]\n", name_);
        std::fflush(stderr);
        state_ = FAILED;
        return -1;
    }
    state_ = OPEN;
    return 0;
}

int Stamper::written(int result)
{
    if (result < 0) state_ = FAILED;
    return result;
}

int Stamper::text(const char* format, va_list args)
{
    return format == nullptr ? 0 : written(std::vfprintf(file_, format, args));
}

int Stamper::Time_Zero(const char* label, unsigned number)
{
    if (Open() != 0) return -1;
    int result =
        written(std::fprintf(file_, "%12u %8s   %s\n", number, label ? label : "", "time zero"));
    return result < 0 ? result : 0;
}

int Stamper::Event(const char* label, const char* format, ...)
{
    if (Open() != 0) return -1;
    int head =
        written(std::fprintf(file_, "%12lu %8s   ", ticksSinceBase(&times_), label ? label : ""));
    if (head < 0) return head;
    va_list args;
    va_start(args, format);
    int result = text(format, args);
    va_end(args);
    return result;
}

int Stamper::Continue(const char* format, ...)
{
    if (state_ != OPEN) return -1;
    va_list args;
    va_start(args, format);
    int result = text(format, args);
    va_end(args);
    return result;
}

int Stamper::Flush()
{
    if (file_ == nullptr) return 0;
    return written(std::fflush(file_));
}

int Stamper::Close()
{
    if (file_ == nullptr) return 0;
    int result = std::fclose(file_);
    file_ = nullptr;
    state_ = result == 0 ? CLOSED : FAILED;
    return result;
}
