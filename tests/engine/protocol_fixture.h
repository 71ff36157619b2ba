// Messages for the protocol tests: requests written by the independent
// encoder tools/spch_msg_encode.py, and engine-sent messages laid out with
// the data-area writers.
#ifndef KADO_TESTS_ENGINE_PROTOCOL_FIXTURE_H
#define KADO_TESTS_ENGINE_PROTOCOL_FIXTURE_H

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "smmsg.h"
#include "test_util.h"

namespace protocol_test {

// Produces complete protocol messages in memory, either by cutting up the output of an external
// encoder or by filling a fresh block field by field. Both ways end in a MessagePtr, whose deleter
// hands the block to spch_free_msg. On the encoder path JSON texts go out through a temporary file
// and the resulting bytes are split by each message's own length field. On the Builder path the
// setters chain in any order, but done() must come last because it fixes the length and gives the
// message away.
struct MessageDeleter {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};
using MessagePtr = std::unique_ptr<_SPCH_MSG, MessageDeleter>;

// A message block holding exactly these bytes.
inline MessagePtr from_bytes(const std::string& bytes)
{
    // 116 is also the length Builder gives a message without data, so 115 bytes yield null and 116
    // are accepted. The length field inside the bytes is copied as it stands and not compared with
    // their count.
    if (bytes.size() < 116) return nullptr;
    MessagePtr message(spch_alloc_msg(static_cast<int>(bytes.size())));
    if (message) std::memcpy(message.get(), bytes.data(), bytes.size());
    return message;
}

// The messages the encoder writes for JSON descriptions (see the tool), in
// one run of the encoder; an empty vector when it fails.
inline std::vector<MessagePtr> encode_many(const std::vector<std::string>& jsons)
{
    std::vector<MessagePtr> messages;
    kado_test::TempDir dir;
    std::string request = dir.file("request.json");
    std::string out = dir.file("messages.bin");
    // The descriptions are joined unparsed into one JSON array: a and b become [a,b] with a line
    // break after the comma, and no input gives [].
    std::string list = "[";
    for (size_t i = 0; i < jsons.size(); ++i)
        list += (i ? ",\n" : "") + jsons[i];
    kado_test::write_file(request, list + "]");
    std::string printed;
    if (kado_test::run_python("tools/spch_msg_encode.py", {request, out}, printed, true) != 0)
        return messages;
    std::string bytes = kado_test::read_file(out);
    size_t at = 0;
    // Messages lie back to back, each with its length in bytes 4 to 7. With lengths 120 and 116,
    // at goes 0, 120, 236 and the loop ends. The 8 byte margin keeps the length read inside the
    // buffer.
    while (at + 8 <= bytes.size()) {
        int32_t length;
        std::memcpy(&length, bytes.data() + at + 4, 4);
        // The lower bound is tested first: it rejects zero, which would never advance, and
        // negative values, which would turn huge in the cast to size_t.
        if (length < 116 || at + static_cast<size_t>(length) > bytes.size()) break;
        messages.push_back(from_bytes(bytes.substr(at, static_cast<size_t>(length))));
        at += static_cast<size_t>(length);
    }
    // All or nothing, so that a result's index always matches its description's index.
    if (messages.size() != jsons.size()) messages.clear();
    return messages;
}

inline MessagePtr encode(const std::string& json)
{
    std::vector<MessagePtr> messages = encode_many({json});
    return messages.empty() ? nullptr : std::move(messages[0]);
}

inline unsigned char* bytes(_SPCH_MSG* message)
{
    return reinterpret_cast<unsigned char*>(message);
}

inline void put32(_SPCH_MSG* message, int offset, int32_t value)
{
    // memcpy allows offsets that are not aligned for an int32_t. The offset counts from the start
    // of the message, and the caller must keep all four bytes inside the block.
    std::memcpy(bytes(message) + offset, &value, 4);
}

inline int32_t get32(_SPCH_MSG* message, int offset)
{
    int32_t value;
    std::memcpy(&value, bytes(message) + offset, 4);
    return value;
}

// An engine-sent message laid out with the writers of smmsg.h.
class Builder {
public:
    // data_size is fixed here, so a test with larger contents has to pass more than the default.
    explicit Builder(int type, int data_size = 4096)
        : message_(make_spch_msg_with_data_area(data_size))
    {
        std::memcpy(message_->magic, "Lx80", 4);
        message_->type = type;
        message_->length = 116;
    }
    Builder& i32(int offset, int32_t value)
    {
        spch_set_body_int32(message_.get(), offset, value);
        return *this;
    }
    Builder& i16(int offset, int16_t value)
    {
        spch_set_body_int16(message_.get(), offset, value);
        return *this;
    }
    Builder& string(int offset, const char* text)
    {
        // The writer's return value for the copied text becomes the body field at offset; the
        // array setters below follow the same pattern.
        return i32(offset, spch_copy_string(nullptr, message_.get(), text, used_));
    }
    Builder& strings(int offset, const std::vector<const char*>& texts)
    {
        return i32(offset,
                   spch_copy_array_of_strings(nullptr, message_.get(),
                                              static_cast<int>(texts.size()), texts.data(), used_));
    }
    Builder& shorts(int offset, const std::vector<int16_t>& values)
    {
        return i32(offset, spch_copy_short_array(message_.get(), static_cast<int>(values.size()),
                                                 values.data(), used_));
    }
    Builder& ints(int offset, const std::vector<int32_t>& values)
    {
        return i32(offset, spch_copy_int_array(message_.get(), static_cast<int>(values.size()),
                                               values.data(), used_));
    }
    Builder& words(int offset, const std::vector<_SM_WORD>& words)
    {
        return i32(offset,
                   spch_copy_word_array(nullptr, message_.get(), static_cast<int>(words.size()),
                                        words.data(), used_));
    }
    Builder& event_words(int offset, const std::vector<_SM_EVENT_WORD>& words)
    {
        return i32(offset,
                   spch_copy_event_word_array(nullptr, message_.get(),
                                              static_cast<int>(words.size()), words.data(), used_));
    }
    Builder& annotations(int offset, const std::vector<int32_t>& positions)
    {
        return i32(offset, spch_copy_annot_array(message_.get(), static_cast<int>(positions.size()),
                                                 positions.data(), used_));
    }
    Builder& appid(int32_t id)
    {
        message_->appid = id;
        return *this;
    }
    MessagePtr done()
    {
        // With 12 data bytes used the length becomes 128; with only numbers set it stays 116. The
        // move leaves the Builder without a message, so no setter may follow.
        message_->length = 116 + used_;
        return std::move(message_);
    }

private:
    MessagePtr message_;
    // Shared by all the copying setters and the source of the final length.
    int used_ = 0;
};

inline _SM_WORD word(const char* spelling, const char* vocab, int32_t tag = 0)
{
    // Value-initialization zeroes the fields not set below. Note that vocab goes into the field
    // named text.
    _SM_WORD w{};
    w.tag = tag;
    w.spelling = spelling;
    w.text = vocab;
    return w;
}

}  // namespace protocol_test

#endif
