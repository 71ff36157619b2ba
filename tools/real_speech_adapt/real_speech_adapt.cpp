#include "real_speech_adapt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "adaptation_objects.h"
#include "align_ctrl_kado.h"
#include "clock_timer.h"
#include "engine_composition_kado.h"
#include "file_header_kado.h"
#include "file_object_builder_kado.h"
#include "fmllr_ctrl_kado.h"
#include "matrix_util_kado.h"
#include "model_files.h"
#include "rank_table.h"
#include "real_speech.h"
#include "resample.h"
#include "speech_set.h"
#include "transducer.h"

namespace kado_tools {

namespace {
namespace real_speech_adapt {

Kado::CtrlBase* Control(Kado::KadoLxEngine& engine, std::string const& name)
{
    Kado::EngineComposition* composition = engine.get_active_composition();
    if (!composition) return nullptr;
    Kado::CtrlContainer& controls = composition->get_controls();
    for (size_t i = 0; i < controls.size(); ++i)
        if (controls.get_names()[i] == name) return controls.get_controls()[i];
    return nullptr;
}

// Every frame of a frame buffer of the composition, read from its start.
std::vector<std::vector<float>> Frames(Kado::KadoLxEngine& engine, std::string const& name)
{
    std::vector<std::vector<float>> frames;
    auto* stream = dynamic_cast<Kado::FrontEndItf<float>*>(Control(engine, name));
    if (!stream || !stream->set_frame_index(0)) return frames;
    std::vector<float> frame(size_t(stream->get_dim()));
    while (stream->read_frame(frame.data(), false, nullptr) == Kado::statusOkE)
        frames.push_back(frame);
    return frames;
}

double Distance(Kado::Matrix<float> const* w)
{
    if (!w) return 0.0;
    double d = 0.0;
    for (uint32_t i = 0; i < w->x_size(); ++i)
        for (uint32_t j = 0; j < w->x_size() && j < w->y_size(); ++j)
            d = std::max(d, std::fabs(double((*w)(i, j)) - (i == j ? 1.0 : 0.0)));
    return d;
}

// log |det A| of the square part of a transform; 0 for none.
double LogDeterminant(Kado::Matrix<float> const& w)
{
    uint32_t const n = w.x_size();
    if (n == 0 || w.y_size() < n) return 0.0;
    std::vector<float> a(size_t(n) * n);
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < n; ++j)
            a[size_t(i) * n + j] = w(i, j);
    float logdet = 0.0f;
    if (Kado::inverse_gen(int(n), a.data(), int(n), logdet) != 0) return 0.0;
    return double(logdet);
}

bool Link(std::string const& target, std::string const& link, std::string& error)
{
    std::remove(link.c_str());
    if (symlink(target.c_str(), link.c_str()) != 0) {
        error = "cannot link " + link + " to " + target;
        return false;
    }
    return true;
}

std::string Absolute(std::string const& path)
{
    if (!path.empty() && path[0] == '/') return path;
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) return path;
    return std::string(buffer) + "/" + path;
}

// The body of an object file (what follows its header), as a package
// member holds it.
bool ObjectBody(std::string const& path, std::string& body, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    std::string type;
    bool little = true;
    if (!in || !Kado::read_header(in, type, little, nullptr, nullptr)) {
        error = "cannot read the object file " + path;
        return false;
    }
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (body.empty()) {
        error = "the object file " + path + " is empty";
        return false;
    }
    return true;
}

// An "ExpModel" object file's body holds its matrix's column count before
// its row count; a package member (a packed object) the row count first.
bool ExpModelFileToMember(std::string& body, std::string& error)
{
    int32_t map = 0;
    if (body.size() >= 4) std::memcpy(&map, body.data(), 4);
    size_t const at = 4 * (size_t(map) + 1);
    if (map < 1 || body.size() < at + 8) {
        error = "the adaptation model's object file is too short";
        return false;
    }
    char* const counts = &body[at];
    std::swap_ranges(counts, counts + 4, counts + 4);
    return true;
}

bool Items(std::vector<DictationFile> const& files, std::vector<AdaptItem>& plain,
           std::vector<AdaptItem>& shifted, std::string& error)
{
    for (DictationFile const& f : files) {
        AdaptItem item{f.name, f.reference, {}};
        if (!ReadRecording(f.path, item.samples, error)) return false;
        AdaptItem faster{f.name, f.reference, {}};
        if (!Resample(item.samples, kAdaptShiftSpeed, faster.samples, error)) return false;
        plain.push_back(std::move(item));
        shifted.push_back(std::move(faster));
    }
    return true;
}

// Recognises item with what is active and fills u.
bool Utterance(RealAdapter& adapter, EngineDriver& driver, AdaptItem const& item,
               AdaptedUtterance& u, std::string& error)
{
    Kado::KadoLxEngine& engine = driver.engine();
    Kado::Matrix<float> applied;
    if (Kado::Matrix<float> const* w = engine.get_active_composition()->get_fmllr_matrix())
        applied = *w;
    double sum = 0.0;
    driver.on_result = [&](Kado::KadoLxEngine& e) {
        auto* align = dynamic_cast<Kado::AlignCtrl*>(Control(e, "align"));
        if (!align || !align->pStatePostM) return;
        std::vector<std::vector<float>> const frames = Frames(e, "adapted");
        Kado::StatePosteriorsItf<float> const* path = align->pStatePostM;
        for (int i = 0; i < path->get_frame_count(); ++i) {
            size_t const f = size_t(align->startFrameM + i);
            if (path->get_item_count(i) < 1 || f >= frames.size()) continue;
            float* post = nullptr;
            int n = 0;
            float const score =
                adapter.expmodel.calc_posteriors(frames[f].data(), path->get_obs_id(i, 0), post, n);
            if (n < 1 || !std::isfinite(score)) continue;
            sum += score;
            ++u.aligned_frames;
        }
    };
    double const timer = Kado::fmllrTimerS ? Kado::fmllrTimerS->ElapsedSec(0) : 0.0;
    double const cpu = ThreadCpuSeconds();
    Recognition recognition;
    bool const ok = driver.recognize(item.samples, 320, 1, recognition, error);
    driver.on_result = nullptr;
    if (!ok) return false;
    u.cpu = ThreadCpuSeconds() - cpu;
    u.fmllr_seconds = (Kado::fmllrTimerS ? Kado::fmllrTimerS->ElapsedSec(0) : 0.0) - timer;
    u.words = recognition.words;
    u.errors = WordErrors(item.reference, u.words);
    u.seconds = double(item.samples.size()) / 16000.0;
    u.distance = Distance(engine.get_active_composition()->get_fmllr_matrix());
    if (u.aligned_frames > 0) {
        u.score = sum / u.aligned_frames;
        u.score_jacobian = u.score + LogDeterminant(applied);
    }
    return true;
}

}  // namespace real_speech_adapt
}  // namespace

std::string RealAdaptText(RealTransducer const& transducer, std::string const& extra_text)
{
    std::string const task = kRealTask;
    std::string const t = task + ".";
    // The labeler reads the adapted features; the unadapted ones stay in
    // "features" for the statistics.  Both buffers keep every frame of the
    // utterance for the control, which reads them after the search.
    std::string text = "tasks = \"" + task + " + adapt\";\n";
    text += t +
            "modules = \"speech + gate + fft + cep + band + norm + feat + features + fmllr_mul + "
            "adapted + labeler + align + search\";\n";
    text += t + "features.type = frame_buffer_float;\n";
    text += t + "features.input.1.source = feat;\n";
    text += t + "features.compression_lag = -1;\n";
    text += t + "fmllr_mul.type = matrix_mul;\n";
    text += t + "fmllr_mul.input.1.source = features;\n";
    text += t + "fmllr_mul.number_context_frames = 0;\n";
    text += t + "fmllr_mul.matrix_extended = true;\n";
    text += t + "adapted.type = frame_buffer_float;\n";
    text += t + "adapted.input.1.source = fmllr_mul;\n";
    text += t + "adapted.compression_lag = -1;\n";
    text += t + "labeler.input.1.source = adapted;\n";
    text += t + "align.type = align_ctrl;\n";
    text += t + "align.input.1.source = labeler;\n";
    text += RealTransducerText(transducer, t + "align.StateGraphBuilder", kRealStackPrefix);
    text +=
        "adapt.modules = fmllr_ctrl;\n"
        "adapt.producers = fmllr_ctrl;\n"
        "adapt.fmllr_ctrl.type = fmllr_ctrl;\n"
        "adapt.fmllr_ctrl.input.1.source = features;\n"
        "adapt.fmllr_ctrl.input.1.name = secondary;\n"
        "adapt.fmllr_ctrl.input.2.source = adapted;\n"
        "adapt.fmllr_ctrl.input.2.name = secondary;\n"
        "adapt.fmllr_ctrl.input.3.source = search;\n"
        "adapt.fmllr_ctrl.input.4.source = align;\n"
        // The stochastic estimator from the first utterance on, with the
        // converter's preconditioner (from the development recordings).
        // The control's default first buffers a few dozen frames for the
        // batch estimator, whose statistics then replace the
        // preconditioner: 1,560 parameters without a prior from one
        // utterance came out 0.45 to 0.99 from the identity (one cards
        // utterance aligned to its own reference: 0.89, and the next one
        // went from 3 to 11 errors).  Calls of five (errors without /
        // with): shifted read sentences 75 / 88, shifted cards 13 / 18,
        // read sentences 83 / 94, cards 14 / 47; stochastic from the start
        // 75 / 80, 13 / 13, 83 / 85, 14 / 13, the transform 0.03 to 0.34
        // from the identity (figures of an earlier labeler).
        // No prior: one from the development statistics (the diagonals of
        // their G / beta times tau, centred on the identity) with the batch
        // estimator over the whole call gave, on the stack package's
        // labeler, shifted cards 2 / 3 and read sentences as recorded
        // 46 / 48 at tau 200 frames, 2 / 2 and 46 / 43 at tau 1,000,
        // against 2 / 2 and 46 / 41 here: no help on the development
        // recordings.  A learning rate 2.5 times the default: shifted read
        // sentences 45 / 44 (here 45 / 40), cards 2 / 2; 10 times: the
        // aligned score per frame falls and the shifted cards get 3 errors.
        // (The read sentences' figures with the grammars' search settings.)
        "adapt.fmllr_ctrl.stoch_switch_threshold = -1;\n"
        "package_translate.adapt.fmllr_ctrl.expmodel_file = real_adapt.expmodel;\n"
        "package_translate.adapt.fmllr_ctrl.preconditioner_file = real_adapt.preconditioner;\n";
    return text + RealStackSearchText(extra_text);
}

std::string RealAdaptPackageText(StackModelObjects const& objects, std::string const& stack_text,
                                 std::string const& extra_text)
{
    return RealSpeechWrapText(objects, stack_text) + RealAdaptText(objects.transducer, extra_text);
}

bool WriteRealAdaptPackage(std::string const& model_dir, std::string const& data_dir,
                           std::string const& dictation_dir, std::string const& dir,
                           std::string const& extra_text, std::string& error)
{
    using namespace real_speech_adapt;
    std::string const folder = AcousticModelFolder(model_dir);
    RealSpeechModel model;
    std::string bytes, text;
    std::vector<TiedState> states;
    PhoneSet phones;
    RealTransducer transducer;
    LabelerModelRecipe recipe;
    LabelerModel labeler;
    PronunciationDictionary dictionary;
    std::string const dictionary_path = model_dir + "/cmudict-en-us.dict";
    // The stack package's labeler (16 codewords for the silence states).
    // With the default budget the silence after the words ranked badly and
    // the word loop added a word at the end of four cards recordings: cards
    // errors without / with adaptation 4 / 4 shifted and 5 / 5 as
    // recorded, against 2 / 2 and 2 / 2 with it (the stack package's own
    // word-loop figure); read sentences 45 / 39 and 53 / 53 against 45 / 40
    // and 46 / 41 (with the grammars' search settings).
    if (!LoadRealSpeechModel(folder, model, error) ||
        !ReadModelFile(folder + "/mdef", bytes, error) || !ReadTiedStates(bytes, states, error) ||
        !phones.read(bytes, error) || !BuildRealTransducer(phones, transducer, error) ||
        !RouteOneRecipe(model, states, RealStackRouteOneSettings(), recipe, error) ||
        !BuildLabelerModel(recipe, labeler, error) ||
        !SetArcTransitions(model, phones, states, transducer, labeler, error) ||
        !ReadModelFile(dictionary_path, text, error) || !dictionary.read(text, error))
        return false;
    std::string const mel = dir + "/" + kRealMelFilterFile;
    {
        std::ofstream out(mel, std::ios::binary);
        out << RealSpeechMelFilterFile(model);
        if (!out.flush()) {
            error = "cannot write " + mel;
            return false;
        }
    }
    PreconditionerReport report;
    StackModelObjects objects;
    if (!WriteRealAdaptationObjects(model, states, recipe, folder, dictionary_path, data_dir, mel,
                                    dir, report, error) ||
        !DevelopmentStackRankTables(model, states, phones, dictionary, labeler, data_dir, dir,
                                    kRealArcsPerFrame, transducer.arcs, objects.tables, error))
        return false;
    recipe = LabelerModelRecipe();
    objects.transducer = transducer;
    std::vector<std::pair<std::string, std::string>> members = RealStackMembers(objects);
    for (auto const& file :
         {std::make_pair("real_adapt.expmodel", kRealExpModelFile),
          std::make_pair("real_adapt.preconditioner", kRealPreconditionerFile)}) {
        std::string object;
        if (!ObjectBody(dir + "/" + file.second, object, error)) return false;
        if (std::string(file.first) == "real_adapt.expmodel" &&
            !ExpModelFileToMember(object, error))
            return false;
        members.emplace_back(file.first, std::move(object));
    }
    // The read sentences with the dictation package's search settings
    // (the trigram's paths are all complete: the module's envelope, and
    // the fast match's list cut at 4 decades), the grammars with the stack
    // package's (a complete phrase kept a candidate behind incomplete ones
    // under trailing noise).  The decoder reads most of them once, when
    // the composition is made, so each has a package and an engine.
    for (auto const& package :
         {std::make_pair(std::string(kRealStackPackageFile), DictationStackText()),
          std::make_pair(std::string(kRealAdaptGrammarPackageFile), std::string())}) {
        std::vector<uint32_t> const image = RealSpeechPackageImage(
            labeler, model, kRealMelFilterFile,
            RealAdaptPackageText(objects, package.second, extra_text), members);
        std::string const path = dir + "/" + package.first;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<char const*>(image.data()), std::streamsize(image.size() * 4));
        if (!out.flush()) {
            error = "cannot write " + path;
            return false;
        }
    }
    members.clear();
    std::string const from = Absolute(dictation_dir) + "/" + kDictationStem;
    std::string const to = dir + "/" + kDictationStem;
    for (char const* ext : {".idx", ".dat", ".lam", ".icl", ".vpk"})
        if (!Link(from + ext, to + ext, error)) return false;
    return true;
}

bool LoadRealAdapter(std::string const& model_dir, std::string const& data_dir,
                     std::string const& dir, Kado::ParamSet const& params, RealAdapter& adapter,
                     std::string& error)
{
    using namespace real_speech_adapt;
    if (!LoadDictation(dir, params, adapter.dictation, error)) return false;
    adapter.trigram = {&adapter.dictation.engine, adapter.dictation.id};
    if (!InitializeFromPackageFile(adapter.grammars, dir + "/" + kRealAdaptGrammarPackageFile,
                                   params, error))
        return false;
    std::string bytes, text;
    PhoneSet phones;
    if (!ReadModelFile(AcousticModelFolder(model_dir) + "/mdef", bytes, error) ||
        !phones.read(bytes, error) ||
        !ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) ||
        !adapter.dictionary.read(text, error))
        return false;
    adapter.phones = ModelStackPhones(phones);
    if (!BuildStackGrammars(model_dir, data_dir, adapter.phones, StackGrammarOptions(), adapter.fsg,
                            error))
        return false;
    adapter.loop = {&adapter.grammars, adapter.grammars.define_vocabulary(
                                           "fsg_cards_loop", kRealLanguage,
                                           adapter.fsg.loop->params, Kado::ParamSet(), error)};
    if (adapter.loop.id < 0) return false;

    std::vector<DictationFile> read, cards;
    std::vector<Recording> recordings;
    if (!ListLibriVox(data_dir, read, error) || !ListRecordings(data_dir, recordings, error))
        return false;
    for (Recording const& r : recordings)
        if (r.grammar == SpeechGrammar::kCards) cards.push_back({r.name, r.path, r.reference, 0.0});
    if (!Items(read, adapter.librivox, adapter.librivox_shifted, error) ||
        !Items(cards, adapter.cards, adapter.cards_shifted, error))
        return false;

    Kado::FileObjectBuilder& files = adapter.files;
    Kado::ParamSet model;
    model.insert("builder_type", "file");
    model.insert("file.object_builder", Kado::kObjectBuilderTypeKado,
                 static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&files)));
    model.insert("expmodel_file", dir + "/" + kRealExpModelFile);
    if (!adapter.expmodel.init(model)) {
        error = "the adaptation model: " + adapter.expmodel.get_error_info().get_message();
        return false;
    }
    return true;
}

bool RunAdaptCall(RealAdapter& adapter, AdaptVocabulary const& vocabulary,
                  std::vector<AdaptItem> const& items, bool adapt,
                  std::vector<AdaptedUtterance>& out, std::string& error)
{
    using namespace real_speech_adapt;
    out.clear();
    if (!vocabulary.engine) {
        error = "no engine holds the vocabulary";
        return false;
    }
    EngineDriver& driver = *vocabulary.engine;
    if (!driver.activate({vocabulary.id}, error)) return false;
    Kado::KadoLxEngine& engine = driver.engine();
    // Adaptation off: the transform back at the identity and kept there.
    auto* control = dynamic_cast<Kado::FmllrCtrl*>(Control(engine, "fmllr_ctrl"));
    if (!control) {
        error = "the composition has no fmllr control";
        return false;
    }
    if (!adapt) control->reset();
    Kado::ParamSet enable;
    enable.insert("fmllr_ctrl.enable-adaptation", adapt ? "true" : "false");
    if (adapt) enable.insert("new-call", "true");
    if (!engine.setParam(enable)) {
        error = "the engine refused the adaptation switch: " + engine.errorInfoM.get_message();
        return false;
    }
    for (AdaptItem const& item : items) {
        AdaptedUtterance u;
        if (!real_speech_adapt::Utterance(adapter, driver, item, u, error)) return false;
        out.push_back(std::move(u));
    }
    return true;
}

bool RunSupervisedCall(RealAdapter& adapter, AdaptVocabulary const& vocabulary,
                       std::vector<AdaptItem> const& items, std::vector<AdaptedUtterance>& out,
                       std::vector<bool>& forced, std::string& error)
{
    using namespace real_speech_adapt;
    out.clear();
    forced.clear();
    if (!vocabulary.engine) {
        error = "no engine holds the vocabulary";
        return false;
    }
    EngineDriver& driver = *vocabulary.engine;
    int const id = vocabulary.id;
    Kado::KadoLxEngine& engine = driver.engine();
    auto switch_to = [&](bool on, bool new_call) {
        Kado::ParamSet p;
        p.insert("fmllr_ctrl.enable-adaptation", on ? "true" : "false");
        if (new_call) p.insert("new-call", "true");
        if (engine.setParam(p)) return true;
        error = "the engine refused the adaptation switch: " + engine.errorInfoM.get_message();
        return false;
    };
    // The call starts from the identity.
    auto* control = dynamic_cast<Kado::FmllrCtrl*>(Control(engine, "fmllr_ctrl"));
    if (!control) {
        error = "the composition has no fmllr control";
        return false;
    }
    control->reset();
    for (size_t i = 0; i < items.size(); ++i) {
        AdaptItem const& item = items[i];
        AdaptedUtterance u;
        if (!driver.activate({id}, error) || !switch_to(false, false) ||
            !Utterance(adapter, driver, item, u, error))
            return false;
        // The reference alone: word k from state k to k + 1, silence
        // looping on every state.
        WordGraph graph;
        int32_t const n = int32_t(item.reference.size());
        graph.states = n + 1;
        graph.finals = {n};
        for (int32_t k = 0; k <= n; ++k) {
            graph.arcs.push_back({k, k, "<silence>", 0.0f});
            if (k < n) graph.arcs.push_back({k, k + 1, item.reference[size_t(k)], 0.0f});
        }
        StackGrammarOptions options;
        options.leading_silence = false;
        std::unique_ptr<GrammarPackage> grammar(new GrammarPackage);
        std::string const name = "sentence_" + std::to_string(adapter.sentences.size());
        if (!LoadStackGrammar(graph, adapter.dictionary, adapter.phones, options, 0, name + ".fsg",
                              *grammar, error))
            return false;
        int const sentence =
            driver.define_vocabulary(name, kRealLanguage, grammar->params, Kado::ParamSet(), error);
        if (sentence < 0) return false;
        adapter.sentences.push_back(std::move(grammar));
        AdaptedUtterance adapted;
        if (!driver.activate({sentence}, error) || !switch_to(true, false) ||
            !Utterance(adapter, driver, item, adapted, error))
            return false;
        forced.push_back(adapted.errors == 0);
        u.distance = adapted.distance;
        u.aligned_frames = adapted.aligned_frames;
        u.score = adapted.score;
        u.score_jacobian = adapted.score_jacobian;
        u.fmllr_seconds = adapted.fmllr_seconds;
        out.push_back(std::move(u));
    }
    return true;
}

}  // namespace kado_tools
