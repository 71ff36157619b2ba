// Vocabulary control: enabling, disabling and removing defined grammars in
// the engine, and the lists of defined and enabled grammars.  A grammar name
// becomes an engine handle through the engine language that carries the
// client's adapted acoustic model, or the default model's.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "kadolx_bridge.h"
#include "logfile.h"
#include "lxgp.h"
#include "resolve.h"
#include "server_text.h"
#include "session_log.h"
#include "shared_file_image.h"

namespace {

const char kMsgInvalidModel[] =
    "DRQAE0509W: %s Invalid acoustic  model requested, language: \"%s\", adapted-am: \"%s\", "
    "using the default model";
const char kMsgNotLoaded[] = "DRQAE0510E: %s Language: \"%s\" not loaded";
const int kNumberInvalidModel = 180;
const int kNumberNotLoaded = 181;
// A weight of 4681 multiplies the grammar's weight by ten.
const double kWeightPerDecade = 4681.0;

bool enabled(const KadoLxBridgeState& s, int handle)
{
    return std::find(s.enabledHandlesM.begin(), s.enabledHandlesM.end(), handle) !=
           s.enabledHandlesM.end();
}

// Milliseconds per frame of the active composition, read whether the engine
// answers an int or a real; 0 when it answers nothing.
void readFramePeriod(KadoLxEngineWrapper& wrapper, KadoLxBridgeState& s)
{
    double period = 0.0;
    try {
        Kado::ParamSet query;
        query.insert("milliseconds-per-frame", "char*", nullptr);
        if (s.engineM->getParam(query)) period = query.find_float("milliseconds-per-frame", 0.0);
    } catch (...) {
        period = 0.0;
    }
    if (!std::isfinite(period)) period = 0.0;
    wrapper.milliseconds_per_frame = period;
    s.msecPerFrameM = period;
    // The sample rate may have changed with the active composition.
    s.samplesPerMsM = 0;
    bridgeSamplesPerMs(s);
}

// The client that defined the grammar name (its tag); 0 when it is not
// defined.
int grammarOwner(const KadoLxBridgeState& s, const std::string& name)
{
    for (const auto& entry : s.grammarHandlesM) {
        if (entry.first.second != name) continue;
        auto tag = s.grammarTagsM.find(entry.second);
        if (tag != s.grammarTagsM.end()) return tag->second;
    }
    return 0;
}

// The engine deactivates a grammar in the active composition only: one of
// another composition (another client's adapted model or language is
// active) is deactivated with its own composition made active for it.
// switched tells the caller to make the enabled grammars' composition
// active again once the grammar is off the list.
bool deactivate(KadoLxBridgeState& s, int handle, bool& switched)
{
    if (s.engineM->deactivateGrammar(handle)) return true;
    int id = handle;
    if (!bridgeActivate(s, 1, &id, nullptr)) return false;
    switched = true;
    return s.engineM->deactivateGrammar(handle);
}

}  // namespace

bool bridgeActivate(KadoLxBridgeState& s, int count, int* ids, int* weights)
{
    if (!s.engineM || !s.engineM->activateGrammar(count, ids, weights, false)) return false;
    s.activeLanguageM.clear();
    for (const auto& entry : s.grammarHandlesM) {
        if (entry.second != ids[0]) continue;
        s.activeLanguageM = entry.first.first;
        break;
    }
    return true;
}

bool bridgeActivateLanguage(KadoLxBridgeState& s, const std::string& language)
{
    if (!s.engineM || language.empty()) return false;
    for (const auto& entry : s.grammarHandlesM) {
        if (entry.first.first != language) continue;
        int handle = entry.second;
        if (!bridgeActivate(s, 1, &handle, nullptr)) continue;
        if (!enabled(s, handle) && !s.engineM->deactivateGrammar(handle))
            bridgeLog(LOG_ENG, 1, "A grammar made active for its composition stays active\n");
        return true;
    }
    return false;
}

void bridgeActivateClientGrammars(KadoLxBridgeState& s, int client)
{
    // One composition is always the active one.
    if (!s.engineM || s.engineSourcesM.size() < 2) return;
    for (auto it = s.enabledHandlesM.rbegin(); it != s.enabledHandlesM.rend(); ++it) {
        auto owner = s.grammarTagsM.find(*it);
        if (owner == s.grammarTagsM.end() || owner->second != client) continue;
        int id = *it;
        if (bridgeActivate(s, 1, &id, nullptr)) return;
    }
}

int KadoLxEngineWrapper::Adapted_Handle(const char* name_text)
{
    KadoLxBridgeState& s = *state_;
    if (!name_text) return -1;
    const std::string name = name_text;
    auto language = s.grammarLanguagesM.find(name);
    if (language == s.grammarLanguagesM.end()) return -1;
    std::string engineLanguage = language->second;
    // The adapted model of the client that defined the grammar.
    const std::string& adapted = bridgeSettingsOf(s, grammarOwner(s, name)).adaptedModel;
    if (!adapted.empty()) engineLanguage += "." + adapted;
    auto found = s.grammarHandlesM.find({engineLanguage, name});
    if (found != s.grammarHandlesM.end()) return found->second;

    if (LoggerP)
        LoggerP->Message(kNumberInvalidModel, kMsgInvalidModel, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                         LoggerP->text_to_utf8(language->second.c_str()), LOG_ARG_TEXT,
                         LoggerP->text_to_utf8(adapted.c_str()), 0);
    found = s.grammarHandlesM.find({language->second, name});
    if (found == s.grammarHandlesM.end()) {
        if (LoggerP)
            LoggerP->Message(kNumberNotLoaded, kMsgNotLoaded, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT,
                             LoggerP->text_to_utf8(language->second.c_str()), 0);
        return -1;
    }
    bridgeLog(LOG_ENG, 1, "Using default model %s  for grammar %s id: %d\n",
              language->second.c_str(), name.c_str(), found->second);
    return found->second;
}

bool KadoLxEngineWrapper::Enable_Vocab(const char* name)
{
    KadoLxBridgeState& s = *state_;
    try {
        int handle = Adapted_Handle(name);
        if (handle < 0 || !s.engineM) return false;
        if (!bridgeActivate(s, 1, &handle, nullptr)) return false;
        if (!enabled(s, handle)) s.enabledHandlesM.push_back(handle);
        // The grammar is enabled once: a handle of it enabled under the
        // adapted model its owner had before goes off.
        std::vector<int> before;
        for (int other : s.enabledHandlesM) {
            auto named = s.grammarNamesM.find(other);
            if (other != handle && named != s.grammarNamesM.end() && named->second == name)
                before.push_back(other);
        }
        for (int other : before)
            if (!Disable_Vocab(other))
                bridgeLog(LOG_ENG, 1, "Enable_Vocab: grammar %s (%d) stays enabled\n",
                          escape_log_controls(name).c_str(), other);
        if (s.is_recording) bridgeKeepEnabledGrammarsActive(s);
        readFramePeriod(*this, s);
        return true;
    } catch (...) {
        bridgeLog(LOG_ENG, 1, "Enable_Vocab: unexpected failure\n");
        return false;
    }
}

unsigned char KadoLxEngineWrapper::Set_Vocabs(int, int count, char** names, int* weights)
{
    KadoLxBridgeState& s = *state_;
    try {
        if (count < 0 || (count > 0 && !names)) return 0;
        std::vector<int> handles(static_cast<size_t>(count));
        std::vector<int> percentages(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            handles[i] = Adapted_Handle(names[i]);
            if (handles[i] < 0) return 0;
            double weight = std::pow(10.0, (weights ? weights[i] : 0) / kWeightPerDecade);
            weight = std::min(std::max(weight, 0.01), 1e7);
            percentages[i] = static_cast<int>(weight * 100.0 + 0.5);
        }
        if (count == 0) return 1;
        if (!s.engineM || !bridgeActivate(s, count, handles.data(), percentages.data())) return 0;
        for (int handle : handles)
            if (!enabled(s, handle)) s.enabledHandlesM.push_back(handle);
        if (s.is_recording) bridgeKeepEnabledGrammarsActive(s);
        readFramePeriod(*this, s);
        return 1;
    } catch (...) {
        bridgeLog(LOG_ENG, 1, "Set_Vocabs: unexpected failure\n");
        return 0;
    }
}

// Every enabled handle of the name goes off: the one enabled may be that
// of an adapted model its owner no longer has (it chose another, or went),
// which Adapted_Handle no longer answers.
bool KadoLxEngineWrapper::Disable_Vocab(const char* name)
{
    KadoLxBridgeState& s = *state_;
    const int adapted = Adapted_Handle(name);
    if (!name) return false;
    std::vector<int> handles;
    for (int handle : s.enabledHandlesM) {
        auto named = s.grammarNamesM.find(handle);
        if (named != s.grammarNamesM.end() && named->second == name) handles.push_back(handle);
    }
    if (handles.empty()) return Disable_Vocab(adapted);
    bool ok = true;
    for (int handle : handles)
        ok = Disable_Vocab(handle) && ok;
    return ok;
}

bool KadoLxEngineWrapper::Disable_Vocab(int handle)
{
    KadoLxBridgeState& s = *state_;
    if (handle < 0 || !enabled(s, handle) || !s.engineM) return false;
    bool switched = false;
    const bool done = deactivate(s, handle, switched);
    if (done) s.enabledHandlesM.remove(handle);
    if (switched) bridgeKeepEnabledGrammarsActive(s);
    return done;
}

int KadoLxEngineWrapper::Disable_All()
{
    KadoLxBridgeState& s = *state_;
    auto it = s.enabledHandlesM.begin();
    bool ok = true;
    for (; it != s.enabledHandlesM.end(); ++it) {
        int handle = *it;
        if (!s.engineM || !bridgeActivate(s, 1, &handle, nullptr) ||
            !s.engineM->deactivateGrammar(handle)) {
            ok = false;
            break;
        }
    }
    s.enabledHandlesM.erase(s.enabledHandlesM.begin(), it);
    return ok ? 1 : 0;
}

// Every record of the name goes, also when the engine refuses to
// deactivate one of its handles: the grammar is unloaded all the same, so
// that the name can be defined again and nothing of it is kept (the result
// is then false).
unsigned char KadoLxEngineWrapper::Undefine_Vocab(const char* name_text)
{
    KadoLxBridgeState& s = *state_;
    if (!name_text) return 0;
    const std::string name = name_text;
    auto language = s.grammarLanguagesM.find(name);
    if (language == s.grammarLanguagesM.end()) return 0;
    auto range = s.engineLanguagesM.equal_range(language->second);
    if (range.first == range.second) return 0;
    s.grammarLanguagesM.erase(language);
    bool ok = true;
    bool switched = false;
    for (auto it = range.first; it != range.second; ++it) {
        auto found = s.grammarHandlesM.find({it->second, name});
        // A language set up after the grammar was defined never held it.
        if (found == s.grammarHandlesM.end()) continue;
        int handle = found->second;
        s.grammarHandlesM.erase(found);
        // Only an enabled grammar is deactivated: the engine refuses to
        // deactivate one it does not search.
        if (enabled(s, handle) && (!s.engineM || !deactivate(s, handle, switched))) {
            bridgeLog(LOG_ENG, 1, "Undefine_Vocab: grammar %s (%d) could not be disabled\n",
                      name.c_str(), handle);
            ok = false;
        }
        auto enabledAt = std::find(s.enabledHandlesM.begin(), s.enabledHandlesM.end(), handle);
        if (enabledAt != s.enabledHandlesM.end()) s.enabledHandlesM.erase(enabledAt);
        s.grammarNamesM.erase(handle);
        s.definedHandlesM.remove(handle);
        if (!s.engineM || !s.engineM->unloadGrammar(handle)) ok = false;
        s.grammarTagsM.erase(handle);
        s.textVocabularyM.erase(handle);
        s.silentSpellingsM.erase(handle);
    }
    if (switched) bridgeKeepEnabledGrammarsActive(s);
    closeParseHandles(s, name);
    auto image = s.grammarImagesM.find(name);
    if (image != s.grammarImagesM.end()) {
        delete image->second;
        s.grammarImagesM.erase(image);
    }
    auto vid = s.vidResolversM.find(name);
    if (vid != s.vidResolversM.end()) {
        delete vid->second;
        s.vidResolversM.erase(vid);
    }
    return ok ? 1 : 0;
}

namespace {

int listNames(KadoLxBridgeState& s, const std::list<int>& handles, int* count, char*** names)
{
    if (count) *count = 0;
    if (!names) return 0;
    *names = new (std::nothrow) char*[handles.size() + 1];
    if (!*names) return 0;
    int n = 0;
    for (int handle : handles) {
        auto found = s.grammarNamesM.find(handle);
        // A handle always has a name; an unnamed one lists as the empty name.
        if (found == s.grammarNamesM.end()) found = s.grammarNamesM.emplace(handle, "").first;
        (*names)[n++] = const_cast<char*>(found->second.c_str());
    }
    if (count) *count = n;
    return 0;
}

}  // namespace

int KadoLxEngineWrapper::Query_Vocabs(int, int* count, char*** names)
{
    return listNames(*state_, state_->definedHandlesM, count, names);
}

int KadoLxEngineWrapper::Query_Enabled_Vocabs(int, int* count, char*** names)
{
    return listNames(*state_, state_->enabledHandlesM, count, names);
}
