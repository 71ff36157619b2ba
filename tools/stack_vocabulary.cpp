// Writes the stack decoder's vocabulary package file of a public acoustic
// model, a pronunciation dictionary and a language model's n-gram store:
//
//   stack_vocabulary MODEL_DIR DICTIONARY STORE_STEM OUTPUT.vpk [POOL]
//
// MODEL_DIR holds the phone definition "mdef" and, when present, the noise
// dictionary "noisedict" (its fillers become words of the vocabulary).
// STORE_STEM names the files that ngram_store_convert wrote from the
// language model's ARPA text (STEM.voc and STEM.cls give the words and
// their tokens); the package names the store's files by the stem's file
// name, and the engine driver maps them from the package file's folder, so
// they belong beside OUTPUT.vpk.  POOL is the baseform pool's file prefix
// (default: the output's file name without its extension).
//
// Reports the words, lexemes, variants and fillers, the language model's
// words left out for want of a pronunciation (the first ten named), the
// file's size and the time taken.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "phonetic.h"
#include "real_vocabulary.h"

namespace {

bool ReadAll(std::string const& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string FileName(std::string const& path)
{
    size_t const slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Folder(std::string const& path)
{
    size_t const slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || argc > 6) {
        std::cerr << "usage: stack_vocabulary MODEL_DIR DICTIONARY STORE_STEM OUTPUT.vpk [POOL]\n";
        return 2;
    }
    auto const start = std::chrono::steady_clock::now();
    std::string const modelDir = argv[1], dictionaryPath = argv[2], stem = argv[3],
                      output = argv[4];
    std::string bytes, error;
    kado_tools::PhoneSet phones;
    if (!ReadAll(modelDir + "/mdef", bytes) || !phones.read(bytes, error)) {
        std::cerr << "stack_vocabulary: " << modelDir
                  << "/mdef: " << (error.empty() ? "cannot be read" : error) << "\n";
        return 1;
    }
    kado_tools::StackPhones const stackPhones = kado_tools::ModelStackPhones(phones);
    kado_tools::PronunciationDictionary dictionary;
    if (!ReadAll(dictionaryPath, bytes) || !dictionary.read(bytes, error)) {
        std::cerr << "stack_vocabulary: " << dictionaryPath << ": "
                  << (error.empty() ? "cannot be read" : error) << "\n";
        return 1;
    }
    kado_tools::RealVocabularyInput input;
    if (ReadAll(modelDir + "/noisedict", bytes) &&
        !kado_tools::ReadFillers(bytes, input.fillers, error)) {
        std::cerr << "stack_vocabulary: " << modelDir << "/noisedict: " << error << "\n";
        return 1;
    }
    kado_tools::LanguageModelWords lm;
    if (!kado_tools::ReadStoreWords(stem, lm, error)) {
        std::cerr << "stack_vocabulary: " << error << "\n";
        return 1;
    }
    input.phones = &stackPhones;
    input.dictionary = &dictionary;
    input.lm = &lm;
    input.store = FileName(stem);
    std::string pool = argc == 6 ? argv[5] : FileName(output);
    if (argc < 6 && pool.find('.') != std::string::npos) pool.erase(pool.find('.'));
    input.pool = pool;
    kado_tools::StaticVocabularyPackage vocabulary;
    kado_tools::RealVocabularyReport report;
    if (!kado_tools::BuildRealVocabulary(input, vocabulary, report, error)) {
        std::cerr << "stack_vocabulary: " << error << "\n";
        return 1;
    }
    std::vector<uint32_t> const image = vocabulary.image();
    std::ofstream out(output, std::ios::binary);
    out.write(reinterpret_cast<char const*>(image.data()), std::streamsize(image.size() * 4));
    if (!out) {
        std::cerr << "stack_vocabulary: cannot write " << output << "\n";
        return 1;
    }
    out.close();
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("language-model words %d, without pronunciation %d", report.lm_words,
                report.unpronounced);
    for (size_t i = 0; i < report.unpronounced_examples.size(); ++i)
        std::printf("%s%s", i == 0 ? " (" : " ", report.unpronounced_examples[i].c_str());
    std::printf("%s\n", report.unpronounced_examples.empty() ? "" : ")");
    std::printf(
        "words %d (fillers %d, the sentence boundary), lexemes %d (variants %d), "
        "pronunciations dropped %d\n",
        report.words, report.fillers, report.lexemes, report.variants,
        report.dropped_pronunciations);
    std::printf("phones %d, silence phone %d\n", stackPhones.count(), stackPhones.silence);
    std::printf("%s: %zu bytes in %.2f s\n", output.c_str(), image.size() * 4, seconds);
    std::ifstream store(Folder(output) + "/" + FileName(stem) + ".idx");
    if (!store)
        std::printf("note: the store's files %s.* are not beside %s yet\n", FileName(stem).c_str(),
                    output.c_str());
    return 0;
}
