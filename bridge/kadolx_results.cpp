// The result message: the engine's n-best result turned into the server's
// recognition reply (one phrase per hypothesis, the words of every phrase
// with times and confidences, the phrase texts, the grammar names and the
// semantic annotation of each phrase), the end-of-speech timing and the
// utterance's timing report.
//
// Results are read with care: counts, frames and confidences are taken as
// they come, names of unknown grammar handles read as empty, and timing is
// skipped where it would divide by zero or read an empty packet history.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ArcGraph.h"
#include "kadolx_bridge.h"
#include "logfile.h"
#include "lxgp.h"

namespace {

const int kPhraseReply = WSI_RESULT_PHRASE_NBEST;
// The token identifier of an entity marker.
const int kEntityMarker = -2;

const char* const kNotWords[] = {"(TRM)", "~SIL", "BOUNDARY_WORD", "<silence>", "<SILENCE>",
                                 "<s>",   "</s>", "<noisy_sil>",   "$GARBAGE",  "(silence)"};

int truncated(double value)
{
    if (!(value == value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

int16_t shortened(int value)
{
    if (value > SHRT_MAX) return SHRT_MAX;
    if (value < SHRT_MIN) return SHRT_MIN;
    return static_cast<int16_t>(value);
}

const std::string& grammarName(const KadoLxBridgeState& s, int handle)
{
    static const std::string none;
    auto found = s.grammarNamesM.find(handle);
    return found == s.grammarNamesM.end() ? none : found->second;
}

// The result goes to the client whose utterance it is: the grammar enabled
// first may be another client's.  Without a known client, to the client of
// the grammar enabled first.
std::string requestIdOf(const KadoLxBridgeState& s)
{
    int tag = s.utteranceClientKnownM ? s.utteranceClientM : 0;
    if (tag == 0 && !s.enabledHandlesM.empty()) {
        auto found = s.grammarTagsM.find(s.enabledHandlesM.front());
        if (found != s.grammarTagsM.end()) tag = found->second;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "-1~%x~0", static_cast<unsigned>(tag));
    return text;
}

typedef std::map<std::string, void*> Handles;
typedef std::map<std::string, Handles> ExternalHandles;

void* lookup(const Handles& handles, const std::string& name)
{
    auto found = handles.find(name);
    return found == handles.end() ? nullptr : found->second;
}

// The annotation of the words [position, end) of one phrase (or of one
// entity of it when nested): the grammar's parse of the word numbers, with
// the annotations of embedded entities as sub-results.  null when it
// cannot be computed.  position is left at the word where the walk
// stopped.
char* parsePhrase(const std::vector<_SM_EVENT_WORD>& words, size_t& position, size_t end,
                  bool nested, const Handles& handles, const ExternalHandles& externals,
                  const std::string& grammar)
{
    if (position >= end) return nullptr;
    const std::string vocabulary = words[position].vocab ? words[position].vocab : "";
    void* handle = nullptr;
    if (nested) {
        auto own = externals.find(grammar);
        const std::string prefix = grammar + ".";
        if (own != externals.end() && vocabulary.compare(0, prefix.size(), prefix) == 0)
            handle = lookup(own->second, vocabulary.substr(prefix.size()));
    } else {
        handle = lookup(handles, vocabulary);
    }
    if (!handle) return nullptr;

    std::vector<int> found;
    std::vector<char*> subResults;
    auto release = [&subResults]() {
        for (auto it = subResults.rbegin(); it != subResults.rend(); ++it)
            lxgpDelete(*it);
        subResults.clear();
    };
    while (position < end) {
        const _SM_EVENT_WORD& word = words[position];
        const char* name = word.vocab ? word.vocab : "";
        if (vocabulary == name) {
            int number = lxgpFind(handle, word.spelling ? word.spelling : "");
            if (number == 0) {
                release();
                return nullptr;
            }
            found.push_back(number);
        } else if (nested) {
            break;
        } else {
            // An embedded entity: its words are parsed by the entity's own
            // grammar up to the closing marker, which the advance below
            // skips.
            char* sub = parsePhrase(words, position, end, true, handles, externals, grammar);
            if (!sub) {
                release();
                return nullptr;
            }
            subResults.push_back(sub);
        }
        ++position;
    }
    found.push_back(0);
    std::vector<const char*> nestedTexts(subResults.begin(), subResults.end());
    nestedTexts.push_back(nullptr);
    int more = 0;
    char* text = nullptr;
    if (lxgpMatchN(handle, found.data(), nestedTexts.data(), &more, &text) != 1) text = nullptr;
    release();
    return text;
}

// The words of a result a client sees: for each hypothesis, its tokens
// that are words (not a silence, boundary or garbage token by their
// spelling, nor a spelling that the grammar of the token or of the
// hypothesis never has as a word), in order, with a hash of their
// spellings; and whether a hypothesis repeats the words of an earlier one.
class SpokenWords {
public:
    SpokenWords(const KadoLxBridgeState& s, Kado::BasicSearchResult<float>& result)
        : s_(s), result_(result)
    {
        const int hypotheses = result.get_hyp_count() > 0 ? result.get_hyp_count() : 0;
        first_.reserve(static_cast<size_t>(hypotheses) + 1);
        hash_.reserve(static_cast<size_t>(hypotheses));
        for (int j = 0; j < hypotheses; ++j) {
            first_.push_back(static_cast<int>(tokens_.size()));
            size_t hash = 0;
            const int handle = result.get_vocabulary_handle(j);
            for (int t = 0; t < result.get_tok_count(j); ++t) {
                Kado::SearchResult<float>::NBestIterator token = result(j, t);
                const std::string& spelling = token->get_spelling();
                if (!is_word(spelling.c_str()) ||
                    silent(tokenCache_, token->get_vocabulary_handle(), spelling) ||
                    silent(phraseCache_, handle, spelling))
                    continue;
                tokens_.push_back(t);
                hash = hash * 1000003u ^ std::hash<std::string>()(spelling);
            }
            hash_.push_back(hash);
        }
        first_.push_back(static_cast<int>(tokens_.size()));
    }
    // The words of hypothesis j: token numbers from begin(j) to end(j).
    const int* begin(int j) const { return tokens_.data() + first_[static_cast<size_t>(j)]; }
    const int* end(int j) const { return tokens_.data() + first_[static_cast<size_t>(j) + 1]; }
    bool empty(int j) const { return begin(j) == end(j); }
    // Whether hypothesis j has the words of one of `earlier`.
    bool repeats(int j, const std::vector<int>& earlier) const
    {
        const size_t count = static_cast<size_t>(end(j) - begin(j));
        for (int k : earlier) {
            if (hash_[static_cast<size_t>(k)] != hash_[static_cast<size_t>(j)] ||
                static_cast<size_t>(end(k) - begin(k)) != count)
                continue;
            bool same = true;
            for (size_t w = 0; same && w < count; ++w)
                same = result_(k, begin(k)[w])->get_spelling() ==
                       result_(j, begin(j)[w])->get_spelling();
            if (same) return true;
        }
        return false;
    }

private:
    // The silent spellings of the grammar of a handle, the last handle's
    // kept.
    struct Cache {
        int handle = INT_MIN;
        const std::set<std::string>* silent = nullptr;
    };
    bool silent(Cache& cache, int handle, const std::string& spelling)
    {
        if (cache.handle != handle) {
            cache.handle = handle;
            auto found = s_.silentSpellingsM.find(handle);
            cache.silent = found == s_.silentSpellingsM.end() ? nullptr : &found->second;
        }
        return cache.silent && cache.silent->count(spelling) != 0;
    }

    const KadoLxBridgeState& s_;
    Kado::BasicSearchResult<float>& result_;
    std::vector<int> tokens_;
    std::vector<int> first_;
    std::vector<size_t> hash_;
    Cache tokenCache_;
    Cache phraseCache_;
};

_SM_EVENT_WORD emptyWord()
{
    _SM_EVENT_WORD word{};
    word.vocab = "";
    word.spelling = "";
    word.annotation = nullptr;
    word.soundslike = "";
    return word;
}

}  // namespace

bool is_word(const char* spelling)
{
    if (!spelling) return true;
    for (const char* part : kNotWords)
        if (std::strstr(spelling, part)) return false;
    return true;
}

std::set<std::string> silent_spellings(const void* image, int size)
{
    std::set<std::string> silent;
    if (!image || size <= 0) return silent;
    Kado::ArcGraph graph;
    if (!graph.init(static_cast<const char*>(image), size) || !graph.lexvocab()) return silent;
    const LexVocabAPI& vocab = *graph.lexvocab();
    std::set<std::string> spoken;
    for (int32_t j = 0; j < vocab.lexeme_count(); ++j)
        (vocab.is_transparent(j) ? silent : spoken).insert(vocab.spelling_of(j));
    for (const std::string& word : spoken)
        silent.erase(word);
    if (graph.garbage_lexeme() >= 0 && graph.garbage_lexeme() < vocab.lexeme_count())
        silent.insert(vocab.spelling_of(graph.garbage_lexeme()));
    if (graph.epsilon_spelling()) silent.insert(graph.epsilon_spelling());
    return silent;
}

ResultReply::~ResultReply()
{
    for (char* text : annotations)
        if (!empty) lxgpDelete(text);
}

char* ResultReply::keep(const std::string& text)
{
    arena.push_back(text);
    return const_cast<char*>(arena.back().c_str());
}

void build_result_reply(Kado::BasicSearchResult<float>& result, KadoLxBridgeState& s,
                        ResultReply& reply)
{
    reply.requestId = requestIdOf(s);
    const int hypotheses = result.get_hyp_count() > 0 ? result.get_hyp_count() : 0;
    const SpokenWords spoken(s, result);
    if (hypotheses == 0 || spoken.empty(0)) {
        reply.empty = true;
        reply.rc = SM_RESULT_REJECTED;
        reply.names.push_back(reply.keep(""));
        reply.values.push_back(0);
        reply.starts = {0, 1};
        reply.words.push_back(emptyWord());
        reply.annotations.push_back(reply.keep(""));
        reply.texts.push_back(reply.keep(""));
        return;
    }

    std::vector<std::string> phraseGrammars;
    // The hypotheses sent as phrases: an alternative that repeats the words
    // of one (it differed only in silences, pronunciations or word numbers)
    // or has no word (silence only) is no phrase for the client.  The server
    // takes no phrase without words, and would drop the whole result for it.
    std::vector<int> sent;
    sent.reserve(static_cast<size_t>(hypotheses));
    for (int j = 0; j < hypotheses; ++j) {
        if (j > 0 && (spoken.empty(j) || spoken.repeats(j, sent))) continue;
        sent.push_back(j);
        reply.names.push_back(
            const_cast<char*>(grammarName(s, result.get_vocabulary_handle(j)).c_str()));
        reply.values.push_back(truncated(result.get_conf_score(j)));
        reply.starts.push_back(static_cast<int>(reply.words.size()));

        bool inEntity = false;
        std::string entityName;
        std::string entityFullName;
        int lastHandle = -1;
        for (const int* at = spoken.begin(j); at != spoken.end(j); ++at) {
            const int t = *at;
            Kado::SearchResult<float>::NBestIterator token = result(j, t);
            const std::string& spelling = token->get_spelling();
            _SM_EVENT_WORD word = emptyWord();
            word.tag = kadolxServer ? kadolxServer->Next_Word_Tag() : 0;
            word.score = shortened(truncated(token->get_conf_score()));
            word.start_time = static_cast<uint32_t>(token->get_start_frame());
            word.end_time = static_cast<uint32_t>(token->get_end_frame());
            if (token->get_token() == kEntityMarker) {
                const std::string& grammar = grammarName(s, token->get_vocabulary_handle());
                word.vocab = grammar.c_str();
                lastHandle = token->get_vocabulary_handle();
                if (!inEntity) {
                    // "X.city" opens the entity city of the grammar; a
                    // marker without a full stop names it whole.
                    size_t dot = spelling.find('.');
                    entityName = dot == std::string::npos ? spelling : spelling.substr(dot + 1);
                    entityFullName = grammar + "." + entityName;
                }
                word.spelling = reply.keep(entityName);
                inEntity = !inEntity;
            } else {
                word.spelling = reply.keep(spelling);
                word.vocab = inEntity ? reply.keep(entityFullName)
                                      : grammarName(s, result.get_vocabulary_handle(j)).c_str();
                lastHandle = token->get_vocabulary_handle();
            }
            if (j == 0) reply.lastWordOfBest = t;
            reply.words.push_back(word);
        }
        phraseGrammars.push_back(lastHandle == -1 ? std::string() : grammarName(s, lastHandle));
    }
    reply.starts.push_back(static_cast<int>(reply.words.size()));
    reply.bestWords = reply.starts[1] - reply.starts[0];
    reply.rc = reply.values[0] < s.rejectionThresholdM ? SM_RESULT_REJECTED : SM_RESULT_RECOGNIZED;

    const int phrases = static_cast<int>(reply.names.size());
    for (int j = 0; j < phrases; ++j) {
        size_t begin = static_cast<size_t>(reply.starts[j]);
        size_t end = static_cast<size_t>(reply.starts[j + 1]);
        char* annotation = nullptr;
        if (begin < end) {
            size_t position = begin;
            annotation = parsePhrase(reply.words, position, end, false, s.parseHandlesM,
                                     s.externalParseHandlesM, phraseGrammars[j]);
        }
        reply.annotations.push_back(annotation);
        std::string text;
        for (size_t k = begin; k < end; ++k) {
            const char* spelling = reply.words[k].spelling;
            if (!spelling || !*spelling) continue;
            if (!text.empty()) text += ' ';
            text += spelling;
        }
        reply.texts.push_back(text.empty() ? nullptr : reply.keep(text));
    }
}

namespace {

// The first packet whose cumulative samples reach past ms of audio, or the
// last; -1 with no packet.
int packetAt(const KadoLxBridgeState& s, double ms, double samplesPerMs)
{
    const int count = static_cast<int>(s.packetSamplesM.size());
    if (count == 0) return -1;
    for (int i = 0; i < count; ++i)
        if (s.packetSamplesM[i] / samplesPerMs > ms) return i;
    return count - 1;
}

double packetTime(const KadoLxBridgeState& s, int i)
{
    return i >= 0 && i < static_cast<int>(s.packetTimesM.size()) ? s.packetTimesM[i] : 0.0;
}

// Closes the utterance's timing report with the server; false when it
// keeps none.
bool closeTimingReport(int words, double msPerFrame, int frames, double* cpuSeconds = nullptr)
{
    if (!kadolxServer || !(msPerFrame > 0)) return false;
    return kadolxServer->Close_Timing(words, static_cast<float>(1000.0 / msPerFrame), frames,
                                      cpuSeconds);
}

// The client of the reply's request id has its result.
void stopClient(const ResultReply& reply)
{
    if (kadolxServer) kadolxServer->Decoding_Stopped(reply.requestId.c_str());
}

// The reply to the client of its request id, every array with its size.
void send(ResultReply& reply, int rc)
{
    WSI_Result arrays;
    arrays.vocabs = reply.names.data();
    arrays.vocab_entries = static_cast<int>(reply.names.size());
    arrays.scores = reply.values.data();
    arrays.score_entries = static_cast<int>(reply.values.size());
    arrays.boundaries = reply.starts.data();
    arrays.boundary_entries = static_cast<int>(reply.starts.size());
    arrays.words = reply.words.data();
    arrays.word_entries = static_cast<int>(reply.words.size());
    arrays.parses = reply.annotations.data();
    arrays.parse_entries = static_cast<int>(reply.annotations.size());
    arrays.texts = reply.texts.data();
    arrays.text_entries = static_cast<int>(reply.texts.size());
    if (kadolxServer)
        kadolxServer->Deliver_Result(reply.requestId.c_str(), kPhraseReply,
                                     static_cast<int>(reply.names.size()),
                                     static_cast<int>(reply.words.size()), rc, arrays);
}

void logBest(Kado::BasicSearchResult<float>& result)
{
    if (!LoggerP || !LoggerP->IsOn(LOG_ENG, 1)) return;
    if (result.get_hyp_count() <= 0) {
        bridgeLog(LOG_ENG, 1, "No results available\n");
        return;
    }
    for (int t = 0; t < result.get_tok_count(0); ++t) {
        Kado::SearchResult<float>::NBestIterator token = result(0, t);
        bridgeLog(LOG_ENG, 1, "cell\t%d\t%d\t%d\t%-10s%11.6f  %5.1f\n",
                  kadolxServer ? kadolxServer->Utterance_Number() : 0, token->get_start_frame(),
                  token->get_end_frame(), token->get_spelling().c_str(),
                  static_cast<double>(token->get_score()),
                  static_cast<double>(token->get_conf_score()));
    }
    bridgeLog(LOG_ENG, 1, "Utterance confidence %5.1f\n",
              static_cast<double>(result.get_conf_score(0)));
}

}  // namespace

void send_results_message(Kado::BasicSearchResult<float>& result, KadoLxBridgeState& s)
{
    logBest(result);
    const double msPerFrame = s.msecPerFrameM;
    ResultReply reply;
    build_result_reply(result, s, reply);
    const double samplesPerMs = bridgeSamplesPerMs(s);

    if (reply.empty) {
        // Without an enabled grammar there is no client to tell.
        if (!s.enabledHandlesM.empty()) {
            bridgeLog(LOG_ENG, 1, " Send Results Time Stamp = %f\n", bridgeWallMs());
            send(reply, SM_RESULT_REJECTED);
            stopClient(reply);
        }
        if (s.totalSamplesM > 0 && !s.packetSamplesM.empty() && msPerFrame > 0) {
            int frames = truncated(s.packetSamplesM.back() / samplesPerMs / msPerFrame);
            closeTimingReport(0, msPerFrame, frames);
        }
        return;
    }
    // A result with words while no grammar is enabled has no client either.
    if (s.enabledHandlesM.empty()) return;

    const double now = bridgeWallMs();
    bridgeLog(LOG_ENG, 1, " Send Results Time Stamp = %f\n", now);
    bridgeLog(LOG_ENG, 1, " Send Results Time stamp (relative to micon) = %f\n",
              now - s.micOnTimeM);
    const int bestTokens = result.get_tok_count(0);
    const int lastFrame = bestTokens > 0 ? result(0, bestTokens - 1)->get_end_frame() : 0;
    if (msPerFrame > 0) {
        const int lastWordFrame =
            reply.lastWordOfBest >= 0 ? result(0, reply.lastWordOfBest)->get_end_frame() : 0;
        const double speechEnd = lastWordFrame * msPerFrame;
        const double firmup = lastFrame * msPerFrame;
        const double speechPacket = packetTime(s, packetAt(s, speechEnd, samplesPerMs));
        const double firmupPacket = packetTime(s, packetAt(s, firmup, samplesPerMs));
        s.firmupTimeM = now;
        s.endSpeechTimeM = speechPacket;
        bridgeLog(LOG_ENG, 1, " engine latency(including network slack) = %f\n",
                  now - speechPacket);
        bridgeLog(LOG_ENG, 1, " firmup network slack = %f\n",
                  firmupPacket - speechPacket - (firmup - speechEnd));
        bridgeLog(LOG_ENG, 1, " received end of speech audio packet = %f\n", speechPacket);
        bridgeLog(LOG_ENG, 1, " received end of speech audio packet (relative to micon) = %f\n",
                  speechPacket - s.micOnTimeM);
        bridgeLog(LOG_ENG, 1, " received firmup silence audio packet = %f\n", firmupPacket);
        bridgeLog(LOG_ENG, 1, " received firmup silence audio packet (relative to micon) = %f\n",
                  firmupPacket - s.micOnTimeM);
        bridgeLog(LOG_ENG, 1, " end of speech network audio slack = %f\n",
                  speechPacket - s.micOnTimeM - speechEnd);
    }

    send(reply, reply.rc);
    stopClient(reply);
    double cpu = 0;
    if (closeTimingReport(reply.bestWords, msPerFrame, lastFrame, &cpu)) s.cpuUtilM = cpu;
}
