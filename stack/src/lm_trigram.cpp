// The interpolated class trigram: definition from package parameters, the
// per-path histories of a fetch, word lookups and completion.
#include "lm_trigram.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "lm_caller.h"
#include "logger_kado.h"
#include "score_arithmetic.h"
#include "search_pools.h"
#include "sel_flags.h"
#include "stack_log.h"

namespace Kado {

namespace {

// Stands for a history position that the model's order does not use. It is never below the token
// count, so BlockState refuses it.
constexpr int32_t kIgnoredToken = 0x7FFFFFFF;
// All 20 bits of the token field set. Lookup gives a word of this class a fixed score instead of
// an n-gram score.
constexpr int32_t kTransparentToken = 0xFFFFF;
// The bit just above the 20-bit token in a class entry; a word that carries it is left out of the
// history.
constexpr int32_t kHistoryTransparent = 0x100000;
constexpr uint32_t kTransparentToLm = 1u << 30;
// Setting the upper half makes a representative negative while the low 16 bits keep the path: 5
// becomes 0xFFFF0005.
constexpr int32_t kImplicitMark = int32_t(0xFFFF0000u);
constexpr int kInitialPaths = 15;

// Zeroing alone would make the representative path 0, a valid path, so it is set to the no-state
// value.
lmadrs EmptyState()
{
    lmadrs e{};
    e.representative = kNoLmState;
    return e;
}

}  // namespace

LM_Trigram::LM_Trigram(DC_Vocab_List* list, LM_Caller* lmCaller)
    : order('3'),
      tokens(0),
      class_length(0),
      class_table(nullptr),
      store(nullptr),
      lambdas(nullptr),
      lambda_count(0),
      end_marker{0xFFFF, 0xFFFF, {0, 0, 0, 0}},
      boundary_kind(0),
      boundary_token(0),
      boundary_state(EmptyState()),
      inclass_length(0),
      inclass_words(0),
      inclass(nullptr),
      transparent_score(0),
      oov_score(0),
      table(size_t(kInitialPaths), EmptyState()),
      global_context(0),
      global_token(0),
      vocab_list(list),
      caller(lmCaller)
{
    kind = LM_TYPE_TRIGRAM;
    path_capacity = kInitialPaths;
}

// Only the store is released here; the class table, in-class scores and lambdas point into package
// data.
LM_Trigram::~LM_Trigram() { lmclng(store); }

// An entry is 12 bytes: two 16-bit keys and four 16-bit weights for uniform, unigram, bigram and
// trigram. It is copied out because the table is a plain byte pointer. The last index, and
// anything past it, gives end_marker.
LambdaEntry LM_Trigram::Lambda(int32_t i) const
{
    if (i >= lambda_count - 1) return end_marker;
    LambdaEntry e;
    std::memcpy(&e, lambdas + 12 * size_t(i), sizeof e);
    return e;
}

int32_t LM_Trigram::ChooseLambda(uint32_t key1, uint32_t key2) const
{
    // The first entry not below (key1, key2) in the table's order, the end
    // marker when none is: where the walk over the sorted table stops.
    int32_t lo = 0, hi = lambda_count - 1;
    // With keys (0,0), (5,2), (5,9) and an end entry, a search for (5,3) goes from 0..3 to mid 1,
    // which is below, then to mid 2, which is not, and returns 2. Keys are 16 bits wide, so
    // callers mask theirs first.
    while (lo < hi) {
        int32_t const mid = lo + (hi - lo) / 2;
        uint16_t keys[2];
        std::memcpy(keys, lambdas + 12 * size_t(mid), sizeof keys);
        if (keys[0] < key1 || (keys[0] == key1 && keys[1] < key2))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Returns the whole entry, flag bits included, so a caller that wants the token masks it with
// 0xFFFFF. Words outside the table give 0.
int32_t LM_Trigram::ClassEntry(int32_t word) const
{
    return word >= 0 && word < class_length ? class_table[word] : 0;
}

// The outputs are cleared before any test, so callers that ignore the result, as Complete does,
// see an empty block.
bool LM_Trigram::BlockState(int32_t t, int32_t& histories, int32_t& key2, NgramList& bigrams)
{
    histories = 0;
    key2 = 0;
    bigrams = NgramList();
    if (!store || t < 0 || t >= tokens) return false;
    return store->OpenBlock(t, histories, key2, bigrams);
}

int LM_Trigram::Define_Static(LM_List* list, int words, ParamSet const& parms, const char*)
{
    std::string const model = parms.find_string("lm_model", "");
    // Only a digit followed by "-gram" changes the order: "2-gram" gives '2', and other text keeps
    // '3'.
    if (model.size() == 6 && model[0] >= '0' && model[0] <= '9' &&
        model.compare(1, 5, "-gram") == 0)
        order = model[0];
    mass = parms.find_int("lm_effective_size", 0);

    // Order 0 gives each word the same score and needs no package data: with mass 1000 it is -768.
    // The store stays null, so Lookup and Complete must test for this order before using it.
    if (order == '0') {
        int const m = mass >= 1 ? mass : words;
        word_score = m >= 1 ? ProbabilityScore(1.0f / float(m)) : int16_t(0);
        return 0;
    }

    int const indexLength = parms.find_int("lm_ngram_index.length", -1);
    void* index = parms.find_ptr("lm_ngram_index.data", "int*", nullptr);
    std::string const indexName = parms.find_string("lm_ngram_index.file_name", "");
    int const dataLength = parms.find_int("lm_ngram_data.length", -1);
    void* data = parms.find_ptr("lm_ngram_data.data", "short*", nullptr);
    std::string const dataName = parms.find_string("lm_ngram_data.file_name", "");
    if (indexLength == -1 || !index || indexName.empty() || dataLength == -1 || !data ||
        dataName.empty())
        return 3;
    store =
        lmopng(indexName.c_str(), index, indexLength, dataName.c_str(), data, dataLength, nullptr);
    if (!store) return 3;
    KADO_TRACEF(Log(), INFO, "LM version = %d\n", store->version);
    if (store->version < 3) {
        KADO_TRACEF(Log(), ERROR, "Unsupported language model version.");
        return 3;
    }

    tokens = store->tokens;
    // Only tokens that have a unigram score count towards the uniform share, and that count also
    // serves as the mass when none was given.
    int v = 0;
    for (int32_t t = 0; t < tokens; ++t)
        if (store->Unigram(t) != kNoScore) ++v;
    word_score = v > 0 ? ProbabilityScore(1.0f / float(v)) : int16_t(0);
    if (mass == 0) mass = v;

    class_table =
        static_cast<int32_t const*>(parms.find_ptr("lm_class_of_word.data", "int*", nullptr));
    class_length = parms.find_int("lm_class_of_word.length", -1);
    if (!class_table || class_length < 1) {
        KADO_TRACEF(Log(), ERROR, "Bad data lm_class_of_word.");
        // Pointer and length are cleared together so that the bounds checks on class_length keep
        // the null table from being read.
        class_table = nullptr;
        class_length = 0;
        return 3;
    }
    inclass = static_cast<int16_t const*>(
        parms.find_ptr("lm_in_class_probs.data", "PROB_TYPE*", nullptr));
    inclass_length = parms.find_int("lm_in_class_probs.length", -1);
    inclass_words = parms.find_int("lm_number_of_inclass_words", -1);
    if (!inclass || inclass_words < 0 || inclass_length < 1) return 3;

    oov_score = ProbabilityScore(float(parms.find_float("lm_out_of_vocab_fraction", 0.05)));
    transparent_score = ProbabilityScore(float(parms.find_float("lm_transparent_word_prob", 0.01)));

    lambdas =
        static_cast<const unsigned char*>(parms.find_ptr("lm_lambdas.data", "lambdas*", nullptr));
    lambda_count = parms.find_int("lm_lambdas.length", -1);
    if (lambda_count < 1 || !lambdas) {
        lambda_count = 0;
        return 3;
    }
    // The end marker: the package's bytes are read-only, so the marked last
    // entry is kept here.
    std::memcpy(&end_marker, lambdas + 12 * size_t(lambda_count - 1), sizeof end_marker);
    // The last entry's weights are kept as the fallback in either case, but keys below 0xFFE0 are
    // raised to 0xFFFF so that it sorts last.
    if (!(end_marker.key1 >= 0xFFE0 && end_marker.key2 >= 0xFFE0)) {
        end_marker.key1 = 0xFFFF;
        end_marker.key2 = 0xFFFF;
    }

    boundary_kind = 0;
    int const sentence = parms.find_int("lm_sentence_boundary_number", -1);
    int b = 0;
    // A sentence boundary takes precedence over a command boundary. The sign matters in Complete,
    // where only kind -1 charges a score for ending.
    if (sentence >= 1) {
        boundary_kind = 1;
        b = sentence;
    } else {
        int const command = parms.find_int("lm_command_boundary_number", -1);
        if (command >= 1) {
            boundary_kind = -1;
            b = command;
        }
    }
    if (boundary_kind != 0) {
        int j = 1;
        // Looks for a word whose class entry equals the boundary number. The search starts at word
        // 1 because a boundary_word of 0 in the list means not yet set.
        while (j < class_length && class_table[j] != b)
            ++j;
        if (j >= class_length) {
            KADO_TRACEF(Log(), WARNING, " >> LM Boundary Word %d not in active vocab.", b);
            return 3;
        }
        boundary_token = b;
        // The state after a boundary is built once here, with bigrams but no trigrams, and Fetch
        // copies it for paths that end in the boundary.
        boundary_state = EmptyState();
        int32_t histories, key2;
        if (BlockState(b, histories, key2, boundary_state.bigrams))
            boundary_state.lambda = ChooseLambda(0, uint32_t(key2) & 0xFFFF);
        else
            boundary_state.lambda = ChooseLambda(0, 0);
        // The first model to find a boundary word decides it for the list.
        if (list && list->boundary_word == 0) list->boundary_word = j;
    }
    global_context = parms.find_int("lm_global_context", 0);
    global_token = boundary_token;
    return 0;
}

// Walks back from a path's last element to find its two most recent tokens, t the last and u the
// one before, so a path ending in A B gives t = B and u = A. It returns 0, with out untouched,
// when the path may not continue into this model.
int LM_Trigram::Context(sel* element, lmadrs* out, int* implicit)
{
    if (!element) return 0;
    DC_Vocab* own = vocab_list ? vocab_list->Get(vocab) : nullptr;
    DC_Vocab* ownOwner = own ? own->owner : nullptr;
    auto ownerOf = [&](int v) -> DC_Vocab* {
        DC_Vocab* d = vocab_list ? vocab_list->Get(v) : nullptr;
        return d ? d->owner : nullptr;
    };
    // Cleared through the pointer, so within a Fetch it stays cleared for the following paths, and
    // the implicit mark is then not set.
    if (*implicit && ownerOf(element->voc) == ownOwner && ownOwner) *implicit = 0;

    sel* anchor = element;
    // Trailing silence must not hide which vocabulary the last real word came from, so it is
    // stepped over, stopping at the root.
    while ((anchor->flags & kSelSilenceLike) && anchor->mark != kRootMark && anchor->parent)
        anchor = anchor->parent;

    if (!*implicit && (element->xflags & 0x3) != 0x3 && anchor->voc != vocab) {
        DC_Vocab* other = vocab_list ? vocab_list->Get(anchor->voc) : nullptr;
        if (!other) return 0;
        // Entering from another owner's vocabulary or from a grammar requires that the other side
        // can end at the anchor; a log zero completion refuses the path.
        if (other->owner != ownOwner || (other->flags & kVocabGrammar)) {
            if (element->pending) return 0;
            if (caller && caller->Complete(anchor, 0) == kLogZeroScore) return 0;
            if (!(element->xflags & 0x1)) element->xflags = int16_t(element->xflags | 0x10);
        }
    }

    int found = 0;
    int32_t u = 0, t = 0;
    sel* e = element;
    while (found < 2 && e) {
        // Only elements at the same nesting level as the path's end are read for history. For a
        // deeper one, the walk jumps to the parent of its pending element and so skips the nested
        // phrase.
        if (e->pending == element->pending) {
            DC_Vocab* ev = vocab_list ? vocab_list->Get(e->voc) : nullptr;
            if (!ev) break;
            if (ev->owner == ownOwner && !(ev->flags & kVocabGrammar)) {
                if (!(e->flags & kTransparentToLm)) {
                    int32_t const entry = ClassEntry(e->word);
                    if (!(entry & kHistoryTransparent)) {
                        if (found == 0)
                            t = entry & 0xFFFFF;
                        else
                            u = entry & 0xFFFFF;
                        ++found;
                    }
                }
            } else if ((ev->flags & kVocabStatic) || *implicit) {
                break;
            }
            e = e->parent;
        } else {
            if (e == element->pending || !e->pending) break;
            e = e->pending->parent;
        }
    }
    // A history that is too short is filled with the boundary token, as if the path had just
    // begun.
    if (found < 2) u = boundary_token;
    if (found < 1) t = boundary_token;
    out->done = 0;
    // The global token takes the nearer position and the last word moves to u; Complete has to
    // read the last word from u for this reason.
    if (global_context) {
        u = t;
        t = global_token;
    }
    // Replacing unused positions by one common value lets paths that differ only there share a
    // state.
    if (order < '3') u = kIgnoredToken;
    if (order < '2') t = kIgnoredToken;
    out->u = u;
    out->t = t;
    return 1;
}

// Builds a table entry for each path in three steps: Context finds the history, paths are grouped
// by last token t, and paths with equal statistics get one representative. A negative path means
// all paths. Lookup later reads the representative's entry, so a Fetch must come first. The result
// is 1 if at least one path has a state.
int LM_Trigram::Fetch(LM_List* list, pathx* paths, int path, int implicit)
{
    // The first fetch of a round forgets all earlier states; later ones keep those of the paths
    // they do not touch.
    if (!list->fetched)
        for (lmadrs& e : table)
            e.representative = kNoLmState;
    int const first = path >= 0 ? path : 0;
    int const last = path >= 0 ? path + 1 : (paths ? paths->count : 0);
    if (last > int(table.size())) table.resize(size_t(last), EmptyState());
    path_capacity = int32_t(table.size());
    auto elementOf = [&](int k) -> sel* {
        return paths && paths->paths && k < paths->count ? paths->paths[k] : nullptr;
    };

    if (order == '0') {
        // Without history all paths score alike, so the lowest live path represents them all.
        int lowest = -1;
        for (int k = 0; paths && k < paths->count; ++k)
            if (elementOf(k)) {
                lowest = k;
                break;
            }
        if (lowest < 0) return 0;
        for (int k = first; k < last; ++k)
            if (elementOf(k)) table[size_t(k)].representative = lowest;
        return 1;
    }

    int failures = 0;
    for (int k = first; k < last; ++k) {
        lmadrs& e = table[size_t(k)];
        if (Context(elementOf(k), &e, &implicit) == 0) {
            e.done = 1;
            e.representative = kNoLmState;
            ++failures;
        } else {
            e.representative = k;
        }
    }

    int noBlock = -1;
    for (int j = first; j < last; ++j) {
        lmadrs& ej = table[size_t(j)];
        if (ej.done) continue;
        ej.done = 1;
        int32_t const t = ej.t;
        if (boundary_kind != 0 && t == boundary_token && !global_context) {
            int32_t const u = ej.u;
            // The copy overwrites the whole entry, so u, t, done and the representative have to be
            // put back afterwards.
            ej = boundary_state;
            ej.u = u;
            ej.t = t;
            ej.done = 1;
            ej.representative = j;
            // The boundary state has no trigrams, so u makes no difference and all paths with this
            // t share it.
            for (int s = j + 1; s < last; ++s) {
                lmadrs& es = table[size_t(s)];
                if (es.done || es.t != t) continue;
                es.done = 1;
                es.representative = j;
            }
            continue;
        }
        int32_t histories = 0, key2 = 0;
        NgramList bigrams;
        bool const hasBlock = BlockState(t, histories, key2, bigrams);
        if (!hasBlock || bigrams.count == 0) {
            // Paths whose token has no bigrams share one state even when their tokens differ; only
            // the first of them fills an entry.
            if (noBlock >= 0) {
                ej.representative = noBlock;
            } else {
                noBlock = j;
                ej.bigrams = NgramList();
                ej.trigrams = NgramList();
                uint32_t const k = hasBlock ? uint32_t(key2) & 0xFFFF : 0;
                ej.lambda = ChooseLambda(k, k);
            }
            for (int s = j + 1; s < last; ++s) {
                lmadrs& es = table[size_t(s)];
                if (es.done || es.t != t) continue;
                es.done = 1;
                es.representative = ej.representative;
            }
            continue;
        }
        uint32_t const k2 = uint32_t(key2) & 0xFFFF;
        int noTrigram = -1;
        // Relies on BlockState having just opened the block of t, since FindHistory is given only
        // u. Paths whose u is not found and has no trigrams differ in nothing but u, so the first
        // of them represents the rest.
        auto history = [&](lmadrs& e, int index) {
            int32_t const i = store->FindHistory(e.u);
            int32_t key1 = 0;
            e.trigrams = NgramList();
            e.bigrams = bigrams;
            if (i > 0) {
                int32_t token;
                store->History(i, token, key1, e.trigrams);
            }
            e.lambda = ChooseLambda(uint32_t(key1) & 0xFFFF, k2);
            if (e.trigrams.count == 0 && i == 0) {
                if (noTrigram >= 0) {
                    e.representative = noTrigram;
                } else {
                    noTrigram = index;
                    e.representative = index;
                }
            } else {
                e.representative = index;
            }
        };
        history(ej, j);
        for (int s = j + 1; s < last; ++s) {
            lmadrs& es = table[size_t(s)];
            if (es.done || es.t != t) continue;
            es.done = 1;
            int shared = -1;
            // Take paths 0 to 2 with (u,t) of (4,7), (5,7) and (4,7): path 2 takes over path 0's
            // representative, while path 1 looks up its own history. The no-state test is needed
            // because a path refused by Context still holds old u and t values.
            for (int r = j; r < s; ++r) {
                lmadrs const& er = table[size_t(r)];
                if (er.t == t && er.u == es.u && er.representative != kNoLmState) {
                    shared = er.representative;
                    break;
                }
            }
            if (shared >= 0) {
                es.representative = shared;
                continue;
            }
            history(es, s);
        }
    }
    // Only the first path carries the mark, which turns its representative negative and makes
    // LM_List::Lookup answer -1.
    if (implicit && first < last && table[size_t(first)].representative != kNoLmState)
        table[size_t(first)].representative |= kImplicitMark;
    return failures < last - first ? 1 : 0;
}

// Adds the weighted unigram, bigram and trigram probabilities; Lookup adds the uniform part. Two
// equal terms of -256, 0.1 each, come to about -179, which is 0.2. The token c must lie below the
// token count, and stored scores above 0 are not used.
int16_t LM_Trigram::Mix(lmadrs const& entry, int32_t c) const
{
    LambdaEntry const lambda = Lambda(entry.lambda);
    int16_t a = iadd(lambda.lambda[1], store->Unigram(c));
    int16_t score;
    if (entry.bigrams.count > 0 && store->Find(entry.bigrams, c, score) && score <= 0)
        a = logadd(a, iadd(lambda.lambda[2], score));
    if (entry.trigrams.count > 0 && store->Find(entry.trigrams, c, score) && score <= 0)
        a = logadd(a, iadd(lambda.lambda[3], score));
    return a;
}

int LM_Trigram::Lookup(LM_List*, int vocab, short path, int n, int* words, short base, short* out)
{
    if (path < 0 || path >= int(table.size()) || table[size_t(path)].representative == kNoLmState)
        return kNoLmState;
    int32_t const rep = table[size_t(path)].representative;
    int const r = rep & 0xFFFF;
    if (order == '0') {
        for (int k = 0; k < n; ++k)
            out[k] = iadd(base, word_score);
        return rep;
    }
    if (r > path)
        KADO_TRACEF(Log(), WARNING, "Invalid likepath %d in path %d vocab %d", r + 1, path + 1,
                    vocab + 1);
    if (r >= int(table.size())) return kNoLmState;
    lmadrs const& entry = table[size_t(r)];
    // The uniform part depends on the state alone, so it is computed once for all words.
    int16_t const uniform = iadd(Lambda(entry.lambda).lambda[0], word_score);
    for (int k = 0; k < n; ++k) {
        int32_t const word = words[k];
        int16_t d;
        int32_t c;
        if (word >= 0 && word < class_length) {
            c = class_table[word] & 0xFFFFF;
        } else {
            // A word outside the class table is scored as class 0, the out-of-vocabulary class.
            c = tokens > 0 ? 0 : -1;
        }
        if (c < 0) {
            d = int16_t(kLogZeroScore);
        } else if (c >= tokens) {
            d = c == kTransparentToken ? transparent_score : int16_t(kLogZeroScore);
        } else {
            // The mixture gives the probability of the class, so the word's share within its class
            // is added below. For class 0 that is oov_score, which is -333 for the default
            // fraction of 0.05.
            d = logadd(Mix(entry, c), uniform);
            if (c < inclass_length)
                d = iadd(d, c == 0 ? oov_score : inclass[c]);
            else if (word >= 0 && word < inclass_words && word < inclass_length)
                d = iadd(d, inclass[word]);
        }
        out[k] = iadd(d, base);
    }
    return rep;
}

short LM_Trigram::Complete(sel* element)
{
    if (!element) return short(kLogZeroScore);
    if (element->pending) {
        // Inside a pending phrase, ending is free once it holds a word that is not silence; a
        // phrase of silence alone cannot end.
        sel* e = element;
        while ((e->flags & kSelSilenceLike) && e->parent && e->parent != element->pending)
            e = e->parent;
        return (e->flags & kSelSilenceLike) ? short(kLogZeroScore) : short(0);
    }
    // Only a command boundary puts a price on ending; otherwise completion costs nothing.
    if (boundary_kind == 0 || boundary_kind == 1 || order == '0' || !store) return 0;
    lmadrs h = EmptyState();
    int implicit = 0;
    if (Context(element, &h, &implicit) == 0) return short(kLogZeroScore);
    int32_t const lastToken = global_context ? h.u : h.t;
    // A path that already ends in the boundary, or has no words yet, cannot be completed again.
    if (lastToken == boundary_token) return short(kLogZeroScore);
    int32_t histories = 0, key2 = 0;
    NgramList bigrams;
    BlockState(h.t, histories, key2, bigrams);
    if (bigrams.count == 0) KADO_TRACEF(Log(), DEBUG, "Complete path has no 2-g");
    int32_t key1 = 0;
    NgramList trigrams;
    int32_t const i = bigrams.data ? store->FindHistory(h.u) : 0;
    if (i > 0) {
        int32_t token;
        store->History(i, token, key1, trigrams);
    }
    if (trigrams.count == 0) KADO_TRACEF(Log(), DEBUG, "Complete path has no 3-g");
    LambdaEntry const lambda =
        Lambda(ChooseLambda(uint32_t(key1) & 0xFFFF, uint32_t(key2) & 0xFFFF));
    // Scores the boundary token as the next word, with the same four-way mixture as Lookup but
    // without an in-class share.
    int16_t score =
        logadd(iadd(lambda.lambda[0], word_score),
               boundary_token < tokens ? iadd(lambda.lambda[1], store->Unigram(boundary_token))
                                       : int16_t(kLogZeroScore));
    int16_t s;
    if (boundary_token < tokens) {
        if (bigrams.count > 0 && store->Find(bigrams, boundary_token, s) && s <= 0)
            score = logadd(score, iadd(lambda.lambda[2], s));
        if (trigrams.count > 0 && store->Find(trigrams, boundary_token, s) && s <= 0)
            score = logadd(score, iadd(lambda.lambda[3], s));
    }
    return score;
}

// Takes effect at the next Fetch, and only if a global context is in use; states already in the
// table keep the old token.
void LM_Trigram::Set_Global(int word) { global_token = ClassEntry(word); }

}  // namespace Kado
