// Set and query requests against the server core in a process of its own
// over loopback TCP, with the scripted bridge and the fault audio library.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reco_fixture.h"
#include "smlayout.h"
#include "test_util.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

// The level word at start-up (ENG and API at level 1) with RECO (LAT) at
// a level.
const int32_t kLevelWord = 0x40000010;
// The level is OR-ed into the low bits, which are 0 in kLevelWord: withReco(2) is 0x40000012. A
// level must fit in the lowest four bits, or it would mix with the bit already set above them.
int32_t withReco(int level) { return kLevelWord | level; }

// What a test compares of a binary reply. The -1 defaults stand for a request that could not be
// sent or got no reply, so such a result differs from any expected success.
struct BinaryReply {
    int rc = -1;
    int item = -1;
    std::string data;
    bool operator==(const BinaryReply& other) const
    {
        return rc == other.rc && item == other.item && data == other.data;
    }
};

// Lets gtest print both replies in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& out, const BinaryReply& reply)
{
    return out << "{rc " << reply.rc << ", item " << reply.item << ", \"" << reply.data << "\"}";
}

// Helpers that build a request, send it, wait for the matching reply type and reduce the reply to
// plain values. A failed send or a missing reply comes back as -1 values, so the test reports a
// mismatch instead of reading a null message.
class SetQueryServerTest : public reco_test::RecoServerTest {
protected:
    // SM_SET_BINARY or SM_QUERY_BINARY with `data`; its length field is
    // `length` when given, else the data's size.
    static std::string binaryBytes(const RawClient& client, int type, int item,
                                   const std::string& data, int length = -1)
    {
        Message message(make_spch_msg_with_data_area(static_cast<int>(data.size()) + 8));
        char* base = reinterpret_cast<char*>(message.get());
        std::memcpy(base + SPCH_MSG_DATA_START, data.data(), data.size());
        spch_set_body_int16(message.get(), SmSetBinary::ITEM, static_cast<int16_t>(item));
        // Any negative length means the data's own size, so an explicit 0 can still be sent.
        // "audit" without a length gives 5.
        spch_set_body_int16(
            message.get(), SmSetBinary::LENGTH,
            static_cast<int16_t>(length < 0 ? static_cast<int>(data.size()) : length));
        // The value travels as an offset from the start of the message to the bytes copied above,
        // or 0 when there are none.
        spch_set_body_int32(message.get(), SmSetBinary::VALUE,
                            data.empty() ? 0 : SPCH_MSG_DATA_START);
        // The total length follows the real data size, not the `length` argument, so a request
        // whose length field disagrees with its data is still sent whole.
        build_spch_msg_hdr(message.get(), nullptr, type,
                           SPCH_MSG_DATA_START + static_cast<int>(data.size()), 1);
        message->appid = client.appid();
        message->handle = client.handle();
        return std::string(base, static_cast<size_t>(message->length));
    }
    // The data is copied only when offset and length lie inside the received message. With 5 bytes
    // at SPCH_MSG_DATA_START the reply must be at least SPCH_MSG_DATA_START + 5 long; otherwise
    // data stays empty, while rc and item are still reported.
    static BinaryReply binaryReply(const Message& reply)
    {
        BinaryReply out;
        if (!reply) return out;
        out.rc = reply->rc;
        out.item = spch_body_int16(reply.get(), SmSetBinaryReply::ITEM);
        int length = spch_body_int16(reply.get(), SmSetBinaryReply::LENGTH);
        int32_t at = spch_body_int32(reply.get(), SmSetBinaryReply::VALUE);
        if (length > 0 && at >= SPCH_MSG_DATA_START && at + length <= reply->length)
            out.data.assign(reinterpret_cast<const char*>(reply.get()) + at,
                            static_cast<size_t>(length));
        return out;
    }
    static BinaryReply setBinary(RawClient& client, int item, const std::string& data,
                                 int length = -1)
    {
        if (!client.send_bytes(binaryBytes(client, SM_SET_BINARY, item, data, length))) return {};
        return binaryReply(receiveType(client, SM_SET_BINARY_REPLY));
    }
    // A query carries no data, so its length and value fields are both 0.
    static BinaryReply queryBinary(RawClient& client, int item)
    {
        if (!client.send_bytes(binaryBytes(client, SM_QUERY_BINARY, item, ""))) return {};
        return binaryReply(receiveType(client, SM_QUERY_BINARY_REPLY));
    }
    // SM_SET and SM_QUERY: the reply's code and value.
    static std::pair<int, int> set(RawClient& client, int item, int32_t value)
    {
        if (!client.request(SM_SET, item, value)) return {-1, -1};
        return valueReply(receiveType(client, SM_SET_REPLY));
    }
    static std::pair<int, int> query(RawClient& client, int item)
    {
        if (!client.request(SM_QUERY, item, 0)) return {-1, -1};
        return valueReply(receiveType(client, SM_QUERY_REPLY));
    }
    // Serves both SM_SET_REPLY and SM_QUERY_REPLY, reading the value at the offset SmSetReply
    // gives.
    static std::pair<int, int> valueReply(const Message& reply)
    {
        if (!reply) return {-1, -1};
        return {reply->rc, spch_body_int32(reply.get(), SmSetReply::VALUE)};
    }
    static int setDirectory(RawClient& client, const std::string& directory)
    {
        const int room = static_cast<int>(directory.size()) + SPCH_MSG_DATA_START;
        Request request(SM_SET_DIRECTORY, room);
        request.text(SmSetDirectory::DIRECTORY, directory);
        Message reply = ask(client, std::move(request), SM_SET_DIRECTORY_REPLY);
        return reply ? reply->rc : -1;
    }

    // A path that does not exist gives false, as does one that is not a directory.
    bool isDirectory(const std::string& path) const
    {
        struct stat status;
        return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    // Requests name paths relative to the run directory; this gives the full path for looking at
    // the same place from the test.
    std::string run(const std::string& name) const { return run_dir() + "/" + name; }
};

TEST_F(SetQueryServerTest, AuditDirectoryIsMadeBelowTheRunDirectoryAndNamesTheEndpointedFile)
{
    bridgeScript("utterance_times 0.0125 1000 2000 2500\nendpointed_audio yes\n");
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    reco_test::InitRequest init;
    init.audio = "pcm;audlinux.so;;fd=never";
    ASSERT_EQ(initRecognizer(*a, init), 0);

    // The reply repeats the item and the accepted value, so the whole reply is compared.
    EXPECT_EQ(setBinary(*a, 11, "audit"), (BinaryReply{0, 11, "audit"}));
    // The directory must be there as soon as the reply has come, before any utterance needs it.
    EXPECT_TRUE(isDirectory(run("audit")));
    // Again: the directory exists already.
    EXPECT_EQ(setBinary(*a, 11, "audit").rc, 0);
    // Refused: outside the run directory, or a parent that is not there.
    for (const char* path : {"../x", "/tmp/x", "audit/../../x", "..", "", "none/sub"}) {
        // "audit/../../x" begins inside the run directory but climbs out of it, so a check of the
        // first component alone would let it pass. The empty path is refused with the same code.
        EXPECT_EQ(setBinary(*a, 11, path).rc, 111) << path;
    }
    EXPECT_FALSE(exists(dir_.file("x")));
    EXPECT_TRUE(logged("DRQAE0143W"));

    // RECO at level 2: the utterance's end-pointed copy is made in the
    // audit directory, and the timing report names it while it records.
    EXPECT_EQ(set(*a, 52, withReco(2)), std::make_pair(0, withReco(2)));
    // The value of item 9 begins the name of the recorded file: "call7" gives call7.1.ep.pcm
    // below.
    EXPECT_EQ(setBinary(*a, 9, "call7").rc, 0);
    ASSERT_EQ(ask(*a, Request(SM_MIC_ON), SM_MIC_ON_REPLY)->rc, 0);
    const std::string file = run("audit") + "/call7.1.ep.pcm";
    EXPECT_TRUE(exists(file));
    // Asked before SM_MIC_OFF, while the file is still being recorded; its duration and byte count
    // are still 0. The other numbers come from the script: 0.0125 shows as 12.50, and 1000, 2000
    // and 2500 are the three speech times.
    EXPECT_EQ(queryBinary(*a, 12), (BinaryReply{0, 12,
                                                "cpu-util=12.50, epaudio-file=" + file +
                                                    ", epaudio-duration=0.00, epaudio-bytes=0, "
                                                    "start-speech-time=1000, end-speech-time=2000, "
                                                    "firmup-speech-time=2500"}));
    ASSERT_EQ(ask(*a, Request(SM_MIC_OFF), SM_MIC_OFF_REPLY)->rc, 0);
}

// The same scripted times are queried at RECO levels 0, 1 and 3, and a higher level puts more
// fields in front of them. The microphone is never turned on here, so no utterance is recorded.
TEST_F(SetQueryServerTest, TimingReportFollowsTheRecoLevel)
{
    bridgeScript("utterance_times 0.0125 1000 2000 2500\n");
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    // This part ends the report at each level tested, so the expectations below differ only in
    // what comes before it.
    const std::string times =
        "start-speech-time=1000, end-speech-time=2000, firmup-speech-time=2500";
    // The start-up level word has RECO at 0, and the report then holds the speech times alone.
    EXPECT_EQ(queryBinary(*a, 12), (BinaryReply{0, 12, times}));
    // Level 1 adds the processor figure but no end-pointed file fields.
    EXPECT_EQ(set(*a, 52, withReco(1)).first, 0);
    EXPECT_EQ(queryBinary(*a, 12).data, "cpu-util=12.50, " + times);
    EXPECT_EQ(set(*a, 52, withReco(3)).first, 0);
    // No utterance was recorded at level 2: no end-pointed file.
    EXPECT_EQ(
        queryBinary(*a, 12).data,
        "cpu-util=12.50, epaudio-file=(null), epaudio-duration=0.00, epaudio-bytes=0, " + times);
}

}  // namespace
