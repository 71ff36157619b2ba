// Doubles and helpers of the forced-alignment tests: a pronunciation
// dictionary from a table, a transducer that gives a fixed number of units
// per phone and records the phones (with context) it was asked to convert,
// results of one hypothesis, chain graphs made by hand, and frame scripts.
#ifndef KADO_TESTS_ALIGNMENT_FIXTURE_H
#define KADO_TESTS_ALIGNMENT_FIXTURE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "basic_search_result.h"
#include "bsftrans_kado.h"
#include "dictionary_kado.h"
#include "scripted_obs_model.h"
#include "state_graph_builder_kado.h"

namespace kado_test {

// Lexeme -> its pronunciation elements (element 0 is left context only).
class TableDictionary : public Kado::Dictionary<short> {
public:
    std::map<int, std::vector<short>> prons;

    short get_phone_index(std::string const&) const override { return -1; }
    short get_phone_index(char const*) const override { return -1; }
    int get_pronunciation_index(std::string const&) const override { return -1; }
    int get_pronunciation_index(char const*) const override { return -1; }
    bool is_tag(short) const override { return false; }
    int get_pronunciation(int pron, short*& phones) const override
    {
        auto it = prons.find(pron);
        if (it == prons.end() || it->second.empty()) {
            phones = nullptr;
            return 0;
        }
        phones = const_cast<short*>(it->second.data());
        return int(it->second.size());
    }
    int get_word_variants(std::string const&, int*&) const override { return 0; }
    int get_word_variants(char const*, int*&) const override { return 0; }
    bool is_transparent(int) const override { return false; }
    bool is_external(int) const override { return false; }
};

// Phones 0 .. phones-1; phone p gives units[p] alloarcs numbered
// 100 * p + k; the arc of an alloarc is the alloarc itself.  Every call of
// Phones2Alloarcs records the window phones[-left] .. phones[n+right-1].
class CountingTransducer : public Kado::BsfTransApi {
public:
    CountingTransducer(std::vector<int> units, int left, int right)
        : unitsM(std::move(units)), leftM(left), rightM(right)
    {
        names.resize(unitsM.size());
        for (size_t p = 0; p < unitsM.size(); ++p)
            names[p] = "p" + std::to_string(p);
    }
    int max_units() const
    {
        int m = 0;
        for (int u : unitsM)
            m = std::max(m, u);
        return m;
    }

    int Initialize(Kado::ParamSet const&) override { return 0; }
    int Phones2Alloarcs(int n, short const* phones, short* out) const override
    {
        windows.emplace_back(phones - leftM, phones + n + rightM);
        int written = 0;
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < unitsM.at(size_t(phones[i])); ++k)
                out[written++] = short(100 * phones[i] + k);
        return written;
    }
    int ContextBounds(int& left, int& right) const override
    {
        left = leftM;
        right = rightM;
        return 0;
    }
    short Phone(char const*) override { return -1; }
    char const* Phone(short phone) const override
    {
        return phone >= 0 && size_t(phone) < names.size() ? names[size_t(phone)].c_str() : nullptr;
    }
    short PhoneofArc(short arc) const override { return short(arc / 100); }
    short ArcofAlloarc(short alloarc) const override { return alloarc; }
    short PhoneofAlloarc(short alloarc) const override { return short(alloarc / 100); }
    short TPhone(Kado::PhoneClass_t, short) const override { return 0; }
    int TPhone(Kado::PhoneClass_t) const override { return 0; }
    char const* get_external_name(int phone) const override { return Phone(short(phone)); }
    char* PersonalAlphabet() override { return nullptr; }
    char* LanguageAlphabet() override { return nullptr; }
    int MigratibleAlphabet(char const*) const override { return 1; }

    mutable std::vector<std::vector<short>> windows;
    std::vector<std::string> names;

private:
    std::vector<int> unitsM;
    int leftM;
    int rightM;
};

// One hypothesis of the given token ids over frames start .. end - 1.
inline void OneHypothesis(Kado::BasicSearchResult<float>& result, std::vector<int> const& tokens,
                          int start = 0, int end = 0)
{
    result.allocate_hyp(1);
    result.allocate_tok(0, int(tokens.size()));
    for (size_t t = 0; t < tokens.size(); ++t) {
        result(0, int(t))->set_token(tokens[t]);
        result(0, int(t))->set_spelling("w" + std::to_string(tokens[t]));
    }
    result.set_start_frame(0, start);
    result.set_end_frame(0, end);
}

// A state of a hand-made graph: its observation id, its arcs as
// (destination, weight) in order, and its final flag.
struct HandState {
    int obs;
    std::vector<std::pair<int, float>> arcs;
    bool final = false;
};

inline void MakeGraph(Kado::StateGraphKado& graph, std::vector<HandState> const& states,
                      std::vector<int> const& initial)
{
    graph.statesM.resize(0);
    graph.statesM.resize(states.size());
    for (size_t s = 0; s < states.size(); ++s) {
        Kado::StateGraphState& state = graph.statesM[s];
        state.obsIdM = states[s].obs;
        state.finalM = states[s].final ? 1 : 0;
        for (auto const& a : states[s].arcs) {
            Kado::StateGraphArc arc;
            arc.destM = a.first;
            arc.weightM = a.second;
            state.arcsM.push_back(arc);
        }
    }
    graph.initialStatesM.clear();
    for (int s : initial)
        graph.initialStatesM.push_back(s);
    graph.finalStatesM.clear();
}

// A left-to-right chain over the observation ids, flat weights, the last
// state final with its exit.
inline void MakeChain(Kado::StateGraphKado& graph, std::vector<int> const& obs)
{
    std::vector<HandState> states;
    for (size_t j = 0; j < obs.size(); ++j)
        states.push_back({obs[j], {{int(j), 0.0f}, {int(j) + 1, 0.0f}}, j + 1 == obs.size()});
    MakeGraph(graph, states, {0});
}

// Frames of one status whose scores are given per frame.
inline std::vector<ScriptedScoreFrame> ScoreFrames(std::vector<std::vector<float>> const& scores,
                                                   uint32_t status = Kado::dataOkE)
{
    std::vector<ScriptedScoreFrame> frames;
    for (auto const& s : scores)
        frames.push_back({Kado::statusOkE, status, s});
    return frames;
}

}  // namespace kado_test

#endif
