// The server's vocabulary records.
#include "dc_vocab.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bsfcloud.h"
#include "deco_log.h"
#include "deco_speaker.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "lxgp.h"
#include "server_text.h"
#include "session.h"
#include "session_pile.h"
#include "shared_file_image.h"
#include "spchacom.h"
#include "sysvars.h"
#include "wordlst.h"
#include "wsi.h"

namespace {

const char kDefineGrammarRoutine[] = "DC_Vocab::DefineGrammar";
const char kMsgVerbs[] = "DRQAE0151W: %s %s: Can't change 'Select' verb via re-define.";
const char kMsgOptions[] = "DRQAE0152W: %s %s: Can't change select grammar options via re-define.";
const char kMsgGrammarOptions[] = "DRQAE0167W: %s %s: Invalid grammar options %x";
const char kMsgSelectOptions[] = "DRQAE0168W: %s %s: Invalid select grammar options %x";
const char kMsgJustVerbs[] = "DRQAE0178W: %s %s: Select vocab needs more than just verbs.";

const char kUnknownSpelling[] = "???";

// The option that asks the bridge for a text vocabulary.
static_assert(KADOLX_DEFINE_FLAG == VOC_OPT_NOHALT, "the bridge's text-vocabulary option");

const int WORD_OPTIONAL = 0x8000;
const int WORD_START_ANYWHERE = 0xfff;

// Network states and word indices are 16-bit.
const int kNetworkLimit = 65535;
// The arcs of a phrase network (8 bytes each): 8 MiB.
const long long kPhraseArcLimit = 1 << 20;

void message(int number, const char* text)
{
    LoggerP->Message(number, text, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDefineGrammarRoutine, 0);
}

void message(int number, const char* text, int value)
{
    LoggerP->Message(number, text, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDefineGrammarRoutine,
                     LOG_ARG_INT, value, 0);
}

const char* spellingOf(const _SM_VOCWORD& word) { return word.spelling ? word.spelling : ""; }

// A new list named `name` holding the unknown word, then the n spellings.
_Word_List* newList(const char* name, Session* session, int n, const _SM_VOCWORD* words, int bytes)
{
    _Word_List* list = new _Word_List(name, session);
    list->Initialize(n + 2, bytes, WL_GROWABLE | WL_ENTRY0);
    Word_ListIterator cursor;
    list->Add(cursor, kUnknownSpelling);
    for (int k = 0; k < n; ++k)
        list->Add(cursor, spellingOf(words[k]));
    return list;
}

int16_t clampScore(long long value)
{
    if (value > INT16_MAX) return INT16_MAX;
    if (value < INT16_MIN) return INT16_MIN;
    return static_cast<int16_t>(value);
}

// Writes `from` into a new file `to`, then gives it the source's mode and
// times.  Only a regular file is copied, and only into a regular file
// (opening a pipe a client named, or one standing where the copy goes,
// must not wait for a writer or a reader).  Failures end the copy quietly.
void copyGrammarFile(const char* from, const char* to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return;
    struct stat source;
    if (fstat(in, &source) != 0 || !S_ISREG(source.st_mode)) {
        close(in);
        return;
    }
    int out = open_regular_file(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (out < 0) {
        close(in);
        return;
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = read(in, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        ssize_t done = 0;
        while (done < got) {
            ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            done += put;
        }
        if (done < got) break;
    }
    // The permission bits only: a copy never becomes set-id.
    fchmod(out, source.st_mode & 0777);
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    futimens(out, times);
    close(out);
    close(in);
}

// The arcs of the phrase network of the n words as DefineEnrollGram
// builds it (the last word never optional, nor the first when any word may
// start).  Each optional word lets every state of its run skip past it: a
// run of optional words makes the arcs grow with its square.
long long phraseArcs(int n, const _SM_VOCWORD* words)
{
    const bool anywhere = (words[0].flags & WORD_START_ANYWHERE) != 0;
    auto optional = [&](int k) {  // word k, from 1
        if (k == n || (anywhere && k == 1)) return false;
        return (words[k - 1].flags & WORD_OPTIONAL) != 0;
    };
    // run[k]: the optional words from word k on.
    std::vector<int> run(static_cast<size_t>(n) + 2, 0);
    for (int k = n; k >= 1; --k)
        run[static_cast<size_t>(k)] = optional(k) ? run[static_cast<size_t>(k) + 1] + 1 : 0;
    long long arcs = anywhere ? n : 1 + std::min(run[1], n - 1);
    for (int i = 1; i < n; ++i)
        arcs += 2 + std::min(run[static_cast<size_t>(i) + 1], n - i - 1);
    return arcs;
}

}  // namespace

DC_Vocab::DC_Vocab(const char* name, int flags)
    : vocab_name(name ? strdup(name) : nullptr),
      vocab_flags(flags),
      vocab_session(getGlobalSession()),
      parent_vocab(this)
{
    if (!(vocab_flags & DC_VOCAB_NO_WORD_LIST))
        vocab_word_list = new _Word_List("DC_Vocab", vocab_session);
}

DC_Vocab::~DC_Vocab()
{
    // A dirty error table is written back first.
    if (error_capacity > 0 && errors_dirty) Flush();
    // The shares of a pool set and of the package's pool go back to the
    // pool clouds they came from before the package goes (both, when the
    // vocabulary holds both: a share kept would hold its pool until the
    // cloud goes).
    if (pool_set_cloud && pool_set > 0) pool_set_cloud->ReleasePoolSet(pool_set);
    if (pool_bits_cloud) pool_bits_cloud->Remove_Pool((pool_bits >> 20) & 0x7ff);
    delete pending_list;
    delete vocab_word_list;
    releaseGrammarFile();
    std::free(vocab_name);
}

// The grammar file's handle, package view and mapping go; grammar data
// that lay in the mapping goes with it.
void DC_Vocab::releaseGrammarFile()
{
    lxgpClose(grammar_handle);
    grammar_handle = nullptr;
    delete package;
    package = nullptr;
    if (file_image && grammar_data >= file_image->data &&
        grammar_data < file_image->data + file_image->length)
        grammar_data = nullptr;
    delete file_image;
    file_image = nullptr;
    if (!grammar_data) grammar_length = 0;
}

int DC_Vocab::SetPools(const char* name)
{
    BsfCloud* cloud = vocab_session ? vocab_session->bsf_cloud : nullptr;
    if (!cloud || !name) return pool_set;
    // A second set replaces the first.
    if (pool_set > 0 && pool_set_cloud) pool_set_cloud->ReleasePoolSet(pool_set);
    pool_set = cloud->GetPoolSet(name);
    pool_set_cloud = cloud;
    return pool_set;
}

int DC_Vocab::DefineGrammar(const char* path, int options, int*, _SM_VOCWORD**, short* kind)
{
    Sequence(Trace, 3, "DC_Vocab::DefineGrammar", 0);
    if (!(options & VOC_OPT_TEXT)) {
        message(98, kMsgGrammarOptions, options);
        return DC_VOCAB_BAD_OPTIONS;
    }
    file_path = path ? path : "";
    struct stat status;
    if (stat(file_path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
        LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, logId(), LOG_ARG_TEXT, kDefineGrammarRoutine,
                         LOG_ARG_TEXT, LoggerP->filename_to_utf8(file_path.c_str()), 0);
        return DC_VOCAB_BAD_FILE;
    }
    if (kind) *kind = DC_VOCAB_GRAMMAR;
    char language[KADOLX_LANGUAGE_SIZE] = {};
    unsigned char defined = 0;
    if (kadolxEngineWrapper)
        defined = kadolxEngineWrapper->Define_Grammar(vocab_name, file_path.c_str(),
                                                      parent_vocab->owner_client, language,
                                                      options & KADOLX_DEFINE_FLAG);
    language[sizeof(language) - 1] = '\0';
    vocab_session = findSession(language);
    if (LoggerP->IsOn(LOG_API, 2)) keepCopy();
    if (defined != 1) return DC_VOCAB_BRIDGE_REFUSED;
    vocab_flags |= DC_VOCAB_VITERBI;
    return DC_VOCAB_DEFINED;
}

void DC_Vocab::keepCopy()
{
    const char* dir = sysvget(SPCH_LOG);
    if (!dir) dir = ".";
    const char* name = vocab_name ? vocab_name : "null";
    const char* call = wsi_current.call_id;
    char leaf[1024];
    if (call && *call)
        std::snprintf(leaf, sizeof(leaf), "%x.%s.%s.pkg", static_cast<unsigned>(getpid()), call,
                      name);
    else
        std::snprintf(leaf, sizeof(leaf), "%x.%s.pkg", static_cast<unsigned>(getpid()), name);
    // The copy stays in the directory whatever the client's texts hold.
    for (char* c = leaf; *c; ++c)
        if (*c == '/') *c = '_';
    std::string copy = std::string(dir) + "/" + leaf;
    if (LoggerP->IsOn(LOG_API, 1)) {
        deco_log(LOG_API, 1, "\n");
        deco_log(LOG_API, 1, "    %-24s %s '%s' %s '%s'.\n", "DC_Vocab::DefineGrammar: Info!",
                 "Saving grammar file", escape_log_controls(copy.c_str()).c_str(), "for vocab",
                 escape_log_controls(name).c_str());
        deco_log(LOG_API, 1, "\n");
    }
    copyGrammarFile(file_path.c_str(), copy.c_str());
}

int DC_Vocab::DefineGrammar(int n, const void* data, int options, int* missing, _SM_VOCWORD** out)
{
    Sequence(Trace, 3, "DC_Vocab::DefineGrammar", 0);
    if (!(options & VOC_OPT_WORDS)) {
        message(99, kMsgSelectOptions, options);
        return DC_VOCAB_BAD_OPTIONS;
    }
    _SM_VOCWORD* words = static_cast<_SM_VOCWORD*>(const_cast<void*>(data));
    if (options & VOC_OPT_PHRASE) return DefineEnrollGram(n, words, options, missing, out);
    if (missing) *missing = 0;
    int verbs = (options & VOC_OPT_TWO_VERBS) ? 2 : 1;
    if (n <= verbs || !words) {
        message(103, kMsgJustVerbs);
        return DC_VOCAB_BAD_SELECT;
    }
    if (n + 20 + verbs + 1 > kNetworkLimit) {
        deco_log(LOG_ENG, 1, ">>> Select vocab of %d words is too large\n", n);
        return DC_VOCAB_BAD_SELECT;
    }
    if (grammar_capacity > 0) {
        for (int k = 0; k < verbs; ++k) {
            const char* known = vocab_word_list ? vocab_word_list->Get(k + 1) : nullptr;
            if (!known || std::strcmp(known, spellingOf(words[k])) != 0) {
                message(91, kMsgVerbs);
                return DC_VOCAB_BAD_SELECT;
            }
        }
    }
    delete pending_list;
    pending_list = nullptr;
    pending_list = newList("Select Vocab", vocab_session, n, words, 7 * n + 140);
    if (grammar_capacity > 0 && options != select_options) {
        message(92, kMsgOptions);
        return DC_VOCAB_OTHER_OPTIONS;
    }
    select_options = options;
    if (!*spellingOf(words[0])) {
        error_limit = words[0].flags > 0 ? words[0].flags : 1;
        return UpdateGrammar();
    }
    if (grammar_capacity <= 0) return UpdateGrammar();
    return 0;
}

int DC_Vocab::UpdateGrammar()
{
    Sequence(Trace, 3, "DC_Vocab::UpdateGrammar", 0);
    if (!pending_list) return 0;
    bool initial = grammar_capacity <= 0 || !select_network_;
    deco_log(LOG_VOC, 2, "UpdateGrammar: change%s vocab size from %d to %d\n",
             initial ? " initial" : "", wordCount(), pending_list->Iterate() + 1);
    delete vocab_word_list;
    vocab_word_list = pending_list;
    pending_list = nullptr;
    int verbs = (select_options & VOC_OPT_TWO_VERBS) ? 2 : 1;
    int objects = wordCount() - verbs - 1;
    if (initial || objects > grammar_capacity)
        buildSelectNetwork(verbs, objects);
    else
        linkSelectObjects(verbs, objects);
    if (error_limit > 0) {
        int start = error_limit < objects ? error_limit : objects;
        error_limit = 0;
        int c = 0;
        Session* session = vocab_session;
        if (session && session->speaker_record) c = session->speaker_record->const_grammar_score;
        int32_t* first = reinterpret_cast<int32_t*>(grammar_buffer.data());
        DC_VocabArc* arc = reinterpret_cast<DC_VocabArc*>(first + network_states + 1);
        for (int s = 1; s <= grammar_capacity; ++s)
            arc[s].score =
                clampScore(static_cast<long long>(s > start ? s - start : start - s) * c);
        first[0] = 1;
        first[1] = 1 + objects;
        first[2] = 1 + objects;
        const char* spelled = vocab_word_list->Get(start + 1);
        deco_log(LOG_ENG, 2, "Null-verb select: best start is %d: '%s'\n", start,
                 escape_log_controls(spelled).c_str());
    }
    return 0;
}

// The select network for C = objects + 20 objects (see linkSelectObjects
// for the arcs that depend on the object count).
void DC_Vocab::buildSelectNetwork(int verbs, int objects)
{
    int capacity = objects + 20;
    int states = capacity + verbs + 1;  // the final state's number
    int arcCount = 1 + capacity + 2 * (capacity - 1) + (verbs == 2 ? 1 : 0);
    grammar_buffer.assign(static_cast<size_t>(states + 1) * 4 + static_cast<size_t>(arcCount) * 8,
                          0);
    grammar_capacity = capacity;
    network_states = states;
    select_network_ = true;
    int32_t* first = reinterpret_cast<int32_t*>(grammar_buffer.data());
    DC_VocabArc* arc = reinterpret_cast<DC_VocabArc*>(first + states + 1);
    uint16_t endWord = verbs == 2 ? 2 : 0;
    arc[0] = {1, 1, 0, 0};
    for (int s = 1; s <= capacity; ++s)
        arc[s] = {static_cast<uint16_t>(verbs + s), 0, 0, static_cast<uint16_t>(s)};
    first[3] = 1 + capacity;
    for (int s = 2; s <= capacity; ++s) {
        int at = 1 + capacity + 2 * (s - 2);
        first[s + 1] = at;
        arc[at] = {endWord, static_cast<uint16_t>(states), 0, 0};
        arc[at + 1] = {static_cast<uint16_t>(verbs + s), 0, 0, static_cast<uint16_t>(s)};
    }
    int last = 1 + capacity + 2 * (capacity - 1);
    if (verbs == 2) {
        first[capacity + 2] = last;
        arc[last] = {2, static_cast<uint16_t>(states), 0, 0};
        ++last;
    }
    first[states] = last;
    linkSelectObjects(verbs, objects);
}

// Every object arc leads to the state after its object, but those of the
// last object, which lead to state C + 2; state 1 offers objects 1 to K.
void DC_Vocab::linkSelectObjects(int verbs, int objects)
{
    (void)verbs;
    int capacity = grammar_capacity;
    int32_t* first = reinterpret_cast<int32_t*>(grammar_buffer.data());
    DC_VocabArc* arc = reinterpret_cast<DC_VocabArc*>(first + network_states + 1);
    auto target = [&](int s) { return static_cast<uint16_t>(s == objects ? capacity + 2 : s + 2); };
    for (int s = 1; s <= capacity; ++s)
        arc[s].next = target(s);
    for (int s = 2; s <= capacity; ++s)
        arc[1 + capacity + 2 * (s - 2) + 1].next = target(s);
    first[0] = 0;
    first[1] = 1;
    first[2] = 1 + objects;
}

int DC_Vocab::DefineEnrollGram(int n, _SM_VOCWORD* words, int, int*, _SM_VOCWORD**)
{
    Sequence(Trace, 3, "DC_Vocab::DefineEnrollGram", 0);
    // A phrase needs a word; its last word is the caller's last record.
    if (n <= 0 || !words) {
        message(103, kMsgJustVerbs);
        return DC_VOCAB_BAD_SELECT;
    }
    if (n + 1 > kNetworkLimit || phraseArcs(n, words) > kPhraseArcLimit) {
        deco_log(LOG_ENG, 1, ">>> Enrollment phrase of %d words is too large\n", n);
        return DC_VOCAB_BAD_SELECT;
    }
    delete vocab_word_list;
    vocab_word_list = newList("Phrase Vocab", vocab_session, n, words, 7 * n + 14);
    words[n - 1].flags &= ~WORD_OPTIONAL;
    bool anywhere = (words[0].flags & WORD_START_ANYWHERE) != 0;
    if (anywhere) words[0].flags &= ~WORD_OPTIONAL;
    auto optional = [&](int k) { return (words[k - 1].flags & WORD_OPTIONAL) != 0; };  // word k

    std::vector<DC_VocabArc> arcs;
    std::vector<int32_t> first(static_cast<size_t>(n) + 1);
    auto arcTo = [&](int k) {
        arcs.push_back(
            {static_cast<uint16_t>(k), static_cast<uint16_t>(k), 0, static_cast<uint16_t>(k)});
    };
    first[0] = 0;
    if (anywhere) {
        for (int k = 1; k <= n; ++k)
            arcTo(k);
    } else {
        arcTo(1);
        for (int k = 2; k <= n && optional(k - 1); ++k)
            arcTo(k);
    }
    for (int i = 1; i < n; ++i) {
        first[static_cast<size_t>(i)] = static_cast<int32_t>(arcs.size());
        arcs.push_back({0, static_cast<uint16_t>(n), 0, 0});
        arcTo(i + 1);
        for (int k = i + 2; k <= n && optional(k - 1); ++k)
            arcTo(k);
    }
    first[static_cast<size_t>(n)] = static_cast<int32_t>(arcs.size());
    size_t tableBytes = first.size() * 4;
    size_t size = tableBytes + arcs.size() * sizeof(DC_VocabArc);
    if (grammar_buffer.size() < size) {
        grammar_buffer.assign(size + 64, 0);
        grammar_capacity = static_cast<int>(grammar_buffer.size());
    }
    std::memcpy(grammar_buffer.data(), first.data(), tableBytes);
    std::memcpy(grammar_buffer.data() + tableBytes, arcs.data(), arcs.size() * sizeof(DC_VocabArc));
    network_states = n;
    select_network_ = false;
    return 0;
}

int DC_Vocab::DefineCommand(int, _SM_VOCWORD*, int*, _SM_VOCWORD**) { return 0; }

int DC_Vocab::DefineGrammar(int, _SM_VOCWORD*, int*, _SM_VOCWORD**) { return 0; }

void DC_Vocab::Replace(int) {}

void DC_Vocab::SetState(int state, int owner, short)
{
    enable_state = state;
    if (owner != 0) owner_client = owner;
}

int DC_Vocab::stateCount() const { return network_states; }

const int32_t* DC_Vocab::firstArcs() const
{
    return grammar_buffer.empty() ? nullptr
                                  : reinterpret_cast<const int32_t*>(grammar_buffer.data());
}

const DC_VocabArc* DC_Vocab::arcs() const
{
    const int32_t* first = firstArcs();
    return first ? reinterpret_cast<const DC_VocabArc*>(first + network_states + 1) : nullptr;
}

int DC_Vocab::wordCount() const { return vocab_word_list ? vocab_word_list->Iterate() : 0; }
