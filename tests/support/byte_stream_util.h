// Helpers of the tests of binary streams: byte strings written as lists,
// a stream buffer that cannot seek, and the message of a thrown error.
#ifndef KADO_TESTS_BYTE_STREAM_UTIL_H
#define KADO_TESTS_BYTE_STREAM_UTIL_H

#include <initializer_list>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

namespace kado_test {

// A stream buffer that cannot seek, like a pipe.
class PipeBuf : public std::streambuf {
public:
    explicit PipeBuf(std::string bytes) : data_(std::move(bytes))
    {
        char* p = data_.empty() ? nullptr : &data_[0];
        setg(p, p, p + data_.size());
    }

private:
    std::string data_;
};

// The bytes of the list, each value taken as one byte.
inline std::string Bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// The message of the runtime error that f throws ("" when none).
template <class F>
std::string RuntimeErrorOf(F f)
{
    try {
        f();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}

}  // namespace kado_test

#endif
