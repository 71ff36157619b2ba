// The stack decoder's vocabulary of real speech, from the public model's
// phones and dictionaries and a language model's words: range(0) 0 is the
// turtle test model with its dictionary (about 100 words), 1 the full
// US-English model with its dictionary (about 72,500 words).
//   - BM_RealVocabularyBuild: the vocabulary built and its package file's
//     image written (ms per build; words, lexemes and image bytes);
//   - BM_RealVocabularyLoad: the image read by the engine driver's reader
//     and the vocabulary defined from it (pool, word list, fast-match tree;
//     the language model is a recording double), ms per load.
//   - BM_RealVocabularyFileLoad: the package file loaded by the engine
//     driver's reader with the n-gram store's files beside it (converted
//     from the model's ARPA text once, outside the timing) and the
//     vocabulary defined with its trigram by the language-model front, ms
//     per load.
// The model's files are read once, outside the timing; without the public
// packages the benchmarks stop with the reason.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "arpa_lm.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "lm_caller.h"
#include "phonetic.h"
#include "quiet_master_logger.h"
#include "real_vocabulary.h"
#include "recording_lm_caller.h"
#include "stack_lexicon_fixture.h"
#include "trie_lm.h"
#include "vocabulary_package.h"

namespace {

bool ReadAll(std::string const& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return true;
}

// The inputs of one model, read once per process.
struct Inputs {
    std::string error;
    kado_tools::PhoneSet set;
    kado_tools::StackPhones phones;
    kado_tools::PronunciationDictionary dictionary;
    kado_tools::LanguageModelWords lm;
    kado_tools::RealVocabularyInput input;
    kado_tools::TrieLm trie;
};

Inputs const& Model(int which)
{
    static std::unique_ptr<Inputs> cache[2];
    if (cache[which]) return *cache[which];
    cache[which].reset(new Inputs);
    Inputs& in = *cache[which];
    std::string const model = "/usr/share/pocketsphinx/model/en-us/";
    std::string const data = "/usr/share/pocketsphinx/test/data/";
    std::string const dic = which ? model + "cmudict-en-us.dict" : data + "turtle.dic";
    std::string const lm = which ? model + "en-us.lm.bin" : data + "turtle.lm.bin";
    std::string mdef, noise, text, bytes;
    if (!ReadAll(model + "en-us/mdef", mdef) || !ReadAll(model + "en-us/noisedict", noise) ||
        !ReadAll(dic, text) || !ReadAll(lm, bytes)) {
        in.error =
            "the public model or test data is not installed (pocketsphinx-en-us, "
            "pocketsphinx-testdata)";
        return in;
    }
    kado_tools::TrieLm& trie = in.trie;
    if (!in.set.read(mdef, in.error) || !in.dictionary.read(text, in.error) ||
        !kado_tools::ReadFillers(noise, in.input.fillers, in.error) ||
        !kado_tools::ReadTrieLm(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(), trie,
                                in.error))
        return in;
    // The words numbered as the store numbers its tokens: the unknown word,
    // then the model's words with "<s>" sharing the token of "</s>".
    in.lm.words = {"<unk>"};
    in.lm.tokens = {0};
    for (std::string const& w : trie.vocabulary) {
        if (w == kado_tools::kSentenceStart) continue;
        in.lm.tokens.push_back(int32_t(in.lm.words.size()));
        in.lm.words.push_back(w);
    }
    in.phones = kado_tools::ModelStackPhones(in.set);
    in.input.phones = &in.phones;
    in.input.dictionary = &in.dictionary;
    in.input.lm = &in.lm;
    in.input.store = "lm";
    return in;
}

void BM_RealVocabularyBuild(benchmark::State& state)
{
    Inputs const& in = Model(int(state.range(0)));
    if (!in.error.empty()) {
        state.SkipWithError(in.error.c_str());
        return;
    }
    kado_tools::RealVocabularyReport report;
    size_t bytes = 0;
    for (auto _ : state) {
        kado_tools::StaticVocabularyPackage vocabulary;
        std::string error;
        if (!kado_tools::BuildRealVocabulary(in.input, vocabulary, report, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        bytes = vocabulary.image().size() * 4;
    }
    state.counters["words"] = report.words;
    state.counters["lexemes"] = report.lexemes;
    state.counters["image_bytes"] = double(bytes);
}
BENCHMARK(BM_RealVocabularyBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RealVocabularyLoad(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    Inputs const& in = Model(int(state.range(0)));
    if (!in.error.empty()) {
        state.SkipWithError(in.error.c_str());
        return;
    }
    kado_tools::StaticVocabularyPackage vocabulary;
    kado_tools::RealVocabularyReport report;
    std::string error;
    if (!kado_tools::BuildRealVocabulary(in.input, vocabulary, report, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<uint32_t> const image = vocabulary.image();
    kado_test::StackLexicon lexicon(in.phones.names);
    kado_test::RecordingLmCaller lm;
    Kado::DC_Vocab_List list;
    for (auto _ : state) {
        kado_tools::VocabularyPackage read;
        if (!read.read(image.data(), image.size() * 4, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        auto* v = new Kado::DC_Vocab("real", &lm, &list, &lexicon.cloud, nullptr, 0);
        int const n = list.Add(v, 1);
        if (v->DefineGrammar(read.params, int(0x80000000u), nullptr) != 0) {
            state.SkipWithError("definition failed");
            return;
        }
        list.Drop(n);  // releases the pool loaded from the image
        lm.calls.clear();
    }
    state.counters["words"] = report.words;
    state.counters["image_bytes"] = double(image.size() * 4);
}
BENCHMARK(BM_RealVocabularyLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The vocabulary list and the language-model front; the vocabulary leaves
// its model with the front, so it is dropped before the front ends.
struct Decoder {
    Kado::DC_Vocab_List list;
    Kado::LM_Caller front{&list, nullptr, nullptr};
};

void WriteAll(std::string const& path, void const* data, size_t size)
{
    std::ofstream(path, std::ios::binary)
        .write(static_cast<char const*>(data), std::streamsize(size));
}

// A folder of its own for the files, removed with them.
struct Folder {
    Folder()
    {
        char const* base = std::getenv("TMPDIR");
        path = std::string(base && *base ? base : "/tmp") + "/kado-bench-XXXXXX";
        if (!mkdtemp(&path[0])) path.clear();
    }
    ~Folder()
    {
        if (path.empty()) return;
        for (char const* suffix : {".idx", ".dat", ".lam", ".icl", ".vpk"})
            std::remove((path + "/lm" + suffix).c_str());
        rmdir(path.c_str());
    }
    std::string path;
};

// The package file and the store's files of one model, written once per
// process.
struct Files {
    std::string error;
    Folder dir;
    std::string stem;
    int words = 0;
    double bytes = 0;
};

Files const& WrittenFiles(int which)
{
    static std::unique_ptr<Files> cache[2];
    if (cache[which]) return *cache[which];
    cache[which].reset(new Files);
    Files& f = *cache[which];
    Inputs const& in = Model(which);
    if (!in.error.empty()) {
        f.error = in.error;
        return f;
    }
    // The store from the model's ARPA text, with the words numbered as it
    // numbers them.
    kado_tools::NgramPackageImage store;
    {
        std::ostringstream text;
        kado_tools::WriteArpa(in.trie, text);
        std::istringstream arpaText(text.str());
        text.str(std::string());
        kado_tools::ArpaModel arpa;
        if (!kado_tools::ReadArpa(arpaText, arpa, f.error) ||
            !kado_tools::ConvertArpa(arpa, 5, store, f.error))
            return f;
    }
    kado_tools::LanguageModelWords lm{store.vocabulary, store.classes};
    kado_tools::RealVocabularyInput input = in.input;
    input.lm = &lm;
    kado_tools::StaticVocabularyPackage vocabulary;
    kado_tools::RealVocabularyReport report;
    if (!kado_tools::BuildRealVocabulary(input, vocabulary, report, f.error)) return f;
    if (f.dir.path.empty()) {
        f.error = "no temporary folder";
        return f;
    }
    f.stem = f.dir.path + "/lm";
    WriteAll(f.stem + ".idx", store.store.index.data(), store.store.index.size());
    WriteAll(f.stem + ".dat", store.store.data.data(), store.store.data.size());
    WriteAll(f.stem + ".lam", store.lambdas.data(), store.lambdas.size());
    WriteAll(f.stem + ".icl", store.inclass.data(), store.inclass.size() * 2);
    std::vector<uint32_t> const image = vocabulary.image();
    WriteAll(f.stem + ".vpk", image.data(), image.size() * 4);
    f.words = report.words;
    f.bytes = double(image.size() * 4 + store.store.index.size() + store.store.data.size() +
                     store.lambdas.size() + store.inclass.size() * 2);
    return f;
}

void BM_RealVocabularyFileLoad(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    Files const& f = WrittenFiles(int(state.range(0)));
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    std::string error;
    kado_test::StackLexicon lexicon(Model(int(state.range(0))).phones.names);
    for (auto _ : state) {
        kado_tools::VocabularyPackage read;
        if (!read.load(f.stem + ".vpk", error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        Decoder d;
        auto* v = new Kado::DC_Vocab("real", &d.front, &d.list, &lexicon.cloud, nullptr, 0);
        int const n = d.list.Add(v, 1);
        int const defined = v->DefineGrammar(read.params, int(0x80000000u), nullptr);
        d.list.Drop(n);
        if (defined != 0) {
            state.SkipWithError("definition failed");
            return;
        }
    }
    state.counters["words"] = f.words;
    state.counters["file_bytes"] = f.bytes;
}
BENCHMARK(BM_RealVocabularyFileLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
