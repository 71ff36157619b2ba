/*
 * Invents a small spoken language from a seed, synthesises its speech and builds what an engine
 * needs to recognise it: trained acoustic models, package images, grammars and adaptation data.
 * Words become audio with a record of which state sounds where; the front end turns the audio into
 * features, and the record labels each frame with a leaf, so training needs no alignment step. The
 * Gaussians clustered for each leaf then go into a package together with the composition
 * description. That same description configures the front end used in training, which keeps
 * training and recognition on the same features. Generators depend only on their arguments, so
 * equal seeds give equal utterances. The initial mean has to be computed before the normalised
 * features, since the normaliser starts from it.
 */
#include "tone_language.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

#include "adapt_fmllr_algo_kado.h"
#include "adaptation_fixtures.h"
#include "block_adaptive_mnr2.h"
#include "expmodel_kado.h"
#include "front_end_kado.h"
#include "grammar_package.h"
#include "masterlogger_kado.h"
#include "object_builder_itf_kado.h"
#include "object_factory_kado.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"
#include "pcm_connector2_kado.h"
#include "task_kado.h"

namespace kado_tools {

namespace {

double const kPi = 3.14159265358979323846;

// A small deterministic generator (splitmix64), the same on every platform.
class Draw {
public:
    // The seed is mixed first: neighbouring seeds give unrelated streams.
    explicit Draw(uint64_t seed) : state_(Mix(seed + 0x1234567ull)) {}
    // The state moves on by an odd constant, so it passes through all 2^64 values before it
    // repeats.
    uint64_t next() { return Mix(state_ += 0x9E3779B97F4A7C15ull); }
    // [0, 1)
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    // A range of zero width still uses up one draw, so setting a jitter to 0 leaves the later
    // draws of the stream as they were.
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // n must be above 0, as the remainder by 0 is undefined. The bias of the remainder is
    // negligible for the small n used here.
    int below(int n) { return int(next() % uint64_t(n)); }
    // The Box-Muller transform, of which only the cosine half is used: each call takes two uniform
    // draws and gives one value of mean 0 and variance 1.
    double normal()
    {
        // uniform() can return exactly 0, whose logarithm is infinite; the floor limits the result
        // to about 37.
        double const u = std::max(uniform(), 1e-300);
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * uniform());
    }

private:
    // Shifts with exclusive-or and products with odd constants can both be undone, so different
    // inputs give different outputs and no two seeds fall together.
    static uint64_t Mix(uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    uint64_t state_;
};

// The sound of state s of unit u: two resonances on a grid that gives every
// one of the 30 states its own pair, and a fundamental of its own.
struct Sound {
    // All in Hz: the fundamental, then the centres of the lower and the upper resonance.
    double f0, f1, f2;
};

// Takes speech units only, counted from 1; unit 0 is silence, which the generator makes from
// noise.
Sound SoundOf(int unit, int state)
{
    // With 10 units of 3 states k runs from 0 to 29. States with the same k % 6 differ in k / 6,
    // which shifts b, so no pair repeats; from k = 30 on the pairs would start again, which limits
    // the number of units. Unit 3, state 1 gives k = 7, a = 1, b = 3: resonances at 450 and 2800
    // Hz. The fundamental has just seven values, 110 to 164 Hz, and cannot tell states apart by
    // itself.
    int const k = (unit - 1) * kToneStates + state;
    static double const kF1[6] = {300, 450, 620, 800, 1000, 1250};
    static double const kF2[5] = {1500, 1900, 2350, 2800, 3300};
    // Neighbouring states differ in both resonances.
    int const a = k % 6, b = (k / 6 + 2 * (k % 6)) % 5;
    return {110.0 + 9.0 * (k % 7), kF1[a], kF2[b]};
}

// The envelope of a sound at frequency f: two resonances over a floor.
double Envelope(Sound const& s, double f)
{
    // The curve is 1 at the centre and falls to one half at a distance of one width.
    auto peak = [f](double centre, double width) {
        double const x = (f - centre) / width;
        return 1.0 / (1.0 + x * x);
    };
    // The upper resonance is broader and weaker than the lower one. The floor leaves some energy
    // in harmonics far from both, so the spectrum has no empty regions.
    return peak(s.f1, 90.0) + 0.6 * peak(s.f2, 140.0) + 0.02;
}

}  // namespace

// To be called before the library is used, so that its messages follow these settings from the
// start.
void ToneToolLogger()
{
    // Static, so the pointer handed to the logger stays valid after the return.
    static Kado::ParameterSet params;
    // KADO_TOOL_LOG_LEVEL (INFO, DEBUG, ...) shows more.
    char const* level = std::getenv("KADO_TOOL_LOG_LEVEL");
    // A variable that is set but empty counts as not set.
    params.insert("Logger.Default.DebugLevel", level && *level ? level : "ERROR");
    params.insert("Logger.Default.FileName", "stderr");
    Kado::MasterLogger::getCommonLogger(&params);
}

// Gives 15 words with different unit strings over 10 units. The same seed gives the same language,
// which is how separate tools can agree on one without exchanging it.
ToneLanguage MakeToneLanguage(uint64_t seed)
{
    ToneLanguage language;
    language.units = 10;
    Draw draw(seed);
    // Words that turn out to be duplicates are drawn again, so the loop runs until 15 are found.
    // It can find them: strings of two different units alone number 10 * 9 = 90.
    while (language.words.size() < 15) {
        ToneWord word;
        int const length = 2 + draw.below(3);
        for (int i = 0; i < length; ++i) {
            // Speech units start at 1 because 0 is silence. A unit equal to the one before is
            // replaced by the next, and the last wraps round: 4 becomes 5, 10 becomes 1.
            int unit = 1 + draw.below(language.units);
            // No unit twice in a row: its states would run together.
            if (!word.units.empty() && unit == word.units.back()) unit = unit % language.units + 1;
            word.units.push_back(unit);
        }
        // Two words with the same units would sound alike, and no recogniser could tell which was
        // said.
        bool known = false;
        for (ToneWord const& other : language.words)
            known = known || other.units == word.units;
        if (known) continue;
        // The number is taken after the duplicate check, so the spellings have no gaps and word i
        // is spelled "w" and i.
        word.spelling = "w" + std::to_string(language.words.size());
        language.words.push_back(word);
    }
    return language;
}

// Labels each frame with the leaf of the segment that holds the middle of its window. Training
// relies on this in place of an alignment, so the shift here has to agree with the front end's.
std::vector<int> ToneUtterance::frame_leaves(int64_t frames) const
{
    // A negative count gives an empty result. Without segments the entries keep the value 0.
    std::vector<int> leaves(size_t(std::max<int64_t>(frames, 0)), 0);
    size_t segment = 0;
    for (int64_t f = 0; f < frames; ++f) {
        // The window of frame f spans four shifts from f * shift.
        int64_t const centre = f * kToneShift + 2 * kToneShift;
        // Centres only grow, so the search goes on from the last segment and passes the list once.
        // A segment's end is exclusive: with a shift of 80 samples, frame 0 has its centre at 160
        // and is already past a segment that ends at 160. Frames beyond the end keep the last
        // segment.
        while (segment + 1 < segments.size() && segments[segment].end <= centre)
            ++segment;
        if (!segments.empty())
            leaves[size_t(f)] = ToneLanguage::Leaf(segments[segment].unit, segments[segment].state);
    }
    return leaves;
}

// Lays out the segments first, then fills in their sound, and adds level and noise last. All
// random values come from one stream, so an added, removed or moved draw changes the audio of
// existing seeds, and with it the models trained on them. The word numbers must be valid indices
// into the language's words.
ToneUtterance GenerateToneUtterance(ToneLanguage const& language, std::vector<int> const& words,
                                    ToneConditions const& conditions, uint64_t seed)
{
    Draw draw(seed);
    ToneUtterance utterance;
    utterance.words = words;
    // The factor multiplies durations, so a value above 1 makes the utterance slower. It is drawn
    // once and holds for the whole utterance.
    double const speed = 1.0 + draw.uniform(-conditions.speed_jitter, conditions.speed_jitter);
    // For example, 150 ms at 8000 Hz with a factor of 1 are 1200 samples.
    auto samples_of = [&](double lo_ms, double hi_ms) {
        return int64_t(draw.uniform(lo_ms, hi_ms) * speed * kToneRate / 1000.0);
    };
    int64_t at = 0;
    // Each segment begins where the one before ended, so the segments cover the signal without
    // gaps and the final value of at is its length.
    auto add = [&](int unit, int state, int64_t length, int word) {
        utterance.segments.push_back({unit, state, at, at + length, word});
        at += length;
    };
    // A stretch of silence: its three states are its thirds.
    auto add_silence = [&](int64_t length) {
        // Each third is the difference of two rounded boundaries, so the parts add up to the
        // length exactly: 1000 samples split into 333, 333 and 334. Word -1 marks a segment that
        // belongs to no word.
        for (int state = 0; state < kToneStates; ++state)
            add(0, state, length * (state + 1) / kToneStates - length * state / kToneStates, -1);
    };
    add_silence(samples_of(150, 300));
    for (size_t w = 0; w < words.size(); ++w) {
        // Whether there is a pause costs one draw in either case, but its length is drawn only
        // when there is one.
        if (w > 0 && draw.uniform() < conditions.pause_probability)
            add_silence(samples_of(60, 200));
        for (int unit : language.words[size_t(words[w])].units)
            for (int state = 0; state < kToneStates; ++state)
                add(unit, state, samples_of(40, 100), int(w));
    }
    add_silence(samples_of(150, 300));

    // Speech at its nominal level, silence 40 dB below it.
    std::vector<double> signal(size_t(at), 0.0);
    double const nominal = 3000.0;
    double energy = 0.0;
    int64_t speech = 0;
    for (ToneSegment const& segment : utterance.segments) {
        // Silence is noise of RMS 30 against the nominal 3000. It is left out of the energy sum,
        // so the signal-to-noise ratio refers to the speech alone and not to how much silence
        // surrounds it.
        if (segment.unit == 0) {
            for (int64_t i = segment.begin; i < segment.end; ++i)
                signal[size_t(i)] = 0.01 * nominal * draw.normal();
            continue;
        }
        // Scaling both resonances by one factor imitates a speaker with a different vocal tract;
        // the fundamental is varied separately, by a jitter drawn for each segment.
        Sound sound = SoundOf(segment.unit, segment.state);
        sound.f1 *= conditions.resonance_factor;
        sound.f2 *= conditions.resonance_factor;
        double const pitch = 1.0 + draw.uniform(-conditions.pitch_jitter, conditions.pitch_jitter);
        sound.f0 *= pitch;
        std::vector<double> amplitude, phase, frequency;
        double power = 0.0;
        // The harmonics stop below 4000 Hz, half the sampling rate, where they would fold back
        // into the band. A fundamental of 110 Hz has 34 of them, up to 3740 Hz.
        for (double f = sound.f0; f < 3800.0; f += sound.f0) {
            frequency.push_back(f);
            amplitude.push_back(Envelope(sound, f));
            phase.push_back(draw.uniform(0.0, 2.0 * kPi));
            power += 0.5 * amplitude.back() * amplitude.back();
        }
        // A sine of amplitude a has the power a * a / 2, so this gives each segment the nominal
        // RMS, apart from the ramps, however many harmonics it has and wherever its resonances
        // lie.
        double const scale = nominal / std::sqrt(power);
        int64_t const length = segment.end - segment.begin;
        // Each harmonic turns as a unit phasor, one step a sample.
        std::vector<double> re(frequency.size()), im(frequency.size());
        std::vector<double> step_re(frequency.size()), step_im(frequency.size());
        for (size_t h = 0; h < frequency.size(); ++h) {
            re[h] = std::cos(phase[h]);
            im[h] = std::sin(phase[h]);
            // Turning a phasor by a fixed angle is a complex product, which replaces a sine call
            // for each harmonic and sample.
            step_re[h] = std::cos(2.0 * kPi * frequency[h] / kToneRate);
            step_im[h] = std::sin(2.0 * kPi * frequency[h] / kToneRate);
        }
        // The ramp rises from 1/40 at the first sample to 1 at the 40th, 5 ms at 8000 Hz, and
        // falls the same way at the end.
        for (int64_t i = 0; i < length; ++i) {
            // Short ramps keep the joins free of clicks.
            double const ramp = std::min({1.0, double(i + 1) / 40.0, double(length - i) / 40.0});
            double v = 0.0;
            for (size_t h = 0; h < frequency.size(); ++h) {
                v += amplitude[h] * im[h];
                // The new real part waits in r because the next line still needs the old one.
                double const r = re[h] * step_re[h] - im[h] * step_im[h];
                im[h] = re[h] * step_im[h] + im[h] * step_re[h];
                re[h] = r;
            }
            signal[size_t(segment.begin + i)] = scale * ramp * v;
        }
        for (int64_t i = segment.begin; i < segment.end; ++i)
            energy += signal[size_t(i)] * signal[size_t(i)];
        speech += length;
    }
    // The random range is added in decibels and then turned into a factor: -20 dB gives 0.1.
    double const level =
        std::pow(10.0, (conditions.level_db +
                        draw.uniform(-conditions.level_range_db, conditions.level_range_db)) /
                           20.0);
    // Measured on the finished speech with its ramps. An utterance without speech takes the
    // nominal level, so its noise is still defined.
    double const speech_rms = speech > 0 ? std::sqrt(energy / double(speech)) : nominal;
    // At 10 dB the noise has about 0.316 times the RMS of the speech.
    double const noise = speech_rms * std::pow(10.0, -conditions.snr_db / 20.0);
    utterance.samples.resize(signal.size());
    for (size_t i = 0; i < signal.size(); ++i) {
        // The level applies to speech and noise together, so a quieter utterance keeps its
        // signal-to-noise ratio.
        double const v = level * (signal[i] + noise * draw.normal());
        // Limited before the conversion, since converting a double outside the range of int16_t is
        // undefined.
        utterance.samples[i] = int16_t(std::max(-32768.0, std::min(32767.0, std::round(v))));
    }
    return utterance;
}

ToneUtterance GenerateRandomToneUtterance(ToneLanguage const& language, int max_words,
                                          ToneConditions const& conditions, uint64_t seed)
{
    // The words come from a stream of their own, so choosing them takes no draws from the one that
    // shapes the audio under the same seed.
    Draw draw(seed ^ 0x5DEECE66Dull);
    // From 1 to max_words words, where a limit below 1 counts as 1. Words may repeat, also
    // directly after each other.
    std::vector<int> words(size_t(1 + draw.below(std::max(max_words, 1))));
    for (int& w : words)
        w = draw.below(int(language.words.size()));
    return GenerateToneUtterance(language, words, conditions, seed);
}

// Both the packages and the feature extraction for training start from this text, so a change to
// the front end's sections changes both and calls for newly trained models. The packages append
// text that sets some keys again, such as rec.modules, and count on the later setting. The
// connector's shift of 80 samples is 10 ms at 8000 Hz, in line with frame_size.
std::string ToneCompositionDescription()
{
    // One task: the PCM connector, power spectrum, mel cepstrum, running
    // mean normalisation (the energy against the utterance's own maximum,
    // no frame replaced for its level), the rank labeler and the grammar
    // search over the labeler's rank scores.  The labeler's beams are
    // wide enough that the tree's coarse levels prune nothing the leaves
    // would keep.  Every object of the package reaches its module through
    // "package_translate".
    std::string text =
        "language = Tone;\n"
        "frame_size = 10;\n"
        "sample_rate = 8000;\n"
        "tasks = rec;\n"
        "rec.connectors = pcm;\n"
        "rec.pcm.type = pcm_connector;\n"
        "rec.pcm.audio_format = short_linear;\n"
        "rec.pcm.frame_shift = 80;\n"
        "rec.modules = \"fft + cep + norm + labeler + search\";\n"
        "rec.producers = search;\n"
        "rec.fft.type = prod_fft;\n"
        "rec.fft.input.1.source = pcm_connector;\n"
        "rec.cep.type = prod_cep;\n"
        "rec.cep.input.1.source = fft;\n"
        "rec.norm.type = block_adaptive_mnr2;\n"
        "rec.norm.input.1.source = cep;\n"
        "rec.norm.c0_floor = -1000000;\n"
        "rec.norm.max_energy_floor = -1000000;\n"
        "rec.labeler.type = RLabelBQ;\n"
        "rec.labeler.input.1.source = norm;\n"
        "rec.labeler.delta_1 = 1000;\n"
        "rec.labeler.delta_2 = 1000;\n"
        "rec.search.type = ViteCore;\n"
        "rec.search.input.1.source = labeler;\n"
        "composition.search.source = search;\n"
        "package_translate.rec.norm.init_file = mnr_init;\n";
    return text;
}

namespace {

// The description as a parameter set.
Kado::ParamSet DescriptionParams()
{
    std::istringstream in(ToneCompositionDescription());
    return Kado::ParamSet(in, "tone", "tone");
}

// The section of one module of the task "rec".
Kado::ParamSet ModuleParams(Kado::ParamSet const& description, char const* module)
{
    Kado::ParamSet const task(description, "rec", true);
    return Kado::ParamSet(task, module, true);
}

std::unique_ptr<Kado::FrontEndCtrl<float>> MakeModule(
    Kado::ParamSet const& params, Kado::FrontEndItf<float>* input,
    std::vector<std::unique_ptr<Kado::FrontEnd<float>>>& types)
{
    // The module types are kept in the caller's list because the controllers made from them must
    // not outlive them. A type that cannot be made leaves a null entry and gives a null result.
    types.emplace_back(Kado::NewFrontEndG<float>(params));
    if (!types.back()) return nullptr;
    return std::unique_ptr<Kado::FrontEndCtrl<float>>(
        types.back()->new_front_end_ctrl(Kado::ParamSet(), input));
}

}  // namespace

// Runs the samples through the modules that the composition names and appends kToneDim values for
// each frame. With an empty init_mean the normaliser is left out and the plain cepstra come back;
// TrainToneModel computes the mean from those and then calls again with it.
bool ToneFeatures(std::vector<int16_t> const& samples, std::vector<float> const& init_mean,
                  std::vector<float>& features, std::string& error)
{
    features.clear();
    Kado::ParamSet const description = DescriptionParams();
    // The buffer grows with the utterance: 8000 samples at a shift of 80 ask for 100 + 16 = 116.
    Kado::ParamSet pcm_params = ModuleParams(description, "pcm");
    // The whole utterance is loaded before the first frame is read.
    pcm_params.insert("buffer.size", int(samples.size() / kToneShift) + 16);
    // The order of the declarations matters. Objects are destroyed in reverse, so each module goes
    // before its input, and the controllers go before the list of their types.
    Kado::Task task("tone_front_end");
    Kado::PcmConnector2 pcm(pcm_params, &task);
    std::vector<std::unique_ptr<Kado::FrontEnd<float>>> types;
    std::unique_ptr<Kado::FrontEndCtrl<float>> fft =
        MakeModule(ModuleParams(description, "fft"), &pcm, types);
    std::unique_ptr<Kado::FrontEndCtrl<float>> cep =
        fft ? MakeModule(ModuleParams(description, "cep"), fft.get(), types) : nullptr;
    if (!fft || !cep) {
        error = "the spectrum or cepstrum module could not be made";
        return false;
    }
    // The normaliser takes its initial mean from the object builder.
    Kado::PackageObjectBuilder builder;
    // The normaliser's parameters point into this string, so it is declared before norm and
    // outlives it.
    std::string const mean = PackedFloatVector(init_mean);
    std::unique_ptr<Kado::BlockAdaptiveMnr2> norm;
    if (!init_mean.empty()) {
        Kado::ParamSet norm_params = ModuleParams(description, "norm");
        norm_params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                           static_cast<Kado::ObjectBuilderItf*>(&builder));
        norm_params.insert("init_file.data", "void*", static_cast<void const*>(mean.data()));
        norm_params.insert("init_file.length", int(mean.size()));
        norm.reset(new Kado::BlockAdaptiveMnr2(norm_params, nullptr, cep.get()));
        // The constructor has no return value, so a mean it could not use shows up only here.
        if (norm->get_error_info().is_error()) {
            error = "normalisation: " + norm->get_error_info().get_message();
            return false;
        }
    }
    // Reading the last module pulls frames through all those before it.
    Kado::FrontEndCtrl<float>* last =
        norm ? static_cast<Kado::FrontEndCtrl<float>*>(norm.get()) : cep.get();
    // Opened from the source onwards, so each module finds its input open.
    if (!pcm.open_segment(Kado::ParamSet()) || !fft->open_segment(Kado::ParamSet()) ||
        !cep->open_segment(Kado::ParamSet()) || (norm && !norm->open_segment(Kado::ParamSet()))) {
        error = "the front end refused the segment: " + last->get_error_info().get_message();
        return false;
    }
    int const count = int(samples.size());
    // The whole utterance must be taken in one call, and a smaller count is treated as failure.
    // The second call brings no samples and has to return 0.
    if (pcm.load_data(samples.data(), count, false) != count || pcm.load_data(nullptr, 0, false)) {
        error = "the PCM connector refused audio: " + pcm.get_error_info().get_message();
        return false;
    }
    std::vector<float> frame(kToneDim);
    int rc = Kado::statusOkE;
    while ((rc = last->read_frame(frame.data(), false, nullptr)) == Kado::statusOkE)
        features.insert(features.end(), frame.begin(), frame.end());
    // The end of the stream is the one good way out of the loop; with another status the features
    // would be incomplete.
    if (rc != Kado::statusEofE) {
        error = "the front end stopped: " + last->get_error_info().get_message();
        return false;
    }
    if (last->get_dim() != kToneDim) {
        error = "the front end gives " + std::to_string(last->get_dim()) + " coefficients";
        return false;
    }
    // Closed in the opposite order, the reader before its input.
    if (norm) norm->close_segment();
    cep->close_segment();
    fft->close_segment();
    pcm.close_segment();
    return true;
}

namespace {

// k-means of the frames (rows of kToneDim) into k Gaussians, from evenly
// spread starting rows; variances floored.
std::vector<LabelerGaussian> Cluster(std::vector<float> const& rows, int leaf, int k, int rounds)
{
    int64_t const n = int64_t(rows.size()) / kToneDim;
    // Asks for 4 * kToneDim frames a Gaussian on average, but makes at least one. With 13
    // coefficients, 200 frames allow 200 / 52 = 3 Gaussians even if more are wanted. There must be
    // at least one row, since the centres start from rows.
    k = int(std::max<int64_t>(1, std::min<int64_t>(k, n / (4 * kToneDim))));
    std::vector<std::vector<double>> centres(static_cast<size_t>(k), std::vector<double>(kToneDim));
    // For 100 rows and 4 centres these are rows 0, 25, 50 and 75. No random choice is involved, so
    // the same rows give the same Gaussians.
    for (int c = 0; c < k; ++c)
        for (int d = 0; d < kToneDim; ++d)
            centres[size_t(c)][size_t(d)] = rows[size_t((n * c / k) * kToneDim + d)];
    std::vector<int> owner(size_t(n), 0);
    for (int round = 0; round <= rounds; ++round) {
        for (int64_t i = 0; i < n; ++i) {
            double best = std::numeric_limits<double>::max();
            for (int c = 0; c < k; ++c) {
                double s = 0.0;
                for (int d = 0; d < kToneDim; ++d) {
                    double const e = rows[size_t(i * kToneDim + d)] - centres[size_t(c)][size_t(d)];
                    s += e * e;
                }
                // On equal distance the lower centre wins, as the comparison is strict.
                if (s < best) best = s, owner[size_t(i)] = c;
            }
        }
        // The last pass only assigns, so the owners used below belong to the final centres.
        if (round == rounds) break;
        std::vector<std::vector<double>> sums(size_t(k), std::vector<double>(kToneDim, 0.0));
        std::vector<int64_t> counts(size_t(k), 0);
        for (int64_t i = 0; i < n; ++i) {
            ++counts[size_t(owner[size_t(i)])];
            for (int d = 0; d < kToneDim; ++d)
                sums[size_t(owner[size_t(i)])][size_t(d)] += rows[size_t(i * kToneDim + d)];
        }
        // A centre that owns no frames stays where it was, which also avoids a division by 0.
        for (int c = 0; c < k; ++c)
            if (counts[size_t(c)] > 0)
                for (int d = 0; d < kToneDim; ++d)
                    centres[size_t(c)][size_t(d)] = sums[size_t(c)][size_t(d)] / counts[size_t(c)];
    }
    std::vector<LabelerGaussian> out;
    for (int c = 0; c < k; ++c) {
        LabelerGaussian g;
        g.leaf = leaf;
        // Class 0 is silence, class 1 speech.
        g.cls = ToneLanguage::IsSilenceLeaf(leaf) ? 0 : 1;
        g.mean.assign(kToneDim, 0.0);
        g.var.assign(kToneDim, 0.0);
        int64_t count = 0;
        for (int64_t i = 0; i < n; ++i) {
            if (owner[size_t(i)] != c) continue;
            ++count;
            for (int d = 0; d < kToneDim; ++d)
                g.mean[size_t(d)] += rows[size_t(i * kToneDim + d)];
        }
        // A single frame has no variance to estimate, so its cluster is dropped. The weights of
        // the others are not raised to make up for it: with one frame of 200 dropped they add up
        // to 0.995.
        if (count < 2) continue;
        for (double& m : g.mean)
            m /= double(count);
        for (int64_t i = 0; i < n; ++i) {
            if (owner[size_t(i)] != c) continue;
            for (int d = 0; d < kToneDim; ++d) {
                double const e = rows[size_t(i * kToneDim + d)] - g.mean[size_t(d)];
                g.var[size_t(d)] += e * e;
            }
        }
        // A coefficient that hardly moves within a cluster would have a variance near 0, and its
        // Gaussian would score without bound.
        for (double& v : g.var)
            v = std::max(v / double(count), 1e-3);
        g.weight = double(count) / double(n);
        out.push_back(g);
    }
    return out;
}

// The factor on the weights of each further state of silence.
double const kSilenceStateWeight = 0.9;

}  // namespace

// Goes over the training utterances twice: once for the mean of the plain cepstra, once to collect
// normalised frames by leaf. It then fills the recipe with each leaf's Gaussians and transitions.
// On failure init_mean and recipe may be partly filled.
bool TrainToneModel(ToneLanguage const& language, ToneTraining const& training,
                    LabelerModelRecipe& recipe, std::vector<float>& init_mean, std::string& error)
{
    // Makes utterance u afresh from its seed, so both passes hear the same audio without keeping
    // it in memory. Training seeds are spaced 1000003 apart, so neighbouring ones share no
    // utterance up to that many.
    auto utterance_of = [&](int u) {
        return GenerateRandomToneUtterance(language, 3, training.conditions,
                                           training.seed * 1000003ull + uint64_t(u));
    };
    // The normaliser's initial mean: the average cepstrum of the training
    // audio before normalisation.
    std::vector<double> sum(kToneDim, 0.0);
    int64_t counted = 0;
    init_mean.clear();
    for (int u = 0; u < training.utterances; ++u) {
        std::vector<float> cepstra;
        // The empty mean switches the normaliser off.
        if (!ToneFeatures(utterance_of(u).samples, {}, cepstra, error)) return false;
        // The values of a frame lie side by side, so the remainder is the coefficient's index.
        for (size_t i = 0; i < cepstra.size(); ++i)
            sum[i % kToneDim] += cepstra[i];
        counted += int64_t(cepstra.size()) / kToneDim;
    }
    if (counted == 0) {
        error = "no training frames";
        return false;
    }
    for (double v : sum)
        init_mean.push_back(float(v / double(counted)));

    int const leaves = language.leaves();
    std::vector<std::vector<float>> rows(static_cast<size_t>(leaves));
    // Frames spent in each leaf and the visits, for the transitions.
    std::vector<int64_t> frames_in(size_t(leaves), 0), visits(size_t(leaves), 0);
    for (int u = 0; u < training.utterances; ++u) {
        ToneUtterance const utterance = utterance_of(u);
        std::vector<float> features;
        if (!ToneFeatures(utterance.samples, init_mean, features, error)) return false;
        int64_t const frames = int64_t(features.size()) / kToneDim;
        std::vector<int> const labels = utterance.frame_leaves(frames);
        for (int64_t f = 0; f < frames; ++f) {
            int const leaf = labels[size_t(f)];
            rows[size_t(leaf)].insert(rows[size_t(leaf)].end(), features.begin() + f * kToneDim,
                                      features.begin() + (f + 1) * kToneDim);
            ++frames_in[size_t(leaf)];
            // A visit starts where the leaf changes and at the first frame of each utterance, even
            // if the utterance before ended in the same leaf.
            if (f == 0 || labels[size_t(f - 1)] != leaf) ++visits[size_t(leaf)];
        }
    }
    recipe = LabelerModelRecipe();
    recipe.dim = kToneDim;
    recipe.bands = kToneDim;
    recipe.atoms = 256;
    recipe.num_leaves = leaves;
    // A small model: the labeler's tree keeps every prototype of its lower
    // levels (the beams are in the composition description).
    recipe.n1 = 8;
    recipe.n2 = 32;
    recipe.level1_cutoff = 32;
    for (int leaf = 0; leaf < leaves; ++leaf) {
        // The rows hold single coefficients, so this asks for 8 frames.
        if (rows[size_t(leaf)].size() < size_t(8 * kToneDim)) {
            error = "too few training frames for leaf " + std::to_string(leaf);
            return false;
        }
        if (!ToneLanguage::IsSilenceLeaf(leaf)) {
            for (LabelerGaussian& g : Cluster(rows[size_t(leaf)], leaf,
                                              training.gaussians_per_state, training.kmeans_rounds))
                recipe.gaussians.push_back(std::move(g));
        } else if (leaf == 0) {
            // Silence's states are one sound: its leaves share the
            // Gaussians of all its frames, each a little less likely than
            // the one before, so that they rank in a fixed order (silence,
            // then its second and third states) instead of by chance.
            std::vector<float> pooled;
            // The first kToneStates leaves are silence's states. All their Gaussians are added
            // when the loop is at leaf 0; the other silence leaves add none but still pass the
            // frame check and get their transitions.
            for (int s = 0; s < kToneStates; ++s)
                pooled.insert(pooled.end(), rows[size_t(s)].begin(), rows[size_t(s)].end());
            std::vector<LabelerGaussian> const silence =
                Cluster(pooled, 0, training.gaussians_per_state, training.kmeans_rounds);
            for (int s = 0; s < kToneStates; ++s) {
                for (LabelerGaussian g : silence) {
                    g.leaf = ToneLanguage::Leaf(0, s);
                    // The factors are 1, 0.9 and 0.81 for the three states.
                    g.weight *= std::pow(kSilenceStateWeight, s);
                    recipe.gaussians.push_back(std::move(g));
                }
            }
        }
        // The average number of frames in one visit, not a probability. Its inverse becomes the
        // chance of leaving: 120 frames in 20 visits give 6, so the leaf is left with 1/6 and
        // repeated with 5/6. A leaf without visits is kept from dividing by 0.
        double const stay =
            double(frames_in[size_t(leaf)]) / double(std::max<int64_t>(visits[size_t(leaf)], 1));
        double const next = 1.0 / std::max(stay, 1.0);
        recipe.transitions.emplace_back(1.0 - next, next);
    }
    // Rounded up to a multiple of 4, so 121 Gaussians give 124 and no prototype is cut off.
    recipe.level2_cutoff = (int32_t(recipe.gaussians.size()) + 3) / 4 * 4;
    return true;
}

namespace {

// The package image: the composition description with the translation of
// the labeler's objects, then text; the labeler's objects, the normaliser's
// mean and the extra objects, each under prefix and a dot.
std::vector<uint32_t> PackageImageS(LabelerModel const& model, std::vector<float> const& init_mean,
                                    std::string const& extra_text,
                                    std::vector<PackedObject> const& extra,
                                    std::string const& prefix,
                                    std::vector<PackedObject> const& adaptation = {})
{
    Kado::PackageBuilder package;
    std::string text = ToneCompositionDescription();
    // The labeler's objects under its section; the transition model at the
    // top, where the composition's acoustic model reads it.
    for (std::string const& name : LabelerObjectNames(model)) {
        // For example, "transition_model" is translated at the top level, while a name outside
        // these two goes under "package_translate.rec.labeler.".
        bool const shared = name == "transition_model" || name == "cpmapp";
        text += "package_translate." + std::string(shared ? "" : "rec.labeler.") + name + " = " +
                name + ";\n";
    }
    // Comes last so that it can replace settings of the description.
    text += extra_text;
    package.addParamString(text, nullptr);
    AddLabelerModel(package, model, "");
    // The name "mnr_init" has to match the translation of the normaliser's init_file in the
    // description.
    std::string const mean = PackedFloatVector(init_mean);
    package.copyComponent("LIST", mean.data(), int(mean.size()), "mnr_init");
    // An empty list adds nothing, so packages without a transducer or adaptation data carry no
    // trace of them.
    if (!extra.empty()) AddTransducer(package, extra, prefix);
    if (!adaptation.empty()) AddTransducer(package, adaptation, "tone_adaptation");
    package.finalize();
    // The builder counts bytes and the image holds 4-byte words. The size is read after finalize,
    // when the contents are complete.
    std::vector<uint32_t> image(size_t(package.size()) / 4);
    package.dump(image.data(), package.size());
    return image;
}

}  // namespace

// Trains, builds the labeler's model and packs it. If one of these steps fails, image keeps what
// it held before.
bool TrainTonePackage(ToneLanguage const& language, ToneTraining const& training,
                      std::vector<uint32_t>& image, std::string& error)
{
    LabelerModelRecipe recipe;
    std::vector<float> mean;
    LabelerModel model;
    if (!TrainToneModel(language, training, recipe, mean, error) ||
        !BuildLabelerModel(recipe, model, error))
        return false;
    image = TonePackageImage(model, mean);
    return true;
}

namespace {

// The speech gate of TonePackageImage.
std::string ToneGateText()
{
    // The language's search ends its utterances and no speech detector
    // marks its frames: the gate reads the PCM connector's frames as both
    // its data and its detector stream, every frame reads as speech, and
    // the gate hands each utterance's audio, all of it, to the engine's
    // client to be saved, while the spectrum reads the frames it read from
    // the connector before.  The composition has its end-pointed audio.
    return "rec.modules = \"gate + fft + cep + norm + labeler + search\";\n"
           "rec.gate.type = spdet_filter;\n"
           "rec.gate.input.1.source = pcm_connector;\n"
           "rec.gate.input.2.source = pcm_connector;\n"
           "rec.gate.input.2.name = primary;\n"
           "rec.gate.make_save_audio_callback = true;\n"
           "rec.fft.input.1.source = gate;\n"
           "composition.endpointed_audio.source = gate;\n";
}

}  // namespace

// The plain recognition package, the only one here with the gate. The caller's text follows the
// gate's, so it can change the module list again.
std::vector<uint32_t> TonePackageImage(LabelerModel const& model,
                                       std::vector<float> const& init_mean,
                                       std::string const& extra_text)
{
    return PackageImageS(model, init_mean, ToneGateText() + extra_text, {}, "");
}

namespace {

// Writes the word list that both grammars share: silence as unit 0 under the name sil, then each
// word with its units.
void WriteWords(std::ostringstream& out, ToneLanguage const& language)
{
    out << "word sil * 0\n";
    for (ToneWord const& word : language.words) {
        out << "word " << word.spelling;
        for (int unit : word.units)
            out << ' ' << unit;
        out << '\n';
    }
}

}  // namespace

// A chain of four nodes in which 1 to 2 carries the word. The edges from 0 to 1 and from 2 to 3
// exist twice, with silence and with <epsilon>, and that makes the silence optional.
std::string ToneIsolatedGrammar(ToneLanguage const& language)
{
    std::ostringstream out;
    out << "# One word, optional silence before and after.\nnulls 4\n";
    WriteWords(out, language);
    out << "edge 0 1 sil\nedge 0 1 <epsilon>\n";
    for (ToneWord const& word : language.words)
        out << "edge 1 2 " << word.spelling << '\n';
    out << "edge 2 3 sil\nedge 2 3 <epsilon>\nstart 0\nfinal 3\n";
    return out.str();
}

std::string ToneSequenceGrammar(ToneLanguage const& language, int max_words)
{
    // Null 2k: after k words; 2k + 1: after the optional silence behind them.
    std::ostringstream out;
    // With max_words = 2 there are 6 nodes: 0 to 1 silence, 1 to 2 a word, 2 to 3 silence, 3 to 4
    // a word, 4 to 5 silence.
    out << "# 1 .. " << max_words << " words, optional silence between.\nnulls "
        << 2 * (max_words + 1) << '\n';
    WriteWords(out, language);
    for (int k = 0; k <= max_words; ++k) {
        out << "edge " << 2 * k << ' ' << 2 * k + 1 << " sil\n";
        out << "edge " << 2 * k << ' ' << 2 * k + 1 << " <epsilon>\n";
        // After the last word there is only the optional silence.
        if (k < max_words)
            for (ToneWord const& word : language.words)
                out << "edge " << 2 * k + 1 << ' ' << 2 * k + 2 << ' ' << word.spelling << '\n';
    }
    out << "start 0\n";
    // Node 1 is left out, so an utterance without words is not accepted. With max_words = 2 the
    // final nodes are 3 and 5.
    for (int k = 1; k <= max_words; ++k)
        out << "final " << 2 * k + 1 << '\n';
    return out.str();
}

namespace {

// Joins the caller's root rule with the list of words it refers to as <word>. The root text must
// end its own rule, as the list follows directly. Silence does not appear in these rules, unlike
// in the node and edge grammars above.
std::string ToneRules(ToneLanguage const& language, std::string const& root)
{
    std::ostringstream out;
    out << "format semantics/1.0;\nlanguage " << kToneLanguageName << ";\n" << root << "<word> =";
    for (size_t i = 0; i < language.words.size(); ++i)
        out << (i ? " | " : " ") << QuoteGrammarWord(language.words[i].spelling);
    out << ";\n";
    return out.str();
}

}  // namespace

std::string ToneIsolatedRules(ToneLanguage const& language)
{
    return ToneRules(language, "<isolated> = <word>;\n");
}

std::string ToneSequenceRules(ToneLanguage const& language, int max_words)
{
    // A limit of 5 writes <word>{1,5}: at least one word, at most five.
    return ToneRules(language, "<sequence> = <word>{1," + std::to_string(max_words) + "};\n");
}

std::string ToneLeafTable(ToneLanguage const& language)
{
    // Silence is one state of the grammar search, its first leaf: the
    // search passes over frames the labeler marks as silence, which can
    // leave a pause a single frame.
    std::ostringstream out;
    out << "0 " << ToneLanguage::Leaf(0, 0) << '\n';
    // A speech unit's line is its number followed by its leaves in the order of its states.
    for (int u = 1; u <= language.units; ++u) {
        out << u;
        for (int s = 0; s < kToneStates; ++s)
            out << ' ' << ToneLanguage::Leaf(u, s);
        out << '\n';
    }
    return out.str();
}

// Builds a transducer in which phone u is unit u, with one arc for each state. An empty result
// means that the recipe was refused.
std::vector<PackedObject> ToneTransducer(ToneLanguage const& language)
{
    TransducerRecipe recipe;
    for (int u = 0; u <= language.units; ++u) {
        recipe.phones.push_back(u == 0 ? std::string("X") : "T" + std::to_string(u));
        std::vector<ArcRun> runs;
        for (int s = 0; s < kToneStates; ++s)
            runs.push_back({ToneLanguage::Leaf(u, s), 1});
        recipe.arcs.push_back(runs);
    }
    // The boundary has no arcs and comes last. Placed earlier, it would shift the phone numbers
    // away from the unit numbers that TonePhoneTable writes.
    recipe.phones.push_back("|");
    recipe.arcs.push_back({});
    // One leaf a tree: alloarc a is arc a, the acoustic leaf a.
    for (int leaf = 0; leaf < language.leaves(); ++leaf)
        recipe.trees.push_back(std::make_shared<TransducerTree const>(Leaf()));
    TransducerObjects objects;
    std::string error;
    if (!BuildTransducer(recipe, objects, error)) return {};
    return PackTransducer(objects);
}

// Units and phones have equal numbers here because ToneTransducer adds its phones in unit order,
// with the boundary right after them. A change to that order has to be made here too.
std::string TonePhoneTable(ToneLanguage const& language)
{
    std::ostringstream out;
    for (int u = 0; u <= language.units; ++u)
        out << u << ' ' << u << '\n';
    out << "boundary " << language.units + 1 << '\n';
    return out.str();
}

std::vector<uint32_t> ToneAligningPackageImage(ToneLanguage const& language,
                                               LabelerModel const& model,
                                               std::vector<float> const& init_mean,
                                               std::string const& extra_text)
{
    // Puts the aligner between the labeler and the search. The search keeps the labeler as its
    // first input, takes the aligner as its second and the labeler once more as its third.
    std::string text =
        "rec.modules = \"fft + cep + norm + labeler + align + search\";\n"
        "rec.align.type = align_ctrl;\n"
        "rec.align.input.1.source = labeler;\n"
        "rec.search.input.2.source = align;\n"
        "rec.search.input.3.source = labeler;\n"
        "rec.search.input.3.name = tertiary;\n";
    std::vector<PackedObject> const transducer = ToneTransducer(language);
    // These entries lead the aligner's names to the packed objects. The prefix "tone_transducer"
    // has to be the one given to PackageImageS below.
    for (PackedObject const& object : transducer)
        text += "package_translate.rec.align.StateGraphBuilder.BsfTrans_Files." + object.name +
                " = tone_transducer." + object.name + ";\n";
    return PackageImageS(model, init_mean, text + extra_text, transducer, "tone_transducer");
}

std::vector<PackedObject> ToneStackTransducer(ToneLanguage const& language)
{
    TransducerRecipe recipe;
    std::vector<ArcRun> silence;
    for (int s = 0; s < kToneStates; ++s)
        silence.push_back({ToneLanguage::Leaf(0, s), 1});
    // The order differs from ToneTransducer's: the boundary is phone 0, "D$" and "X" follow with
    // silence's arcs, and unit u becomes phone u + 2. The table of TonePhoneTable therefore does
    // not fit this transducer.
    recipe.phones = {"|", "D$", "X"};
    recipe.arcs = {{}, silence, silence};
    for (int u = 1; u <= language.units; ++u) {
        recipe.phones.push_back("T" + std::to_string(u));
        std::vector<ArcRun> runs;
        for (int s = 0; s < kToneStates; ++s)
            runs.push_back({ToneLanguage::Leaf(u, s), 1});
        recipe.arcs.push_back(runs);
    }
    for (int leaf = 0; leaf < language.leaves(); ++leaf)
        recipe.trees.push_back(std::make_shared<TransducerTree const>(Leaf()));
    TransducerObjects objects;
    std::string error;
    // The check for nodes comes first because the next step changes the first one.
    if (!BuildTransducer(recipe, objects, error) || objects.nodes.empty()) return {};
    objects.nodes[0].iNoM = std::min(objects.nodes[0].iNoM, -1);
    return PackTransducer(objects);
}

int ToneArcsPerFrame(ToneLanguage const& language) { return language.leaves(); }

std::vector<uint32_t> ToneStackPackageImage(ToneLanguage const& language, LabelerModel const& model,
                                            std::vector<float> const& init_mean,
                                            std::vector<float> const& rank_probabilities,
                                            std::string const& extra_text)
{
    // The labeler lists up to every leaf; the stack decoder reads the list
    // as its rank stream (input 1) and the labeler's scores (input 2).
    // Every rank has its probability; the element after the last rank is
    // the floor both matchers give a leaf the list does not name (the
    // labeler's Gaussian selection leaves some leaves unscored, and a
    // phone without arcs of its own, D$, is never named).
    int const arcs = ToneArcsPerFrame(language);
    // One number sets the list length, the number of rank probabilities and both minimum
    // positions, so they cannot drift apart.
    std::string const n = std::to_string(arcs);
    std::string text = "rec.labeler.rank_cutoff = " + n +
                       ";\n"
                       "rec.search.type = stack;\n"
                       "rec.search.input.1.source = labeler;\n"
                       "rec.search.input.1.name = quaternary;\n"
                       "rec.search.input.2.source = labeler;\n"
                       "rec.search.Arcs_Per_Frame = " +
                       n + ";\nrec.search.Num_Rank_Probs = " + n +
                       ";\nrec.search.Min_Position_FM = " + n +
                       ";\nrec.search.Min_Position_DM = " + n +
                       ";\n"
                       "rec.search.rank_prob_file = rank_prob_file;\n"
                       "rec.search.tail_file = tail_file;\n";
    std::vector<PackedObject> objects = ToneStackTransducer(language);
    objects.push_back(RankProbObject(rank_probabilities));
    // A square table with one row and column more than there are leaves, filled with 1: for 33
    // leaves, 34 * 34 = 1156 values.
    objects.push_back(TailObject(std::vector<float>(size_t((arcs + 1) * (arcs + 1)), 1.0f)));
    // The two rank tables are read directly by the search, the transducer's objects under
    // "BsfTrans_Files.".
    for (PackedObject const& object : objects)
        text += "package_translate.rec.search." +
                std::string(object.name == "rank_prob_file" || object.name == "tail_file"
                                ? ""
                                : "BsfTrans_Files.") +
                object.name + " = tone_stack." + object.name + ";\n";
    return PackageImageS(model, init_mean, text + extra_text, objects, "tone_stack");
}

// Makes the two objects that feature adaptation needs: the Gaussians of the recipe grouped by
// leaf, and a preconditioner from statistics of generated speech. The utterances have the same
// seeds as in training, and their known segments supply the leaf of each frame. On failure out may
// already hold the first object.
bool ToneAdaptationObjects(ToneLanguage const& language, LabelerModelRecipe const& recipe,
                           std::vector<float> const& init_mean, ToneTraining const& training,
                           int utterances, ToneAdaptation& out, std::string& error)
{
    out = ToneAdaptation();
    ExpModelRecipe classes;
    classes.dim = kToneDim;
    classes.classes.resize(size_t(language.leaves()));
    for (LabelerGaussian const& g : recipe.gaussians) {
        if (g.leaf < 0 || g.leaf >= language.leaves() || int(g.mean.size()) != kToneDim) {
            error = "a Gaussian of the recipe is not one of the language's leaves";
            return false;
        }
        classes.classes[size_t(g.leaf)].push_back({g.weight, g.mean, g.var});
    }
    // A frame may be labelled with any leaf, so each one needs at least one Gaussian.
    for (auto const& leaf : classes.classes) {
        if (leaf.empty()) {
            error = "a leaf of the language has no Gaussian";
            return false;
        }
    }
    out.expmodel = ExpModelBlob(classes);

    // The statistics go through the model as the library reads it.
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
    params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<Kado::ObjectBuilderItf*>(&builder));
    // The parameters point into out.expmodel, which must not change while the model reads it.
    params.insert("expmodel_file.data", "void*", static_cast<void const*>(out.expmodel.data()));
    params.insert("expmodel_file.length", int(out.expmodel.size()));
    Kado::ExpModel model;
    if (!model.init(params)) {
        error = "the adaptation model: " + model.get_error_info().get_message();
        return false;
    }
    Kado::Fmllr<Kado::ExpModel> stats(kToneDim, &model, Kado::ParamSet(), 10);
    Kado::FeatBuffer& buffer = stats.bufferM;
    // Adds the buffered frames to the statistics and their count to betaM.
    auto fold = [&] {
        stats.betaM += buffer.update_stats(stats.gM, stats.kM, &model, stats.thresholdM);
    };
    for (int u = 0; u < utterances; ++u) {
        ToneUtterance const utterance = GenerateRandomToneUtterance(
            language, 3, training.conditions, training.seed * 1000003ull + uint64_t(u));
        std::vector<float> features;
        if (!ToneFeatures(utterance.samples, init_mean, features, error)) return false;
        int64_t const frames = int64_t(features.size()) / kToneDim;
        std::vector<int> const labels = utterance.frame_leaves(frames);
        for (int64_t f = 0; f < frames; ++f) {
            float const* x = features.data() + f * kToneDim;
            // The same vector is passed twice because no transform has been applied yet.
            buffer.store(x, labels[size_t(f)], x);
            // Folded as soon as it is full, so the next store finds room.
            if (buffer.cur_buf_size == buffer.max_buf_size) fold();
        }
    }
    // Takes in the frames left since the last full buffer; without it a short run would have no
    // statistics at all.
    fold();
    if (stats.betaM <= 0.0f) {
        error = "no statistics for the preconditioner";
        return false;
    }
    // The identity, transposed: A^T = I, then b = 0.
    int const e = kToneDim + 1;
    // One row for each coefficient and a last row for the offset b. With 13 coefficients these are
    // 14 rows of 13, 182 values, with ones at (i, i) and the last row left at 0.
    std::vector<float> wt(size_t(e) * kToneDim, 0.0f);
    for (int i = 0; i < kToneDim; ++i)
        wt[size_t(i) * kToneDim + size_t(i)] = 1.0f;
    std::vector<float> p(size_t(kToneDim) * size_t(e), 0.0f);
    if (stats.update_preconditioner(wt.data(), p.data()) != 0) {
        error = "the preconditioner could not be computed";
        return false;
    }
    // Written as a negation so that a NaN, for which every comparison is false, is refused too;
    // the second test catches infinity.
    for (float v : p) {
        if (!(v > 0.0f) || !std::isfinite(v)) {
            error = "the preconditioner has a value that is not positive";
            return false;
        }
    }
    out.preconditioner = PackedFloatVector(p);
    return true;
}

std::vector<uint32_t> ToneAdaptingPackageImage(ToneLanguage const& language,
                                               LabelerModel const& model,
                                               std::vector<float> const& init_mean,
                                               ToneAdaptation const& adaptation,
                                               std::string const& extra_text)
{
    // The labeler reads the adapted features; the unadapted ones stay in
    // "features" for the statistics.  The buffers keep every frame of the
    // utterance for the control, which reads them after the search.
    std::string text =
        "tasks = \"rec + adapt\";\n"
        "rec.modules = \"fft + cep + norm + features + fmllr_mul + adapted + labeler + align + "
        "search\";\n"
        "rec.features.type = frame_buffer_float;\n"
        "rec.features.input.1.source = norm;\n"
        "rec.features.compression_lag = -1;\n"
        "rec.fmllr_mul.type = matrix_mul;\n"
        "rec.fmllr_mul.input.1.source = features;\n"
        "rec.fmllr_mul.number_context_frames = 0;\n"
        "rec.fmllr_mul.matrix_extended = true;\n"
        "rec.adapted.type = frame_buffer_float;\n"
        "rec.adapted.input.1.source = fmllr_mul;\n"
        "rec.adapted.compression_lag = -1;\n"
        "rec.labeler.input.1.source = adapted;\n"
        "rec.align.type = align_ctrl;\n"
        "rec.align.input.1.source = labeler;\n"
        "adapt.modules = fmllr_ctrl;\n"
        "adapt.producers = fmllr_ctrl;\n"
        "adapt.fmllr_ctrl.type = fmllr_ctrl;\n"
        "adapt.fmllr_ctrl.input.1.source = features;\n"
        "adapt.fmllr_ctrl.input.1.name = secondary;\n"
        "adapt.fmllr_ctrl.input.2.source = adapted;\n"
        "adapt.fmllr_ctrl.input.2.name = secondary;\n"
        "adapt.fmllr_ctrl.input.3.source = search;\n"
        "adapt.fmllr_ctrl.input.4.source = align;\n"
        // 182 parameters want a few hundred frames before the first
        // estimate; the energy's coupling into the other cepstra takes
        // single elements well beyond 1 on normal speech.
        "adapt.fmllr_ctrl.min_num_frames_for_fmaplr_update = 600;\n"
        "adapt.fmllr_ctrl.max_delta_from_identity = 3.0;\n"
        "package_translate.adapt.fmllr_ctrl.expmodel_file = tone_adaptation.expmodel;\n"
        "package_translate.adapt.fmllr_ctrl.preconditioner_file = "
        "tone_adaptation.preconditioner;\n";
    std::vector<PackedObject> const transducer = ToneTransducer(language);
    for (PackedObject const& object : transducer)
        text += "package_translate.rec.align.StateGraphBuilder.BsfTrans_Files." + object.name +
                " = tone_transducer." + object.name + ";\n";
    // These names, with the prefix "tone_adaptation" that PackageImageS gives them, must match the
    // two package_translate entries for fmllr_ctrl above.
    std::vector<PackedObject> const objects = {
        {"expmodel", "ExpModel", adaptation.expmodel},
        {"preconditioner", "vector_float", adaptation.preconditioner}};
    return PackageImageS(model, init_mean, text + extra_text, transducer, "tone_transducer",
                         objects);
}

}  // namespace kado_tools
