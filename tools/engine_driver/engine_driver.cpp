/*
 * Takes one engine from a package image to an n-best result and measures the time spent. Calls go
 * in the order initialize, then define_grammar or define_vocabulary, then activate, then recognize
 * for each stretch of audio; all of them report failure by return value and an error text.
 * initialize and define_grammar store the image in imagesM first and hand the engine a pointer to
 * it. DemoTotals puts a processor clock around recognize, and the free functions load files,
 * compare word strings and print.
 */
#include "engine_driver.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace kado_tools {

// size is the exact byte count, while image is rounded up to whole words with a zero tail: a file
// of 10 bytes gives 3 words whose last two bytes are 0. An empty file succeeds with no words.
bool ReadImage(std::string const& path, std::vector<uint32_t>& image, size_t& size)
{
    // Straight into the words: a package is read once, not through a copy.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    // The stream was opened at its end, so this position is the file's length; the read needs the
    // seek back to 0.
    std::streamoff const end = in.tellg();
    if (end < 0 || !in.seekg(0)) return false;
    size = size_t(end);
    image.assign((size + 3) / 4, 0u);
    if (size > 0 && !in.read(reinterpret_cast<char*>(image.data()), std::streamsize(size)))
        return false;
    return true;
}

bool InitializeFromPackageFile(EngineDriver& engine, std::string const& path,
                               Kado::ParamSet const& params, std::string& error, size_t* size)
{
    std::vector<uint32_t> image;
    size_t bytes = 0;
    if (!ReadImage(path, image, bytes)) {
        error = "cannot read " + path;
        return false;
    }
    // Set before the engine sees the image, so the caller has the size even when initialize then
    // fails.
    if (size) *size = bytes;
    Kado::ParamSet engine_params = params;
    engine_params.insert("package_file", path);
    return engine.initialize(std::move(image), bytes, error, engine_params);
}

// Only the difference between two calls on the same thread is useful. Time spent waiting is not
// counted.
double ThreadCpuSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

std::string JoinWords(std::vector<std::string> const& words)
{
    std::string out;
    for (std::string const& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// Edit distance with a single row: after round i, row[j] is the distance between the first i words
// of ref and the first j of hyp. For "a b c" against "a c" the row goes 0 1 2, 1 0 1, 2 1 1, 3 2
// 1, so the answer is 1.
int WordErrors(std::vector<std::string> const& ref, std::vector<std::string> const& hyp)
{
    std::vector<int> row(hyp.size() + 1);
    for (size_t j = 0; j <= hyp.size(); ++j)
        row[j] = int(j);
    for (size_t i = 1; i <= ref.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (size_t j = 1; j <= hyp.size(); ++j) {
            int const above = row[j];
            // row[j] still belongs to the previous round (a deletion), row[j - 1] is already this
            // round's (an insertion), and diagonal is the previous round's row[j - 1], saved
            // before it was overwritten.
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[hyp.size()];
}

std::vector<std::string> HypothesisWords(Kado::BasicSearchResult<float>& result, int h)
{
    std::vector<std::string> words;
    // recognize asks for hypothesis 0 without checking that there is one, and relies on the empty
    // list given here.
    if (h < 0 || h >= result.get_hyp_count()) return words;
    for (int t = 0; t < result.get_tok_count(h); ++t) {
        std::string const& spelling = result(h, t)->get_spelling();
        if (spelling == "sil" || spelling == "<silence>" || spelling == "<noisy_sil>" ||
            spelling == "$GARBAGE" || spelling.empty())
            continue;
        words.push_back(spelling);
    }
    return words;
}

EngineDriver::EngineDriver(Kado::AsrEngine::Callbacks* callbacks)
    : engineM(callbacks, Kado::ParamSet())
{}

std::string EngineDriver::failure(char const* what)
{
    return std::string(what) + ": " + engineM.errorInfoM.get_message();
}

bool EngineDriver::initialize(uint32_t const* image, size_t size, std::string& error,
                              Kado::ParamSet const& params)
{
    // Copies whole words: for a size of 10 it reads 12 bytes, so the caller's buffer must reach
    // the end of its last word.
    return initialize(std::vector<uint32_t>(image, image + (size + 3) / 4), size, error, params);
}

bool EngineDriver::initialize(std::vector<uint32_t>&& image, size_t size, std::string& error,
                              Kado::ParamSet const& params)
{
    // Tested before the move, so a refused vector still belongs to the caller.
    if (size > image.size() * 4) {
        error = "initialize: the image holds fewer than " + std::to_string(size) + " bytes";
        return false;
    }
    // Stored first because the engine gets the address of the stored words. Later additions to the
    // list do not move them.
    imagesM.push_back(std::move(image));
    if (!engineM.initialize(reinterpret_cast<char*>(imagesM.back().data()), size, params)) {
        error = failure("initialize");
        return false;
    }
    return true;
}

int EngineDriver::define_grammar(std::string const& name, std::string const& language,
                                 std::string const& image, std::string& error)
{
    // The copy gives the graph 4-byte alignment, which the bytes of a string do not promise. The
    // length passed on below is the unpadded byte count.
    imagesM.emplace_back((image.size() + 3) / 4, 0u);
    if (!image.empty()) std::memcpy(imagesM.back().data(), image.data(), image.size());
    Kado::ParamSet params;
    params.insert(name + ".language", language);
    params.insert(name + ".graph_file.data", "void*",
                  static_cast<void const*>(imagesM.back().data()));
    params.insert(name + ".graph_file.length", int(image.size()));
    int const id = engineM.defineGrammar(params, name.c_str());
    if (id < 0) {
        error = failure("defineGrammar");
        // The image just added is the last one, so this drops exactly the one that the refused
        // grammar would have used.
        imagesM.pop_back();
    }
    return id;
}

// Unlike define_grammar this stores nothing in imagesM: only the entries are passed on, and the
// memory behind their pointers stays the caller's concern.
int EngineDriver::define_vocabulary(std::string const& name, std::string const& language,
                                    Kado::ParamSet const& package, Kado::ParamSet const& extra,
                                    std::string& error)
{
    Kado::ParamSet params;
    params.insert(package, name);
    params.insert(extra, name);
    params.insert(name + ".language", language);
    int const id = engineM.defineGrammar(params, name.c_str());
    if (id < 0) error = failure("defineGrammar");
    return id;
}

bool EngineDriver::activate(std::vector<int> ids, std::string& error)
{
    if (!engineM.activateGrammar(int(ids.size()), ids.data(), nullptr, true)) {
        error = failure("activateGrammar");
        return false;
    }
    return true;
}

bool EngineDriver::recognize(std::vector<int16_t> const& samples, int packet, int nbest,
                             Recognition& out, std::string& error)
{
    out = Recognition();
    // With a packet of 0 the loop would never advance. DemoTotals passes rate / 50, which is 0 for
    // rates below 50.
    packet = std::max(packet, 1);
    for (size_t at = 0; at < samples.size(); at += size_t(packet)) {
        // The last packet may be short: 1000 samples in packets of 320 go in as 320, 320, 320 and
        // 40.
        int const count = int(std::min(samples.size() - at, size_t(packet)));
        if (!engineM.addAudio(const_cast<int16_t*>(samples.data() + at), count, false)) {
            error = failure("addAudio");
            return false;
        }
        if (engineM.run(Kado::runUntilIdleE) == Kado::statusErrE) {
            error = failure("run");
            return false;
        }
    }
    // The null packet of no samples marks the end of data. It is sent even when samples is empty
    // and the loop did not run.
    if (!engineM.addAudio(nullptr, 0, false)) {
        error = failure("addAudio at the end of data");
        return false;
    }
    out.final_run = engineM.run(Kado::runUntilIdleE);
    if (out.final_run == Kado::statusErrE) {
        error = failure("run at the end of data");
        return false;
    }
    bool const ok = engineM.get_result(out.result, nbest);
    if (!ok) error = failure("get_result");
    if (ok && on_result) on_result(engineM);
    // The segment is stopped even when get_result failed, but then the error of get_result is kept
    // and not replaced by that of stop.
    if (!engineM.stop(Kado::stopSegmentE) && ok) {
        error = failure("stop");
        return false;
    }
    if (!ok) return false;
    out.words = HypothesisWords(out.result, 0);
    if (out.result.get_hyp_count() > 0) out.confidence = out.result.get_conf_score(0);
    return true;
}

bool DemoTotals::recognize(EngineDriver& engine, std::vector<int16_t> const& samples, int rate,
                           int nbest, Recognition& out, std::string& error, double& rtf)
{
    double const start = ThreadCpuSeconds();
    // The timed span includes fetching the result and the on_result callback. A failed recognition
    // changes neither the totals nor rtf.
    if (!engine.recognize(samples, rate / 50, nbest, out, error)) return false;
    double const spent = ThreadCpuSeconds() - start;
    double const seconds = double(samples.size()) / rate;
    audio += seconds;
    cpu += spent;
    rtf = spent / seconds;
    return true;
}

// The factor is total processor time over total audio, so long recordings weigh more than in a
// mean of the single factors. The memory figure covers the whole process; Linux gives it in kB.
void DemoTotals::print() const
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.1f s of audio recognised in %.3f s CPU: real-time factor %.4f\n", audio, cpu,
                audio > 0 ? cpu / audio : 0.0);
    std::printf("peak resident memory %ld kB\n", usage.ru_maxrss);
}

// width is a minimum counted in bytes: longer text is not cut but pushes the later columns right.
void PrintRecognition(int width, std::vector<std::string> const& said,
                      Recognition const& recognition, double rtf, bool wrong)
{
    std::printf("%-*s %-*s %6.1f %7.4f%s\n", width, JoinWords(said).c_str(), width,
                JoinWords(recognition.words).c_str(), double(recognition.confidence), rtf,
                wrong ? "  <- wrong" : "");
}

}  // namespace kado_tools
