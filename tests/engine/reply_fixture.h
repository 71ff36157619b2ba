// A client connection whose sent messages a test reads back, and the
// independent decoder tools/spch_msg_decode.py run over them.
#ifndef KADO_TESTS_ENGINE_REPLY_FIXTURE_H
#define KADO_TESTS_ENGINE_REPLY_FIXTURE_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "spchqdpi.h"
#include "test_util.h"

namespace reply_test {

// A client slot whose read socket is one end of a socket pair; the test
// reads what the builders send at the other end.
class ClientLine {
public:
    ClientLine()
    {
        slot = spch_init_connect("reply builders");
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends_);
        fcntl(ends_[1], F_SETFL, O_NONBLOCK);
        record()->read_socket = ends_[0];
        record()->appid = 4711;
    }
    ~ClientLine()
    {
        record()->read_socket = -1;
        spch_term_connect(slot, 0);
        close(ends_[0]);
        close(ends_[1]);
    }
    _SPCH_CONN_INFO* record() { return get_tconn_ptr(slot); }
    // Every byte sent so far.
    std::string received()
    {
        std::string out;
        char buffer[65536];
        ssize_t n;
        while ((n = read(ends_[1], buffer, sizeof(buffer))) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }
    int slot = -1;

private:
    int ends_[2] = {-1, -1};
};

// The decoder's lines for each message's bytes and its items, in one run of
// the decoder.
inline std::vector<std::string> decode_many(
    const std::vector<std::pair<std::string, std::string>>& jobs)
{
    kado_test::TempDir dir;
    std::string list;
    for (size_t i = 0; i < jobs.size(); ++i) {
        std::string file = dir.file("m" + std::to_string(i) + ".bin");
        kado_test::write_file(file, jobs[i].first);
        list += file + " " + jobs[i].second + "\n";
    }
    kado_test::write_file(dir.file("list"), list);
    std::vector<std::string> outputs;
    std::string out;
    if (kado_test::run_python("tools/spch_msg_decode.py", {"--list", dir.file("list")}, out, true) <
        0)
        return outputs;
    size_t at = 0;
    while ((at = out.find("--- ", at)) != std::string::npos) {
        size_t body = out.find('\n', at) + 1;
        size_t next = out.find("\n--- ", body);
        size_t end = next == std::string::npos ? out.size() : next + 1;
        outputs.push_back(out.substr(body, end - body));
        at = end;
    }
    return outputs;
}

inline std::string decode(const std::string& message, const std::string& items)
{
    std::vector<std::string> out = decode_many({{message, items}});
    return out.empty() ? "decoder failed" : out[0];
}

inline int32_t field(const std::string& message, size_t offset)
{
    int32_t value = 0;
    if (offset + 4 <= message.size()) std::memcpy(&value, message.data() + offset, 4);
    return value;
}

}  // namespace reply_test

#endif
