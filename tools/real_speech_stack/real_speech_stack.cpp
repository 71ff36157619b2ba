#include "real_speech_stack.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "arpa_lm.h"
#include "front_end.h"
#include "model_files.h"
#include "speech_set.h"
#include "tied_states.h"
#include "trie_lm.h"

namespace kado_tools {

namespace {
namespace real_speech_stack {

int PhoneNumber(StackPhones const& phones, std::string const& name)
{
    auto it = std::find(phones.names.begin(), phones.names.end(), name);
    return it == phones.names.end() ? -1 : int(it - phones.names.begin());
}

}  // namespace real_speech_stack
}  // namespace

bool StackGrammarShape(WordGraph const& graph, bool leading_silence, GrammarShape& shape,
                       std::string& error)
{
    shape = GrammarShape();
    int32_t const n = graph.states;
    if (n < 1) {
        error = "the grammar has no states";
        return false;
    }
    if (graph.start < 0 || graph.start >= n) {
        error = "the start state " + std::to_string(graph.start) + " is not a state";
        return false;
    }
    if (graph.finals.empty()) {
        error = "the grammar has no final state";
        return false;
    }
    for (WordArc const& arc : graph.arcs) {
        if (arc.from < 0 || arc.from >= n || arc.to < 0 || arc.to >= n) {
            error = "an arc from state " + std::to_string(arc.from) + " to state " +
                    std::to_string(arc.to) + " leaves the grammar's " + std::to_string(n) +
                    " states";
            return false;
        }
    }
    std::vector<char> final_of(size_t(n), 0);
    for (int32_t f : graph.finals) {
        if (f < 0 || f >= n) {
            error = "the final state " + std::to_string(f) + " is not a state";
            return false;
        }
        final_of[size_t(f)] = 1;
    }
    // The decoder's model follows one arc per word out of a state (and
    // empty arcs only for a word the state itself lacks), so the graph is
    // made deterministic: a state of the buffer is a set of the graph's
    // states closed under empty arcs, with one arc per word to the set
    // its arcs reach.  Weights along a path are summed; of several arcs
    // merged into one the best weight is kept (exact for a deterministic
    // graph and for equal weights).
    std::vector<std::vector<size_t>> out(static_cast<size_t>(n));
    for (size_t i = 0; i < graph.arcs.size(); ++i)
        out[size_t(graph.arcs[i].from)].push_back(i);
    // The closure of seeds (state, weight): every state an empty path
    // reaches, with the best weight of such a path.
    auto closure = [&](std::map<int32_t, double> seeds) {
        std::vector<int32_t> work;
        for (auto const& kv : seeds)
            work.push_back(kv.first);
        while (!work.empty()) {
            int32_t const s = work.back();
            work.pop_back();
            for (size_t i : out[size_t(s)]) {
                WordArc const& arc = graph.arcs[i];
                if (!arc.word.empty()) continue;
                double const w = seeds[s] + double(arc.weight);
                auto it = seeds.find(arc.to);
                if (it == seeds.end() || w > it->second + 1e-9) {
                    seeds[arc.to] = w;
                    work.push_back(arc.to);
                }
            }
        }
        return seeds;
    };
    auto score_of = [](double weight) {
        double const score = std::round(256.0 * weight / std::log(10.0));
        return int(std::max(-32768.0, std::min(0.0, score)));
    };
    std::vector<std::map<int32_t, double>> subsets;
    std::map<std::set<int32_t>, int> number;
    auto state_of = [&](std::map<int32_t, double> const& subset) {
        std::set<int32_t> key;
        for (auto const& kv : subset)
            key.insert(kv.first);
        auto it = number.find(key);
        if (it != number.end()) return it->second;
        int const id = int(subsets.size());
        number.emplace(key, id);
        subsets.push_back(subset);
        return id;
    };
    state_of(closure({{graph.start, 0.0}}));
    struct Pending {
        int from;
        std::string word;
        int next;
        int score;
    };
    std::vector<Pending> arcs;
    std::vector<std::pair<int, int>> to_final;  // state, score
    for (size_t k = 0; k < subsets.size(); ++k) {
        std::map<int32_t, double> const subset = subsets[k];
        std::map<std::string, std::map<int32_t, double>> by_word;
        std::map<std::string, double> best;
        double final_weight = -1e300;
        bool is_final = false;
        for (auto const& kv : subset) {
            if (final_of[size_t(kv.first)]) {
                is_final = true;
                final_weight = std::max(final_weight, kv.second);
            }
            for (size_t i : out[size_t(kv.first)]) {
                WordArc const& arc = graph.arcs[i];
                if (arc.word.empty()) continue;
                double const w = kv.second + double(arc.weight);
                auto b = best.find(arc.word);
                if (b == best.end() || w > b->second) best[arc.word] = w;
                auto& targets = by_word[arc.word];
                auto t = targets.find(arc.to);
                if (t == targets.end() || w > t->second) targets[arc.to] = w;
            }
        }
        for (auto& entry : by_word) {
            double const top = best[entry.first];
            for (auto& kv : entry.second)
                kv.second -= top;
            int const next = state_of(closure(entry.second));
            arcs.push_back({int(k), entry.first, next, score_of(top)});
        }
        if (is_final) to_final.emplace_back(int(k), score_of(final_weight));
    }
    int const final_state = int(subsets.size());
    shape.states = final_state + 1;
    for (Pending const& a : arcs)
        shape.arcs.push_back({a.from, a.word, a.next, a.score, 0});
    for (auto const& f : to_final)
        shape.arcs.push_back({f.first, "", final_state, f.second, 0});
    if (to_final.empty()) {
        error = "no final state is reached from the start state";
        return false;
    }
    if (leading_silence) shape.arcs.push_back({0, "<silence>", 0, 0, 0});
    return true;
}

bool MakeStackPronunciations(std::vector<std::string> const& words,
                             PronunciationDictionary const& dictionary, StackPhones const& phones,
                             StackPronunciations& pronunciations, std::string& error)
{
    pronunciations.clear();
    for (std::string const& word : words) {
        if (word == "<silence>") {
            if (phones.silence_word < 0 || phones.silence_word > 255) {
                error = "the transducer has no silence word's phone";
                return false;
            }
            pronunciations[word].push_back({static_cast<unsigned char>(phones.silence_word)});
            continue;
        }
        auto const* variants = dictionary.find(word);
        if (!variants) {
            error = "the word \"" + word + "\" is not in the dictionary";
            return false;
        }
        for (auto const& variant : *variants) {
            std::vector<unsigned char> string;
            for (std::string const& name : variant) {
                int const p = real_speech_stack::PhoneNumber(phones, name);
                if (p < 0 || p > 255) {
                    error = "the phone " + name + " of \"" + word + "\" is not the transducer's";
                    return false;
                }
                string.push_back(static_cast<unsigned char>(p));
            }
            pronunciations[word].push_back(string);
        }
    }
    return true;
}

bool LoadStackGrammar(WordGraph const& graph, PronunciationDictionary const& dictionary,
                      StackPhones const& phones, StackGrammarOptions const& options, int pool,
                      std::string const& file_name, GrammarPackage& grammar, std::string& error)
{
    GrammarShape shape;
    if (!StackGrammarShape(graph, options.leading_silence, shape, error)) return false;
    std::vector<std::string> words = GraphWords(graph);
    words.push_back("<silence>");
    StackPronunciations pronunciations;
    if (!MakeStackPronunciations(words, dictionary, phones, pronunciations, error)) return false;
    grammar.load(shape, pronunciations, pool, int(phones.names.size()), phones.silence, file_name);
    return true;
}

bool BuildStackGrammars(std::string const& model_dir, std::string const& data_dir,
                        StackPhones const& phones, StackGrammarOptions const& options,
                        StackGrammars& grammars, std::string& error)
{
    grammars = StackGrammars();
    std::string text;
    PronunciationDictionary dictionary;
    WordGraph cards, goforward;
    if (!ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) ||
        !dictionary.read(text, error) ||
        !ReadModelFile(data_dir + "/cards/cards.gram", text, error) ||
        !ParseJsgf(text, cards, error) ||
        !ReadModelFile(data_dir + "/goforward.fsg", text, error) ||
        !ParseFsg(text, goforward, error))
        return false;
    struct Job {
        char const* name;
        WordGraph graph;
        std::unique_ptr<GrammarPackage>* out;
    } const jobs[] = {
        {"cards", cards, &grammars.cards},
        {"goforward", goforward, &grammars.goforward},
        {"cards_loop", WordLoop(GraphWords(cards)), &grammars.loop},
    };
    int const pool = 0;
    for (Job const& job : jobs) {
        job.out->reset(new GrammarPackage);
        if (!LoadStackGrammar(job.graph, dictionary, phones, options, pool,
                              std::string(job.name) + ".fsg", **job.out, error)) {
            error = std::string(job.name) + ": " + error;
            return false;
        }
    }
    return true;
}

std::string RealStackSearchText(std::string const& text)
{
    std::string const search = std::string(kRealTask) + ".search.";
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string const line = text.substr(at, end - at);
        if (line.compare(0, search.size(), search) == 0)
            out += search + "stack." + line.substr(search.size()) + "\n";
        else if (!line.empty())
            out += line + "\n";
        at = end + 1;
    }
    return out;
}

double RankTableMeanLog10(std::vector<float> const& rank_probs)
{
    // 0.0, the ranks, the floor.
    if (rank_probs.size() < 3) return 0.0;
    double listed = 0.0, mean = 0.0;
    for (size_t r = 1; r + 1 < rank_probs.size(); ++r) {
        double const p = rank_probs[r];
        if (p <= 0.0) continue;
        listed += p;
        mean += p * std::log10(p);
    }
    double const floor = rank_probs.back();
    if (listed < 1.0 && floor > 0.0) mean += (1.0 - listed) * std::log10(double(floor));
    return mean;
}

std::string RealSpeechWrapText(StackModelObjects const& objects,
                               std::string const& extra_stack_text)
{
    // The labeler lists at most Arcs_Per_Frame labels a frame; the stack
    // decoder reads the list as its rank stream (input 1), the grammar
    // search the labeler's scores (input 2).
    std::string const task = kRealTask;
    std::string const search = task + ".search";
    std::string text = RealStackLabelerText(task);
    // The energy speech detector between the PCM connector and the
    // spectrum: frames before the speech onset (less its lead) reach the
    // labeler marked silence, and the stack decoder skips them, so that a
    // phrase begins where the speech does.  Without it the decoder had to
    // spend the leading noise on a word (its paths all began with a short
    // word at frame 0, the one-phone silence word ending too early to
    // survive): "two clubs" for "ten of clubs".  The lead, measured on the
    // development recordings (cards grammar / word loop / go-forward file /
    // turtle model word errors): 5 frames 0/0/0/1, 6 to 8 0/0/0/0, 9 to 12
    // 2/2/0/0, 15 0/1/0/1, the module's 25 2/1/0/0; at 2 the cards grammar
    // is right but the grammar search makes 2 errors there.  The hang-over
    // stays the module's.  The energy tracker starts afresh with every
    // utterance (each recording is heard on its own): carried over, its
    // floor from the previous recordings made "ten of clubs" "two clubs"
    // again when that recording came after the others.
    std::string const t = task + ".";
    text +=
        t + "modules = \"speech + gate + fft + cep + band + norm + feat + labeler + search\";\n";
    text += t + "speech.type = energy_silence_trace;\n";
    text += t + "speech.input.1.source = pcm_connector;\n";
    text += t + "speech.frame_shift = " + std::to_string(kRealShift) + ";\n";
    text += t + "speech.speech_lead = 7;\n";
    text += t + "speech.segment_reset = true;\n";
    // Its decisions reach the engine's client: the server tells the clients
    // registered for the engine's state where the speech starts.
    text += t + "speech.make_speech_callback = true;\n";
    // Behind it the gate that hands the speech it passes back to be saved.
    text += RealSpeechGateText(task);
    text += search + ".type = search_wrap;\n";
    text += search + ".input.1.source = labeler;\n";
    text += search + ".input.1.name = quaternary;\n";
    text += search + ".input.2.source = labeler;\n";
    std::string const stack = search + ".stack";
    std::string const prefix = kRealStackPrefix;
    text += StackRankParameterText(stack, kRealArcsPerFrame);
    for (char const* name : {"rank_prob_file", "tail_file"}) {
        text += stack + "." + name + " = " + name + ";\n";
        text += "package_translate." + stack + "." + name + " = " + prefix + "." + name + ";\n";
    }
    text += RealTransducerText(objects.transducer, stack, prefix);
    // The grammars' settings, measured on the development recordings: the
    // silence word is matched as any other word (an implied silence after
    // every word ends the one-phone silence word at its first frame, which
    // then fails), and grammar phrases are taken whole.
    text += stack + ".DM_Implicit_XX = 0;\n";
    text += stack + ".DC-rejection-type = 1;\n";
    // A phrase's confidence is that of the grammar search's phrases: each
    // word's posterior among the n-best paths in percent (the confidence
    // pass of score type 6 without its acoustic term, mapped from 0 .. 256
    // to 1 .. 99), the phrase's the mean of its words' weighted by their
    // length with their minimum, halved.  So the rejection threshold means
    // the same for both searches, and the alternates below 50 (the least an
    // alternate keeps with rejection type 1) are not offered.  The search's
    // own score (type 0, a word's gain in path likelihood) put every phrase
    // at 0, the right ones too, and kept every alternate out.
    text += stack + ".DC-Score-To-Return = 6;\n";
    text += stack + ".DC-Confidence-Weight = 0;\n";
    text += stack + ".DC-lo-raw-conf-score = 0;\n";
    text += stack + ".DC-hi-raw-conf-score = 256;\n";
    // The matchers add a constant a frame so that a path through the
    // spoken states gains and one through others loses: the mean log10
    // probability of the spoken state's rank.  The modules' defaults suit a
    // list whose first rank holds most frames; here the spoken state is at
    // rank 0 in a few percent of the frames and beyond the list in a
    // quarter, and with the defaults every word ends at its shortest.
    double const mean = -RankTableMeanLog10(objects.tables.rank_probs);
    std::string const tail = std::to_string(mean);
    // The detailed match's path takes the best of the states' alignments,
    // so the spoken path breaks even a little above that mean: word errors
    // of the cards grammar / word loop / go-forward file / turtle model at
    // the mean (2.45): 3/2/0/1; 0.05 above it: 2/1/0/1; 0.1 to 0.3 above:
    // 2/1/0/0; 0.35 and 0.45: 4/3/0/0; 0.55: 3/3/0/0; 1.05: 10/9/4/1.
    text += stack + ".DM_Tail_Scale = " + std::to_string(mean + 0.2) + ";\n";
    // The fast match scores a phone by its best-ranked state, which stands
    // well above the spoken state: its constant is the mean log10
    // probability of the spoken phone's best rank.  With the detailed
    // match's constant every phone gained in nearly every frame, and the
    // list went to the words whose phones cover the whole window.  Its
    // words are scored alone, as the detailed match scores them (an implied
    // silence after every word costs a word followed by speech three frames
    // of silence), and a path may fall as far below the boundary as the
    // list's threshold lies below its best word.
    double const phone_mean = objects.tables.phone_mean_log10;
    text += stack +
            ".FM_Tail_Scale_Exponent = " + (phone_mean < 0.0 ? std::to_string(-phone_mean) : tail) +
            ";\n";
    text += stack + ".FM_Implicit_XX = 0;\n";
    // The fast match scores a phone by its best-ranked state, so with that
    // constant its scores grow with a word's length ("clubs" 63 where "of"
    // has 38 at the same boundary).  Its ranking therefore only screens:
    // every candidate within 100 of the best goes to the detailed match
    // (the module's -100 makes the threshold the second-best score, and
    // "of" after "seven" never reached the detailed match), and its score
    // does not enter the path likelihood, where it paid every word a bonus
    // by its length (0.12 of it: "of of of of clubs").
    text += stack + ".DC-wfm-max-below = 100;\n";
    text += stack + ".DC-fm-weight2 = 0;\n";
    // For the same reason the fast match lists every word within 100 (not
    // 20) decades of its best: at 20 "queen" after "four" was never listed,
    // nor any word but "four" at the start of that recording.  Cards grammar
    // / word loop / turtle model word errors at 20, 40, 60, 100: 4/3/7,
    // 3/2/3, 3/2/1, 3/2/1.
    text += stack + ".FM_List_Threshold = -100;\n";
    text += stack + ".FM_Static_Path_Cutoff = -100;\n";
    text += stack + ".FM_Dynamic_Path_Cutoff = -100;\n";
    // The end of the utterance: a word still running when the speech ends
    // gets an element at the last frame of its end distribution, so the end
    // distribution is not trimmed (the module's 1e10 cut "clubs" at frame
    // 135 of 151, and every path at the end had a mumble or half a card
    // after the phrase); a complete phrase is preferred to an incomplete
    // one at the forced end.
    text += stack + ".DM_Trunc = 1e40;\n";
    text += stack + ".DC-Favour-Complete-Path = 1;\n";
    // That preference can only choose among the paths the decoder still
    // extends, those within the envelope of the best.  After "seven of
    // clubs" a noise follows that every path must spend on a mumble or half
    // a card ("jack"), and those incomplete paths end 5.5 above the complete
    // one (the last word stretched over the noise); within the module's 3.5
    // the complete path was never a candidate and the phrase was rejected.
    // Word errors of the cards grammar / word loop / go-forward file /
    // turtle model at 3.5 and 5: 3/2/0/0; 5.5, 6, 7, 8, 10, 12: 0/2/0/0.
    text += stack + ".DC-envelope-delta = 8;\n";
    // The phone loop (mumble) takes each phone at its best-ranked state,
    // which beats any one word's states; each phone it enters pays 20
    // decades (the module's 13 let it take the ends of words and trailing
    // silence).  Word errors of the cards grammar / word loop at 13, 16,
    // 20, 25, 30 decades: 6/6, 4/3, 4/3, 3/4, 3/4.
    text += stack + ".DM_Split_Scale = 1e-20;\n";
    text += RealStackSearchText(extra_stack_text);
    return text;
}

std::vector<std::pair<std::string, std::string>> RealStackMembers(StackModelObjects const& objects)
{
    std::string const prefix = std::string(kRealStackPrefix) + ".";
    std::vector<std::pair<std::string, std::string>> members;
    for (PackedObject const& object : objects.transducer.packed)
        members.emplace_back(prefix + object.name, object.bytes);
    members.emplace_back(prefix + "rank_prob_file",
                         RankProbObject(objects.tables.rank_probs).bytes);
    members.emplace_back(prefix + "tail_file", TailObject(objects.tables.tails).bytes);
    return members;
}

bool WriteRealPackageFiles(RealSpeechModel const& model, std::vector<uint32_t> const& image,
                           std::string const& dir, std::string const& package_file,
                           std::string& error)
{
    std::string const mel = RealSpeechMelFilterFile(model);
    if (!ReplaceFile(dir + "/" + kRealMelFilterFile, mel.data(), mel.size()) ||
        !ReplaceFile(dir + "/" + package_file, image.data(), image.size() * 4)) {
        error = "cannot write the package into " + dir;
        return false;
    }
    return true;
}

std::vector<uint32_t> RealSpeechStackPackageImage(LabelerModel const& labeler,
                                                  RealSpeechModel const& model,
                                                  std::string const& mel_filter_path,
                                                  StackModelObjects const& objects,
                                                  std::string const& extra_stack_text)
{
    return RealSpeechPackageImage(labeler, model, mel_filter_path,
                                  RealSpeechWrapText(objects, extra_stack_text),
                                  RealStackMembers(objects));
}

bool ConvertRealSpeech(std::string const& folder, RouteOneSettings const& settings,
                       RealConversion& out, std::string& error)
{
    std::string bytes;
    LabelerModelRecipe recipe;
    return LoadRealSpeechModel(folder, out.model, error) &&
           ReadModelFile(folder + "/mdef", bytes, error) &&
           ReadTiedStates(bytes, out.states, error) && out.phones.read(bytes, error) &&
           BuildRealTransducer(out.phones, out.transducer, error) &&
           RouteOneRecipe(out.model, out.states, settings, recipe, error) &&
           BuildLabelerModel(recipe, out.labeler, error) &&
           SetArcTransitions(out.model, out.phones, out.states, out.transducer, out.labeler, error);
}

RouteOneSettings RealStackRouteOneSettings()
{
    RouteOneSettings settings;
    settings.silence_best = 16;
    // The wrap package keeps the labeler it was measured with: the upper
    // levels' representative children and the rank table estimated for
    // them.  With the grammar package's moment-matched upper levels the
    // dictation development set (real_speech_dictation_wer.py --dev-set,
    // 1,622 words) made 69.0 % word errors against 69.9 % (the peer
    // recogniser's 47.4 %), the test data's recordings 17.1 against 14.6 %,
    // and the adaptation test's first call of the shifted read sentences
    // heard its first sentence differently from every later call.
    settings.upper_moment = 0;
    settings.rank_knots = {
        {0, -1.018},    {1, -1.405},    {2, -1.524},    {3, -1.620},    {4, -1.698},
        {6, -1.822},    {8, -1.894},    {11, -1.976},   {16, -2.099},   {22, -2.190},
        {32, -2.323},   {45, -2.484},   {64, -2.628},   {90, -2.758},   {128, -2.922},
        {181, -3.101},  {256, -3.249},  {362, -3.455},  {512, -3.620},  {724, -3.825},
        {1024, -4.049}, {1448, -4.277}, {2048, -4.613}, {2896, -4.866}, {4096, -5.465}};
    return settings;
}

bool WriteRealStackPackage(std::string const& model_dir, std::string const& data_dir,
                           std::string const& dir, std::string const& extra_stack_text,
                           std::string& error)
{
    return WriteRealStackPackage(model_dir, data_dir, dir, extra_stack_text,
                                 RealStackRouteOneSettings(), error);
}

bool WriteRealStackPackage(std::string const& model_dir, std::string const& data_dir,
                           std::string const& dir, std::string const& extra_stack_text,
                           RouteOneSettings const& settings, std::string& error)
{
    // The rank tables from the tools' own alignment of the development
    // recordings (each transcription's chain over the model's mixture
    // scores, every frame).  The product's aligner, run through the engine
    // over the same recordings (real_speech_align_demo --rank-tables),
    // counts fewer frames (those of the detected speech) and gives a table
    // a little flatter at the top; with it the word errors of the cards
    // grammar / word loop / go-forward file / turtle model were 2/2/0/0
    // against 0/2/0/0 with this one, and the read sentences with the public
    // trigram 44 of 71 against 41 (aligning with this package's labeler:
    // 2/2/0/0 and 45).
    RealConversion c;
    StackModelObjects objects;
    std::string text;
    PronunciationDictionary dictionary;
    if (!ConvertRealSpeech(AcousticModelFolder(model_dir), settings, c, error) ||
        !ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) ||
        !dictionary.read(text, error) ||
        !DevelopmentStackRankTables(c.model, c.states, c.phones, dictionary, c.labeler, data_dir,
                                    dir, kRealArcsPerFrame, c.transducer.arcs, objects.tables,
                                    error, settings.unlisted_rank))
        return false;
    objects.transducer = c.transducer;
    return WriteRealPackageFiles(c.model,
                                 RealSpeechStackPackageImage(c.labeler, c.model, kRealMelFilterFile,
                                                             objects, extra_stack_text),
                                 dir, kRealStackPackageFile, error);
}

bool WriteRealStackPackageWithTables(std::string const& model_dir, std::string const& dir,
                                     std::string const& extra_stack_text,
                                     StackRankTables const& tables, std::string& error)
{
    RealConversion c;
    if (!ConvertRealSpeech(AcousticModelFolder(model_dir), RealStackRouteOneSettings(), c, error))
        return false;
    StackModelObjects objects;
    objects.transducer = c.transducer;
    objects.tables = tables;
    return WriteRealPackageFiles(c.model,
                                 RealSpeechStackPackageImage(c.labeler, c.model, kRealMelFilterFile,
                                                             objects, extra_stack_text),
                                 dir, kRealStackPackageFile, error);
}

namespace {
namespace real_speech_stack {

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace real_speech_stack
}  // namespace

bool WriteTrieStoreAndVocabulary(std::string const& model_dir, std::string const& trie_file,
                                 std::string const& dictionary_file, std::string const& stem,
                                 TrieVocabularyBuild& build, std::string& error)
{
    using real_speech_stack::WallSeconds;
    double start = WallSeconds();
    // The store from the model's ARPA text, the words numbered as it
    // numbers them; the trie and the text go before the vocabulary is
    // made (a large model's text is hundreds of megabytes).
    NgramPackageImage store;
    {
        std::string arpa_text;
        {
            std::string bytes;
            TrieLm trie;
            if (!ReadModelFile(trie_file, bytes, error) ||
                !ReadTrieLm(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(), trie,
                            error))
                return false;
            std::ostringstream text;
            WriteArpa(trie, text);
            arpa_text = text.str();
        }
        std::istringstream in(std::move(arpa_text));
        ArpaModel arpa;
        if (!ReadArpa(in, arpa, error) || !ConvertArpa(arpa, 5, store, error)) return false;
    }
    build.dropped = long(store.dropped);
    if (!ReplaceFile(stem + ".idx", store.store.index.data(), store.store.index.size()) ||
        !ReplaceFile(stem + ".dat", store.store.data.data(), store.store.data.size()) ||
        !ReplaceFile(stem + ".lam", store.lambdas.data(), store.lambdas.size()) ||
        !ReplaceFile(stem + ".icl", store.inclass.data(), store.inclass.size() * 2)) {
        error = "cannot write the store " + stem + ".*";
        return false;
    }
    build.store_seconds = WallSeconds() - start;

    start = WallSeconds();
    std::string mdef, noise, dictionary_text;
    PhoneSet set;
    PronunciationDictionary dictionary;
    RealVocabularyInput input;
    if (!ReadModelFile(AcousticModelFolder(model_dir) + "/mdef", mdef, error) ||
        !ReadModelFile(AcousticModelFolder(model_dir) + "/noisedict", noise, error) ||
        !ReadModelFile(dictionary_file, dictionary_text, error) || !set.read(mdef, error) ||
        !dictionary.read(dictionary_text, error) || !ReadFillers(noise, input.fillers, error))
        return false;
    StackPhones const phones = ModelStackPhones(set);
    LanguageModelWords const lm{store.vocabulary, store.classes};
    std::string const name = stem.substr(stem.find_last_of('/') + 1);
    input.phones = &phones;
    input.dictionary = &dictionary;
    input.lm = &lm;
    input.store = name;
    input.pool = name;
    StaticVocabularyPackage vocabulary;
    if (!BuildRealVocabulary(input, vocabulary, build.report, error)) return false;
    std::vector<uint32_t> const image = vocabulary.image();
    if (!ReplaceFile(stem + ".vpk", image.data(), image.size() * 4)) {
        error = "cannot write " + stem + ".vpk";
        return false;
    }
    build.vocabulary_seconds = WallSeconds() - start;
    return true;
}

bool WriteTurtleVocabulary(std::string const& model_dir, std::string const& data_dir,
                           std::string const& dir, int& words, int& dropped, std::string& error)
{
    TrieVocabularyBuild build;
    if (!WriteTrieStoreAndVocabulary(model_dir, data_dir + "/turtle.lm.bin",
                                     data_dir + "/turtle.dic", dir + "/turtle", build, error))
        return false;
    words = build.report.words;
    dropped = int(build.dropped);
    return true;
}

bool LoadRealStack(std::string const& model_dir, std::string const& data_dir,
                   std::string const& compiler, std::string const& dir,
                   Kado::ParamSet const& params, RealStackSetup& setup, std::string& error)
{
    std::string bytes;
    PhoneSet phone_set;
    if (!BuildSpeechGrammars(model_dir, data_dir, compiler, dir, setup.compiled, error) ||
        !ListRecordings(data_dir, setup.recordings, error) ||
        !ReadModelFile(AcousticModelFolder(model_dir) + "/mdef", bytes, error) ||
        !phone_set.read(bytes, error))
        return false;
    setup.phones = ModelStackPhones(phone_set);
    if (!BuildStackGrammars(model_dir, data_dir, setup.phones, StackGrammarOptions(), setup.fsg,
                            error))
        return false;
    if (!InitializeFromPackageFile(setup.engine, dir + "/" + kRealStackPackageFile, params, error,
                                   &setup.package_size))
        return false;
    std::string const language = kRealLanguage;
    struct Grammar {
        char const* name;
        std::string const* image;
        int* id;
    } const grammars[] = {{"cards", &setup.compiled.cards, &setup.cards},
                          {"goforward", &setup.compiled.goforward, &setup.goforward},
                          {"cards_loop", &setup.compiled.loop, &setup.loop}};
    for (Grammar const& g : grammars)
        if ((*g.id = setup.engine.define_grammar(g.name, language, *g.image, error)) < 0)
            return false;
    struct Fsg {
        char const* name;
        GrammarPackage const* package;
        int* id;
    } const fsgs[] = {{"fsg_cards", setup.fsg.cards.get(), &setup.fsg_cards},
                      {"fsg_goforward", setup.fsg.goforward.get(), &setup.fsg_goforward},
                      {"fsg_cards_loop", setup.fsg.loop.get(), &setup.fsg_loop}};
    for (Fsg const& f : fsgs)
        if ((*f.id = setup.engine.define_vocabulary(f.name, language, f.package->params,
                                                    Kado::ParamSet(), error)) < 0)
            return false;
    if (!WriteTurtleVocabulary(model_dir, data_dir, dir, setup.turtle_words, setup.turtle_dropped,
                               error))
        return false;
    double const start = ThreadCpuSeconds();
    if (!setup.turtle.load(dir + "/turtle.vpk", error) ||
        (setup.turtle_id = setup.engine.define_vocabulary("turtle", language, setup.turtle.params,
                                                          Kado::ParamSet(), error)) < 0)
        return false;
    setup.vocabulary_seconds = ThreadCpuSeconds() - start;
    return true;
}

std::vector<RealStackPass> RealStackPasses(RealStackSetup const& s)
{
    std::vector<RealStackPass> passes = {
        {"cards grammar", s.fsg_cards, "cards grammar", s.cards, SpeechGrammar::kCards},
        {"word loop over the cards words", s.fsg_loop, "word loop", s.loop, SpeechGrammar::kCards},
        {"go-forward grammar file", s.fsg_goforward, "go-forward grammar file", s.goforward,
         SpeechGrammar::kGoForward},
        {"turtle language model", s.turtle_id, "go-forward grammar file", s.goforward,
         SpeechGrammar::kGoForward},
    };
    std::vector<RealStackPass> out;
    for (RealStackPass const& p : passes)
        if (p.stack_id >= 0) out.push_back(p);
    return out;
}

bool RecogniseRecording(RealStackSetup& setup, int id, Recording const& recording,
                        RealStackOutcome& outcome, std::string& error)
{
    outcome = RealStackOutcome();
    std::vector<int16_t> samples;
    if (!setup.engine.activate({id}, error) || !ReadRecording(recording.path, samples, error))
        return false;
    double const start = ThreadCpuSeconds();
    if (!setup.engine.recognize(samples, 320, 5, outcome.recognition, error)) return false;
    outcome.cpu = ThreadCpuSeconds() - start;
    outcome.seconds = double(samples.size()) / 16000.0;
    outcome.errors = WordErrors(recording.reference, outcome.recognition.words);
    return true;
}

}  // namespace kado_tools
