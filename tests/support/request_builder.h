// Builds a protocol request with texts, tables, word records and 16-bit
// arrays in its data area, for the tests of the request handlers.
#ifndef KADO_TESTS_REQUEST_BUILDER_H
#define KADO_TESTS_REQUEST_BUILDER_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "smlayout.h"
#include "smmsg.h"
#include "spchacom.h"

namespace kado_test {

// Collects a request in two parts, a growing data area and lists of header-side fields, and joins
// them into one message only when build runs. The data methods return offsets counted from the
// start of the message, which the caller then stores with set32, as the two functions at the end
// do. Offsets stay valid while more data is added, since data is only appended. The finished
// message belongs to a Request, which releases it through spch_free_msg.
struct RequestFree {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};
using Request = std::unique_ptr<_SPCH_MSG, RequestFree>;

class RequestBuilder {
public:
    explicit RequestBuilder(int type) : type_(type) {}

    // Each adds to the data area and answers the message offset.
    int32_t text(const std::string& value)
    {
        // Taken before appending, so it points at the first character; an empty text still
        // occupies one byte, its terminator.
        int32_t at = here();
        data_.append(value);
        data_.push_back('\0');
        return at;
    }
    int32_t table(const std::vector<std::string>& values)
    {
        std::vector<int32_t> offsets;
        // The texts go in first, because the offsets must lie next to each other. For {"a", "bc"}
        // the texts start at data bytes 0 and 2 and end at 5; padding leads to 8, where the two
        // offsets follow and where the answer points.
        for (const std::string& value : values)
            offsets.push_back(text(value));
        align();
        int32_t at = here();
        for (int32_t offset : offsets)
            append(&offset, 4);
        // The number of entries is not stored, so a handler has to learn it from elsewhere in the
        // request.
        return at;
    }
    // Records {flags, attribute 0, 0, spelling}.
    int32_t words(const std::vector<std::pair<int32_t, std::string>>& values)
    {
        std::vector<int32_t> spellings;
        for (const auto& value : values)
            spellings.push_back(text(value.second));
        // Align before taking the offset, or it would point at the padding instead of the first
        // record.
        align();
        int32_t at = here();
        for (size_t k = 0; k < values.size(); ++k) {
            SM_WIRE_VOCWORD record = {values[k].first, 0, 0, spellings[k]};
            append(&record, sizeof(record));
        }
        return at;
    }
    int32_t shorts(const std::vector<int16_t>& values)
    {
        // Starts on a multiple of 4 although the items take 2 bytes; an odd count leaves the end
        // unpadded until the next aligned block.
        align();
        int32_t at = here();
        for (int16_t value : values)
            append(&value, 2);
        return at;
    }
    RequestBuilder& set32(int field, int32_t value)
    {
        // Only noted here and written by build in call order, so the later of two values for one
        // field wins.
        fields32_.push_back({field, value});
        return *this;
    }
    RequestBuilder& set16(int field, int16_t value)
    {
        fields16_.push_back({field, value});
        return *this;
    }

    Request build(int32_t appid, int32_t handle, int16_t synch = 1) const
    {
        // Each call makes a separate message and leaves the builder unchanged, so one builder can
        // yield several requests.
        Request message(make_spch_msg_with_data_area(static_cast<int>(data_.size())));
        std::memcpy(reinterpret_cast<char*>(message.get()) + SPCH_MSG_DATA_START, data_.data(),
                    data_.size());
        // The length passed covers header and data: 8 data bytes give SPCH_MSG_DATA_START + 8.
        build_spch_msg_hdr(message.get(), nullptr, type_,
                           SPCH_MSG_DATA_START + static_cast<int>(data_.size()), synch);
        for (const auto& field : fields32_)
            spch_set_body_int32(message.get(), field.first, field.second);
        for (const auto& field : fields16_)
            spch_set_body_int16(message.get(), field.first, field.second);
        message->appid = appid;
        message->handle = handle;
        return message;
    }
    // The message's bytes.
    std::string bytes(int32_t appid, int32_t handle, int16_t synch = 1) const
    {
        Request message = build(appid, handle, synch);
        // The copy is sized by the message's own length field and outlives the message, which is
        // freed on return.
        return std::string(reinterpret_cast<const char*>(message.get()),
                           static_cast<size_t>(message->length));
    }

private:
    int32_t here() const { return SPCH_MSG_DATA_START + static_cast<int32_t>(data_.size()); }
    void align()
    {
        // Pads relative to the start of the data area, not of the message: size 5 grows to 8, size
        // 8 stays.
        while (data_.size() % 4)
            data_.push_back('\0');
    }
    void append(const void* bytes, size_t size)
    {
        data_.append(static_cast<const char*>(bytes), size);
    }

    int type_;
    std::string data_;
    std::vector<std::pair<int, int32_t>> fields32_;
    std::vector<std::pair<int, int16_t>> fields16_;
};

// SM_DEFINE_GRAMMAR of a vocabulary from a grammar file.
inline RequestBuilder define_grammar_request(const std::string& name, const std::string& path,
                                             int options)
{
    RequestBuilder request(SM_DEFINE_GRAMMAR);
    request.set32(SmDefineGrammar::VOCAB, request.text(name));
    request.set32(SmDefineGrammar::GRAMMAR, request.text(path));
    request.set32(SmDefineGrammar::OPTIONS, options);
    return request;
}

// A request whose one field is a vocabulary's name (enable, disable,
// undefine and the like).
inline RequestBuilder vocab_name_request(int type, const std::string& name)
{
    RequestBuilder request(type);
    // The same field index serves whatever type is given, so the type must keep its name at
    // SmEnableVocab::VOCAB.
    request.set32(SmEnableVocab::VOCAB, request.text(name));
    return request;
}

}  // namespace kado_test

#endif
