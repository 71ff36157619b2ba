// The parameter bridge: the server's parameter names turned into the
// engine's, the settings the bridge keeps for itself (n-best count,
// rejection threshold, adapted model, stack-decoder bindings), the
// call-back's time-outs and the prompt window, and the binary queries.
//
// Names and values come from clients: every integer is read whole (base 0,
// within int), a value whose derived value would not fit is refused, and a
// refused value changes nothing.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_composition_kado.h"
#include "kadolx_bridge.h"
#include "logfile.h"

namespace {

// The longest "vendor-specific-parameter" text.
const size_t kVendorTextLimit = 1023;

// An integer written whole in base 0 ("0x" hexadecimal, leading-zero
// octal) that fits an int.
bool wholeInt(const char* text, int& value)
{
    if (!text) return false;
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text, &end, 0);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    if (number < INT_MIN || number > INT_MAX) return false;
    value = static_cast<int>(number);
    return true;
}

// value + 1, refused when it would not fit.
bool plusOne(int value, int& out)
{
    if (value == INT_MAX) return false;
    out = value + 1;
    return true;
}

// A time-out of ms as the call-back keeps it: ms + 1, and 0 (none) for 0
// as for a negative ms.  A time-out whose stored form would not fit is
// refused.
bool storedTimeOut(int ms, int& out)
{
    if (ms == 0) {
        out = 0;
        return true;
    }
    return plusOne(ms, out);
}

// ms in samples, refused when it would not fit.
bool toSamples(int ms, int samplesPerMs, int& out)
{
    long long samples = static_cast<long long>(ms) * samplesPerMs;
    if (samples < INT_MIN || samples > INT_MAX) return false;
    out = static_cast<int>(samples);
    return true;
}

std::string textOf(const char* value) { return value ? value : ""; }

bool sendOne(KadoLxBridgeState& s, const std::string& name, const std::string& value)
{
    if (!s.engineM) return false;
    Kado::ParamSet params;
    params.insert(name, value, "");
    return s.engineM->setParam(params);
}

bool sendOne(KadoLxBridgeState& s, const std::string& name, int value)
{
    if (!s.engineM) return false;
    Kado::ParamSet params;
    params.insert(name, value);
    return s.engineM->setParam(params);
}

const char kLmContextSize[] = "*.stack-lm-context-sz";
const char kLmContextVocab[] = "*.stack-lm-context-vocab";

// A context given by client: it waits for the next segment when its size
// reaches the engine as one or more words.
bool sendContextSize(KadoLxBridgeState& s, int client, int size)
{
    const bool taken = sendOne(s, kLmContextSize, size);
    if (taken) {
        s.lmContextPendingM = size >= 1;
        s.lmContextClientM = client;
    }
    return taken;
}

// A pending context of another client than `client` (any client's when
// !known) is withdrawn.
void withdrawContext(KadoLxBridgeState& s, bool known, int client)
{
    if (!s.lmContextPendingM || (known && s.lmContextClientM == client)) return;
    if (!sendOne(s, kLmContextSize, 0))
        bridgeLog(LOG_ENG, 1, "The engine refused to withdraw a language-model context\n");
    s.lmContextPendingM = false;
}

// A context entry of client while another client's utterance runs: that
// utterance's segment may not have opened yet and would take it, so the
// client's record keeps it (a vocabulary begins a new context) and true
// is the answer.  Otherwise false, and a context kept before is dropped:
// the entry goes to the engine and supersedes it.
bool holdContext(KadoLxBridgeState& s, int client, const std::string& name,
                 const std::string& value)
{
    if (!s.engineM) return false;
    if (bridgeSettingsLive(s, client)) {
        auto found = s.clientSettingsM.find(client);
        if (found != s.clientSettingsM.end()) found->second.heldContext.clear();
        return false;
    }
    auto& held = bridgeClientSettings(s, client).heldContext;
    if (name == kLmContextVocab) held.clear();
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->first != name) continue;
        held.erase(it);
        break;
    }
    held.emplace_back(name, value);
    return true;
}

// The contexts kept for the utterance that starts: client's goes to the
// engine before its segment opens; another client's is dropped.
void putHeldContextsInPlace(KadoLxBridgeState& s, int client)
{
    for (auto& entry : s.clientSettingsM) {
        auto& held = entry.second.heldContext;
        if (entry.first == client) {
            for (const auto& kept : held) {
                int number = 0;
                bool taken;
                if (kept.first == kLmContextSize)
                    taken =
                        wholeInt(kept.second.c_str(), number) && sendContextSize(s, client, number);
                else if (kept.first == kLmContextVocab)
                    taken = wholeInt(kept.second.c_str(), number) &&
                            sendOne(s, kLmContextVocab, number);
                else
                    taken = sendOne(s, kept.first, kept.second);
                if (!taken)
                    bridgeLog(LOG_ENG, 1, "The engine refused a language-model context entry %s\n",
                              kept.first.c_str());
            }
        }
        held.clear();
    }
}

// --- the engine parameters the engine's modules keep ---------------------------

const char kConfiguredValues[] = "configured-values";

// The engine's modules get back, in every language's composition, the
// values they were configured with for every module parameter a client
// changed, and then the engine values of `client` (none when !known), which
// win where both name one (the engine gives some to the active composition
// only).
void putEngineValuesInPlace(KadoLxBridgeState& s, bool known, int client)
{
    if (!s.engineM) return;
    static const std::vector<std::pair<std::string, std::string>> none;
    const auto& own = known ? bridgeSettingsOf(s, client).engineValues : none;
    Kado::ParamSet back;
    back.insert(kConfiguredValues, std::string(), "");
    if (!s.engineM->setParam(back))
        bridgeLog(LOG_ENG, 1, "The engine refused the configured values back\n");
    for (const auto& entry : own)
        sendOne(s, entry.first, entry.second);
    s.engineValuesClientKnownM = known;
    s.engineValuesClientM = client;
    // Between utterances the active composition may be another client's
    // (with several set up): the values are put in place again at the
    // client's next utterance, in its own.
    s.engineValuesMixedM = !own.empty() && !s.is_recording && s.engineSourcesM.size() > 1;
}

// An engine parameter that the engine's modules keep, set for client: the
// engine's answer.  What the engine takes is the client's own: it is in
// force for the client's utterances only.  While another client's utterance
// runs, that client's values are put back at once (a segment not yet opened
// would take this one's).  With several compositions set up, a value the
// engine gives the active composition only may have reached another
// client's: the client's values are put in place again at its next
// utterance, in its own composition.
bool sendSetting(KadoLxBridgeState& s, int client, const std::string& name,
                 const std::string& value)
{
    if (!s.engineM) return false;
    const bool taken = sendOne(s, name, value);
    if (taken) {
        auto& own = bridgeClientSettings(s, client).engineValues;
        for (auto it = own.begin(); it != own.end(); ++it) {
            if (it->first != name) continue;
            own.erase(it);
            break;
        }
        own.emplace_back(name, value);
    }
    if (!bridgeSettingsLive(s, client))
        putEngineValuesInPlace(s, true, s.utteranceClientM);
    else if (!s.engineValuesClientKnownM || s.engineValuesClientM != client ||
             s.engineSourcesM.size() > 1)
        s.engineValuesMixedM = true;
    return taken;
}

bool vendorParameter(KadoLxBridgeState& s, int client, const char* value)
{
    const std::string text = textOf(value);
    if (text.size() > kVendorTextLimit) {
        bridgeLog(LOG_ENG, 1, "Unable to parse engine params from string: %.64s...\n",
                  text.c_str());
        return false;
    }
    size_t equals = text.find('=');
    if (equals == std::string::npos) {
        bridgeLog(LOG_ENG, 1, "Unable to parse engine params from string: %s\n", text.c_str());
        return false;
    }
    const std::string name = text.substr(0, equals);
    size_t valueEnd = text.find_first_of(",\"", equals + 1);
    const std::string rest = text.substr(
        equals + 1, valueEnd == std::string::npos ? std::string::npos : valueEnd - equals - 1);
    bool hasValue = !rest.empty();

    if (name == "custom.adapted-am") {
        bridgeClientSettings(s, client).adaptedModel = rest;
        return true;
    }
    if (text.find("gm-name") != std::string::npos) {
        size_t dot = name.find('.');
        std::string first = dot == std::string::npos ? name : name.substr(0, dot);
        std::string second;
        if (dot != std::string::npos) {
            size_t next = name.find('.', dot + 1);
            second = name.substr(dot + 1,
                                 next == std::string::npos ? std::string::npos : next - dot - 1);
        }
        if (first.empty() || second.empty()) {
            bridgeLog(LOG_ENG, 1,
                      "Unable locate a language name (e.g. \"En_US.model1\" in string: %s\n",
                      text.c_str());
            return false;
        }
        auto garbage = s.garbageModelsM.find(second);
        if (garbage == s.garbageModelsM.end()) {
            bridgeLog(LOG_ENG, 1, "No garbage model loaded for the language  language %s lang\n",
                      second.c_str());
            return false;
        }
        // A garbage model needs a name to take its entries from.
        if (!hasValue) {
            bridgeLog(LOG_ENG, 1, "Unable to parse engine params from string: %s\n", text.c_str());
            return false;
        }
        bridgeClientSettings(s, client).garbageNames[second] = rest;
        return true;
    }
    if (!s.engineM) return false;
    if (hasValue) return sendSetting(s, client, name, rest);
    return s.engineM->setParam(Kado::ParamSet());
}

// Bytes of engine state the clients' records may hold together: a state
// beyond them is refused.
const size_t kHeldStateLimit = 64u << 20;

void dropState(KadoLxBridgeState& s, ClientSettings& settings)
{
    s.heldStateBytesM -= settings.state.size();
    std::vector<char>().swap(settings.state);
    settings.hasState = false;
}

bool sendState(KadoLxBridgeState& s, const char* bytes, int length)
{
    Kado::StatePackageRef record{const_cast<char*>(bytes), length};
    Kado::ParamSet params;
    params.insert("set-state", Kado::kStatePackageRefTypeC, &record);
    return s.engineM->setParam(params);
}

using UtteranceStart = KadoLxBridgeState::UtteranceStart;

// The running utterance's start given to the engine again, over what
// another client gave it since: the state its client handed over, a new
// call, or the modules' own state, as the engine reports it (a new call
// when it reports none).
bool restartUtterance(KadoLxBridgeState& s)
{
    if (s.utteranceStartM == UtteranceStart::handedState)
        return sendState(s, s.utteranceStateM.data(), static_cast<int>(s.utteranceStateM.size()));
    if (s.utteranceStartM == UtteranceStart::continues) {
        Kado::ParamSet query;
        query.insert("state", "char*", nullptr);
        if (s.engineM->getParam(query) && query.find("state.data_ptr") &&
            query.find("state.data_length")) {
            const char* bytes =
                static_cast<const char*>(query.find_ptr("state.data_ptr", "char*", nullptr));
            const int length = query.find_int("state.data_length", 0);
            if (bytes && length > 0) {
                const std::vector<char> own(bytes, bytes + length);
                return sendState(s, own.data(), length);
            }
        }
        bridgeLog(LOG_ENG, 1,
                  "The engine gave no state of the running utterance: it starts a new call\n");
    }
    return sendOne(s, "new-call", std::string("true"));
}

// The running utterance's start given to the engine again: the engine
// holds that utterance's client's state.  Refused, it holds a state that is
// no client's known one, so that no client's next utterance continues from
// it.
void giveUtteranceStartAgain(KadoLxBridgeState& s)
{
    if (restartUtterance(s)) {
        s.stateClientKnownM = true;
        s.clientStateSeenM = true;
        s.stateClientM = s.utteranceClientM;
        s.stateLanguageM = s.activeLanguageM;
        return;
    }
    bridgeLog(LOG_ENG, 1, "The engine refused the running utterance's start again\n");
    s.stateClientKnownM = false;
}

// The engine state a client hands over for its next utterance: the engine
// takes it (or refuses it) at once, and the client's record keeps a copy
// for an utterance of another client that may come first.  While another
// client's utterance waits for its segment to open, that utterance's start
// is given again: the engine keeps the state it holds for that client.
int setState(KadoLxBridgeState& s, int client, const char* value, int length)
{
    if (!s.engineM || length < 0 || (length > 0 && !value)) return 0;
    ClientSettings& mine = bridgeClientSettings(s, client);
    const size_t size = static_cast<size_t>(length);
    const size_t others = s.heldStateBytesM - mine.state.size();
    if (size > kHeldStateLimit - others) return 0;
    if (!sendState(s, value, length)) return 0;
    if (size > 0)
        mine.state.assign(value, value + size);
    else
        mine.state.clear();
    mine.hasState = true;
    s.heldStateBytesM = others + size;
    if (!bridgeSettingsLive(s, client) && s.segmentPendingM) {
        giveUtteranceStartAgain(s);
        return 1;
    }
    s.stateClientKnownM = true;
    s.clientStateSeenM = true;
    s.stateClientM = client;
    s.stateLanguageM.clear();
    return 1;
}

// Whether the prompt window may move for client: it belongs to the
// utterance that runs, and between utterances to the client that moved it
// last (Mic_On drops another client's).
bool movesPrompt(KadoLxBridgeState& s, int client)
{
    if (!bridgeSettingsLive(s, client)) return false;
    s.promptClientKnownM = true;
    s.promptClientM = client;
    return true;
}

}  // namespace

int bridgeRequestingClient() { return kadolxServer ? kadolxServer->Requesting_Client() : 0; }

ClientSettings& bridgeClientSettings(KadoLxBridgeState& s, int client)
{
    return s.clientSettingsM[client];
}

const ClientSettings& bridgeSettingsOf(const KadoLxBridgeState& s, int client)
{
    static const ClientSettings defaults;
    auto found = s.clientSettingsM.find(client);
    return found == s.clientSettingsM.end() ? defaults : found->second;
}

bool bridgeSettingsLive(const KadoLxBridgeState& s, int client)
{
    return !s.is_recording || !s.utteranceClientKnownM || s.utteranceClientM == client;
}

namespace {

// The settings an utterance runs with, put in place.
void putInPlace(KadoLxBridgeState& s, const ClientSettings& settings)
{
    CallBack& cb = *s.callbackM;
    cb.noSpeechTimeOutM = settings.noSpeechTimeOut;
    cb.recognitionTimeOutM = settings.recognitionTimeOut;
    cb.spokeTooSoonM = settings.spokeTooSoon;
    s.nbestM = settings.nbest;
    s.rejectionThresholdM = settings.rejectionThreshold;
}

}  // namespace

bool bridgeUseClientSettings(KadoLxBridgeState& s, int client)
{
    putInPlace(s, bridgeSettingsOf(s, client));
    // The engine's modules hold this client's values, or another's (or a
    // mixture): then they get their configured values back and this
    // client's own.
    const bool holds = s.engineValuesClientKnownM && s.engineValuesClientM == client;
    const bool others = s.engineValuesClientKnownM && !holds &&
                        !bridgeSettingsOf(s, s.engineValuesClientM).engineValues.empty();
    if (s.engineValuesMixedM ||
        (!holds && (others || !bridgeSettingsOf(s, client).engineValues.empty())))
        putEngineValuesInPlace(s, true, client);
    if (s.promptClientKnownM && s.promptClientM != client) {
        s.promptStartM = -1;
        s.promptEndM = -1;
    }
    s.promptClientKnownM = false;
    // A context another client gave is not this utterance's; this
    // client's own is taken by the utterance's segment.
    putHeldContextsInPlace(s, client);
    withdrawContext(s, true, client);
    s.lmContextPendingM = false;
    s.utteranceClientKnownM = true;
    s.utteranceClientM = client;

    // The engine holds this client's state (what it handed over, or what
    // its last utterance left), another client's, or none of a client's
    // yet: then it starts from the state the client handed over, or from a
    // new call.
    auto held = s.clientSettingsM.find(client);
    const bool own = s.stateClientKnownM && s.stateClientM == client;
    s.stateClientKnownM = true;
    s.clientStateSeenM = true;
    s.stateClientM = client;
    // Mic_On has made the utterance's composition active.
    s.stateLanguageM = s.activeLanguageM;
    s.utteranceStartM = UtteranceStart::continues;
    std::vector<char>().swap(s.utteranceStateM);
    bool sent = true;
    if (!own && s.engineM) {
        if (held != s.clientSettingsM.end() && held->second.hasState) {
            sent = sendState(s, held->second.state.data(),
                             static_cast<int>(held->second.state.size()));
            s.utteranceStartM = UtteranceStart::handedState;
            s.utteranceStateM = held->second.state;
        } else {
            sent = sendOne(s, "new-call", std::string("true"));
            s.utteranceStartM = UtteranceStart::newCall;
        }
    }
    // A start the engine refused leaves it holding what it held before,
    // another client's state: it is no client's known state, so that the
    // client's next utterance does not continue from it.
    if (!sent) s.stateClientKnownM = false;
    if (held != s.clientSettingsM.end()) dropState(s, held->second);
    s.segmentPendingM = true;
    return sent;
}

void bridgeSegmentOpened(KadoLxBridgeState& s)
{
    if (!s.segmentPendingM) return;
    s.segmentPendingM = false;
    // A state the utterance's client handed over during it has been taken.
    if (s.utteranceClientKnownM && s.stateClientKnownM && s.stateClientM == s.utteranceClientM) {
        auto held = s.clientSettingsM.find(s.utteranceClientM);
        if (held != s.clientSettingsM.end()) dropState(s, held->second);
    }
    s.utteranceStartM = UtteranceStart::continues;
    std::vector<char>().swap(s.utteranceStateM);
}

void bridgeSegmentClosed(KadoLxBridgeState& s)
{
    s.segmentPendingM = true;
    s.utteranceStartM = UtteranceStart::continues;
    if (!s.is_recording || !s.utteranceClientKnownM || !s.engineM ||
        (s.stateClientKnownM && s.stateClientM == s.utteranceClientM))
        return;
    giveUtteranceStartAgain(s);
}

void KadoLxEngineWrapper::Client_Gone(int client)
{
    KadoLxBridgeState& s = *state_;
    auto found = s.clientSettingsM.find(client);
    if (found != s.clientSettingsM.end()) {
        dropState(s, found->second);
        s.clientSettingsM.erase(found);
    }
    // The engine values in force that are the gone client's go back: the
    // running utterance's client's are put in place, else those of the
    // client that held them before, else the configured values.
    if (s.engineValuesMixedM || (s.engineValuesClientKnownM && s.engineValuesClientM == client)) {
        try {
            if (s.is_recording && s.utteranceClientKnownM && s.utteranceClientM != client)
                putEngineValuesInPlace(s, true, s.utteranceClientM);
            else if (s.engineValuesClientKnownM && s.engineValuesClientM != client)
                putEngineValuesInPlace(s, true, s.engineValuesClientM);
            else
                putEngineValuesInPlace(s, false, 0);
        } catch (...) {
            bridgeLog(LOG_ENG, 1, "Client_Gone: unexpected failure\n");
        }
    }
    if (s.lmContextPendingM && s.lmContextClientM == client) withdrawContext(s, false, 0);
    if (s.stateClientKnownM && s.stateClientM == client) s.stateClientKnownM = false;
    if (s.promptClientKnownM && s.promptClientM == client) {
        s.promptClientKnownM = false;
        if (!s.is_recording) {
            s.promptStartM = -1;
            s.promptEndM = -1;
            s.promptPlayingM = false;
        }
    }
    // What the gone client left in place goes back to the defaults.
    if (s.utteranceClientKnownM && s.utteranceClientM == client) {
        putInPlace(s, ClientSettings());
        s.utteranceClientKnownM = false;
    }
}

int KadoLxEngineWrapper::Set_Param(const char* name_text, const char* value, int length)
{
    KadoLxBridgeState& s = *state_;
    if (!name_text) return 0;
    const std::string name = name_text;
    try {
        const int client = bridgeRequestingClient();
        const bool live = bridgeSettingsLive(s, client);
        int number = 0;
        if (name == "SD:Sensitivity-Level")
            return sendSetting(s, client, "sensitivity-level", textOf(value));
        if (name == "unambiguous_command_phrase_timeout")
            return sendSetting(s, client, "speech-complete-timeout", textOf(value));
        if (name == "command_phrase_timeout")
            return sendSetting(s, client, "speech-incomplete-timeout", textOf(value));
        if (name == "speed-vs-accuracy")
            return sendSetting(s, client, "speed-vs-accuracy", textOf(value));
        if (name == "state") return setState(s, client, value, length);
        if (name == "Rejection-Threshold") {
            if (!wholeInt(value, number)) return 0;
            bridgeClientSettings(s, client).rejectionThreshold = number;
            if (live) s.rejectionThresholdM = number;
            return 1;
        }
        if (name == "nbest") {
            int nbest = 0;
            if (!wholeInt(value, number) || !plusOne(number < 0 ? 0 : number, nbest)) return 0;
            bridgeClientSettings(s, client).nbest = nbest;
            if (live) s.nbestM = nbest;
            return sendSetting(s, client, "*.stack.nbest_size", std::to_string(nbest));
        }
        if (name == "SD:Recognition-Timeout") {
            int stored = 0;
            if (!wholeInt(value, number) || !storedTimeOut(number, stored)) return 0;
            bridgeClientSettings(s, client).recognitionTimeOut = stored;
            if (live) s.callbackM->recognitionTimeOutM = stored;
            return 1;
        }
        if (name == "text_phrase_timeout") return 1;
        if (name == "Background-Noise-Rejection") return 0;
        if (name.compare(0, 3, "SD:") == 0)
            return setSilenceDetectionParams(name_text, value, length);
        if (name == "save-endpointed-audio") return 1;
        if (name == "stack-lm-context-vocab") {
            // A name not known is kept with the number 0 (a bind naming it
            // finds it), while the table has room: the names come from
            // clients, and it lives as long as the bridge.
            const std::string vocab = textOf(value);
            int id = 0;
            auto found = s.stackVocabIdsM.find(vocab);
            if (found != s.stackVocabIdsM.end())
                id = found->second;
            else if (s.stackVocabIdsM.size() < kStackVocabNameLimit &&
                     vocab.size() <= kStackVocabNameLength)
                s.stackVocabIdsM.emplace(vocab, 0);
            if (holdContext(s, client, kLmContextVocab, std::to_string(id))) return 1;
            return sendOne(s, kLmContextVocab, id);
        }
        if (name == "stack-lm-context-sz") {
            if (!wholeInt(value, number)) return 0;
            if (holdContext(s, client, kLmContextSize, std::to_string(number))) return 1;
            return sendContextSize(s, client, number);
        }
        if (name == "stack-lm-context") {
            const std::string key = "*.stack-lm-context-" + std::to_string(length);
            if (holdContext(s, client, key, textOf(value))) return 1;
            return sendOne(s, key, textOf(value));
        }
        if (name == "stack-bind-child" || name == "stack-bind-parent") {
            const std::string key = "*.bind-stack-vocab-data." + std::to_string(s.stackBindCountM);
            ++s.stackBindCountM;
            auto found = s.stackVocabIdsM.find(textOf(value));
            if (found == s.stackVocabIdsM.end()) {
                sendOne(s, key, -1);
                return 0;
            }
            return sendOne(s, key, found->second);
        }
        if (name == "stack-bind-rule") {
            const std::string key = "*.bind-stack-vocab-data." + std::to_string(s.stackBindCountM);
            ++s.stackBindCountM;
            return sendOne(s, key, textOf(value));
        }
        if (name == "vendor-specific-parameter") return vendorParameter(s, client, value);
        return 0;
    } catch (...) {
        bridgeLog(LOG_ENG, 1, "Set_Param: unexpected failure for %s\n", name.c_str());
        return 0;
    }
}

const size_t kStackVocabNameLimit = 4096;
const size_t kStackVocabNameLength = 1024;

const char* const kBridgeParamNames[] = {"SD:Sensitivity-Level",
                                         "unambiguous_command_phrase_timeout",
                                         "command_phrase_timeout",
                                         "speed-vs-accuracy",
                                         "state",
                                         "Rejection-Threshold",
                                         "nbest",
                                         "SD:Recognition-Timeout",
                                         "text_phrase_timeout",
                                         "Background-Noise-Rejection",
                                         "SD:Silence_Detection",
                                         "SD:Prompt_Start",
                                         "SD:Prompt_End",
                                         "SD:Spoke_Too_Soon_Duration",
                                         "SD:No-Input-Timeout",
                                         "save-endpointed-audio",
                                         "stack-lm-context-vocab",
                                         "stack-lm-context-sz",
                                         "stack-lm-context",
                                         "stack-bind-child",
                                         "stack-bind-parent",
                                         "stack-bind-rule",
                                         "vendor-specific-parameter"};
const size_t kBridgeParamNameCount = sizeof(kBridgeParamNames) / sizeof(kBridgeParamNames[0]);

bool KadoLxEngineWrapper::Takes_Param(const char* name_text)
{
    if (!name_text) return false;
    for (const char* own : kBridgeParamNames)
        if (std::strcmp(name_text, own) == 0) return true;
    return false;
}

int KadoLxEngineWrapper::setSilenceDetectionParams(const char* name_text, const char* value, int)
{
    KadoLxBridgeState& s = *state_;
    CallBack& cb = *s.callbackM;
    const std::string name = name_text ? name_text : "";
    const int client = bridgeRequestingClient();
    int number = 0;
    if (name == "SD:Silence_Detection") {
        // 0 and 3 turn silence detection off, 1 and 4 on; 3 and 4 turn
        // speech detection on.  The engine keeps its own settings.
        if (!wholeInt(value, number)) return 0;
        return number == 0 || number == 1 || number == 3 || number == 4;
    }
    const int perMs = bridgeSamplesPerMs(s);
    if (name == "SD:Prompt_Start") {
        int samples = 0;
        if (!wholeInt(value, number) || !toSamples(number, perMs, samples)) return 0;
        if (!movesPrompt(s, client)) return 1;
        int old = s.promptStartM;
        s.promptStartM = samples;
        if (old < 0)
            s.promptPlayingM = true;
        else
            bridgeLog(LOG_AUD, 1,
                      "AudioSetSource: Explicit Prompt_Start %d ignored -- implicit %d\n", number,
                      old / perMs);
        return 1;
    }
    if (name == "SD:Prompt_End") {
        int samples = 0;
        if (!wholeInt(value, number) || !toSamples(number, perMs, samples)) return 0;
        if (!movesPrompt(s, client)) return 1;
        if (number > cb.promptEndTimeM) cb.promptEndTimeM = number;
        int old = s.promptEndM;
        s.promptEndM = samples;
        if (old < 0)
            s.promptPlayingM = false;
        else
            bridgeLog(LOG_AUD, 1, "AudioSetSource: Implicit Prompt_End was %d msec late\n",
                      static_cast<int>((static_cast<long long>(old) - samples) / perMs));
        if (s.totalSamplesM > samples)
            bridgeLog(
                LOG_AUD, 1, "AudioSetSource: Explicit Prompt_End %d arrived %d msec too late!\n",
                samples / perMs,
                static_cast<int>((static_cast<long long>(s.totalSamplesM) - samples) / perMs));
        return 1;
    }
    if (name == "SD:Spoke_Too_Soon_Duration") {
        if (!wholeInt(value, number)) return 0;
        const int limit = CallBack::spokeTooSoonLimit(number);
        bridgeClientSettings(s, client).spokeTooSoon = limit;
        if (bridgeSettingsLive(s, client)) cb.spokeTooSoonM = limit;
        return 1;
    }
    if (name == "SD:No-Input-Timeout") {
        int stored = 0;
        if (!wholeInt(value, number) || !storedTimeOut(number, stored)) return 0;
        bridgeClientSettings(s, client).noSpeechTimeOut = stored;
        if (!bridgeSettingsLive(s, client)) return 1;
        cb.noSpeechTimeOutM = stored;
        movesPrompt(s, client);
        if (number < 0) {
            if (s.promptStartM < 0) {
                s.promptStartM = 0;
                s.promptPlayingM = true;
            } else {
                bridgeLog(LOG_AUD, 1,
                          "AudioSetSource: Implicit Prompt_Start of 0 ignored as already %d\n",
                          s.promptStartM / perMs);
            }
        } else if (s.is_recording) {
            if (s.promptEndM < 0) {
                s.promptEndM = s.totalSamplesM;
                s.promptPlayingM = false;
                cb.promptEndTimeM = cb.lastAudioTimeM > 0 ? cb.lastAudioTimeM : 0;
            } else {
                bridgeLog(LOG_AUD, 1, "AudioSetSource: Implicit Prompt_End is %d msec late\n",
                          (s.totalSamplesM - s.promptEndM) / perMs);
            }
        } else if (s.promptEndM >= 0 || s.promptStartM >= 0) {
            bridgeLog(LOG_AUD, 1,
                      "AudioSetSource: Huh? Implicit prompt-is-off but have explicit start %d & "
                      "end %d\n",
                      s.promptStartM, s.promptEndM);
        }
        return 1;
    }
    return 0;
}

bool KadoLxEngineWrapper::Query_Param(const char* name_text, void*& value, int* length)
{
    KadoLxBridgeState& s = *state_;
    if (!name_text || !s.engineM) return false;
    const std::string name = name_text;
    try {
        Kado::ParamSet query;
        query.insert(name, "char*", nullptr);
        if (name == "state") {
            // A client is answered its own state: the one it handed over
            // that no utterance of its own has taken yet (the engine takes it
            // when a segment opens, and answers what its modules hold until
            // then, which another client's utterance may have left), else
            // the engine's while that is the client's (or nobody's yet),
            // else none.
            const int client = bridgeRequestingClient();
            const bool own = s.stateClientKnownM ? s.stateClientM == client : !s.clientStateSeenM;
            const ClientSettings& mine = bridgeSettingsOf(s, client);
            if (!own || mine.hasState) {
                if (!mine.hasState || mine.state.empty()) return false;
                value = const_cast<char*>(mine.state.data());
                if (length) *length = static_cast<int>(mine.state.size());
                return true;
            }
            // The engine answers the active composition's state: the
            // composition the client's utterance ran in is made active for
            // the question (another client may have made its own active
            // since), and the one active before is active again after it.
            const std::string before = s.activeLanguageM;
            const bool moved = s.engineSourcesM.size() > 1 && s.stateClientKnownM &&
                               !s.stateLanguageM.empty() && s.stateLanguageM != before;
            if (moved && !bridgeActivateLanguage(s, s.stateLanguageM)) return false;
            const bool answered = s.engineM->getParam(query);
            if (moved && !bridgeActivateLanguage(s, before)) bridgeKeepEnabledGrammarsActive(s);
            if (!answered) return false;
            if (!query.find(name + ".data_ptr") || !query.find(name + ".data_length")) return false;
            value = query.find_ptr(name + ".data_ptr", "char*", nullptr);
            if (length) *length = query.find_int(name + ".data_length", 0);
            return true;
        }
        if (!s.engineM->getParam(query)) return false;
        if (name == "endpointed-audio-interface") {
            if (!query.find(name)) return false;
            value = query.find_ptr(name, "FrontEndItf<float>*", nullptr);
            return true;
        }
        return false;
    } catch (...) {
        bridgeLog(LOG_ENG, 1, "Query_Param: unexpected failure for %s\n", name.c_str());
        return false;
    }
}

bool KadoLxEngineWrapper::Query_Param(const char*, int&) { return false; }

void KadoLxEngineWrapper::Utterance_Times(double& cpu_util, double& start_speech,
                                          double& end_speech, double& firmup_speech)
{
    const KadoLxBridgeState& s = *state_;
    cpu_util = s.cpuUtilM;
    start_speech = s.speechStartTimeM;
    end_speech = s.endSpeechTimeM;
    firmup_speech = s.firmupTimeM;
}

// The new call is the asking client's: the speech state of another
// client's running utterance stays, and while the engine holds another
// client's state that state stays too; the asking client's next utterance
// then starts the new call (a state it handed over before is dropped).
int KadoLxEngineWrapper::Set_NewCall(const char*)
{
    KadoLxBridgeState& s = *state_;
    const int client = bridgeRequestingClient();
    if (bridgeSettingsLive(s, client)) s.callbackM->resetUtterance();
    try {
        // A state the client handed over before is dropped: its next
        // utterance starts the new call.
        auto held = s.clientSettingsM.find(client);
        if (held != s.clientSettingsM.end()) dropState(s, held->second);
        if (s.stateClientKnownM && s.stateClientM != client) return 1;
        if (!sendOne(s, "new-call", std::string("true"))) return 0;
        s.stateClientKnownM = true;
        s.clientStateSeenM = true;
        s.stateClientM = client;
        s.stateLanguageM.clear();
        // Asked by the running utterance's client before its segment opens:
        // that is how the segment starts.
        if (s.is_recording && s.segmentPendingM) {
            s.utteranceStartM = UtteranceStart::newCall;
            std::vector<char>().swap(s.utteranceStateM);
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int KadoLxEngineWrapper::getSampleRate()
{
    KadoLxBridgeState& s = *state_;
    if (!s.engineM) return -1;
    try {
        Kado::ParamSet query;
        query.insert("sample-rate", -1);
        if (!s.engineM->getParam(query)) bridgeLog(LOG_ENG, 1, "    Get sample rate failed\n");
        return query.find_int("sample-rate", -1);
    } catch (...) {
        return -1;
    }
}
