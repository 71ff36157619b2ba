// Package images for the engine tests: a composition description as the
// package's parameter text and the transition model every composition
// loads, as the objects "tm" and "cp" named through "package_translate".
// Also the description of a small audio composition: the PCM connector
// "audio_in" (16-bit linear audio, 80-sample frames), a "change_dim"
// module cutting 80-value frames and a growable float frame buffer, the
// producer of the one task "front".
#ifndef KADO_TESTS_ENGINE_PACKAGE_H
#define KADO_TESTS_ENGINE_PACKAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "blob_object_builder.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"

namespace kado_test {

// A 4-byte aligned package image.
class PackageImage {
public:
    char* data() { return reinterpret_cast<char*>(wordsM.data()); }
    size_t size() const { return sizeM; }

    // The image of description and the transition model objects.
    static PackageImage Make(Kado::ParamSet const& description, bool with_model = true)
    {
        Kado::PackageBuilder root;
        Kado::PackageBuilder* file = root._addComponent("FILE", nullptr, 0, true, true);
        file->addParam(description, nullptr);
        std::string const tm = BlobObjectBuilder::PackFloatVectors({{0.5f, 0.5f}, {0.4f, 0.6f}});
        std::string const cp = BlobObjectBuilder::PackInts({1, 2, 2});
        if (with_model) {
            file->copyComponent("AAAA", tm.data(), static_cast<int>(tm.size()), "tm");
            file->copyComponent("AAAA", cp.data(), static_cast<int>(cp.size()), "cp");
        }
        PackageImage image;
        image.sizeM = static_cast<size_t>(root.size());
        image.wordsM.assign((image.sizeM + 3) / 4, 0);
        root.dump(image.data(), root.size());
        return image;
    }

private:
    std::vector<uint32_t> wordsM;
    size_t sizeM = 0;
};

// The entries that make the package's "tm" and "cp" the transition model.
inline void AddModelTranslation(Kado::ParamSet& description)
{
    description.insert("package_translate.transition_model", "tm");
    description.insert("package_translate.cpmapp", "cp");
}

// The audio composition of language under the header's names; search, when
// not empty, is the module whose primary output is the search.
inline Kado::ParamSet AudioDescription(std::string const& language,
                                       std::string const& search = std::string())
{
    Kado::ParamSet d;
    d.insert("language", language);
    AddModelTranslation(d);
    d.insert("tasks", "front");
    d.insert("front.connectors", "audio_in");
    d.insert("front.audio_in.type", "pcm_connector");
    d.insert("front.audio_in.audio_format", "short_linear");
    d.insert("front.audio_in.frame_shift", 80);
    d.insert("front.audio_in.buffer.size", 64);
    d.insert("front.modules", "cut + buffer");
    d.insert("front.producers", "buffer");
    d.insert("front.cut.type", "change_dim");
    d.insert("front.cut.input.1.source", "pcm_connector");
    d.insert("front.cut.output_dim", 80);
    d.insert("front.buffer.type", "frame_buffer_float");
    d.insert("front.buffer.input.1.source", "cut");
    d.insert("front.buffer.dimension", 80);
    d.insert("composition.endpointed_audio.source", "buffer");
    if (!search.empty()) d.insert("composition.search.source", search);
    return d;
}

}  // namespace kado_test

#endif
