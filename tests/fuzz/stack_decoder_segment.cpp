// A whole stack decoder, initialised once with one vocabulary, on arbitrary
// segments: any segment parameters (bind entries, context words and sizes,
// "nbest_size", the per-segment "DC-" overrides, the time-outs) and
// arbitrary label frames (speech and silence status words, labels out of range, the stream
// ending anywhere or not at all).  Nothing may crash or read outside; once
// the stream has ended, every utterance must end with -1 or -2 within a
// bounded number of calls, and its result must be readable.
//
// Input: a count byte of parameters (low 4 bits), then per parameter a key
// byte (an index into the key table), a length byte (low 4 bits) and that
// many bytes of value text; then a flag byte (bit 1: the stream ends after
// the frames); then frames of a status byte and four little-endian int16
// labels; an incomplete last frame is dropped.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "basic_search_result.h"
#include "stack_decoder_world.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

char const* const kKeys[] = {
    "stack-lm-context-sz",
    "stack-lm-context-vocab",
    "stack-lm-context-0",
    "stack-lm-context-1",
    "stack-lm-context-2",
    "*.bind-stack-vocab-data.a",
    "*.bind-stack-vocab-data.b",
    "*.bind-stack-vocab-data.c",
    "*.bind-stack-vocab-data.d",
    "nbest_size",
    "DC-envelope-delta",
    "DC-max-stack-depth",
    "DC-fm-max-rank",
    "Command-Timeout",
    "Text-Timeout",
    "Unambiguous-Command-Timeout",
    "confidence_background_weight",
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

struct World {
    World()
    {
        Kado::ParamSet extra;
        extra.insert("DC-continuous-speech", 1);
        w.reset(new kado_test::StackDecoderWorld(extra));
        Check(w->init());
        Check(w->defineWords(1));
    }
    std::unique_ptr<kado_test::StackDecoderWorld> w;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static World world;
    kado_test::StackDecoderWorld& w = *world.w;
    size_t at = 0;
    auto byte = [&]() -> int { return at < size ? data[at++] : 0; };

    Kado::ParamSet segment;
    int const count = byte() & 15;
    for (int i = 0; i < count; ++i) {
        size_t const key = size_t(byte()) % kKeyCount;
        int const length = byte() & 15;
        std::string value;
        for (int k = 0; k < length && at < size; ++k)
            value += char(data[at++]);
        segment.insert(kKeys[key], value);
    }
    bool const ends = (byte() & 1) != 0;

    // Each segment reads a stream of its own.
    w.stream.~RankStream();
    new (&w.stream) kado_test::RankStream(kado_test::kMatcherLabels);
    if (!w.decoder->open_segment(segment)) return 0;
    int frames = 0;
    while (at + 9 <= size && frames < 2000) {
        // Speech, silence or both; the invalid bit is left out: the frame
        // buffer's zero-copy read answers "wait" at an invalid frame even
        // after the end of the data, which no search can get past.
        uint32_t const status =
            (data[at] & 6) != 0 ? uint32_t(data[at] & 6) : uint32_t(Kado::dataOkE);
        std::vector<short> labels(4);
        for (int k = 0; k < 4; ++k)
            labels[size_t(k)] = short(uint16_t(data[at + 1 + 2 * k] | data[at + 2 + 2 * k] << 8));
        at += 9;
        w.stream.push_labels(labels, status);
        ++frames;
    }
    if (ends) w.stream.end();
    int rc = 0;
    for (int i = 0; i < 5000; ++i) {
        rc = w.decoder->process_frames(0, false);
        Check(rc >= -2 && rc <= 0);
        if (rc != 0) break;
        if (!ends && i > 20) break;
    }
    if (ends) Check(rc == -1 || rc == -2);
    Kado::BasicSearchResult<float> result;
    w.decoder->get_result(result, 10);
    for (int h = 0; h < result.get_hyp_count(); ++h) {
        float const conf = result.get_conf_score(h);
        if (h == 0) Check(!(conf < 0.0f) && !(conf > 100.0f));
    }
    w.decoder->close_segment();
    return 0;
}
