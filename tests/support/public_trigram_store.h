// The public US-English trigram of the format's own packages as a store of
// the stack decoder: converted once per program (trie reader, ARPA, store
// writer, version 5) into files of the build tree, and published as the
// keys of a trigram whose data file is mapped ("lm_ngram_data.length" 0).
// For the tests and the benchmarks.
#ifndef KADO_TESTS_PUBLIC_TRIGRAM_STORE_H
#define KADO_TESTS_PUBLIC_TRIGRAM_STORE_H

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "arpa_lm.h"
#include "model_files.h"
#include "param_set_kado.h"
#include "trie_lm.h"

namespace kado_test {

inline std::string PublicTrigramModel()
{
    return "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
}
inline std::string LibriVoxTranscription()
{
    return "/usr/share/pocketsphinx/test/data/librivox/transcription";
}

inline std::string WholeFile(std::string const& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The size and modification time of a file, "-" when it has none.
inline std::string SizeAndTime(std::string const& name)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

template <typename T>
std::vector<T> FileArray(std::string const& name)
{
    std::string const bytes = WholeFile(name);
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// The store files STEM.idx, .dat, .lam, .cls, .icl, .voc (the words of the
// class table) and .dropped (the n-grams the writer could not hold, one a
// line), as the converter writes them.  They are converted when STEM.key
// does not name the model's and this program's size and time (a program
// built again may write the store otherwise), one process at a time
// (STEM.lock); seconds is the time that took, 0 when the files were there.
inline bool PublicTrigramStore(std::string const& stem, double& seconds, std::string& error)
{
    seconds = 0.0;
    std::string const key =
        SizeAndTime(PublicTrigramModel()) + " " + SizeAndTime("/proc/self/exe") + "\n";
    // One conversion at a time: a process that finds the key stale while
    // another converts waits for it, then finds the new key.
    kado_tools::FolderLock const lock(stem + ".lock");
    if (!lock.held()) {
        error = "cannot lock " + stem + ".lock";
        return false;
    }
    if (WholeFile(stem + ".key") == key) return true;
    std::remove((stem + ".key").c_str());
    auto const begin = std::chrono::steady_clock::now();
    std::string arpaText;
    {
        std::string const bytes = WholeFile(PublicTrigramModel());
        kado_tools::TrieLm trie;
        if (!kado_tools::ReadTrieLm(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(),
                                    trie, error))
            return false;
        std::ostringstream out;
        kado_tools::WriteArpa(trie, out);
        arpaText = out.str();
    }
    kado_tools::ArpaModel model;
    {
        std::istringstream in(std::move(arpaText));
        if (!kado_tools::ReadArpa(in, model, error)) return false;
    }
    kado_tools::NgramPackageImage image;
    if (!kado_tools::ConvertArpa(model, 5, image, error)) return false;
    std::string words, dropped;
    for (std::string const& w : image.vocabulary)
        words += w + "\n";
    for (auto const& g : image.dropped_ngrams) {
        std::string line;
        for (int id : g)
            if (id >= 0) line += (line.empty() ? "" : " ") + model.words[size_t(id)];
        dropped += line + "\n";
    }
    // Each file replaced whole: a process may map the old data file.
    auto write = [&](std::string const& suffix, void const* bytes, size_t size) {
        return kado_tools::ReplaceFile(stem + suffix, bytes, size);
    };
    bool const ok = write(".idx", image.store.index.data(), image.store.index.size()) &&
                    write(".dat", image.store.data.data(), image.store.data.size()) &&
                    write(".lam", image.lambdas.data(), image.lambdas.size()) &&
                    write(".cls", image.classes.data(), image.classes.size() * 4) &&
                    write(".icl", image.inclass.data(), image.inclass.size() * 2) &&
                    write(".voc", words.data(), words.size()) &&
                    write(".dropped", dropped.data(), dropped.size()) &&
                    write(".key", key.data(), key.size());
    if (!ok) error = "cannot write " + stem + ".*";
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return ok;
}

// The tables of a converted store (its data file stays where it is), and
// the keys of a trigram over them.
struct PublicTrigramTables {
    std::string stem;
    std::vector<int32_t> index, classes;
    std::vector<int16_t> inclass;
    std::vector<uint8_t> lambdas;
    std::vector<std::string> vocabulary;  // per token
    std::set<std::string> dropped;
    int boundary = -1;  // the token of "</s>"
    int16_t unused = 0;

    bool Load(std::string const& from)
    {
        stem = from;
        index = FileArray<int32_t>(stem + ".idx");
        classes = FileArray<int32_t>(stem + ".cls");
        inclass = FileArray<int16_t>(stem + ".icl");
        lambdas = FileArray<uint8_t>(stem + ".lam");
        vocabulary.clear();
        std::istringstream words(WholeFile(stem + ".voc"));
        for (std::string w; std::getline(words, w);)
            vocabulary.push_back(w);
        dropped.clear();
        std::istringstream lines(WholeFile(stem + ".dropped"));
        for (std::string g; std::getline(lines, g);)
            dropped.insert(g);
        boundary = Token("</s>");
        return !index.empty() && !classes.empty() && !lambdas.empty() &&
               vocabulary.size() == classes.size() && boundary > 0;
    }
    // The token of a word ("<s>" the boundary's); -1 when it has none.
    int Token(std::string const& word) const
    {
        if (word == "<s>") return boundary;
        auto const at = std::find(vocabulary.begin(), vocabulary.end(), word);
        return at == vocabulary.end() ? -1 : int(at - vocabulary.begin());
    }
    void Publish(Kado::ParameterSet& p) const
    {
        p.insert("lm_type", "Trigram");
        p.insert("lm_ngram_index.data", "int*", index.data());
        p.insert("lm_ngram_index.length", int(index.size() * 4));
        p.insert("lm_ngram_index.file_name", stem + ".idx");
        // Mapped from its file: the length is 0, the pointer only present.
        p.insert("lm_ngram_data.data", "short*", &unused);
        p.insert("lm_ngram_data.length", 0);
        p.insert("lm_ngram_data.file_name", stem + ".dat");
        p.insert("lm_class_of_word.data", "int*", classes.data());
        p.insert("lm_class_of_word.length", int(classes.size()));
        p.insert("lm_in_class_probs.data", "PROB_TYPE*", inclass.data());
        p.insert("lm_in_class_probs.length", int(inclass.size()));
        p.insert("lm_number_of_inclass_words", 0);
        p.insert("lm_lambdas.data", "lambdas*", lambdas.data());
        p.insert("lm_lambdas.length", int(lambdas.size() / 12));
        p.insert("lm_sentence_boundary_number", boundary);
    }
};

}  // namespace kado_test

#endif
