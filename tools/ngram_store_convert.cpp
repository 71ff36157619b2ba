// Writes the stack decoder's n-gram store from an ARPA back-off trigram:
//
//   ngram_store_convert MODEL.arpa OUTPUT_STEM [VERSION]
//
// VERSION is 3, 4 or 5 (default 5, the packed layout).  The files are
// OUTPUT_STEM.idx (index), .dat (data), .lam (lambda table), .cls (class
// table, int32 per word), .icl (in-class table), .voc (the words of the
// class table, one a line) and .dropped (the n-grams that could not be
// stored, one a line).  The sentence-boundary token, the number of those
// n-grams and the largest error they cause are reported.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "arpa_lm.h"

namespace {

bool Write(std::string const& name, void const* bytes, size_t size)
{
    std::ofstream out(name, std::ios::binary);
    out.write(static_cast<const char*>(bytes), std::streamsize(size));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: ngram_store_convert MODEL.arpa OUTPUT_STEM [VERSION]\n";
        return 2;
    }
    int const version = argc == 4 ? std::atoi(argv[3]) : 5;
    if (version < 3 || version > 5) {
        std::cerr << "ngram_store_convert: version must be 3, 4 or 5\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "ngram_store_convert: cannot read " << argv[1] << "\n";
        return 1;
    }
    kado_tools::ArpaModel model;
    std::string error;
    if (!kado_tools::ReadArpa(in, model, error)) {
        std::cerr << argv[1] << ": " << error << "\n";
        return 1;
    }
    kado_tools::NgramPackageImage image;
    if (!kado_tools::ConvertArpa(model, version, image, error)) {
        std::cerr << argv[1] << ": " << error << "\n";
        return 1;
    }
    std::string const stem = argv[2];
    std::string words;
    for (std::string const& w : image.vocabulary)
        words += w + "\n";
    std::string dropped;
    for (auto const& g : image.dropped_ngrams) {
        std::string line;
        for (int id : g)
            if (id >= 0) line += (line.empty() ? "" : " ") + model.words[size_t(id)];
        dropped += line + "\n";
    }
    bool const ok = Write(stem + ".dropped", dropped.data(), dropped.size()) &&
                    Write(stem + ".idx", image.store.index.data(), image.store.index.size()) &&
                    Write(stem + ".dat", image.store.data.data(), image.store.data.size()) &&
                    Write(stem + ".lam", image.lambdas.data(), image.lambdas.size()) &&
                    Write(stem + ".cls", image.classes.data(), image.classes.size() * 4) &&
                    Write(stem + ".icl", image.inclass.data(), image.inclass.size() * 2) &&
                    Write(stem + ".voc", words.data(), words.size());
    if (!ok) {
        std::cerr << "ngram_store_convert: cannot write " << stem << ".*\n";
        return 1;
    }
    std::printf("tokens %zu\nsentence boundary %d\nlambda entries %zu\n", image.classes.size(),
                image.boundary, image.lambdas.size() / 12);
    std::printf("n-grams not stored %d (largest error %.1f, 256 per decade)\nscores clamped %d\n",
                image.dropped, image.largest_error, image.clamped);
    std::printf("blocks kept by a placeholder bigram %d\n", image.placeholders);
    return 0;
}
