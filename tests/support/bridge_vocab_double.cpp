// The engine bridge's vocabulary operations (Undefine_Vocab, Enable_Vocab,
// Disable_Vocab, Disable_All, Set_Vocabs, Query_Vocabs,
// Query_Enabled_Vocabs) of the scripted bridge (support/bridge_double.cpp),
// for the programs that link the server layer without the bridge object.
// Each call is appended to the file named by KADO_BRIDGE_LOG, as
// the scripted bridge's are.
//
// The script named by KADO_BRIDGE_SCRIPT (read at each call) may hold,
// beside the scripted bridge's settings:
//   enable_vocab <name> <0|1>             Enable_Vocab's result (default 1)
//   disable_vocab <name> <0|1>            Disable_Vocab's result (default 1)
//   undefine_vocab <name> <0|1>           Undefine_Vocab's result (default 1)
//   set_vocabs <0|1>                      Set_Vocabs's result (default 1)
//   query_vocabs <name>...                the names Query_Vocabs lists
//   query_enabled_vocabs <name>...        the names Query_Enabled_Vocabs lists
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_call_log.h"
#include "kadolx_engine_wrapper.h"

namespace {

// The words after `key` on the script's first line of that key (and, when
// `name` is given, whose first word is the name).
bool scripted(const std::string& key, const std::string* name, std::vector<std::string>& words)
{
    const char* path = std::getenv("KADO_BRIDGE_SCRIPT");
    if (!path || !*path) return false;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first != key) continue;
        words.clear();
        std::string word;
        while (fields >> word)
            words.push_back(word);
        if (name && (words.empty() || words[0] != *name)) continue;
        return true;
    }
    return false;
}

// The scripted result for a name: the word after it, 1 when not scripted.
int result(const std::string& key, const char* name)
{
    std::string wanted = kado_test::bridge_text(name);
    std::vector<std::string> words;
    if (!scripted(key, &wanted, words) || words.size() < 2) return 1;
    return std::atoi(words[1].c_str());
}

// A new array of the scripted names; they live as long as the program.
int listNames(const std::string& key, int* count, char*** names)
{
    std::vector<std::string> words;
    scripted(key, nullptr, words);
    *count = static_cast<int>(words.size());
    *names = new char*[words.size() + 1];
    // The names stay the bridge's.
    static std::deque<std::string> kept;
    for (size_t k = 0; k < words.size(); ++k) {
        kept.push_back(words[k]);
        (*names)[k] = const_cast<char*>(kept.back().c_str());
    }
    return 0;
}

}  // namespace

unsigned char KadoLxEngineWrapper::Undefine_Vocab(const char* name)
{
    kado_test::log_bridge_call("Undefine_Vocab " + kado_test::bridge_text(name));
    return result("undefine_vocab", name) ? 1 : 0;
}

bool KadoLxEngineWrapper::Enable_Vocab(const char* name)
{
    kado_test::log_bridge_call("Enable_Vocab " + kado_test::bridge_text(name));
    return result("enable_vocab", name) != 0;
}

bool KadoLxEngineWrapper::Disable_Vocab(const char* name)
{
    kado_test::log_bridge_call("Disable_Vocab " + kado_test::bridge_text(name));
    return result("disable_vocab", name) != 0;
}

int KadoLxEngineWrapper::Disable_All()
{
    kado_test::log_bridge_call("Disable_All");
    return 1;
}

unsigned char KadoLxEngineWrapper::Set_Vocabs(int app, int count, char** names, int* states)
{
    std::string line = "Set_Vocabs " + std::to_string(app) + " " + std::to_string(count);
    for (int k = 0; names && k < count; ++k)
        line +=
            " " + kado_test::bridge_text(names[k]) + ":" + std::to_string(states ? states[k] : 0);
    kado_test::log_bridge_call(line);
    std::vector<std::string> words;
    if (scripted("set_vocabs", nullptr, words) && !words.empty()) return words[0] == "0" ? 0 : 1;
    return 1;
}

int KadoLxEngineWrapper::Query_Vocabs(int, int* count, char*** names)
{
    kado_test::log_bridge_call("Query_Vocabs");
    return listNames("query_vocabs", count, names);
}

int KadoLxEngineWrapper::Query_Enabled_Vocabs(int, int* count, char*** names)
{
    kado_test::log_bridge_call("Query_Enabled_Vocabs");
    return listNames("query_enabled_vocabs", count, names);
}
