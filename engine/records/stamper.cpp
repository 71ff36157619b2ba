// Time-stamp files.
#include "stamper.h"

#include <sys/stat.h>
#include <unistd.h>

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

// Cuts the file back to the end of its last whole line; false when it
// cannot.
bool cutToWholeLines(FILE* file)
{
    const int fd = fileno(file);
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    off_t end = status.st_size;
    char buffer[4096];
    while (end > 0) {
        const off_t start = end > (off_t)sizeof(buffer) ? end - (off_t)sizeof(buffer) : 0;
        const ssize_t got = pread(fd, buffer, (size_t)(end - start), start);
        if (got != end - start) return false;
        const void* last = memrchr(buffer, '\n', (size_t)got);
        if (last != nullptr) {
            end = start + ((const char*)last - buffer) + 1;
            break;
        }
        end = start;
    }
    return end == status.st_size || ftruncate(fd, end) == 0;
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
    // A stream left by a failed write belongs to the old name: the new
    // one is opened emptied.
    if (file_ != nullptr && state_ != OPEN) {
        std::fclose(file_);
        file_ = nullptr;
    }
    keep_ = false;
    std::free(name_);
    name_ = name != nullptr ? strdup(name) : nullptr;
    return 0;
}

int Stamper::Open()
{
    if (state_ == OPEN) return 0;
    if (name_ == nullptr) return -1;
    // A stream left by a failed write is let go before the file is opened
    // anew; the file then keeps the lines stamped before the failure, and
    // loses only the line it cut.
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::fopen(name_, keep_ ? "a+" : "w");
    if (file_ != nullptr && keep_) cutToWholeLines(file_);
    if (file_ == nullptr) {
        std::fprintf(stderr, "Stamper: Unable to open stamping file [%s]\n", name_);
        std::fflush(stderr);
        state_ = FAILED;
        return -1;
    }
    state_ = OPEN;
    keep_ = false;
    return 0;
}

int Stamper::written(int result)
{
    if (result < 0) {
        state_ = FAILED;
        keep_ = true;
    }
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
    // A close whose last write failed is a failed write.
    if (result != 0) keep_ = true;
    return result;
}
