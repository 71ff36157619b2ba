// A whole stack decoder on a scripted rank stream, for its tests, fuzz
// target and benchmark: the matchers' small transducer (phones X D$ | a b
// c d e, three arcs a phone, 25 alloarcs) and the rank tables served from
// one package image the way the engine serves a model package, an acoustic
// model with one id an alloarc, a rank stream of four labels a frame, and
// a vocabulary package of two-phone words "w0" .. "w<n-1>" (phones a .. e).
// Header only; links kado_stack_package.
#ifndef KADO_TESTS_STACK_DECODER_WORLD_H
#define KADO_TESTS_STACK_DECODER_WORLD_H

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "matcher_fixture.h"
#include "ngram_package.h"
#include "packagemngr_kado.h"
#include "quiet_master_logger.h"
#include "rank_stream.h"
#include "scripted_ac_model.h"
#include "stack_decoder.h"
#include "stack_package.h"
#include "vocabulary_package_writer.h"

namespace kado_test {

// The acoustic model: one transition distribution an arc, one id an
// alloarc (the labeler's leaves).
class StackAcModel : public ScriptedAcModel {
public:
    explicit StackAcModel(int ids = kMatcherAlloarcs)
        : ScriptedAcModel(kMatcherArcs, float(std::log10(0.5)), float(std::log10(0.5))), idsM(ids)
    {}
    int get_id_count() const override { return idsM; }

private:
    int idsM;
};

// The model package: transducer objects under "BsfTrans_Files", the rank
// objects at the top.
struct StackModelPackage {
    explicit StackModelPackage(bool withRankProbs = true)
    {
        quiet_master_logger();
        kado_tools::TransducerRecipe recipe = MatcherRecipe();
        kado_tools::TransducerObjects objects;
        std::string error;
        built = kado_tools::BuildTransducer(recipe, objects, error);
        if (!built) return;
        Kado::PackageBuilder package;
        kado_tools::AddTransducer(package, kado_tools::PackTransducer(objects), "BsfTrans_Files");
        std::vector<kado_tools::PackedObject> ranks;
        // Rank r has 0.5 / r; tails all ones.
        std::vector<float> probs(21, 0.0f);
        for (int r = 1; r <= 20; ++r)
            probs[size_t(r)] = 0.5f / float(r);
        if (withRankProbs) ranks.push_back(kado_tools::RankProbObject(probs));
        ranks.push_back(kado_tools::TailObject(
            std::vector<float>(size_t((kMatcherArcs + 1) * (kMatcherArcs + 1)), 1.0f)));
        kado_tools::AddTransducer(package, ranks, "");
        image.assign(size_t(package.size()) / 4, 0u);
        package.dump(image.data(), package.size());
        Kado::PackageMngr manager(image.data(), image.size() * 4);
        manager.extractParam(params, "");
        for (char const* key : {"package.object_builder", "*.package.object_builder"})
            params.insert(key, Kado::kObjectBuilderTypeKado,
                          static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
        if (withRankProbs) params.insert("rank_prob_file", "rank_prob_file");
        params.insert("tail_file", "tail_file");
        params.insert("Arcs_Per_Frame", kMatcherLabels);
        params.insert("Num_Rank_Probs", 10);
        params.insert("Min_Position_FM", 15);
        params.insert("Min_Position_DM", 15);
    }

    bool built = false;
    std::vector<uint32_t> image;
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
};

// A vocabulary package of n two-phone words "w0" .. (as Words()) with a
// trigram that gives every word the same unigram score.
struct StackWordPackage {
    explicit StackWordPackage(int n = 25, std::string const& type = "text")
    {
        std::vector<kado_tools::VocabularyWord> words;
        for (auto const& p : Words(n, 2)) {
            kado_tools::VocabularyWord w;
            w.spelling = p.spelling;
            w.pronunciations.push_back(p.phones);
            words.push_back(w);
        }
        kado_tools::VocabularyOptions options;
        options.phone_count = kMatcherPhones;
        options.silence_phone = 0;
        options.type = type;
        package.load(words, options);

        PublishFlatWordLm(lm, n, package.params);
    }
    kado_tools::StaticVocabularyPackage package;
    NgramPackage lm;
};

struct StackDecoderWorld {
    explicit StackDecoderWorld(Kado::ParamSet const& extra = Kado::ParamSet(),
                               bool withRankProbs = true, int ids = kMatcherAlloarcs)
        : models(withRankProbs), model(ids), stream(kMatcherLabels)
    {
        params = models.params;
        params.insert(extra, "");
        decoder.reset(
            new Kado::StackDecoder(params, &stream.buffer(), &model, nullptr, nullptr, nullptr));
    }
    bool init() { return decoder->init(params); }
    bool defineWords(int handle = 1)
    {
        Kado::ParamSet out;
        return decoder->define_vocabulary(handle, words.package.params, out) &&
               decoder->enable_vocabulary(handle, Kado::ParamSet(), 100, 100);
    }

    // One frame a phone arc: the arc's alloarc at rank 1.
    void phones(std::vector<int> const& ps, uint32_t status = Kado::dataOkE)
    {
        for (int p : ps)
            for (int16_t a : AlloarcsOf({p}))
                frame({a}, status);
    }
    // One frame: the given alloarcs best first, then the second silence
    // phone's (no word has it).
    void frame(std::vector<int16_t> const& top, uint32_t status = Kado::dataOkE)
    {
        std::vector<short> l(static_cast<size_t>(kMatcherLabels), short(0));
        for (size_t k = 0; k < l.size(); ++k)
            l[k] = k < top.size() ? top[k] : short(AlloarcOfArc(3 + int(k)));
        stream.push_labels(l, status);
    }
    // n frames of silence (the silence phone's arcs in turn); the first
    // `hangover` of them still carry the speech status, as a speech
    // detector's hangover leaves them.
    void silence(int n, int hangover = 0)
    {
        for (int i = 0; i < n; ++i)
            frame({AlloarcOfArc(i % 3)}, i < hangover ? Kado::dataOkE : Kado::dataSilenceE);
    }
    // Runs process_frames until the utterance ends or nothing moves: the
    // last answer.
    int run(int limit = 1000)
    {
        int rc = 0;
        for (int i = 0; i < limit; ++i) {
            rc = decoder->process_frames(0, false);
            if (rc != 0) break;
        }
        return rc;
    }

    StackModelPackage models;
    StackWordPackage words;
    StackAcModel model;
    RankStream stream;
    Kado::ParamSet params;
    std::unique_ptr<Kado::StackDecoder> decoder;
};

}  // namespace kado_test

#endif
