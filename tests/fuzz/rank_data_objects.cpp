// The rank data reads two model objects and four integer parameters from
// its caller: every one is carved from the input, then RankData::Init runs
// over the small transducer of the stack package writer.  When it loads,
// GetArcTails runs over label frames from the input, labels outside the
// alloarcs included.  Nothing may read outside the objects or the labels,
// and whatever loads must be consistent with the parameters.
//
// Input: records of a tag byte, a little-endian 16-bit length and that many
// bytes (cut at the end of the input).  Tag 0 "rank_prob_file", 1
// "tail_file" (both the raw bytes of the "vector_float" object), 2 four
// little-endian int16 parameters (Arcs_Per_Frame, Num_Rank_Probs,
// Min_Position_FM, Min_Position_DM), 3 the labels (int16 values, as many
// whole frames as they fill), 4 the previous arc of the first frame (one
// int16).  An object without a record is missing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rank_data.h"
#include "stack_rank_fixture.h"
#include "tagged_records.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

int16_t Int16At(std::string const& bytes, size_t i)
{
    if (bytes.size() < 2 * i + 2) return 0;
    return int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static kado_test::RankFixtureTransducer transducer;
    Check(transducer.built);

    kado_test::TaggedRecords<5> const input(data, size);
    std::string const* const records = input.records;
    bool const* const present = input.present;

    kado_test::RankFixture fixture;
    if (present[0]) fixture.builder.put_bytes("rank_prob_file", "vector_float", records[0]);
    if (present[1]) fixture.builder.put_bytes("tail_file", "vector_float", records[1]);
    if (present[2]) {
        fixture.set("Arcs_Per_Frame", Int16At(records[2], 0));
        fixture.set("Num_Rank_Probs", Int16At(records[2], 1));
        fixture.set("Min_Position_FM", Int16At(records[2], 2));
        fixture.set("Min_Position_DM", Int16At(records[2], 3));
    }
    Kado::RankData rank(&fixture.model);
    int const rc = rank.Init(fixture.params, &transducer.trans);
    Check(rc == 0 || rc == -1);
    if (rc != 0) {
        Check(rank.initializedM == 0);
        return 0;
    }
    Check(rank.arcsPerFrameM >= 1 && rank.arcsPerFrameM <= 255);
    Check(rank.arcsPerFrameM <= rank.numRankProbsM);
    Check(int64_t(rank.rankProbVectorM.size()) >= int64_t(rank.numRankProbsM) + 1);
    int count = 0;
    float* probs = nullptr;
    Check(rank.GetProbList(&count, &probs) == 0);
    // Every probability handed out lies inside the object.
    float sum = 0.0f;
    for (int r = 0; r < count; ++r)
        sum += probs[r];
    (void)sum;

    // The labels, as whole frames in a buffer of exactly that size.
    size_t const perFrame = size_t(rank.arcsPerFrameM);
    size_t const frames = records[3].size() / 2 / perFrame;
    std::vector<int16_t> labels(frames * perFrame);
    for (size_t i = 0; i < labels.size(); ++i)
        labels[i] = Int16At(records[3], i);
    std::vector<int16_t> out(frames, int16_t(-1));
    Check(rank.GetArcTails(Int16At(records[4], 0), labels.data(), int(frames), out.data()) == 0);
    for (size_t i = 0; i < frames; ++i) {
        int const top = labels[i * perFrame];
        if (top < 0 || top >= rank.alloarcCountM) Check(out[i] == 0);
    }
    return 0;
}
