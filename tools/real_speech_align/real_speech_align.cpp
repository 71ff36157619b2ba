/*
 * Times the words of known sentences by forced alignment inside the speech engine, and turns such
 * alignments into boundary statistics and rank tables. A package with an alignment control must be
 * written to a folder before it is loaded; each recording is then recognised against a grammar of
 * its own reference sentence. While the segment is still open, a callback reads the state path of
 * the decoder's result, or aligns the reference itself when the result differs from it. The
 * per-frame chain states become word times, which are compared with those of an external
 * recogniser, while the per-frame leaves feed the counting of ranks.
 */
#include "real_speech_align.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "align_ctrl_kado.h"
#include "engine_composition_kado.h"
#include "model_files.h"
#include "real_speech.h"
#include "real_speech_dictation.h"
#include "run_program.h"
#include "search_wrap_kado.h"
#include "speech_set.h"
#include "stack_package.h"
#include "transducer.h"

namespace kado_tools {

namespace {
namespace real_speech_align {

// The same spelling serves as the loop word of the sentence graph, as entry 0 of the sentence's
// dictionary and as the filter that keeps silences out of the reported words, so these uses must
// stay in step.
char const kSilenceWord[] = "<silence>";

// Frames of 10 ms.
constexpr double kFrameMs = 10.0;

// The frames of a silence between two words that a second pass drops.
constexpr int kMinimumPause = 5;

// The control is found by its type, not by a name or position: the first one that casts to
// AlignCtrl wins. Null comes back both for no composition and for a composition without such a
// control, and the caller treats the two alike.
Kado::AlignCtrl* FindAligner(Kado::EngineComposition* composition)
{
    if (!composition) return nullptr;
    for (Kado::CtrlBase* control : composition->get_controls().get_controls())
        if (auto* align = dynamic_cast<Kado::AlignCtrl*>(control)) return align;
    return nullptr;
}

// The pronunciations of one sentence's words as the stack decoder's
// dictionary view gives them (the boundary phone, then the transducer's
// phones); the rest of the dictionary interface is refused.
class SentenceDictionary : public Kado::Dictionary<short> {
public:
    // Indexed by token, so entries must be added in the order of the token numbers.
    // get_pronunciation hands out pointers into these vectors, which must therefore not change
    // while an alignment uses them.
    std::vector<std::vector<short>> pronunciations;

    int get_number_of_pronunciations() const override { return int(pronunciations.size()); }
    short get_phone_index(std::string const&) const override { return -1; }
    short get_phone_index(char const*) const override { return -1; }
    int get_pronunciation_index(std::string const&) const override { return -1; }
    int get_pronunciation_index(char const*) const override { return -1; }
    bool is_tag(short) const override { return false; }
    // Returns the length and points the caller at the stored phones without copying them. An id
    // outside the list gives a null pointer and length 0. The const_cast is there because the
    // interface asks for a mutable pointer; the storage still belongs to this object.
    int get_pronunciation(int id, short*& phones) const override
    {
        phones = nullptr;
        if (id < 0 || size_t(id) >= pronunciations.size()) return 0;
        phones = const_cast<short*>(pronunciations[size_t(id)].data());
        return int(pronunciations[size_t(id)].size());
    }
    int get_word_variants(std::string const&, int*& variants) const override
    {
        variants = nullptr;
        return 0;
    }
    int get_word_variants(char const*, int*& variants) const override
    {
        variants = nullptr;
        return 0;
    }
    bool is_transparent(int) const override { return false; }
    bool is_external(int) const override { return false; }
};

// Tells the peer's silences, sentence marks and noises from spoken words, which are the ones the
// boundaries are compared on. The empty test has to come first, because front() is undefined on an
// empty string.
bool IsPeerFiller(std::string const& word)
{
    if (word.empty()) return true;
    if (word == "<sil>" || word == "<s>" || word == "</s>" || word == "(NULL)") return true;
    if (word.front() == '[' || word.compare(0, 2, "++") == 0) return true;
    return false;
}

}  // namespace real_speech_align
}  // namespace

// A straight chain with one more state than words and a silence loop on every state, so pauses may
// occur before, between and after the words but no word can be skipped. For "a b" there are states
// 0, 1 and 2, word arcs 0 to 1 and 1 to 2, and loops on all three. Without words, state 0 is both
// start and final.
WordGraph OneSentenceGraph(std::vector<std::string> const& words)
{
    WordGraph graph;
    int32_t const n = int32_t(words.size());
    graph.states = n + 1;
    graph.start = 0;
    graph.finals = {n};
    for (int32_t i = 0; i <= n; ++i) {
        graph.arcs.push_back({i, i, real_speech_align::kSilenceWord, 0.0f});
        if (i < n) graph.arcs.push_back({i, i + 1, words[size_t(i)], 0.0f});
    }
    return graph;
}

// Turns a path of chain states into word times in frames, first and last both inclusive. With
// state counts {3, 3} and frame states {-1, 0, 1, 2, 2, 3, 5}, the first word gets frames 1 to 4
// and the second 5 to 6. A word that no frame reaches is left out of the result, so callers that
// need one entry per word must compare the sizes.
bool WordsOfStates(std::vector<int> const& frame_states, std::vector<std::string> const& words,
                   std::vector<int> const& states_per_word, std::vector<TimedWord>& out,
                   std::string& error)
{
    out.clear();
    if (words.size() != states_per_word.size()) {
        error = "the words and their state counts differ in number";
        return false;
    }
    // The word of every chain state.
    std::vector<int> word_of;
    // Laid out flat, state s belongs to word_of[s]: counts {3, 6} give three zeros, then six ones.
    // A word with 0 states adds nothing and so can never receive a frame.
    for (size_t w = 0; w < states_per_word.size(); ++w) {
        if (states_per_word[w] < 0) {
            error = "a word has a negative number of states";
            return false;
        }
        word_of.insert(word_of.end(), size_t(states_per_word[w]), int(w));
    }
    std::vector<TimedWord> timed(words.size());
    for (size_t w = 0; w < words.size(); ++w)
        timed[w].word = words[w];
    int previous = -1;
    for (size_t f = 0; f < frame_states.size(); ++f) {
        int const s = frame_states[f];
        // Negative marks a frame without an aligned state. It is passed over and does not touch
        // previous, so the order check still holds across the gap.
        if (s < 0) continue;
        if (size_t(s) >= word_of.size()) {
            error = "frame " + std::to_string(f) + " is aligned to state " + std::to_string(s) +
                    " beyond the words' " + std::to_string(word_of.size()) + " states";
            return false;
        }
        // A left-to-right chain may stay in a state or skip ahead, but not return. This check is
        // what keeps the words' frame ranges in order and free of overlap.
        if (s < previous) {
            error = "frame " + std::to_string(f) + " goes back from state " +
                    std::to_string(previous) + " to state " + std::to_string(s);
            return false;
        }
        previous = s;
        TimedWord& t = timed[size_t(word_of[size_t(s)])];
        // last < first stands for a word not seen yet, so only its first frame sets the start,
        // while every frame moves the end. The final loop uses the same test to drop the words
        // without frames.
        if (t.last < t.first) t.first = int(f);
        t.last = int(f);
    }
    for (TimedWord const& t : timed)
        if (t.last >= t.first) out.push_back(t);
    return true;
}

// Read sentences come first, then those recordings that belong to the cards grammar; recordings of
// other grammars are passed over. Either listing failing makes the whole call fail.
bool AlignmentSet(std::string const& data_dir, std::vector<AlignItem>& items, std::string& error)
{
    items.clear();
    std::vector<DictationFile> read;
    std::vector<Recording> recordings;
    if (!ListLibriVox(data_dir, read, error) || !ListRecordings(data_dir, recordings, error))
        return false;
    for (DictationFile const& f : read)
        items.push_back({f.name, f.path, f.reference});
    for (Recording const& r : recordings)
        if (r.grammar == SpeechGrammar::kCards) items.push_back({r.name, r.path, r.reference});
    return true;
}

// Parameter lines that put the alignment control between the labeler and the search: it takes the
// labeler's output, and the search takes the control. The control's graph builder is given the
// transducer the package is made with, on which the count of three states per phone in
// AlignRecording depends.
std::string RealAlignText(RealTransducer const& transducer)
{
    std::string const t = std::string(kRealTask) + ".";
    std::string text;
    text += t +
            "modules = \"speech + gate + fft + cep + band + norm + feat + labeler + align + "
            "search\";\n";
    text += t + "align.type = align_ctrl;\n";
    text += t + "align.input.1.source = labeler;\n";
    text += RealTransducerText(transducer, t + "align.StateGraphBuilder", kRealStackPrefix);
    // The decoder's background confidence aligns every result: the control
    // and the labeler's likelihoods as the background model.
    text += t + "search.input.3.source = align;\n";
    text += t + "search.input.4.source = labeler;\n";
    text += t + "search.input.4.name = tertiary;\n";
    return text;
}

// Writes the package that LoadRealAligner later opens from the same folder. Given tables are used
// as they are; a null pointer means that they are worked out here from the development data, which
// also needs the pronunciation dictionary.
bool WriteRealAlignPackage(std::string const& model_dir, std::string const& data_dir,
                           std::string const& dir, StackRankTables const* tables,
                           std::string& error)
{
    RealConversion c;
    StackModelObjects objects;
    std::string text;
    PronunciationDictionary dictionary;
    if (!ConvertRealSpeech(AcousticModelFolder(model_dir), RouteOneSettings(), c, error))
        return false;
    // The reads and the calculation are chained in one condition, so the first failure stops the
    // rest and returns with its error. With tables given, neither the dictionary nor the
    // development recordings are touched.
    if (tables) {
        objects.tables = *tables;
    } else if (!ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) ||
               !dictionary.read(text, error) ||
               !DevelopmentStackRankTables(c.model, c.states, c.phones, dictionary, c.labeler,
                                           data_dir, dir, kRealArcsPerFrame, c.transducer.arcs,
                                           objects.tables, error)) {
        return false;
    }
    // Needed in both branches and before the image is made, because the wrap text and the members
    // are both drawn from objects.
    objects.transducer = c.transducer;
    // The stack decoder's package as RealSpeechStackPackageImage makes it,
    // with the alignment control added.
    std::vector<uint32_t> const image = RealSpeechPackageImage(
        c.labeler, c.model, kRealMelFilterFile,
        RealSpeechWrapText(objects) + RealAlignText(c.transducer), RealStackMembers(objects));
    return WriteRealPackageFiles(c.model, image, dir, kRealAlignPackageFile, error);
}

// Besides the engine, this loads what AlignRecording needs to spell a sentence in the model's
// phones: the dictionary and the phone numbers from the model definition. They must come from the
// model the package was written from, or the phone numbers would not fit it. WriteRealAlignPackage
// has to have run for this folder.
bool LoadRealAligner(std::string const& model_dir, std::string const& dir,
                     Kado::ParamSet const& params, RealAligner& aligner, std::string& error)
{
    std::string text;
    PhoneSet phone_set;
    if (!ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) ||
        !aligner.dictionary.read(text, error) ||
        !ReadModelFile(AcousticModelFolder(model_dir) + "/mdef", text, error) ||
        !phone_set.read(text, error))
        return false;
    aligner.phones = ModelStackPhones(phone_set);
    return InitializeFromPackageFile(aligner.engine, dir + "/" + kRealAlignPackageFile, params,
                                     error);
}

// Recognises one recording against its own reference sentence and reports the word times of the
// alignment. A true return with no words means that nothing was aligned, so callers must test
// out.words. Each call adds a vocabulary to the engine and a grammar to the aligner.
bool AlignRecording(RealAligner& aligner, AlignItem const& item, AlignedUtterance& out,
                    std::string& error)
{
    out = AlignedUtterance();
    WordGraph const graph = OneSentenceGraph(item.reference);
    GrammarShape shape;
    if (!StackGrammarShape(graph, false, shape, error)) return false;
    StackPronunciations pronunciations;
    if (!MakeStackPronunciations(GraphWords(graph), aligner.dictionary, aligner.phones,
                                 pronunciations, error))
        return false;
    std::unique_ptr<GrammarPackage> grammar(new GrammarPackage);
    grammar->load(shape, pronunciations, 0, aligner.phones.count(), aligner.phones.silence,
                  item.name + ".fsg");
    int const id = aligner.engine.define_vocabulary("align_" + item.name, kRealLanguage,
                                                    grammar->params, Kado::ParamSet(), error);
    if (id < 0) return false;
    // The aligner takes over the grammar whose parameters the vocabulary was defined from, so it
    // lives beyond this call. One is added for every recording aligned.
    aligner.grammars.push_back(std::move(grammar));
    std::vector<int16_t> samples;
    if (!aligner.engine.activate({id}, error) || !ReadRecording(item.path, samples, error))
        return false;

    Recognition recognition;
    // The reference as a result of its own: the sentence's first
    // pronunciations between two silences, over every frame; entry 0 of
    // the dictionary is the silence word, entry i + 1 word i.
    real_speech_align::SentenceDictionary sentence;
    std::vector<std::string> entries;
    entries.push_back(real_speech_align::kSilenceWord);
    entries.insert(entries.end(), item.reference.begin(), item.reference.end());
    // Tokens are indices into entries, and sentence.pronunciations is filled in the same order so
    // that one number fits both. The silence word can be looked up like the others because the
    // graph's loops carry it. Only the first pronunciation is taken, so a variant the speaker used
    // instead is not tried on this road.
    for (std::string const& word : entries) {
        std::vector<short> phones = {short(aligner.phones.boundary)};
        for (unsigned char p : pronunciations.at(word).front())
            phones.push_back(short(p));
        sentence.pronunciations.push_back(phones);
    }
    // Read while the segment is open: per frame the chain state and leaf,
    // and per token of the aligned result with a lexeme its spelling and
    // number of states (its phones after the leading boundary, one state
    // per alloarc of the transducer's three per phone).
    std::vector<int> frame_states;
    // Filled in step: chain_states[i] is the number of states of chain_words[i], and their running
    // sum places each word in the chain.
    std::vector<std::string> chain_words;
    std::vector<int> chain_states;
    int chain_total = -1;
    // The callback returns nothing, so its failures are left here and looked at after recognize,
    // which may well succeed even when the alignment did not.
    std::string inner;
    // Copies the control's path into the locals above, replacing what an earlier pass left, so
    // after two passes only the second counts. It must run before recognize returns, while the
    // control still holds the path.
    auto read_path = [&](Kado::AlignCtrl const* align, Kado::BasicSearchResult<float>& result,
                         Kado::Dictionary<short> const* dictionary) {
        Kado::StatePosteriorsItf<float> const* path = align->pStatePostM;
        int const frames = path->get_frame_count();
        frame_states.clear();
        chain_words.clear();
        chain_states.clear();
        // With no frames the cleared frame_states stays empty, which is the later sign for no
        // alignment.
        if (frames <= 0) return;
        out.aligned_frames = frames;
        // The path counts from the control's start frame, not from the start of the utterance.
        // Padding with -1 makes the index the utterance's frame: a start frame of 4 and a path of
        // 3 frames give 7 entries, the first four unaligned.
        frame_states.assign(size_t(align->startFrameM), -1);
        out.leaves.assign(size_t(align->startFrameM), -1);
        for (int i = 0; i < frames; ++i) {
            // Where a frame has several items only the first is read; a frame without items gets
            // -1 in both lists, so states and leaves keep the same length.
            bool const item_there = path->get_item_count(i) > 0;
            frame_states.push_back(item_there ? path->get_state_id(i, 0) : -1);
            out.leaves.push_back(item_there ? path->get_obs_id(i, 0) : -1);
        }
        chain_total = int(align->pGraphBuilderM->alloarcsM.size());
        if (result.get_hyp_count() < 1) return;
        for (int t = 0; t < result.get_tok_count(0); ++t) {
            int const lexeme = result(0, t)->get_token();
            // Tokens without a lexeme have no pronunciation to look up and add no states of their
            // own.
            if (lexeme < 0) continue;
            short* phones = nullptr;
            int const n = dictionary->get_pronunciation(lexeme, phones);
            chain_words.push_back(result(0, t)->get_spelling());
            // The leading boundary phone has no states. A word of three phones comes back with n =
            // 4 and gives 9 states; a pronunciation that is missing or holds the boundary alone
            // gives 0.
            chain_states.push_back(n > 1 ? 3 * (n - 1) : 0);
        }
    };
    // Runs inside recognize, before recognition is handed back, and takes one of two roads: if the
    // decoder found exactly the reference, its own alignment is read; otherwise the control is run
    // on the reference. Either way the times belong to the reference words, which the comparison
    // with the peer relies on.
    aligner.engine.on_result = [&](Kado::KadoLxEngine& engine) {
        Kado::EngineComposition* composition = engine.get_active_composition();
        Kado::AlignCtrl* align = real_speech_align::FindAligner(composition);
        if (!align || !align->pStatePostM || !align->pGraphBuilderM) {
            inner = "the composition has no alignment control";
            return;
        }
        double const align_start = ThreadCpuSeconds();
        if (HypothesisWords(recognition.result, 0) == item.reference) {
            // The decoder's background confidence aligned its result.
            auto* wrap = dynamic_cast<Kado::SearchWrap*>(composition->get_search());
            Kado::Dictionary<short>* dictionary = nullptr;
            // Each way of failing to get a dictionary ends here, since without one the tokens of
            // the decoder's result cannot be turned into state counts. The first enabled
            // vocabulary is asked, as this call activated just one.
            if (!wrap || wrap->enabled().empty() ||
                !wrap->get_dictionary(wrap->enabled().front(), dictionary) || !dictionary) {
                inner = "no dictionary view of the stack decoder";
                return;
            }
            // align_cpu is not set on this road, because the decoder did the aligning as part of
            // its search; AlignAgainstPeer therefore adds it up for the other road only.
            out.road = "decoder";
            read_path(align, recognition.result, dictionary);
            return;
        }
        // The control aligns whatever result its caller hands it: the
        // reference sentence, to the utterance's last frame.  Silence is
        // made optional between the words in two passes: first a silence
        // between every two words, then again with only those that took
        // more than kMinimumPause frames (a pause the words do not hold).
        auto align_tokens = [&](std::vector<int> const& tokens, int end,
                                Kado::BasicSearchResult<float>& result) {
            result.allocate_hyp(1);
            result.allocate_tok(0, int(tokens.size()));
            for (size_t t = 0; t < tokens.size(); ++t) {
                result(0, int(t))->set_token(tokens[t]);
                result(0, int(t))->set_spelling(entries[size_t(tokens[t])]);
            }
            result.set_start_frame(0, 0);
            result.set_end_frame(0, end);
            // The control is lent pointers to objects that live on this callback's stack. They are
            // taken back straight after compute and before the status is tested, so a refusal
            // leaves none of them behind in the control.
            align->pResultM = &result;
            align->pDictionaryM = &sentence;
            Kado::StatusCode const status = align->compute(true, true);
            align->pResultM = nullptr;
            align->pDictionaryM = nullptr;
            if (status == Kado::statusErrE) {
                inner = "the alignment control refused the reference: " +
                        align->errorInfoM.get_message();
                return false;
            }
            read_path(align, result, &sentence);
            return true;
        };
        // Token 0 is silence and token w + 1 is word w, so a sentence of two words becomes 0 1 0 2
        // 0.
        std::vector<int> tokens = {0};
        for (size_t w = 0; w < item.reference.size(); ++w) {
            if (w > 0) tokens.push_back(0);
            tokens.push_back(int(w) + 1);
        }
        tokens.push_back(0);
        Kado::BasicSearchResult<float> first, second;
        if (!align_tokens(tokens, -1, first)) return;
        std::vector<TimedWord> timed;
        std::string why;
        // The loop below pairs timed[t] with tokens[t]. WordsOfStates drops words without frames,
        // so an equal size is what proves that the pairing holds; otherwise the wrong silences
        // could be removed.
        if (!WordsOfStates(frame_states, chain_words, chain_states, timed, why) ||
            timed.size() != tokens.size()) {
            int sum = 0;
            for (int c : chain_states)
                sum += c;
            inner = "the first pass: " + (why.empty() ? "a word without frames" : why) +
                    " (chain " + std::to_string(chain_total) + ", words " + std::to_string(sum) +
                    ")";
            return;
        }
        std::vector<int> kept;
        for (size_t t = 0; t < tokens.size(); ++t) {
            // The silences at both ends are kept whatever their length, so the edges of the
            // recording always have somewhere to go other than the first and last word.
            bool const inside = t > 0 && t + 1 < tokens.size();
            // Both ends count, hence the + 1: a silence over frames 10 to 14 lasts 5 frames and is
            // dropped, one over 10 to 15 lasts 6 and stays. The frames of a dropped pause are
            // shared out among the words by the second pass.
            if (tokens[t] == 0 && inside &&
                timed[t].last - timed[t].first + 1 <= real_speech_align::kMinimumPause)
                continue;
            kept.push_back(tokens[t]);
        }
        if (!align_tokens(kept, -1, second)) return;
        out.road = "reference";
        out.align_cpu = ThreadCpuSeconds() - align_start;
    };
    double const start = ThreadCpuSeconds();
    bool const ok = aligner.engine.recognize(samples, 320, 1, recognition, error);
    // The callback holds references to this call's locals, so it is removed before any of the
    // returns below; left in place, the next recognition would call into variables that no longer
    // exist.
    aligner.engine.on_result = nullptr;
    out.cpu = ThreadCpuSeconds() - start;
    if (!ok) return false;
    if (!inner.empty()) {
        error = inner;
        return false;
    }
    // At 16000 samples a second a frame of 10 ms is 160 samples. 16100 samples give 1.00625 s and
    // 100 frames, the rest of 100 samples not being counted.
    out.seconds = double(samples.size()) / 16000.0;
    out.frames = int(samples.size()) / 160;
    out.recognised = recognition.words;
    Kado::BasicSearchResult<float>& result = recognition.result;
    // The decoder's own words and times are kept beside the aligned ones, whichever road was
    // taken, and so may differ from the reference.
    if (result.get_hyp_count() > 0)
        for (int t = 0; t < result.get_tok_count(0); ++t) {
            std::string const& word = result(0, t)->get_spelling();
            if (word == real_speech_align::kSilenceWord || word.empty()) continue;
            out.decoder.push_back(
                {word, result(0, t)->get_start_frame(), result(0, t)->get_end_frame()});
        }
    if (frame_states.empty()) return true;
    int sum = 0;
    for (int s : chain_states)
        sum += s;
    // The words are placed in the chain purely by adding up their states. If the sum differs from
    // the builder's count, some word was counted wrongly and all words after it would be shifted,
    // so the alignment is refused rather than reported with wrong times.
    if (sum != chain_total) {
        error = "the result's words give " + std::to_string(sum) + " states, the chain holds " +
                std::to_string(chain_total);
        return false;
    }
    std::vector<TimedWord> all;
    if (!WordsOfStates(frame_states, chain_words, chain_states, all, error)) return false;
    for (TimedWord& w : all) {
        if (w.word == real_speech_align::kSilenceWord) continue;
        // A variant mark is cut off so that "read(2)" compares equal to "read". A parenthesis at
        // the very start is left alone, as cutting there would empty the word.
        size_t const paren = w.word.find('(');
        if (paren != std::string::npos && paren > 0) w.word.resize(paren);
        out.words.push_back(w);
    }
    return true;
}

bool ParsePeerTimes(std::string const& text, std::vector<TimedWord>& words, std::string& error)
{
    words.clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word, start, end;
        if (!(fields >> word >> start >> end)) continue;
        char* stop = nullptr;
        double const s = std::strtod(start.c_str(), &stop);
        bool const s_ok = stop && *stop == '\0';
        double const e = std::strtod(end.c_str(), &stop);
        bool const e_ok = stop && *stop == '\0';
        // A line of the recognised words alone has no times.
        if (!s_ok && !e_ok) continue;
        // One readable time beside an unreadable one means a damaged timing line, not plain words,
        // and fails the parse. So do times that are not finite, negative or in reverse order.
        if (!s_ok || !e_ok || !std::isfinite(s) || !std::isfinite(e) || s < 0.0 || e < s) {
            error = "the times of \"" + line + "\" do not read";
            return false;
        }
        if (real_speech_align::IsPeerFiller(word)) continue;
        size_t const paren = word.find('(');
        if (paren != std::string::npos && paren > 0) word.resize(paren);
        // A frame is a hundredth of a second. Rounding is needed because the product can fall just
        // short: 0.29 * 100.0 is slightly below 29 in double and would be cut to 28.
        words.push_back({word, int(std::lround(s * 100.0)), int(std::lround(e * 100.0))});
    }
    return true;
}

// The peer's counterpart of OneSentenceGraph: {"go", "left"} gives a public rule "= go left;", so
// the peer too can only find the reference words. Silences are not written, since they are not
// part of the sentence.
std::string OneSentenceJsgf(std::vector<std::string> const& words)
{
    std::string text = "#JSGF V1.0;\ngrammar sentence;\npublic <sentence> =";
    for (std::string const& w : words)
        text += " " + w;
    return text + ";\n";
}

bool PeerInstalled()
{
    char const* path = std::getenv("PATH");
    std::string const folders = path ? path : "";
    // The bound is inclusive so that an empty last entry is tried too: for "a:" the second round
    // starts at 2, the length, and looks in the current folder, which is what an empty entry of
    // PATH means. An unset PATH gives that one round alone.
    for (size_t at = 0; at <= folders.size();) {
        size_t end = folders.find(':', at);
        if (end == std::string::npos) end = folders.size();
        std::string const folder = end > at ? folders.substr(at, end - at) : ".";
        if (access((folder + "/pocketsphinx_continuous").c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Has the peer align the same reference with the same acoustic model and dictionary, so that
// differences come from the aligners and not from their data. The grammar and log have fixed names
// in work_dir, so two calls must not share a folder at the same time.
bool PeerWordTimes(std::string const& model_dir, std::string const& wav,
                   std::vector<std::string> const& words, std::string const& work_dir,
                   std::vector<TimedWord>& out, std::string& error)
{
    std::string const grammar = work_dir + "/sentence.gram";
    std::string const log = work_dir + "/peer.log";
    {
        // The inner block closes the file before the peer opens it, and the flush brings a failed
        // write to light while it can still be reported.
        std::ofstream file(grammar);
        file << OneSentenceJsgf(words);
        if (!file.flush()) {
            error = "cannot write " + grammar;
            return false;
        }
    }
    std::remove(log.c_str());  // the peer appends to its log
    std::string output;
    int const status =
        RunProgramCollect({"pocketsphinx_continuous", "-hmm", AcousticModelFolder(model_dir),
                           "-dict", model_dir + "/cmudict-en-us.dict", "-jsgf", grammar, "-infile",
                           wav, "-time", "yes", "-logfn", log},
                          false, output, error);
    if (status != 0) {
        if (error.empty()) error = "the peer ended with status " + std::to_string(status);
        return false;
    }
    return ParsePeerTimes(output, out, error);
}

// Gives two signed values per word, start then end, positive where ours is later: frames 12 to 45
// against 11 to 47 give 10 and -20 ms. The words must agree in number and spelling, as times of
// different words say nothing about each other.
bool BoundaryDifferences(std::vector<TimedWord> const& ours, std::vector<TimedWord> const& peer,
                         std::vector<double>& differences_ms, std::string& error)
{
    differences_ms.clear();
    if (ours.size() != peer.size()) {
        error = "the timings hold " + std::to_string(ours.size()) + " and " +
                std::to_string(peer.size()) + " words";
        return false;
    }
    for (size_t i = 0; i < ours.size(); ++i) {
        if (ours[i].word != peer[i].word) {
            error = "word " + std::to_string(i) + " is \"" + ours[i].word + "\" and \"" +
                    peer[i].word + "\"";
            return false;
        }
        differences_ms.push_back(double(ours[i].first - peer[i].first) *
                                 real_speech_align::kFrameMs);
        differences_ms.push_back(double(ours[i].last - peer[i].last) * real_speech_align::kFrameMs);
    }
    return true;
}

// Takes its values by copy because it changes and sorts them. {-30, 10, 20, 40} sorts to 10, 20,
// 30, 40 and gives 25, the mean of the middle two. An empty list gives 0, which is not to be read
// as perfect agreement.
double MedianAbsolute(std::vector<double> values)
{
    if (values.empty()) return 0.0;
    for (double& v : values)
        v = std::fabs(v);
    std::sort(values.begin(), values.end());
    size_t const n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The smallest size that at least the given share of the values does not exceed, with no
// interpolation. For 12 values and a share of 0.9 the rank is ceil(10.8) = 11, so index 10 is
// returned. Ranks below 1 or beyond the list are held to its ends.
double PercentileAbsolute(std::vector<double> values, double share)
{
    if (values.empty()) return 0.0;
    for (double& v : values)
        v = std::fabs(v);
    std::sort(values.begin(), values.end());
    double const rank = std::ceil(share * double(values.size()));
    size_t const at = rank < 1.0 ? 0 : std::min(values.size(), size_t(rank)) - 1;
    return values[at];
}

// The limit itself counts as within: {-20, 50, 60} against 50 gives 2 of 3.
double ShareWithin(std::vector<double> const& values, double limit)
{
    if (values.empty()) return 0.0;
    size_t within = 0;
    for (double v : values)
        within += std::fabs(v) <= limit;
    return double(within) / double(values.size());
}

// Aligns the whole set and builds the report text line by line. Failing to set up or to align one
// of our own recordings ends the run, while trouble with the peer is only noted in that file's
// problem, so the report also works where no peer is installed.
bool AlignAgainstPeer(std::string const& model_dir, std::string const& data_dir,
                      std::string const& dir, StackRankTables const* tables,
                      RealAlignReport& report, std::string& error)
{
    report = RealAlignReport();
    std::vector<AlignItem> items;
    RealAligner aligner;
    if (!AlignmentSet(data_dir, items, error) ||
        !WriteRealAlignPackage(model_dir, data_dir, dir, tables, error) ||
        !LoadRealAligner(model_dir, dir, RecordingParams(), aligner, error))
        return false;
    report.peer = PeerInstalled();
    char line[512];
    for (AlignItem const& item : items) {
        AlignedFile file;
        file.item = item;
        if (!AlignRecording(aligner, item, file.ours, error)) {
            error = item.name + ": " + error;
            return false;
        }
        report.audio += file.ours.seconds;
        report.cpu += file.ours.cpu;
        // Time and audio are added for the same files only, so that the real-time factor of the
        // two passes is not thinned out by recordings the decoder aligned itself.
        if (file.ours.road == "reference") {
            report.align_cpu += file.ours.align_cpu;
            report.align_audio += file.ours.seconds;
        }
        if (file.ours.words.empty()) file.problem = "no alignment";
        std::string peer_error;
        if (report.peer && file.problem.empty()) {
            if (!PeerWordTimes(model_dir, item.path, item.reference, dir, file.peer, peer_error))
                file.problem = "the peer: " + peer_error;
            else if (!BoundaryDifferences(file.ours.words, file.peer, file.differences, peer_error))
                file.problem = peer_error;
        }
        // Differences are pooled, not averaged per file, so the closing figures weigh each
        // boundary alike and long sentences count for more.
        report.differences.insert(report.differences.end(), file.differences.begin(),
                                  file.differences.end());
        if (file.differences.empty()) {
            std::snprintf(line, sizeof line, "  %-40s %2zu words  %s\n", item.name.c_str(),
                          item.reference.size(),
                          file.problem.empty() ? "aligned (no peer)" : file.problem.c_str());
        } else {
            std::snprintf(
                line, sizeof line,
                "  %-40s %2zu words  %-9s  median %5.1f ms  90 %% within %5.1f ms  "
                "within 50 ms %5.1f %%  within 20 ms %5.1f %%  RTF %.3f\n",
                item.name.c_str(), item.reference.size(), file.ours.road.c_str(),
                MedianAbsolute(file.differences), PercentileAbsolute(file.differences, 0.9),
                100.0 * ShareWithin(file.differences, 50.0),
                100.0 * ShareWithin(file.differences, 20.0), file.ours.cpu / file.ours.seconds);
        }
        report.text += line;
        report.files.push_back(std::move(file));
    }
    std::snprintf(line, sizeof line,
                  "  all: %zu boundaries, median %.1f ms (bar 20), 90 %% within %.1f ms, within "
                  "50 ms %.1f %% (bar 90); recognition with alignment RTF %.3f, the control's "
                  "two passes alone RTF %.4f\n",
                  report.differences.size(), MedianAbsolute(report.differences),
                  PercentileAbsolute(report.differences, 0.9),
                  100.0 * ShareWithin(report.differences, 50.0),
                  report.audio > 0.0 ? report.cpu / report.audio : 0.0,
                  report.align_audio > 0.0 ? report.align_cpu / report.align_audio : 0.0);
    // The heading goes in front last, and line still holds the summary over all files from the
    // snprintf just above.
    report.text = std::string("word boundaries against the peer's (") +
                  (report.peer ? "peer installed" : "peer not installed") + "):\n" + report.text +
                  line;
    return true;
}

// Works in two rounds: a package with tables from the development data aligns every recording,
// then the ranks of the aligned leaves are counted and made into new tables. The conversion is
// done again here because the one inside WriteRealAlignPackage is not handed out.
bool AlignerStackRankTables(std::string const& model_dir, std::string const& data_dir,
                            std::string const& dir, StackRankTables& tables, RankCounts& counts,
                            RankCounts& phone_counts, AlignedRankReport& report, std::string& error)
{
    tables = StackRankTables();
    std::vector<Recording> recordings;
    RealAligner aligner;
    RealConversion c;
    // The ranks are those of the stack package's labeler, whose rank stream
    // the tables describe.
    if (!ListRecordings(data_dir, recordings, error) ||
        !WriteRealAlignPackage(model_dir, data_dir, dir, nullptr, error) ||
        !LoadRealAligner(model_dir, dir, RecordingParams(), aligner, error) ||
        !ConvertRealSpeech(AcousticModelFolder(model_dir), RealStackRouteOneSettings(), c, error))
        return false;
    std::vector<std::vector<int32_t>> paths;
    for (Recording const& r : recordings) {
        AlignedUtterance aligned;
        if (!AlignRecording(aligner, {r.name, r.path, r.reference}, aligned, error)) {
            error = r.name + ": " + error;
            return false;
        }
        // One path goes in per recording, in the same order, even if it is empty because nothing
        // aligned; leaving it out would pair later recordings with the wrong paths.
        paths.emplace_back(aligned.leaves.begin(), aligned.leaves.end());
    }
    if (!CountRanksOfAlignedStates(
            c.model, c.labeler, dir + "/aligner_rank_table.mel", recordings, paths, counts, report,
            error, SpokenPhoneRankCounter(c.phones, kRealArcsPerFrame, phone_counts)))
        return false;
    if (counts.frames <= 0.0) {
        error = "no development recording aligns";
        return false;
    }
    // Draws on both sets of counts, the second of which is filled through the counter passed to
    // CountRanksOfAlignedStates, so it has to follow that call.
    tables = StackRankTablesFromCounts(counts, phone_counts, c.model.tied_states(),
                                       kRealArcsPerFrame, c.transducer.arcs);
    if (tables.rank_probs.empty()) {
        error = "no rank tables for " + std::to_string(c.transducer.arcs) + " arcs";
        return false;
    }
    return true;
}

// Measures what a set of rank tables does to recognition: first on the development recordings,
// then, if a dictation folder is given, on the read sentences with the trigram. Both packages are
// written anew with the tables before they are loaded.
bool RankTableWordErrors(std::string const& model_dir, std::string const& data_dir,
                         std::string const& compiler, std::string const& stack_dir,
                         std::string const& dictation_dir, StackRankTables const& tables,
                         RankTableErrors& errors, std::string& error)
{
    errors = RankTableErrors();
    if (!WriteRealStackPackageWithTables(model_dir, stack_dir, "", tables, error)) return false;
    char line[256];
    {
        RealStackSetup setup;
        if (!LoadRealStack(model_dir, data_dir, compiler, stack_dir, RecordingParams(), setup,
                           error))
            return false;
        for (RealStackPass const& pass : RealStackPasses(setup)) {
            int pass_errors = 0, pass_words = 0;
            for (Recording const& r : setup.recordings) {
                // Each pass has a vocabulary for one kind of recording, so the others are skipped
                // and do not count as errors.
                if (r.grammar != pass.recordings) continue;
                RealStackOutcome outcome;
                if (!RecogniseRecording(setup, pass.stack_id, r, outcome, error)) {
                    error = std::string(pass.stack_name) + ", " + r.name + ": " + error;
                    return false;
                }
                pass_errors += outcome.errors;
                pass_words += int(r.reference.size());
            }
            errors.dev += pass_errors;
            errors.dev_words += pass_words;
            std::snprintf(line, sizeof line, "    %-32s %3d errors in %3d words\n", pass.stack_name,
                          pass_errors, pass_words);
            errors.text += line;
        }
    }
    if (dictation_dir.empty()) return true;
    DictationBuild build;
    std::vector<DictationFile> files;
    // The order matters: the folder is prepared, then the package with these tables is written
    // into it, and only then does LoadDictation read it. Loaded earlier, the errors would not be
    // those of the tables under test.
    if (!PrepareDictation(model_dir, data_dir, dictation_dir, build, error) ||
        !WriteRealStackPackageWithTables(model_dir, dictation_dir, DictationStackText(), tables,
                                         error) ||
        !ListLibriVox(data_dir, files, error))
        return false;
    Dictation dictation;
    if (!LoadDictation(dictation_dir, RecordingParams(), dictation, error)) return false;
    for (DictationFile const& f : files) {
        DictationOutcome outcome;
        if (!RecogniseDictation(dictation, f, 1, outcome, error)) {
            error = f.name + ": " + error;
            return false;
        }
        errors.librivox += outcome.errors;
        errors.librivox_words += int(f.reference.size());
    }
    std::snprintf(line, sizeof line, "    %-32s %3d errors in %3d words\n",
                  "read sentences, public trigram", errors.librivox, errors.librivox_words);
    errors.text += line;
    return true;
}

}  // namespace kado_tools
