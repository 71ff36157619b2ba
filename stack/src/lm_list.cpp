// The model interface's default behaviour and the mixture of models.
#include "lm_list.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <new>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "decoder_params.h"
#include "lm_caller.h"
#include "lm_fsg.h"
#include "lm_trigram.h"
#include "lm_zerogram.h"
#include "logger_kado.h"
#include "score_arithmetic.h"
#include "search_pools.h"
#include "stack_log.h"
#include "stretok.h"

namespace Kado {

namespace {

// Bounds of a mixture read from a package.
constexpr int kMaxModels = 0xFFFF;
constexpr int kMaxRows = 0xFFFF;
// At the limit of 65535 rows, 16 models make 1,048,560 weights and pass, while 17 make 1,114,095
// and are refused.
constexpr int64_t kMaxLambdaWeights = 1 << 20;

}  // namespace

// A score is 256 * log10(p). The half taken off before the truncating cast rounds negative results
// to the nearest integer: 0.5 gives -77.06, then -77.56, stored as -77, and 1.0 gives -0.5, stored
// as 0.
int16_t ProbabilityScore(float p)
{
    // The negated comparison also catches NaN, which then becomes log zero like zero and negative
    // input.
    if (!(p > 0.0f)) return int16_t(kLogZeroScore);
    float const s = 256.0f * std::log10(p) - 0.5f;
    if (s < -32512.0f) return int16_t(kLogZeroScore);
    if (s > 32767.0f) return 32767;
    return int16_t(s);
}

int LM_Base::Define_Static(LM_List*, int, ParamSet const&, const char*) { return 0; }
// A model that takes no grammar answers -99, whereas the other defaults for definition and
// adaptation report 0.
int LM_Base::Define_Grammar(LM_List*, int, FSGram_&, short, int*, const int*) { return -99; }
int LM_Base::Mass() { return mass; }
int LM_Base::In_Vocab(int) { return 1; }
short LM_Base::Complete(sel*) { return short(kLogZeroScore); }
void LM_Base::Set_Global(int) {}
void LM_Base::Set_StateZero(int) {}
int LM_Base::Save() { return 0; }
int LM_Base::Reset() { return 0; }
int LM_Base::Adapt(LM_List*, int, DC_Vocab**, int*, int) { return 0; }
int LM_Base::Unadapt(LM_List*) { return 0; }

// One scratch row shared by all lists. Its contents hold only within a single step of Lookup, and
// tmp_nusers counts the lists so that the last destructor can free it.
int16_t* LM_List::tmp_score = nullptr;
int32_t LM_List::tmp_size = 0;
int32_t LM_List::tmp_nusers = 0;

LM_List::LM_List(int n, int vocab, ParamSet const& parms, DC_Vocab_List* list, LM_Caller* lmCaller,
                 reco_parms* recoParms)
    : vocab_number(vocab),
      boundary_word(0),
      members(size_t(n > 0 && n <= kMaxModels ? n : 0)),
      model_count(uint16_t(n > 0 && n <= kMaxModels ? n : 0)),
      row_count(0),
      implicit_count(-1),
      implicit_words(nullptr),
      implicit_targets(nullptr),
      vocab_list(list),
      caller(lmCaller),
      reco(recoParms),
      users(0),
      fetched(0),
      weight(100)
{
    ++tmp_nusers;
    // A lone model needs no lambda rows: its weight is 1 and its lambda score 0, so Lookup passes
    // the caller's base on unchanged.
    if (n == 1) {
        members[0].weight = 1.0f;
        members[0].lambda = ProbabilityScore(1.0f);
        users = 1;
        return;
    }
    if (n < 1) return;
    // The text is kept in a member because the row names stored below come from cutting up this
    // buffer; it must live as long as row_names.
    names_text = parms.find_string("mixture_names", "Default");
    static const char kNameSeparators[] = " \t\n";
    int const rows = stretokn(names_text.c_str(), kNameSeparators, nullptr);
    // The counts come from the package: a lambda table beyond any real
    // mixture is refused before it is allocated, and so are more rows than
    // the 16-bit row count holds.
    if (n > kMaxModels || rows > kMaxRows || int64_t(rows) * n > kMaxLambdaWeights) {
        KADO_TRACEF(Log(), ERROR, "Lm_List: %d models in %d lambda rows are too many.", n, rows);
        members.clear();
        model_count = 0;
        return;
    }
    row_count = uint16_t(rows);
    row_names.assign(size_t(rows), nullptr);
    lambda_table.assign(size_t(rows) * model_count, 0.0f);
    char* cursor = &names_text[0];
    for (int r = 0; r < rows; ++r) {
        char* rowName = stretok(&cursor, kNameSeparators, nullptr);
        row_names[size_t(r)] = rowName;
        // Each row has its own parameter: a row named A reads "A-Lambdas", and "0.7 0.3" there
        // fills the weights of models 0 and 1.
        std::string text = parms.find_string(std::string(rowName ? rowName : "") + "-Lambdas", "");
        // Stopping here leaves users at 0, this row's weights at zero and the names of later rows
        // null, which Set_Lambdas has to skip.
        if (text.empty()) return;
        char* numbers = &text[0];
        for (int k = 0; k < n; ++k) {
            // A row with too few numbers is filled up with 0. Such a weight becomes log zero, and
            // Lookup then leaves that model out.
            char* number = numbers ? stretok(&numbers, " ,\t\n", nullptr) : nullptr;
            lambda_table[size_t(r) * model_count + size_t(k)] =
                number ? std::strtof(number, nullptr) : 0.0f;
        }
    }
    users = 1;
}

LM_List::~LM_List()
{
    // The list owns the models that Create stored in it.
    for (Member& m : members)
        delete m.model;
    if (--tmp_nusers <= 0) {
        delete[] tmp_score;
        tmp_score = nullptr;
        tmp_size = 0;
        tmp_nusers = 0;
    }
}

// Fills one empty place in the mixture. It returns 0 on success, -1 for a bad index or a refused
// type, -2 if the place is taken, and -5 for an unknown type; on failure the list is unchanged.
int LM_List::Create(int index, LMType type, int flags)
{
    if (index < 0 || index >= int(members.size())) return -1;
    if (members[size_t(index)].model) return -2;
    LM_Base* model = nullptr;
    switch (int(type)) {
        case LM_TYPE_TRIGRAM:
            model = new LM_Trigram(vocab_list, caller);
            break;
        case LM_TYPE_ZEROGRAM:
            model = new LM_Zerogram(flags, vocab_list, caller, reco);
            break;
        case LM_TYPE_FSG:
            model = new LM_FSG(vocab_list, caller);
            break;
        case LM_TYPE_FSH:
            model = new LM_FSH(vocab_list, caller);
            break;
        case 0:
        case 1:
        case 4:
            KADO_TRACEF(Log(), ERROR, "Lm_List::Create: Invalid language model type %d specified.",
                        int(type));
            return -1;
        default:
            return -5;
    }
    // The constructors are not given the vocabulary number, so it must be set here before the
    // model is defined or fetched; LM_Trigram::Context compares path words against it.
    model->vocab = vocab_number;
    members[size_t(index)].model = model;
    return 0;
}

int LM_List::Define(int words, ParamSet const& parms, const char* name, int index)
{
    // Done once, on the first definition. Element 0 of slots is the count and the entries follow:
    // {2, 7, 9} gives a count of 2 and targets 7 and 9. Both arrays still belong to the
    // vocabulary.
    if (implicit_count == -1) {
        DC_Vocab* v = vocab_list ? vocab_list->Get(vocab_number) : nullptr;
        if (v && v->slots && v->slot_words && v->slots[0] > 0) {
            implicit_count = v->slots[0];
            implicit_targets = v->slots + 1;
            implicit_words = v->slot_words + 1;
            implicit_scores.assign(size_t(implicit_count), 0);
        } else {
            implicit_count = 0;
        }
    }
    if (index < 0 || index >= int(members.size()) || !members[size_t(index)].model) return 3;
    return members[size_t(index)].model->Define_Static(this, words, parms, name);
}

int LM_List::Define(int words, FSGram_& grammar, short nSpecial, int* special, const int* slots)
{
    if (members.empty() || !members[0].model) return 3;
    return members[0].model->Define_Grammar(this, words, grammar, nSpecial, special, slots);
}

// Puts the first row in force. With only one row there is nothing to switch to, so the tables are
// dropped, but only after Set_Lambdas has read the name and weights from them.
void LM_List::InitBaseSum()
{
    if (row_count == 0) return;
    Set_Lambdas(row_names[0]);
    if (row_count == 1) {
        names_text.clear();
        row_names.clear();
        lambda_table.clear();
        row_count = 0;
    }
}

int LM_List::Set_Lambdas(const char* name)
{
    if (row_count == 0 || !name) return 0;
    // The search runs from the last row back, so the later of two rows with the same name wins.
    for (int r = int(row_count) - 1; r >= 0; --r) {
        if (!row_names[size_t(r)] || std::strcmp(row_names[size_t(r)], name) != 0) continue;
        for (size_t k = 0; k < members.size(); ++k) {
            float const w = lambda_table[size_t(r) * model_count + k];
            members[k].weight = w;
            members[k].lambda = ProbabilityScore(w);
        }
        return 1;
    }
    return 0;
}

void LM_List::Set_Global(int word)
{
    for (Member& m : members)
        if (m.model && m.model->kind == LM_TYPE_TRIGRAM) m.model->Set_Global(word);
}

void LM_List::Start_Call()
{
    for (Member& m : members)
        if (m.model && m.model->kind == LM_TYPE_TRIGRAM)
            static_cast<LM_Trigram*>(m.model)->Start_Call();
}

void LM_List::Set_StateZero(int value)
{
    for (Member& m : members)
        if (m.model && m.model->kind == LM_TYPE_FSG) m.model->Set_StateZero(value);
}

int LM_List::Fetch(pathx* paths, int path, int implicit)
{
    for (Member& m : members) {
        if (!m.model || m.lambda < kLowestUsableScore) continue;
        // One usable model that cannot fetch fails the whole mixture, and the models after it are
        // not asked.
        if (m.model->Fetch(this, paths, path, implicit) == 0) return 0;
    }
    if (implicit == 0 && implicit_count > 0 && paths) {
        int const first = path >= 0 ? path : 0;
        int const last = path >= 0 ? path + 1 : paths->count;
        int32_t const w = reco ? reco->lm_weight2 : 256;
        for (int k = first; k < last && k < paths->count; ++k) {
            sel* element = paths->paths ? paths->paths[k] : nullptr;
            if (!element) continue;
            // Only paths for which Lookup answers 1 go on. A path that shares another path's state
            // gives 0 and is passed over.
            if (Lookup(vocab_number, short(k), implicit_count, const_cast<int*>(implicit_words), 0,
                       implicit_scores.data(), paths) != 1)
                continue;
            for (int j = 0; j < implicit_count; ++j) {
                int16_t const score = implicit_scores[size_t(j)];
                if (caller)
                    caller->ImplicitEnable(implicit_targets[j], k, 1, vocab_number,
                                           implicit_words[j], 0, score,
                                           element->lik + weighted(score, w));
            }
        }
    }
    return int(members.size());
}

// Sums the models' probabilities in the log domain, each scaled by its lambda and by base. It
// returns 1 when out holds scores particular to this path, 0 when the path shares another's state
// or nothing was scored, and -1 when a model returned a marked state.
int LM_List::Lookup(int vocab, short path, int n, int* words, short base, short* out, pathx* paths)
{
    if (n <= 0) return 0;
    // Only a mixture needs the scratch row, as the first model writes straight to out. The new row
    // is obtained before the old is freed, so a failed allocation leaves the old one usable.
    if (members.size() > 1 && tmp_size < n) {
        int16_t* larger = new (std::nothrow) int16_t[size_t(n)];
        if (!larger) {
            KADO_TRACEF(Log(), ERROR, "Lm_list: ERROR: Can't grow size of tmp_score array\n");
            return 0;
        }
        delete[] tmp_score;
        tmp_score = larger;
        tmp_size = n;
    }
    int code = 0;
    int consulted = 0;
    bool marked = false;
    for (Member& m : members) {
        if (!m.model || m.lambda == kLogZeroScore) continue;
        short* target = consulted == 0 ? out : tmp_score;
        int r = m.model->Lookup(this, vocab, path, n, words, iadd(m.lambda, base), target);
        // A negative answer carries the implicit mark in its upper half; the mask recovers the
        // path number, so 0xFFFF0003 becomes 3.
        if (r < 0) {
            marked = true;
            r &= 0xFFFF;
        }
        if (r == kNoLmState) {
            code = kNoLmState;
            break;
        }
        if (consulted > 0) {
            for (int k = 0; k < n; ++k)
                out[k] = logadd(out[k], tmp_score[k]);
            // Models that name different representatives leave no common path to share with, so -1
            // makes this path count as its own.
            if (r != code) code = -1;
        } else {
            code = r;
        }
        ++consulted;
    }
    // Paths from first_added onward do not report a shared state and are treated as having their
    // own.
    if (code >= 0 && code != kNoLmState && code != path && paths && paths->first_added > 0 &&
        path >= paths->first_added)
        code = -1;
    if (marked) return -1;
    if (code >= 0 && code != path) return 0;
    return consulted > 0 ? 1 : 0;
}

short LM_List::Complete(sel* element)
{
    if (members.size() == 1) {
        return members[0].model ? members[0].model->Complete(element) : short(kLogZeroScore);
    }
    if (members.empty()) return short(kLogZeroScore);
    int16_t acc = int16_t(kLogZeroScore);
    for (Member& m : members) {
        if (!m.model || m.lambda < kLowestUsableScore) continue;
        int16_t const b = m.model->Complete(element);
        // A score of 0 is probability one, so no further term is needed.
        if (b == 0) return 0;
        if (b >= kLowestUsableScore) acc = logadd(acc, iadd(m.lambda, b));
    }
    return acc;
}

int LM_List::Mass()
{
    if (members.empty() || !members[0].model) return 0;
    // The model's mass may come from a package's effective size: the
    // product is kept in the integer range instead of wrapping.
    int64_t const m = int64_t(weight) * members[0].model->Mass();
    return m > INT_MAX ? INT_MAX : m < INT_MIN ? INT_MIN : int(m);
}

}  // namespace Kado
