// A Viterbi core over a compiled grammar with scripted scores, driven the
// way the grammar search drives it: the running best reset before each
// frame and carried to the next one after it.
#ifndef KADO_TESTS_KADOLX_VITE_CORE_RIG_H
#define KADO_TESTS_KADOLX_VITE_CORE_RIG_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ViteCore.h"
#include "grammar_test_util.h"
#include "kado_log_capture.h"
#include "scripted_ac_model.h"
#include "scripted_obs_model.h"

namespace kado_test {

// n frames of ids scores each, score(t, id).
inline std::vector<ScriptedScoreFrame> ScoreFrames(int n, int ids,
                                                   std::function<float(int, int)> const& score)
{
    std::vector<ScriptedScoreFrame> frames;
    for (int t = 0; t < n; ++t) {
        ScriptedScoreFrame f{1, 2u, std::vector<float>(size_t(ids))};
        for (int id = 0; id < ids; ++id)
            f.scores[size_t(id)] = score(t, id);
        frames.push_back(std::move(f));
    }
    return frames;
}

struct CoreRig {
    // image: a compiled grammar; leaves: the acoustic model's leaf count.
    CoreRig(std::string image_, int leaves, Kado::ParamSet const& params_ = Kado::ParamSet(),
            long bucket = 262144, float entryScore = 0.0f)
        : image(std::move(image_)), am(leaves), params(params_)
    {
        ensure_master_logger();
        logger.reset(new Kado::Logger("Search"));
        graphOk = graph.init(image.data(), int(image.size()));
        arena.init(bucket);
        share.virtMap = &map;
        share.chunkAlloc = &arena;
        core.reset(new Kado::ViteCore);
        initResult = core->init(params, &am, *logger);
        Kado::ParamSet g;
        g.insert("graph", "Kado::ArcGraph*", &graph);
        loaded = graphOk ? core->load_vocab(share, g, entryScore) : 0;
        if (loaded) core->allocate_search_space();
    }

    bool start(Kado::SearchResult<float>* context = nullptr)
    {
        share.prevFrameBest = 0.0f;
        frame = 0;
        return core->start_utterance(params, context);
    }

    // One frame step as the grammar search makes it.
    int step(ScriptedObsModel& obs)
    {
        share.frameBest = Kado::ViteSearchBase::kNoScore;
        int const r = core->AdvanceFrame(&obs, frame);
        obs.advance_frame();
        share.prevFrameBest = share.frameBest;
        ++frame;
        return r;
    }

    // Steps until the script ends; the step results.
    std::vector<int> run(ScriptedObsModel& obs, int frames)
    {
        std::vector<int> out;
        for (int i = 0; i < frames; ++i)
            out.push_back(step(obs));
        return out;
    }

    // Redoes the trace pass of the last step over the entries that survived
    // its pruning, by make_lattice_records (copy) or
    // make_lattice_records_nocopy.
    bool retrace(bool copy, float threshold)
    {
        core->listCountM = core->activeCountM = core->emittingCountM;
        long const t = frame - 1;
        return copy ? core->make_lattice_records(t, threshold)
                    : core->make_lattice_records_nocopy(t, threshold);
    }

    // Position of a state's entry in the current list, or -1.
    int position_of(int32_t state) const
    {
        for (int32_t i = 0; i < core->activeCountM; ++i)
            if ((uint32_t(core->curStateM[i]) & Kado::ViteSearchBase::kStateMask) ==
                uint32_t(state))
                return i;
        return -1;
    }

    std::string image;
    Kado::ArcGraph graph;
    Kado::ChunkAlloc arena;
    Kado::VirtMap map;
    Kado::ViteCoreShareData share;
    ScriptedAcModel am;
    Kado::ParamSet params;
    std::unique_ptr<Kado::Logger> logger;
    std::unique_ptr<Kado::ViteCore> core;
    bool graphOk = false;
    int initResult = 0;
    int loaded = 0;
    int frame = 0;
};

// The parameter set of "key value" pairs.
inline Kado::ParamSet Params(std::vector<std::pair<std::string, std::string>> const& entries)
{
    Kado::ParamSet p;
    for (auto const& e : entries)
        p.insert(e.first, e.second);
    return p;
}

}  // namespace kado_test

#endif
