// The recogniser as a user of the library drives it: one Kado::KadoLxEngine
// initialised from an acoustic package image, grammars defined from
// compiled grammar images and activated, audio added in packets with a run
// of the composition after each, the end of data, and the n-best result.
// Nothing here calls a module directly.
//
// The engine reads its model objects and grammar graphs in place, so this
// wrapper keeps the package image and every grammar image alive as long as
// the engine.
//
// Not linked into the product: the tests, the benchmarks and the demo use it.
#ifndef KADO_TOOLS_ENGINE_DRIVER_H
#define KADO_TOOLS_ENGINE_DRIVER_H

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "basic_search_result.h"
#include "kadolx_engine.h"

namespace kado_tools {

// A file read whole into 4-byte aligned words; false when it cannot be read.
bool ReadImage(std::string const& path, std::vector<uint32_t>& image, size_t& size);

struct Recognition {
    // The spellings of hypothesis 0 without silence ("sil", "<silence>"),
    // noise ("<noisy_sil>") and garbage.
    std::vector<std::string> words;
    // The confidence of hypothesis 0 (0 when there is none).
    float confidence = 0.0f;
    Kado::BasicSearchResult<float> result;
    // What run answered after the end of data.
    int final_run = 0;
};

// The processor time of the calling thread in seconds: the engine runs on
// its caller's thread and starts none of its own.
double ThreadCpuSeconds();

// Words joined by blanks.
std::string JoinWords(std::vector<std::string> const& words);

// Word errors of hyp against ref: substitutions, deletions and insertions
// of the best alignment.
int WordErrors(std::vector<std::string> const& ref, std::vector<std::string> const& hyp);

// The words of hypothesis h of a result, silence ("sil", "<silence>"),
// noise ("<noisy_sil>") and garbage left out.
std::vector<std::string> HypothesisWords(Kado::BasicSearchResult<float>& result, int h);

class EngineDriver {
public:
    // callbacks may be null.
    explicit EngineDriver(Kado::AsrEngine::Callbacks* callbacks = nullptr);
    EngineDriver(EngineDriver const&) = delete;
    EngineDriver& operator=(EngineDriver const&) = delete;

    // initialize with a copy of the first size bytes of image; false with
    // the engine's reason in error.
    bool initialize(uint32_t const* image, size_t size, std::string& error,
                    Kado::ParamSet const& params = Kado::ParamSet());
    // The same with the image itself, which the driver keeps (a large
    // package is then held once).
    bool initialize(std::vector<uint32_t>&& image, size_t size, std::string& error,
                    Kado::ParamSet const& params = Kado::ParamSet());
    // Defines a grammar of language from a copy of a compiled image; its
    // id, or -1 with the reason in error.
    int define_grammar(std::string const& name, std::string const& language,
                       std::string const& image, std::string& error);
    // Defines a stack-decoder vocabulary of language from a vocabulary
    // package: its entries (pointers into the package's image, which must
    // outlive the engine's use) and extra entries (a language model's),
    // each under name and a dot.  Its id, or -1 with the reason in error.
    int define_vocabulary(std::string const& name, std::string const& language,
                          Kado::ParamSet const& package, Kado::ParamSet const& extra,
                          std::string& error);
    // Activates ids, replacing what was active; false with the reason.
    bool activate(std::vector<int> ids, std::string& error);

    // Adds samples in packets of packet samples, runs the composition until
    // idle after each, ends the data, runs once more, takes the n-best
    // result and stops the segment.  false with the reason in error.
    bool recognize(std::vector<int16_t> const& samples, int packet, int nbest, Recognition& out,
                   std::string& error);

    Kado::KadoLxEngine& engine() { return engineM; }

    // When set, recognize calls it with the engine once the result is
    // taken, before the segment stops (while the modules still hold the
    // segment's state).
    std::function<void(Kado::KadoLxEngine&)> on_result;

private:
    std::string failure(char const* what);

    Kado::KadoLxEngine engineM;
    // Images the engine reads in place.
    std::list<std::vector<uint32_t>> imagesM;
};

// Reads the package at path and initialises engine with it (held once, by
// the engine) and with params, "package_file" set to path: a package names
// the files beside it from there.  Its size in *size when given; false
// with the reason in error.
bool InitializeFromPackageFile(EngineDriver& engine, std::string const& path,
                               Kado::ParamSet const& params, std::string& error,
                               size_t* size = nullptr);

// The demos' account of their recognitions: the seconds of audio and of
// processor time over every recognize call.
struct DemoTotals {
    double audio = 0.0;
    double cpu = 0.0;

    // engine.recognize of samples at rate samples a second in packets of
    // 20 ms, timed on the thread's processor clock; rtf is this
    // recognition's real-time factor.
    bool recognize(EngineDriver& engine, std::vector<int16_t> const& samples, int rate, int nbest,
                   Recognition& out, std::string& error, double& rtf);
    // The lines of the real-time factor over all and of the peak resident
    // memory.
    void print() const;
};

// A demo's line of one recognition: the words said and the words
// recognised, each in a column of width, the confidence and the real-time
// factor, marked when wrong.
void PrintRecognition(int width, std::vector<std::string> const& said,
                      Recognition const& recognition, double rtf, bool wrong);

}  // namespace kado_tools

#endif
