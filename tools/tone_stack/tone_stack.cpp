/*
 * Builds the stack decoder's inputs from a seeded tone language, with BuildToneStackSystem running
 * the steps in order of dependence: train the labeler, measure its ranks, pack it, make the word
 * process, estimate the trigram, load the vocabulary. The random draws made here come from
 * explicitly seeded generators, so a seed fixes the process and its sentences. Two word numberings
 * meet here: the process counts words in the language's order, while the trigram's class table
 * follows ascending spelling. The vocabulary and the grammars map units to phones through the same
 * function, which keeps their pronunciations alike.
 */
#include "tone_stack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "object_builder_itf_kado.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "rlabelbq_kado.h"

namespace kado_tools {

namespace {
namespace tone_stack {

// SplitMix64: the process's and the sentences' random numbers.
struct Draw {
    explicit Draw(uint64_t seed) : state(seed) {}
    uint64_t next()
    {
        // The state advances before it is mixed, and the unsigned wraparound of the sum and
        // products is intended.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales them by 2^-53, so the result can be 0 but stays below 1.
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    // Returns 0 .. n - 1; n must be positive, since the remainder by 0 is undefined.
    int below(int n) { return int(next() % uint64_t(n)); }
    uint64_t state;
};

}  // namespace tone_stack
}  // namespace

// One generator serves all histories in loop order, so the order of the loops and of the draws is
// part of what a seed means: an extra draw anywhere changes every history after it, and with it
// the sentences the trigram is estimated from.
ToneWordProcess MakeToneWordProcess(ToneLanguage const& language, uint64_t seed)
{
    ToneWordProcess p;
    p.words = int(language.words.size());
    // Word numbers are shifted by one to make room for -1. With 10 words there are 121 slots;
    // history (-1, -1) is slot 0 and (2, 4) is 3 * 11 + 5 = 38.
    p.successors.resize(size_t((p.words + 1) * (p.words + 1)));
    tone_stack::Draw draw(seed * 0x2545F4914F6CDD1Dull + 7);
    for (int u = -1; u < p.words; ++u) {
        for (int t = -1; t < p.words; ++t) {
            // A history (u, -1) with a word u never occurs.
            if (t < 0 && u >= 0) continue;
            bool const start = t < 0;
            std::vector<int> pool(size_t(p.words));
            for (int w = 0; w < p.words; ++w)
                pool[size_t(w)] = w;
            // The start may go to every word, other histories to 2, 3 or 4. Each pick leaves the
            // pool, so successors are distinct, and the language needs at least four words for the
            // pool to last.
            int const n = start ? p.words : 2 + draw.below(3);
            std::vector<std::pair<int, double>>& out = p.successors[p.history(u, t)];
            double sum = 0.0;
            for (int k = 0; k < n; ++k) {
                int const pick = draw.below(int(pool.size()));
                // Weights lie in 0.2 .. 1.2, so no successor becomes vanishingly rare beside the
                // others.
                double const weight = 0.2 + draw.uniform();
                out.emplace_back(pool[size_t(pick)], weight);
                sum += weight;
                pool.erase(pool.begin() + pick);
            }
            // Scales the words to what the end leaves over. With weights 0.5 and 1.0 and an end
            // probability of 0.25, the words get 0.25 and 0.5, and the three entries sum to 1.
            double const share = start ? 1.0 : 1.0 - p.end_probability;
            for (auto& s : out)
                s.second *= share / sum;
            // The end goes in last, where DrawToneSentence finds its fallback. The start history
            // gets no end entry, which is why a sentence has at least one word.
            if (!start) out.emplace_back(-1, p.end_probability);
        }
    }
    return p;
}

std::vector<int> DrawToneSentence(ToneWordProcess const& process, uint64_t seed)
{
    // The xor gives sentences a different generator state from the process's, even when both are
    // given the same seed.
    tone_stack::Draw draw(seed ^ 0xA0761D6478BD642Full);
    std::vector<int> sentence;
    int u = -1, t = -1;
    while (int(sentence.size()) < process.max_words) {
        auto const& next = process.successors[process.history(u, t)];
        double x = draw.uniform();
        // Used if rounding leaves x beyond the last probability: the last entry is the end, or at
        // the start of a sentence a word.
        int w = next.back().first;
        for (auto const& s : next) {
            // Walks the cumulative distribution by subtraction: with probabilities 0.25, 0.5 and
            // 0.25, a draw of 0.6 fails the first test, becomes 0.35 and picks the second entry.
            if (x < s.second) {
                w = s.first;
                break;
            }
            x -= s.second;
        }
        if (w < 0) break;
        sentence.push_back(w);
        // The older word must move before t is overwritten. After the first word the history is
        // (-1, word), so the empty slots (word, -1) are not visited.
        u = t;
        t = w;
    }
    return sentence;
}

bool ToneRankProbabilities(ToneLanguage const& language, LabelerModel const& model,
                           std::vector<float> const& init_mean, ToneTraining const& training,
                           int utterances, std::vector<float>& probabilities, std::string& error)
{
    probabilities.clear();
    // The labeler as the package's composition runs it.
    std::vector<uint32_t> const image = LabelerPackageImage(model, "");
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
    PublishLabelerPackage(image, builder, params);
    params.insert("delta_1", 1000.0);
    params.insert("delta_2", 1000.0);
    Kado::RLabelBQ labeler;
    if (!labeler.init(params)) {
        error = "labeler: " + labeler.get_error_info().get_message();
        return false;
    }
    int const leaves = int(labeler.get_num_leaves());
    int const length = labeler.get_list_length();
    int const dim = labeler.get_dim();
    // Checked before any frame is scored: the true leaves are compared with the labeler's by
    // number, and the feature blocks are laid out with kToneDim values per frame.
    if (leaves != language.leaves() || dim != kToneDim) {
        error = "the labeler's leaves or dimension are not the language's";
        return false;
    }
    // Element leaves + 1 counts the frames whose true leaf is not listed.
    std::vector<double> counts(size_t(leaves) + 2, 1.0);
    counts[0] = 0.0;
    RankBlock lists(length);
    for (int u = 0; u < utterances; ++u) {
        // The training set's utterances, drawn as the trainer draws them.
        ToneUtterance const utterance = GenerateRandomToneUtterance(
            language, 3, training.conditions, training.seed * 1000003ull + uint64_t(u));
        std::vector<float> features;
        if (!ToneFeatures(utterance.samples, init_mean, features, error)) return false;
        int64_t const frames = int64_t(features.size()) / kToneDim;
        std::vector<int> const truth = utterance.frame_leaves(frames);
        std::vector<float> block(size_t(4 * kToneDim));
        for (int64_t f0 = 0; f0 < frames; f0 += 4) {
            for (int64_t k = 0; k < 4; ++k) {
                // The labeler takes four frames at a time, so a short last block repeats the final
                // frame. With 10 frames the third block holds frames 8, 9, 9, 9, and the counting
                // loop below looks at the first two only.
                int64_t const src = std::min(f0 + k, frames - 1);
                std::copy_n(features.begin() + std::ptrdiff_t(src * kToneDim), kToneDim,
                            block.begin() + std::ptrdiff_t(k * kToneDim));
            }
            labeler.compute(block.data(), lists.r, lists.s, nullptr);
            for (int64_t k = 0; k < 4 && f0 + k < frames; ++k) {
                int const want = truth[size_t(f0 + k)];
                int rank = leaves + 1;
                // The position in the list is the rank. Stopping at leaves as well as at length
                // keeps a found rank out of element leaves + 1, which is reserved for misses.
                for (int i = 0; i < length && i < leaves; ++i) {
                    if (lists.r[k][i] == want) {
                        rank = i + 1;
                        break;
                    }
                }
                counts[size_t(rank)] += 1.0;
            }
        }
    }
    // The total is the number of frames plus leaves + 1 for the added counts: with 30 leaves and
    // 969 frames it is 1000, and a rank never seen gets 0.001.
    double total = 0.0;
    for (double c : counts)
        total += c;
    probabilities.assign(counts.size(), 0.0f);
    for (size_t i = 1; i < counts.size(); ++i)
        probabilities[i] = float(counts[i] / total);
    return true;
}

void ToneStackVocabulary(ToneLanguage const& language, StaticVocabularyPackage& vocabulary)
{
    // The silence word: the silence phone alone, silence-like, so that the
    // fast match offers it at every step (before, between and after the
    // words).
    std::vector<VocabularyWord> words(1);
    words[0].spelling = kToneSilenceWord;
    words[0].pronunciations.push_back({static_cast<unsigned char>(kToneStackDDollar)});
    words[0].flags = int32_t(kToneSilenceWordFlags);
    for (ToneWord const& w : language.words) {
        VocabularyWord word;
        word.spelling = w.spelling;
        std::vector<unsigned char> phones;
        for (int unit : w.units)
            phones.push_back(static_cast<unsigned char>(ToneStackPhone(unit)));
        word.pronunciations.push_back(phones);
        words.push_back(word);
    }
    VocabularyOptions options;
    // The boundary, the two silence phones and the units.
    options.phone_count = language.units + 3;
    options.silence_phone = kToneStackSilence;
    options.type = "text";
    options.pool_prefix = "tone";
    vocabulary.load(words, options);
}

namespace {
namespace tone_stack {

// Every word in state k of shape to state k + 1, equally likely, and the
// pronunciations of the words and of "<silence>".
void WordArcs(ToneLanguage const& language, int k, GrammarShape& shape)
{
    // The score is the base-10 logarithm of 1/N times 256, rounded: 10 words give -256 and 20
    // words give -333. The language must have at least one word.
    int const score = int(std::lround(-256.0 * std::log10(double(language.words.size()))));
    for (ToneWord const& word : language.words)
        shape.arcs.push_back({k, word.spelling, k + 1, score, 0});
}

void LoadToneGrammar(ToneLanguage const& language, GrammarShape shape, std::string const& file,
                     GrammarPackage& grammar)
{
    // Silence before the first word keeps state 0.
    shape.arcs.push_back({0, "<silence>", 0, 0, 0});
    std::map<std::string, std::vector<std::vector<unsigned char>>> prons;
    for (ToneWord const& word : language.words) {
        std::vector<unsigned char> phones;
        for (int unit : word.units)
            phones.push_back(static_cast<unsigned char>(ToneStackPhone(unit)));
        prons[word.spelling].push_back(phones);
    }
    // The key must be spelled exactly as the label of the silence arc above, since it gives that
    // arc its pronunciation.
    prons["<silence>"].push_back({static_cast<unsigned char>(kToneStackDDollar)});
    grammar.load(shape, prons, 0, language.units + 3, kToneStackSilence, file);
}

}  // namespace tone_stack
}  // namespace

void ToneStackIsolatedGrammar(ToneLanguage const& language, GrammarPackage& grammar)
{
    GrammarShape shape;
    shape.states = 2;
    tone_stack::WordArcs(language, 0, shape);
    tone_stack::LoadToneGrammar(language, shape, "tone_isolated.fsg", grammar);
}

void ToneStackSequenceGrammar(ToneLanguage const& language, int max_words, GrammarPackage& grammar)
{
    GrammarShape shape;
    shape.states = max_words + 2;
    int const final_state = max_words + 1;
    for (int k = 0; k < max_words; ++k)
        tone_stack::WordArcs(language, k, shape);
    // State 0 gets no empty arc, so at least one word must be said. With max_words 5 the words
    // lead through states 0 .. 5, and states 1 .. 5 each have an empty arc to state 6.
    for (int k = 1; k <= max_words; ++k)
        shape.arcs.push_back({k, "", final_state, 0, 0});
    tone_stack::LoadToneGrammar(language, shape, "tone_sequences.fsg", grammar);
}

// The parameters receive the addresses of this object's vectors, so it must outlive their use, and
// the vectors must not be resized or reassigned meanwhile. A copy of the object has other
// addresses and must be published itself.
void ToneTrigram::publish(Kado::ParameterSet& p) const
{
    std::string const prefix = "language_model.0.";
    p.insert("language_model.number_of_language_models", 1);
    p.insert(prefix + "lm_type", "Trigram");
    p.insert(prefix + "lm_ngram_index.data", "int*", store.store.index.data());
    p.insert(prefix + "lm_ngram_index.length", int(store.store.index.size()));
    p.insert(prefix + "lm_ngram_index.file_name", "tone.idx");
    p.insert(prefix + "lm_ngram_data.data", "short*", store.store.data.data());
    p.insert(prefix + "lm_ngram_data.length", int(store.store.data.size()));
    p.insert(prefix + "lm_ngram_data.file_name", "tone.dat");
    p.insert(prefix + "lm_class_of_word.data", "int*", classes.data());
    p.insert(prefix + "lm_class_of_word.length", int(classes.size()));
    p.insert(prefix + "lm_in_class_probs.data", "PROB_TYPE*", store.inclass.data());
    p.insert(prefix + "lm_in_class_probs.length", int(store.inclass.size()));
    p.insert(prefix + "lm_number_of_inclass_words", 0);
    p.insert(prefix + "lm_lambdas.data", "lambdas*", store.lambdas.data());
    // This length counts records of 12 stored values, not single values: 36 values are published
    // as 3.
    p.insert(prefix + "lm_lambdas.length", int(store.lambdas.size() / 12));
    p.insert(prefix + "lm_sentence_boundary_number", int(store.boundary));
}

bool ToneTrigramModel(ToneLanguage const& language, ToneWordProcess const& process, int sentences,
                      uint64_t seed, ToneTrigram& out, std::string& error)
{
    // Starts from an empty result, because the class table below is appended to and would
    // otherwise keep entries from an earlier call.
    out = ToneTrigram();
    std::vector<std::string> spellings;
    for (ToneWord const& w : language.words)
        spellings.push_back(w.spelling);
    std::vector<std::vector<int>> text;
    // The sentences hold indices into spellings, so both must keep the language's word order.
    // Consecutive seeds give each sentence its own draw.
    for (int s = 0; s < sentences; ++s)
        text.push_back(DrawToneSentence(process, seed + uint64_t(s)));
    if (!EstimateTrigram(spellings, text, out.estimate, error)) return false;
    ArpaModel arpa;
    std::istringstream in(out.estimate.arpa);
    if (!ReadArpa(in, arpa, error) || !ConvertArpa(arpa, 5, out.store, error)) return false;
    // A dropped n-gram or clamped score would make the stored model differ from the estimate, so
    // either one fails the call.
    if (out.store.dropped != 0 || out.store.clamped != 0) {
        error = std::to_string(out.store.dropped) + " n-grams dropped and " +
                std::to_string(out.store.clamped) + " scores clamped by the store";
        return false;
    }
    // The class table by word number: the vocabulary numbers its words in
    // ascending spelling order.
    std::vector<std::string> sorted = spellings;
    sorted.push_back(kToneSilenceWord);
    std::sort(sorted.begin(), sorted.end(), [](std::string const& a, std::string const& b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    for (std::string const& w : sorted) {
        if (w == kToneSilenceWord) {
            // Transparent: not part of the history, scored by the
            // transparent words' probability.
            out.classes.push_back(kToneTransparentClass);
            continue;
        }
        // The position of a spelling in the store's vocabulary is also its position in the store's
        // classes, so the search result indexes both.
        auto it = std::find(out.store.vocabulary.begin(), out.store.vocabulary.end(), w);
        if (it == out.store.vocabulary.end()) {
            error = "the word " + w + " has no token";
            return false;
        }
        out.classes.push_back(out.store.classes[size_t(it - out.store.vocabulary.begin())]);
    }
    // The boundary follows the last word number: 10 words and the silence word fill entries 0 ..
    // 10, and the boundary is entry 11.
    out.classes.push_back(out.store.boundary);
    return true;
}

// Stops at the first step that fails, with its reason in error; s is then only partly filled and
// not fit for use.
bool BuildToneStackSystem(ToneStackSystem& s, std::string& error)
{
    s.language = MakeToneLanguage(1);
    ToneTraining training;
    LabelerModelRecipe recipe;
    if (!TrainToneModel(s.language, training, recipe, s.init_mean, error) ||
        !BuildLabelerModel(recipe, s.model, error))
        return false;
    // Receives the same training record as the trainer, so that its seed and conditions reproduce
    // the training audio; the ranks are measured on 100 utterances.
    if (!ToneRankProbabilities(s.language, s.model, s.init_mean, training, 100,
                               s.rank_probabilities, error))
        return false;
    s.viterbi_package = TonePackageImage(s.model, s.init_mean);
    // Only this package takes the rank table, so the measurement has to come first.
    s.stack_package = ToneStackPackageImage(s.language, s.model, s.init_mean, s.rank_probabilities);
    s.process = MakeToneWordProcess(s.language, kToneProcessSeed);
    if (!ToneTrigramModel(s.language, s.process, kToneLmSentences, kToneLmTextSeed, s.trigram,
                          error))
        return false;
    ToneStackVocabulary(s.language, s.vocabulary);
    // The image is taken after the words are loaded, because it is made from the loaded
    // vocabulary.
    s.vocabulary_image = s.vocabulary.image();
    return true;
}

}  // namespace kado_tools
