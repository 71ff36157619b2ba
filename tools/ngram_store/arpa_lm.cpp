// The ARPA reader and the conversion into the interpolated store.
#include "arpa_lm.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

namespace kado_tools {

namespace {

// Accepts only text that is one finite number from end to end. The empty string needs its own
// test: strtod consumes nothing there and leaves end on the terminator, which would pass as 0.
// "1x" fails on the leftover, an out-of-range number on errno, "inf" and "nan" on isfinite.
bool Number(std::string const& text, double& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && errno == 0 && std::isfinite(value);
}

std::vector<std::string> Fields(std::string const& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f)
        out.push_back(f);
    return out;
}

// 256 * log10 p rounded to nearest, as a 16-bit score.
int Score(double log10p)
{
    // floor(s + 0.5) rounds negative values to nearest as well: log10 0.5 = -0.30103 gives -77.06
    // and so -77, where a plain cast of s + 0.5 would give -76. Values at or below -128 end at
    // -32768.
    double const s = std::floor(256.0 * log10p + 0.5);
    return int(std::max(-32768.0, std::min(32767.0, s)));
}

}  // namespace

// The model's own back-off estimate of w after the history (u, t), in log10. A negative u asks for
// the bigram, a negative t for the unigram; the recursion uses this to shorten the history. w has
// to be a valid word number, since p1 is indexed without a check.
double ArpaModel::LogProb(int u, int t, int w) const
{
    if (u >= 0 && t >= 0) {
        auto tri = trigrams.find({u, t, w});
        if (tri != trigrams.end()) return tri->second;
        // A history that is no bigram of the model has no back-off weight, which counts as 0 in
        // log10, a factor of 1.
        auto hist = bigrams.find({u, t});
        double const alpha = hist != bigrams.end() ? hist->second[1] : 0.0;
        return alpha + LogProb(-1, t, w);
    }
    if (t >= 0) {
        auto bi = bigrams.find({t, w});
        if (bi != bigrams.end()) return bi->second[0];
        return b1[size_t(t)] + p1[size_t(w)];
    }
    return p1[size_t(w)];
}

// Reads orders 1 to 3 strictly in sequence, with one line of lookahead: line holds the next unread
// non-blank line and more tells whether there is one. On failure error names the line and model
// keeps what was read so far, so it is usable only after true.
bool ReadArpa(std::istream& in, ArpaModel& model, std::string& error)
{
    model = ArpaModel();
    int lineNumber = 0;
    std::string line;
    auto fail = [&](std::string const& what) {
        error = "line " + std::to_string(lineNumber) + ": " + what;
        return false;
    };
    auto next = [&]() -> bool {
        while (std::getline(in, line)) {
            // Blank lines are counted although they are skipped, so that the number in an error
            // message is that of the file.
            ++lineNumber;
            while (!line.empty() &&
                   (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                line.pop_back();
            if (!line.empty()) return true;
        }
        return false;
    };
    bool found = false;
    while (next())
        if (line == "\\data\\") {
            found = true;
            break;
        }
    if (!found) return fail("no \\data\\ section");
    long counts[4] = {0, 0, 0, 0};
    int order = 0;
    bool more = next();
    while (more && line.compare(0, 6, "ngram ") == 0) {
        int n = 0;
        long c = -1;
        char tail = 0;
        // The result must be exactly 2: a third conversion means that something follows the count.
        // n has to be one above the last order, so the orders come as 1, 2, 3 without gaps, and n
        // stays within counts.
        if (std::sscanf(line.c_str(), "ngram %d=%ld%c", &n, &c, &tail) != 2 || n != order + 1 ||
            n > 3 || c < 0 || c > 100000000)
            return fail("bad count line '" + line + "'");
        counts[n] = c;
        order = n;
        more = next();
    }
    if (order == 0) return fail("no n-gram counts");
    for (int n = 1; n <= order; ++n) {
        if (!more || line != "\\" + std::to_string(n) + "-grams:")
            return fail("expected \\" + std::to_string(n) + "-grams:");
        long entries = 0;
        std::vector<int> previous;
        while ((more = next()) && line[0] != '\\') {
            std::vector<std::string> f = Fields(line);
            // A probability and n words, with an optional back-off weight below the highest order
            // only. In a trigram model a bigram has 3 or 4 fields and a trigram exactly 4. A
            // weight left out is 0.
            if (int(f.size()) != n + 1 && !(n < order && int(f.size()) == n + 2))
                return fail("an entry of " + std::to_string(f.size()) + " fields");
            double prob = 0, backoff = 0;
            if (!Number(f[0], prob) || prob > 0) return fail("bad probability '" + f[0] + "'");
            if (int(f.size()) == n + 2 && !Number(f[size_t(n) + 1], backoff))
                return fail("bad back-off '" + f[size_t(n) + 1] + "'");
            std::vector<int> key;
            if (n == 1) {
                if (model.ids.count(f[1])) return fail("the word '" + f[1] + "' twice");
                // A word's number is its place among the unigrams; p1, b1 and the keys of the
                // higher orders all use it.
                model.ids[f[1]] = int(model.words.size());
                model.words.push_back(f[1]);
                model.p1.push_back(prob);
                model.b1.push_back(backoff);
            } else {
                for (int k = 1; k <= n; ++k) {
                    auto id = model.ids.find(f[size_t(k)]);
                    if (id == model.ids.end())
                        return fail("the word '" + f[size_t(k)] + "' has no unigram");
                    key.push_back(id->second);
                }
                // Keys are compared word number by word number, in the order of the unigrams, not
                // alphabetically. The comparison is strict, so a repeated entry fails here too.
                if (!previous.empty() && !(previous < key)) return fail("an entry out of order");
                previous = key;
                if (n == 2) {
                    model.bigrams[{key[0], key[1]}] = {prob, backoff};
                } else {
                    // ConvertArpa reaches trigrams through the bigram of their first two words, so
                    // one without that prefix would be left out silently.
                    if (!model.bigrams.count({key[0], key[1]}))
                        return fail("a trigram without its prefix");
                    // ConvertArpa looks up this bigram with at(), which throws when it is absent.
                    if (!model.bigrams.count({key[1], key[2]}))
                        return fail("a trigram without its suffix");
                    model.trigrams[{key[0], key[1], key[2]}] = prob;
                }
            }
            if (++entries > counts[n]) return fail("more entries than counted");
        }
        if (entries != counts[n]) return fail("fewer entries than counted");
    }
    if (!more || line != "\\end\\") return fail("expected \\end\\");
    return true;
}

// Turns back-off probabilities into an interpolated store: an entry holds only what its n-gram
// adds to the backed-off estimate, as the score of that difference. N-grams that add nothing are
// dropped and counted in out. On failure out is only partly filled.
bool ConvertArpa(ArpaModel const& model, int version, NgramPackageImage& out, std::string& error)
{
    out = NgramPackageImage();
    int const nwords = int(model.words.size());
    auto idOf = [&](const char* w) {
        auto it = model.ids.find(w);
        return it == model.ids.end() ? -1 : it->second;
    };
    int const start = idOf("<s>");
    int const end = idOf("</s>");
    // Tokens: 0 the unknown word, then the words in order, "<s>" sharing the
    // token of "</s>".
    std::vector<int> token(size_t(nwords), 0);
    // The two words behind each token differ only for the boundary: as a history it is "<s>", as a
    // predicted word "</s>". Token 0 has neither, hence the -1, and the loops over tokens start at
    // 1.
    std::vector<int> historyWord(1, -1), predictedWord(1, -1);
    out.vocabulary.push_back("<unk>");
    for (int w = 0; w < nwords; ++w) {
        if (w == start && end >= 0) continue;
        token[size_t(w)] = int(historyWord.size());
        // With the words "<s>", "a", "</s>" the tokens are a = 1 and the boundary = 2, whose
        // history word is 0 and predicted word 2. If only one of the two marks exists, it takes
        // both parts.
        bool const boundary = w == end || (w == start && end < 0);
        historyWord.push_back(boundary && start >= 0 ? start : w);
        predictedWord.push_back(w);
        out.vocabulary.push_back(model.words[size_t(w)]);
        if (boundary) out.boundary = token[size_t(w)];
    }
    if (start >= 0 && end >= 0) token[size_t(start)] = token[size_t(end)];
    int const ntokens = int(historyWord.size());
    // The token has to fit 20 bits from version 5 on and 16 bits before.
    if (ntokens > (version >= 5 ? 0xFFFFF : 0xFFFF)) {
        error = "too many words for the layout";
        return false;
    }

    NgramModel store;
    store.unigrams.assign(size_t(ntokens), int16_t(-32768));
    for (int t = 1; t < ntokens; ++t) {
        int const s = Score(model.p1[size_t(predictedWord[size_t(t)])]);
        // Scores under -32511 become the lowest value, which token 0 has too. An ARPA probability
        // of -99 gives -25344 and is kept.
        store.unigrams[size_t(t)] = int16_t(s < -32511 ? -32768 : s);
    }
    // Codes of the back-off weights.
    std::map<int, std::pair<uint16_t, double>> k1Codes, k2Codes;
    // Weights that round to the same score share a code, and the first one seen stands for all of
    // them. Code 0 means no weight. k1 codes count up from 0x0001 and k2 codes from 0x8001, so the
    // value of a code tells its kind.
    auto code = [&](std::map<int, std::pair<uint16_t, double>>& codes, double alpha,
                    uint16_t base) {
        int const s = Score(alpha);
        if (s == 0) return uint16_t(0);
        auto it = codes.find(s);
        if (it != codes.end()) return it->second.first;
        uint16_t const c = uint16_t(base + 1 + codes.size());
        codes[s] = {c, alpha};
        return c;
    };
    auto logOf = [](std::map<int, std::pair<uint16_t, double>> const& codes, uint16_t c) {
        for (auto const& e : codes)
            if (e.second.first == c) return e.second.second;
        return 0.0;
    };
    // The older words of each history word.
    std::map<int, std::vector<int>> older;
    for (auto const& b : model.bigrams)
        older[b.first[1]].push_back(b.first[0]);

    std::set<std::pair<uint16_t, uint16_t>> pairs = {{0, 0}};
    // Records an n-gram that is left out. The error is the distance between what the store will
    // give and what the model wanted, in score units of 1/256 of log10.
    auto lose = [&](std::array<int, 3> ngram, double stored, double wanted) {
        out.dropped_ngrams.push_back(ngram);
        ++out.dropped;
        out.largest_error = std::max(out.largest_error, std::fabs(256.0 * (stored - wanted)));
    };
    // diff is a plain probability and must be above 0 for the logarithm: 0.25 gives -154. From
    // version 5 on scores stop at -4095, about 10^-16, and out.clamped counts those raised to it.
    auto successor = [&](int tok, double diff) {
        int s = Score(std::log10(diff));
        if (version >= 5 && s < -4095) {
            ++out.clamped;
            s = -4095;
        }
        return NgramSuccessor{tok, int16_t(std::min(0, s))};
    };
    store.blocks.resize(size_t(ntokens));
    std::set<std::pair<int, int>> droppedBigrams;
    for (int t = 1; t < ntokens; ++t) {
        int const h = historyWord[size_t(t)];
        NgramBlock& block = store.blocks[size_t(t)];
        double const alphaT = model.b1[size_t(h)];
        block.key2 = code(k2Codes, alphaT, 0x8000);
        // The dropped bigram with the likeliest estimate: the place of the
        // block's only bigram entry when all of them are dropped.
        int placeholder = -1;
        double placeholderEstimate = 0.0;
        // Keeps the k2 codes well below 0xFFFF, the key of the closing lambda row.
        if (k2Codes.size() >= 0x7FD0) {
            error = "too many distinct back-off weights";
            return false;
        }
        // The map is sorted by key, so the bigrams of h lie together and start at {h, 0}.
        for (auto it = model.bigrams.lower_bound({h, 0});
             it != model.bigrams.end() && it->first[0] == h; ++it) {
            int const x = it->first[1];
            // "<s>" shares the token of "</s>", so keeping it as a successor could give the block
            // two entries for one token.
            if (x == start && end >= 0) continue;
            // Example: a bigram of 0.3 with weight 0.5 and unigram 0.2 stores 0.3 - 0.1 = 0.2. A
            // bigram of 0.05 would need -0.05, so it is dropped; the store then gives 0.1, an
            // error of 77.
            double const diff =
                std::pow(10.0, it->second[0]) - std::pow(10.0, alphaT + model.p1[size_t(x)]);
            if (diff > 0) {
                block.bigrams.push_back(successor(token[size_t(x)], diff));
            } else {
                lose({-1, h, x}, alphaT + model.p1[size_t(x)], it->second[0]);
                droppedBigrams.insert({h, x});
                if (placeholder < 0 || model.p1[size_t(x)] > placeholderEstimate) {
                    placeholder = token[size_t(x)];
                    placeholderEstimate = model.p1[size_t(x)];
                }
            }
        }
        for (int v : older[h]) {
            // As an older word the boundary token stands for "<s>"; a history of "</s>" would
            // collide with it.
            if (v == end && start >= 0) continue;
            double const alphaUT = model.bigrams.at({v, h})[1];
            NgramHistory hist{token[size_t(v)], code(k1Codes, alphaUT, 0), {}};
            // Keeps the k1 codes below 0x8000, where the k2 codes begin.
            if (k1Codes.size() >= 0x7FFE) {
                error = "too many distinct back-off weights";
                return false;
            }
            for (auto it = model.trigrams.lower_bound({v, h, 0});
                 it != model.trigrams.end() && it->first[0] == v && it->first[1] == h; ++it) {
                int const x = it->first[2];
                // What the store gives after h alone: the bigram, or its
                // backed-off estimate when the bigram was dropped.
                double const bigram = droppedBigrams.count({h, x}) ? alphaT + model.p1[size_t(x)]
                                                                   : model.bigrams.at({h, x})[0];
                double const backedOff = alphaUT + bigram;
                double const diff = std::pow(10.0, it->second) - std::pow(10.0, backedOff);
                if (diff > 0)
                    hist.trigrams.push_back(successor(token[size_t(x)], diff));
                else
                    lose({v, h, x}, backedOff, it->second);
            }
            // With no weight and no trigrams the history would change nothing.
            if (hist.key1 == 0 && hist.trigrams.empty()) continue;
            std::sort(
                hist.trigrams.begin(), hist.trigrams.end(),
                [](NgramSuccessor const& a, NgramSuccessor const& b) { return a.token < b.token; });
            block.histories.push_back(std::move(hist));
        }
        // A block without bigram entries is read as a unigram history: its
        // history entries are not looked at.  When every bigram of h was
        // dropped but some (u, h) has trigrams or a back-off of its own, one
        // entry of the lowest score keeps them (it adds about 10^-16, far
        // below the estimate of its word, which logadd drops).
        if (block.bigrams.empty() && !block.histories.empty() && placeholder > 0) {
            block.bigrams.push_back({placeholder, int16_t(version >= 5 ? -4095 : -32511)});
            ++out.placeholders;
        }
        std::sort(
            block.bigrams.begin(), block.bigrams.end(),
            [](NgramSuccessor const& a, NgramSuccessor const& b) { return a.token < b.token; });
        // The histories were gathered by word number, which is not token order: "<s>" is often the
        // first word but has the later token of "</s>".
        std::sort(block.histories.begin(), block.histories.end(),
                  [](NgramHistory const& a, NgramHistory const& b) { return a.token < b.token; });
        // Collects each key pair that needs a lambda row. A block without bigrams puts its k2 code
        // in both places; otherwise there is a pair for no matching older word and one for each
        // history.
        if (block.bigrams.empty()) {
            pairs.insert({block.key2, block.key2});
        } else {
            pairs.insert({0, block.key2});
            for (NgramHistory const& hist : block.histories)
                pairs.insert({hist.key1, block.key2});
        }
    }
    // The boundary gets its pair with key 0 even if its block has no bigrams and so entered only
    // the doubled key.
    if (out.boundary > 0) pairs.insert({0, store.blocks[size_t(out.boundary)].key2});

    std::vector<LambdaRow> rows;
    for (auto const& p : pairs) {
        // A first key from 0x8000 up is the doubled k2 code, which must not count as a second
        // weight. The sum is rounded once: weights of -0.3 and -0.2 give -128 together and -77 for
        // the first alone.
        double const a1 = p.first < 0x8000 ? logOf(k1Codes, p.first) : 0.0;
        double const a2 = logOf(k2Codes, p.second);
        rows.push_back(
            {p.first, p.second, {-32512, int16_t(Score(a1 + a2)), int16_t(Score(a1)), 0}});
    }
    // The set yields its pairs in ascending order, so this closing row with the highest key comes
    // last.
    rows.push_back({0xFFFF, 0xFFFF, {-32512, 0, 0, 0}});
    out.store = WriteNgramStore(store, version);
    out.lambdas = LambdaBytes(rows);
    // Each token is a class of its own, with no cost inside the class.
    out.classes.resize(size_t(ntokens));
    for (int t = 0; t < ntokens; ++t)
        out.classes[size_t(t)] = t;
    out.inclass = {0};
    return true;
}

}  // namespace kado_tools
