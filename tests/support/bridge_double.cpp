// The scripted engine bridge of the server's tests.
//
// The script, a file named by KADO_BRIDGE_SCRIPT, holds one setting a line:
//   sample_rate <n>                       getSampleRate's answer (default -1)
//   initialize <0|1>                      initialize's result (default 1)
//   define_grammar <name> <0|1> <lang>    Define_Grammar's result and language
//   mic_on <0|1>                          Mic_On's result (default 1)
//   load_pcm <k> <0|1>                    the k-th load_pcm's result (default 1)
//   endpointed_audio <text>               Query_Param's value of
//                                         "endpointed-audio-interface" (none)
// Every call is appended to the file named by KADO_BRIDGE_LOG, one line
// each: the operation's name and its arguments, blank-separated (the
// master logger's set-up too, support/logger_setup_double.cpp, and the
// operations of support/bridge_decode_double.cpp, and the vocabulary
// operations, support/bridge_vocab_double.cpp, which take their own
// settings from the same script).  The samples handed to load_pcm are
// appended to the file named by KADO_BRIDGE_PCM.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "bridge_call_log.h"
#include "dec.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"

struct KadoLxBridgeState {
    int sample_rate = -1;
    bool initialize = true;
    bool mic_on = true;
    std::map<std::string, std::pair<int, std::string>> grammars;
    std::map<int, bool> load_pcm;
    int load_pcm_calls = 0;
    std::string endpointed_audio;
};

namespace {

void log_call(const std::string& line) { kado_test::log_bridge_call(line); }

std::string text(const char* value) { return kado_test::bridge_text(value); }

}  // namespace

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
            } else if (key == "mic_on") {
                words >> state_->mic_on;
            } else if (key == "define_grammar") {
                std::string name, language;
                int result = 0;
                words >> name >> result >> language;
                state_->grammars[name] = {result, language};
            } else if (key == "endpointed_audio") {
                words >> state_->endpointed_audio;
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
    if (text(name) != "endpointed-audio-interface" || state_->endpointed_audio.empty())
        return false;
    value = const_cast<char*>(state_->endpointed_audio.c_str());
    if (length) *length = static_cast<int>(state_->endpointed_audio.size());
    return true;
}

bool KadoLxEngineWrapper::Query_Param(const char* name, int&)
{
    log_call("Query_Param(int) " + text(name));
    return false;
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

void KadoLxEngineWrapper::Mic_Off() { log_call("Mic_Off"); }
