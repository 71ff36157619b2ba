// The stack decoder's matchers on arbitrary label frames: the fast match
// over a two-vocabulary fixture, then a batch of detailed matches of the
// listed words (continued while labels arrive), a silence match and a
// mumble match.  Labels may be out of range, frames may carry any status
// word, and the stream may end anywhere.  Nothing may read outside, the
// list must stay within its limits and every result handed out must be
// finished or rejected.
//
// Input: two control bytes (boundary frame count 1 to 100 from the first;
// bits of the second: 1 the stream ends after the frames, 2 dictation,
// 4 a paced fast match, 8 a mumble match too), then frames of a status
// byte and four little-endian int16 labels; an incomplete last frame is
// dropped.  The first half of the frames is there before the matches
// start, the rest arrives while the detailed match waits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "detailed_match.h"
#include "dm_host.h"
#include "fm_host.h"
#include "matcher_fixture.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

struct World {
    World()
    {
        words = kado_test::Words(25, 2);
        world.addPool("p", words);
        auto const spellings = kado_test::Spellings(words);
        vocabs[0] = world.addVocabulary(spellings);
        vocabs[1] = world.addVocabulary(
            std::vector<std::string>(spellings.begin(), spellings.begin() + 10));
        world.params.insert("FM_Static_Path_Cutoff", -30.0);
        world.params.insert("FM_Dynamic_Path_Cutoff", -30.0);
    }
    kado_test::MatcherWorld world;
    std::vector<kado_tools::Pronunciation> words;
    int vocabs[2] = {0, 0};
};

void CheckResult(Kado::dmResStruct const& r)
{
    Check(r.status >= Kado::kDmFailed && r.status <= Kado::kDmOutOfLabels);
    if (r.status == Kado::kDmFailed) return;
    Check(r.count >= 1 && r.count <= 100 && r.values);
    for (int j = 0; j < r.count; ++j)
        Check(r.values[j] <= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static World w;
    kado_test::MatcherWorld& world = w.world;
    if (size < 2) return 0;
    int const count = 1 + data[0] % 100;
    int const flags = data[1];
    struct Frame {
        uint32_t status;
        std::vector<short> labels;
    };
    std::vector<Frame> frames;
    for (size_t at = 2; at + 9 <= size; at += 9) {
        Frame f;
        f.status = data[at];
        for (int k = 0; k < 4; ++k)
            f.labels.push_back(
                short(uint16_t(data[at + 1 + 2 * k]) | uint16_t(data[at + 2 + 2 * k]) << 8));
        frames.push_back(f);
    }

    kado_test::RankStream stream(kado_test::kMatcherLabels);
    LabelBuffer labels;
    labels.rankItfM = &stream.buffer();
    std::unique_ptr<Kado::DecoderContext> context(new Kado::DecoderContext);
    size_t pushed = 0;
    bool ended = false;
    auto push = [&](size_t upto) {
        for (; pushed < upto && pushed < frames.size(); ++pushed)
            stream.push_labels(frames[pushed].labels, frames[pushed].status);
    };
    push(frames.size() / 2);

    Kado::bndy b = Kado::bndy();
    b.count = int16_t(count);
    b.time = count - 1;
    for (int i = 0; i < count; ++i)
        b.values[i] = int16_t(-(i * 37) % 900);

    Kado::FM_Host fm(*context, &world.cloud, &labels, &world.ranks, &world.vocabs, world.params,
                     nullptr);
    Check(fm.ok());
    int vocs[2] = {w.vocabs[0], w.vocabs[1]};
    int rc = 0;
    for (;;) {
        rc = fm.Run_Match(2, vocs, &b, (flags & 4) ? 1 : 0);
        if (rc != 2) break;
        if (pushed < frames.size()) {
            push(pushed + 20);
        } else if ((flags & 1) && !ended) {
            stream.end();
            ended = true;
        } else {
            break;
        }
    }
    std::vector<std::pair<int, int>> candidates;  // vocabulary, lexeme
    if (rc == 0) {
        int32_t const* cum = context->fm.cum_match;
        Check(cum[0] == 0 && cum[0] <= cum[1] && cum[1] <= cum[2]);
        Check(cum[2] == fm.matched && fm.matched <= Kado::FM_Shared::kMaxScores);
        for (int v = 0; v < 2; ++v)
            for (int j = cum[v]; j < cum[v + 1]; ++j) {
                int const lexeme = context->fm.FM_Scores[j].lexeme;
                Check(lexeme >= 0 && lexeme < world.vocabs.Get(vocs[v])->fm_tree->num_lexemes);
                candidates.emplace_back(v, lexeme);
            }
    }

    Kado::DM_HOST dm(*context, &world.cloud, &labels, &world.ranks, &world.vocabs, world.params,
                     &world.decoder.deco, &world.decoder.reco, nullptr);
    Check(dm.ok());
    world.decoder.deco.speech_started = 1;
    std::vector<Kado::sel> elements(candidates.size() + 1);
    for (size_t i = 0; i < candidates.size(); ++i) {
        Kado::sel& e = elements[i];
        int const lexeme = candidates[i].second;
        e.word = lexeme;
        e.voc = int16_t(candidates[i].first);
        e.mark = int32_t(i % 3);
        e.bsf = lexeme >= 1 && lexeme <= int(w.words.size())
                    ? world.id(w.words[size_t(lexeme - 1)].spelling.c_str())
                    : -1;
        int const r = dm.submitBaseform(&e, 0, nullptr);
        Check(r == 0 || r == 1);
    }
    int fetched = 0;
    for (int round = 0; round < 200; ++round) {
        Kado::dmResultsStem* items = nullptr;
        int const n = dm.getResults(&b, items, (flags & 2) ? 1 : 0);
        if (n == 0) break;
        if (n < 0) {
            Check(n >= Kado::kDmContinue);
            if (pushed < frames.size()) {
                push(pushed + 20);
            } else if (ended || !(flags & 1) || n == Kado::kDmReadFailed ||
                       n == Kado::kDmSpeechShort) {
                dm.abortMatch();
                break;
            }
            if (pushed == frames.size() && (flags & 1) && !ended) {
                stream.end();
                ended = true;
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            auto const* r = static_cast<Kado::dmResStruct const*>(items[i].item);
            Check(r != nullptr);
            CheckResult(*r);
        }
        fetched += n;
    }
    Check(fetched <= int(candidates.size()));

    Kado::dmResStruct* silence = nullptr;
    if (dm.getSilence(&b, silence) == 0) CheckResult(*silence);
    if (flags & 8) {
        dm.submitMumble(&elements.back());
        Kado::dmResultsStem* items = nullptr;
        if (dm.getResults(&b, items, 0) == 1) CheckResult(context->dm.res[0]);
        dm.abortMatch();
    }
    return 0;
}
