// The scripted engine bridge of the server's tests.
//
// The script, a file named by KADO_BRIDGE_SCRIPT, holds one setting a line:
//   sample_rate <n>                       getSampleRate's answer (default -1)
//   initialize <0|1>                      initialize's result (default 1)
//   refuse_language <language>            initialize answers 0 for it
//   define_grammar <name> <0|1> <lang>    Define_Grammar's result and language
//   mic_on <0|1>                          Mic_On's result (default 1)
//   load_pcm <k> <0|1>                    the k-th load_pcm's result (default 1)
//   endpointed_audio <text>               Query_Param's value of
//                                         "endpointed-audio-interface" (none)
//   result_word <spelling> <vocab> <start> <end>
//                                         a word of the result that every
//                                         Mic_Off delivers (frames), in order
//   result_type <n>                       its type (default 4, a phrase)
//   result_boundaries <b0> <b1> ...       its phrases' word boundaries
//                                         (default 0 and the word count)
//   result_scores <s0> ...                its phrases' scores (default 0)
//   query_param <name> <n>                Query_Param(name, int&) answers n
//                                         (unscripted names: not answered)
//   state <text>                          Query_Param's value of "state"
//                                         (not answered without one;
//                                         "-" answers an empty block)
//   utterance_times <cpu> <start> <end> <firmup>
//                                         Utterance_Times's figures (zeros)
// A result goes to WSI_Direct::Recognize_Event_Reply under the request id
// of the utterance (deco_parms), each word tagged as the bridge tags it;
// the vocabulary of each phrase is that of its first word.  It is logged as
// "result <type> <phrases> <words> <steady clock ns>".
// Every call is appended to the file named by KADO_BRIDGE_LOG, one line
// each: the operation's name and its arguments, blank-separated (the
// master logger's set-up too, support/logger_setup_double.cpp, and the
// operations of support/bridge_decode_double.cpp, and the vocabulary
// operations, support/bridge_vocab_double.cpp, which take their own
// settings from the same script).  The samples handed to load_pcm are
// appended to the file named by KADO_BRIDGE_PCM.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_call_log.h"
#include "dec.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "wsi_direct.h"

struct KadoLxBridgeState {
    int sample_rate = -1;
    bool initialize = true;
    std::string refused_language;
    bool mic_on = true;
    std::map<std::string, std::pair<int, std::string>> grammars;
    std::map<int, bool> load_pcm;
    int load_pcm_calls = 0;
    std::string endpointed_audio;
    struct Word {
        std::string spelling, vocab;
        uint32_t start = 0, end = 0;
    };
    std::vector<Word> result_words;
    int result_type = 4;
    std::vector<int32_t> result_boundaries;
    std::vector<int32_t> result_scores;
    std::map<std::string, int> query_params;
    bool has_state = false;
    std::string state;
    double times[4] = {0, 0, 0, 0};
};

namespace {

void log_call(const std::string& line) { kado_test::log_bridge_call(line); }

std::string text(const char* value) { return kado_test::bridge_text(value); }

}  // namespace

// The pointers the real bridge defines: the one bridge, and the server's
// side, which the server installs.
KadoLxEngineWrapper* kadolxEngineWrapper = nullptr;
KadoLxServer* kadolxServer = nullptr;

KadoLxEngineWrapper::KadoLxEngineWrapper() : state_(new KadoLxBridgeState())
{
    if (const char* path = std::getenv("KADO_BRIDGE_SCRIPT")) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string key;
            words >> key;
            if (key == "sample_rate") {
                words >> state_->sample_rate;
            } else if (key == "initialize") {
                words >> state_->initialize;
            } else if (key == "refuse_language") {
                words >> state_->refused_language;
            } else if (key == "mic_on") {
                words >> state_->mic_on;
            } else if (key == "define_grammar") {
                std::string name, language;
                int result = 0;
                words >> name >> result >> language;
                state_->grammars[name] = {result, language};
            } else if (key == "endpointed_audio") {
                words >> state_->endpointed_audio;
            } else if (key == "result_word") {
                KadoLxBridgeState::Word word;
                words >> word.spelling >> word.vocab >> word.start >> word.end;
                state_->result_words.push_back(word);
            } else if (key == "result_type") {
                words >> state_->result_type;
            } else if (key == "result_boundaries" || key == "result_scores") {
                std::vector<int32_t>& list =
                    key == "result_boundaries" ? state_->result_boundaries : state_->result_scores;
                int32_t value = 0;
                while (words >> value)
                    list.push_back(value);
            } else if (key == "query_param") {
                std::string name;
                int value = 0;
                if (words >> name >> value) state_->query_params[name] = value;
            } else if (key == "state") {
                state_->has_state = true;
                words >> state_->state;
                if (state_->state == "-") state_->state.clear();
            } else if (key == "utterance_times") {
                for (double& time : state_->times)
                    words >> time;
            } else if (key == "load_pcm") {
                int k = 0;
                bool result = true;
                words >> k >> result;
                state_->load_pcm[k] = result;
            }
        }
    }
    log_call("construct");
}

KadoLxEngineWrapper::~KadoLxEngineWrapper()
{
    log_call("destroy");
    delete state_;
}

bool KadoLxEngineWrapper::initialize(const char* package, const char* parameter_file,
                                     const char* language, const char* adapted_model,
                                     const char* garbage_model)
{
    log_call("initialize " + text(package) + " " + text(parameter_file) + " " + text(language) +
             " " + text(adapted_model) + " " + text(garbage_model));
    if (language && !state_->refused_language.empty() && state_->refused_language == language)
        return false;
    return state_->initialize;
}

int KadoLxEngineWrapper::getSampleRate()
{
    log_call("getSampleRate");
    return state_->sample_rate;
}

unsigned char KadoLxEngineWrapper::Define_Grammar(const char* name, const char* package_path,
                                                  int owner, char* language, int flag)
{
    log_call("Define_Grammar " + text(name) + " " + text(package_path) + " " +
             std::to_string(owner) + " " + std::to_string(flag));
    auto found = state_->grammars.find(text(name));
    if (found == state_->grammars.end()) return 0;
    if (language) std::snprintf(language, KADOLX_LANGUAGE_SIZE, "%s", found->second.second.c_str());
    return static_cast<unsigned char>(found->second.first);
}

bool KadoLxEngineWrapper::Query_Param(const char* name, void*& value, int* length)
{
    log_call("Query_Param " + text(name));
    if (text(name) == "state" && state_->has_state) {
        value = const_cast<char*>(state_->state.c_str());
        if (length) *length = static_cast<int>(state_->state.size());
        return true;
    }
    if (text(name) != "endpointed-audio-interface" || state_->endpointed_audio.empty())
        return false;
    value = const_cast<char*>(state_->endpointed_audio.c_str());
    if (length) *length = static_cast<int>(state_->endpointed_audio.size());
    return true;
}

bool KadoLxEngineWrapper::Query_Param(const char* name, int& value)
{
    log_call("Query_Param(int) " + text(name));
    auto found = state_->query_params.find(text(name));
    if (found == state_->query_params.end()) return false;
    value = found->second;
    return true;
}

void KadoLxEngineWrapper::Utterance_Times(double& cpu_util, double& start_speech,
                                          double& end_speech, double& firmup_speech)
{
    log_call("Utterance_Times");
    cpu_util = state_->times[0];
    start_speech = state_->times[1];
    end_speech = state_->times[2];
    firmup_speech = state_->times[3];
}

int KadoLxEngineWrapper::Set_LogId(const char* value)
{
    log_call("Set_LogId " + text(value));
    return 1;
}

int KadoLxEngineWrapper::Set_NewCall(const char*)
{
    log_call("Set_NewCall");
    return 1;
}

int KadoLxEngineWrapper::Set_NewUtterance(const char*)
{
    log_call("Set_NewUtterance");
    return 1;
}

int KadoLxEngineWrapper::Set_Log_Level(unsigned level_word)
{
    log_call("Set_Log_Level " + std::to_string(level_word));
    return 1;
}

int KadoLxEngineWrapper::Set_Log_MultiLevel(int value)
{
    log_call("Set_Log_MultiLevel " + std::to_string(value));
    return 1;
}

void KadoLxEngineWrapper::Client_Gone(int client)
{
    log_call("Client_Gone " + std::to_string(client));
}

bool KadoLxEngineWrapper::Mic_On()
{
    log_call("Mic_On");
    state_->load_pcm_calls = 0;
    return state_->mic_on;
}

bool KadoLxEngineWrapper::load_pcm(const void* data, int bytes, int prompt_not_playing)
{
    int k = ++state_->load_pcm_calls;
    log_call("load_pcm " + std::to_string(bytes) + " " + std::to_string(prompt_not_playing));
    const char* pcm = std::getenv("KADO_BRIDGE_PCM");
    if (pcm && *pcm && data && bytes > 0) {
        std::ofstream out(pcm, std::ios::app | std::ios::binary);
        out.write(static_cast<const char*>(data), bytes);
    }
    auto found = state_->load_pcm.find(k);
    return found == state_->load_pcm.end() ? true : found->second;
}

namespace {

// Hands the scripted result over as the bridge does at the end of audio.
void deliverResult(const KadoLxBridgeState& state)
{
    if (state.result_words.empty()) return;
    std::vector<_SM_EVENT_WORD> words;
    for (const KadoLxBridgeState::Word& scripted : state.result_words) {
        _SM_EVENT_WORD word{};
        ++deco_parms.word_count;
        word.tag = (deco_parms.uttno << 16) | deco_parms.word_count;
        word.start_time = scripted.start;
        word.end_time = scripted.end;
        word.vocab = scripted.vocab.c_str();
        word.spelling = scripted.spelling.c_str();
        word.soundslike = scripted.spelling.c_str();
        words.push_back(word);
    }
    std::vector<int32_t> boundaries = state.result_boundaries;
    if (boundaries.empty()) boundaries = {0, static_cast<int32_t>(words.size())};
    int phrases = static_cast<int>(boundaries.size()) - 1;
    std::vector<int32_t> scores = state.result_scores;
    scores.resize(static_cast<size_t>(phrases > 0 ? phrases : 0), 0);
    std::vector<const char*> vocabs;
    for (int k = 0; k < phrases; ++k) {
        int first = boundaries[k];
        vocabs.push_back(first >= 0 && first < static_cast<int>(words.size()) ? words[first].vocab
                                                                              : "");
    }
    WSI_Result result;
    result.words = words.data();
    result.word_entries = static_cast<int>(words.size());
    result.boundaries = boundaries.data();
    result.boundary_entries = static_cast<int>(boundaries.size());
    result.scores = scores.data();
    result.score_entries = static_cast<int>(scores.size());
    result.vocabs = vocabs.data();
    result.vocab_entries = static_cast<int>(vocabs.size());
    // The time (steady clock, ns) tells the benchmark when the audio ended.
    long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    log_call("result " + std::to_string(state.result_type) + " " + std::to_string(phrases) + " " +
             std::to_string(words.size()) + " " + std::to_string(now));
    WSI_Dir.Recognize_Event_Reply(deco_parms.session_id, state.result_type, phrases,
                                  static_cast<int>(words.size()), 0, result);
}

}  // namespace

void KadoLxEngineWrapper::Mic_Off()
{
    log_call("Mic_Off");
    deliverResult(*state_);
}
