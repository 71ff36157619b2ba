// Logging toolkit: properties, typed records, one output line per record.
#include "tlk.h"
#include "tlk_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace {

// The one object handed out by an open toolkit.
struct ToolkitObject {
    int magic = 0x544c4b31;  // "TLK1"
};

struct Toolkit {
    std::mutex lock;
    bool open = false;
    std::string output_path;
    FILE* output = nullptr;
    // The size bound of the output file (0: none) and how many earlier files
    // are kept beside it.
    long long max_size = 0;
    int backups = 0;
    // Set when the output file could not be moved aside, until a later
    // move succeeds; the name that could not be moved, and whether that is
    // still to be told.
    bool rotation_stuck = false;
    bool stuck_untold = false;
    std::string stuck_name;
    ToolkitObject object;
    bool capturing = false;
    std::vector<tlk::Record> records;
};

Toolkit& toolkit()
{
    static Toolkit* instance = new Toolkit();  // lives until process exit
    return *instance;
}

std::string trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Reads the typed pairs of an argument list; stops at the 0 code, at an
// unknown code (whose value cannot be taken safely) or after a bound.
std::vector<tlk::Arg> read_args(va_list args)
{
    std::vector<tlk::Arg> out;
    for (int i = 0; i < 256; ++i) {
        int type = va_arg(args, int);
        if (type == TLK_TYPE_END) break;
        tlk::Arg arg{type, 0, 0.0, std::string()};
        if (type == TLK_TYPE_INT) {
            arg.int_value = va_arg(args, int);
        } else if (type == TLK_TYPE_DOUBLE) {
            arg.double_value = va_arg(args, double);
        } else if (type == TLK_TYPE_TEXT) {
            const char* text = va_arg(args, const char*);
            arg.text = text ? text : "(null)";
        } else {
            break;
        }
        out.push_back(arg);
    }
    return out;
}

// Opens the output file for appending, or anew ("w").  Only a regular file
// is written, and the open never waits: a pipe named as the file would hold
// the server until something reads it, and writing into a pipe nobody reads
// fails.  Null otherwise.
FILE* open_output(const std::string& path, const char* mode)
{
    const bool anew = mode[0] == 'w';
    const int flags =
        O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (anew ? O_TRUNC : O_APPEND);
    int fd;
    do
        fd = open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return nullptr;
    }
    int now = fcntl(fd, F_GETFL);
    if (now != -1) fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) close(fd);
    return file;
}

// Bounds of the properties' numbers.
const long long kMaxFileSize = 1LL << 40;
const long long kMaxBackups = 99;

// A decimal number from 0 to limit; fallback for any other text.
long long bounded_number(const std::string& text, long long limit, long long fallback)
{
    if (text.empty() || text.size() > 15) return fallback;
    long long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return fallback;
        value = value * 10 + (c - '0');
    }
    return value <= limit ? value : fallback;
}

bool is_flag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

std::string format_one(const std::string& flags_width_precision, char conversion,
                       const tlk::Arg& arg)
{
    char buffer[512];
    std::string field = "%" + flags_width_precision;
    bool wants_int = std::strchr("diouxXc", conversion) != nullptr;
    bool wants_double = std::strchr("eEfFgGaA", conversion) != nullptr;
    switch (arg.type) {
        case TLK_TYPE_INT:
            if (wants_double) {
                field += conversion;
                std::snprintf(buffer, sizeof buffer, field.c_str(),
                              static_cast<double>(arg.int_value));
            } else if (wants_int) {
                field += conversion;
                std::snprintf(buffer, sizeof buffer, field.c_str(),
                              static_cast<int>(arg.int_value));
            } else {
                field += 'd';
                std::snprintf(buffer, sizeof buffer, field.c_str(),
                              static_cast<int>(arg.int_value));
            }
            return buffer;
        case TLK_TYPE_DOUBLE:
            if (wants_double) {
                field += conversion;
            } else {
                field += 'g';
            }
            std::snprintf(buffer, sizeof buffer, field.c_str(), arg.double_value);
            return buffer;
        default: {
            // Texts of any length: width and precision apply as for "%s".
            field += 's';
            int needed = std::snprintf(nullptr, 0, field.c_str(), arg.text.c_str());
            if (needed < 0 || needed > (1 << 20)) return arg.text;
            std::string out(static_cast<size_t>(needed) + 1, '\0');
            std::snprintf(&out[0], out.size(), field.c_str(), arg.text.c_str());
            out.resize(static_cast<size_t>(needed));
            return out;
        }
    }
}

// The name of the k-th earlier output file: the output's name, "." and k.
std::string backup_name(const std::string& path, int k) { return path + "." + std::to_string(k); }

// Moves the earlier files one place back, the oldest beyond the count
// first, and the output file into the first place.  A step that fails
// stops there, so that nothing is moved onto a file that could not move
// on: the files stay as they are from that step down.  true when the
// output file was moved aside, or when it is no longer there to be moved
// (removed while it was written: the earlier files keep their places);
// false with the name that would not move.
bool move_aside(Toolkit& tk, std::string& stuck)
{
    struct stat output;
    if (stat(tk.output_path.c_str(), &output) != 0 && errno == ENOENT) return true;
    const std::string oldest = backup_name(tk.output_path, tk.backups);
    if (std::remove(oldest.c_str()) != 0 && errno != ENOENT) {
        stuck = oldest;
        return false;
    }
    for (int k = tk.backups - 1; k >= 1; --k) {
        const std::string from = backup_name(tk.output_path, k);
        if (std::rename(from.c_str(), backup_name(tk.output_path, k + 1).c_str()) != 0 &&
            errno != ENOENT) {
            stuck = from;
            return false;
        }
    }
    if (std::rename(tk.output_path.c_str(), backup_name(tk.output_path, 1).c_str()) != 0) {
        stuck = tk.output_path;
        return false;
    }
    return true;
}

// Once the output file has reached its bound, every earlier file moves one
// place back (the oldest beyond the count is removed), the file becomes the
// first earlier one and a new file is started.  Records are whole lines, so
// every line is either in the current file or in one of the earlier ones.
// A file that cannot be moved aside is continued, never truncated, and the
// toolkit notes it (TlkTakeRotationFailure) until a move succeeds.
void rotate_if_full(Toolkit& tk)
{
    if (!tk.output || tk.max_size <= 0) return;
    long position = std::ftell(tk.output);
    if (position < 0 || position < tk.max_size) return;
    std::string stuck;
    if (tk.backups > 0 && !move_aside(tk, stuck)) {
        if (!tk.rotation_stuck) {
            tk.rotation_stuck = true;
            tk.stuck_untold = true;
            tk.stuck_name = stuck;
        }
        return;
    }
    tk.rotation_stuck = false;
    tk.stuck_untold = false;
    std::fclose(tk.output);
    tk.output = open_output(tk.output_path, "w");
}

// A record is one line of the output file: a control byte of its text (a
// line break above all, which would start what reads as another record) is
// written as a backslash and three octal digits.  A tab, which lays out
// many of the engine log's lines, stays as it is.
std::string one_line(const std::string& line)
{
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7f) || c == '\t') {
            out += c;
            continue;
        }
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\%03o", byte);
        out += escape;
    }
    return out;
}

void emit(tlk::Record&& record)
{
    record.line = one_line(record.line);
    Toolkit& tk = toolkit();
    std::lock_guard<std::mutex> guard(tk.lock);
    // An output file that did not open (when the toolkit opened, or when a
    // full one was started anew) is tried again, so that a passing failure
    // does not lose every later record.
    if (!tk.output && !tk.output_path.empty()) tk.output = open_output(tk.output_path, "a");
    if (tk.output) {
        std::fwrite(record.line.data(), 1, record.line.size(), tk.output);
        std::fputc('\n', tk.output);
        std::fflush(tk.output);
        rotate_if_full(tk);
    }
    if (tk.capturing) tk.records.push_back(std::move(record));
}

bool valid_object(TlkObject object)
{
    Toolkit& tk = toolkit();
    return object == &tk.object && tk.open;
}

int log_text(TlkObject object, const char* format, va_list args)
{
    if (!valid_object(object) || !format) return -1;
    tlk::Record record;
    record.kind = "text";
    record.format = format;
    record.args = read_args(args);
    record.text = tlk::format_record(record.format, record.args);
    record.line = record.text;
    emit(std::move(record));
    return 0;
}

int log_message(const char* kind, const char* severity, TlkObject object, const char* component,
                int set, int number, const char* format, va_list args)
{
    if (!valid_object(object) || !format) return -1;
    tlk::Record record;
    record.kind = kind;
    record.component = component ? component : "";
    record.set = set;
    record.number = number;
    record.format = format;
    record.args = read_args(args);
    record.text = tlk::format_record(record.format, record.args);
    record.line = std::string(severity) + " " + record.component + "(" + std::to_string(set) + "," +
                  std::to_string(number) + "): " + record.text;
    emit(std::move(record));
    return 0;
}

}  // namespace

namespace tlk {

std::string format_record(const std::string& format, const std::vector<Arg>& args)
{
    std::string out;
    size_t next = 0;
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        size_t j = i + 1;
        std::string fwp;
        while (j < format.size() && is_flag(format[j]))
            fwp += format[j++];
        while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])))
            fwp += format[j++];
        if (j < format.size() && format[j] == '.') {
            fwp += format[j++];
            while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])))
                fwp += format[j++];
        }
        while (j < format.size() && std::strchr("hlLqjzt", format[j]))
            ++j;  // sizes follow the value
        if (j >= format.size()) {
            out += format.substr(i);
            break;
        }
        char conversion = format[j];
        if (next < args.size()) {
            out += format_one(fwp, conversion, args[next++]);
        } else {
            out += format.substr(i, j + 1 - i);
        }
        i = j + 1;
    }
    return out;
}

void start_capture()
{
    Toolkit& tk = toolkit();
    std::lock_guard<std::mutex> guard(tk.lock);
    tk.records.clear();
    tk.capturing = true;
}

void stop_capture()
{
    Toolkit& tk = toolkit();
    std::lock_guard<std::mutex> guard(tk.lock);
    tk.capturing = false;
}

std::vector<Record> captured(bool clear)
{
    Toolkit& tk = toolkit();
    std::lock_guard<std::mutex> guard(tk.lock);
    std::vector<Record> out = tk.records;
    if (clear) tk.records.clear();
    return out;
}

}  // namespace tlk

extern "C" {

int TlkOpenToolkit(const char* properties_file)
{
    if (!properties_file) return -1;
    std::ifstream in(properties_file);
    if (!in) return -1;
    std::string output;
    long long max_size = 0;
    int backups = 1;
    std::string line;
    while (std::getline(in, line)) {
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(text.substr(0, eq));
        std::string value = trim(text.substr(eq + 1));
        if (key == "file") output = value;
        if (key == "max_size") max_size = bounded_number(value, kMaxFileSize, 0);
        if (key == "backups") backups = static_cast<int>(bounded_number(value, kMaxBackups, 1));
    }
    if (!output.empty() && output[0] != '/') output = directory_of(properties_file) + "/" + output;

    Toolkit& tk = toolkit();
    std::lock_guard<std::mutex> guard(tk.lock);
    if (tk.output && tk.output_path != output) {
        std::fclose(tk.output);
        tk.output = nullptr;
    }
    if (!output.empty() && !tk.output) tk.output = open_output(output, "a");
    tk.output_path = output;
    tk.max_size = max_size;
    tk.backups = backups;
    tk.open = true;
    return 0;
}

TlkObject TlkGetObject(const char* /*name*/, int /*flags*/)
{
    Toolkit& tk = toolkit();
    std::lock_guard<std::mutex> guard(tk.lock);
    return tk.open ? static_cast<TlkObject>(&tk.object) : nullptr;
}

int TlkLogText(TlkObject object, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = log_text(object, format, args);
    va_end(args);
    return rc;
}

int TlkLogTextVA(TlkObject object, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int rc = log_text(object, format, copy);
    va_end(copy);
    return rc;
}

#define KADO_TLK_MESSAGE(Name, kind, severity)                                                     \
    int Name(TlkObject object, const char* component, int set, int number, const char* format,     \
             ...)                                                                                  \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        int rc = log_message(kind, severity, object, component, set, number, format, args);        \
        va_end(args);                                                                              \
        return rc;                                                                                 \
    }                                                                                              \
    int Name##VA(TlkObject object, const char* component, int set, int number, const char* format, \
                 va_list args)                                                                     \
    {                                                                                              \
        va_list copy;                                                                              \
        va_copy(copy, args);                                                                       \
        int rc = log_message(kind, severity, object, component, set, number, format, copy);        \
        va_end(copy);                                                                              \
        return rc;                                                                                 \
    }

KADO_TLK_MESSAGE(TlkLogError, "error", "ERROR")
KADO_TLK_MESSAGE(TlkLogWarn, "warn", "WARNING")
KADO_TLK_MESSAGE(TlkLogInfo, "info", "INFO")

#undef KADO_TLK_MESSAGE

int TlkTakeRotationFailure(char* name, int size)
{
    Toolkit& tk = toolkit();
    std::lock_guard<std::mutex> guard(tk.lock);
    if (!tk.stuck_untold) return 0;
    tk.stuck_untold = false;
    if (name && size > 0)
        std::snprintf(name, static_cast<size_t>(size), "%s", tk.stuck_name.c_str());
    return 1;
}

int TlkOutputFile(char* path, int size)
{
    Toolkit& tk = toolkit();
    std::lock_guard<std::mutex> guard(tk.lock);
    if (tk.output_path.empty()) return -1;
    if (path && size > 0)
        std::snprintf(path, static_cast<size_t>(size), "%s", tk.output_path.c_str());
    return 0;
}

void TlkCloseToolkit(void)
{
    Toolkit& tk = toolkit();
    std::lock_guard<std::mutex> guard(tk.lock);
    if (tk.output) std::fclose(tk.output);
    tk.output = nullptr;
    tk.output_path.clear();
    tk.rotation_stuck = false;
    tk.stuck_untold = false;
    tk.open = false;
}

}  // extern "C"
