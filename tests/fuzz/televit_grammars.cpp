// Compiled grammar images as a grammar package brings them to the grammar
// search controller: a grammar image and, for a grammar with a garbage
// lexeme, the garbage model's mini graph, both of any bytes, defined under
// one or two handles, enabled, then searched over scripted scores of any
// frames with search settings of any text.  A definition is refused with
// its reason and leaves no record, or holds; a segment the settings refuse
// says why; a search ends within its frames (with -1, or -2 and its
// reason), never asks a score of an id the acoustic model does not have,
// and its result names only the grammars enabled; every image the builder
// served is released once the controller goes.
//
// Input:
//   byte 0        the acoustic model's leaf count, less one
//   byte 1        bit 0: a mini graph follows; bit 1: the grammar is also
//                 defined and enabled under a second handle; bit 2: the
//                 first handle is unloaded after the search; bits 3 to 7:
//                 the enable weight of the first handle (0 .. 31, of 31)
//   byte 2        the number of frames (0 .. 63)
//   2 bytes       little-endian length of the grammar image, then it
//   (2 bytes      little-endian length of the mini graph, then it)
//   text          up to a NUL: settings for the segment, a name and a
//                 value a line
//   the rest      frames: a status byte (0 speech, 1 silence, 2 invalid,
//                 3 a wait, 4 an error, else that word) and the seed of
//                 the frame's scores
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "basic_search_result.h"
#include "blob_object_builder.h"
#include "multi_televit_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "scripted_ac_model.h"
#include "scripted_obs_model.h"

namespace {

void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Bytes read in turn; zeros past the end.
class Reader {
public:
    Reader(uint8_t const* data, size_t size) : pM(data), leftM(size) {}
    uint8_t byte()
    {
        if (!leftM) return 0;
        --leftM;
        return *pM++;
    }
    std::string bytes(size_t n)
    {
        if (n > leftM) n = leftM;
        std::string out(reinterpret_cast<char const*>(pM), n);
        pM += n;
        leftM -= n;
        return out;
    }
    std::string text()
    {
        std::string out;
        while (leftM) {
            char const c = char(byte());
            if (c == '\0') break;
            out += c;
        }
        return out;
    }
    size_t left() const { return leftM; }

private:
    uint8_t const* pM;
    size_t leftM;
};

std::vector<kado_test::ScriptedScoreFrame> Frames(Reader& in, int count, int leaves)
{
    std::vector<kado_test::ScriptedScoreFrame> frames;
    for (int t = 0; t < count; ++t) {
        kado_test::ScriptedScoreFrame frame;
        uint8_t const kind = in.byte();
        uint32_t const seed = in.byte();
        frame.prep = Kado::statusOkE;
        switch (kind) {
            case 0:
                frame.status = Kado::dataOkE;
                break;
            case 1:
                frame.status = Kado::dataSilenceE;
                break;
            case 2:
                frame.status = Kado::dataInvalidE;
                break;
            case 3:
                frame.status = Kado::dataOkE;
                frame.prep = Kado::statusWaitE;
                break;
            case 4:
                frame.status = Kado::dataOkE;
                frame.prep = Kado::statusErrE;
                break;
            default:
                frame.status = kind;
                break;
        }
        for (int id = 0; id < leaves; ++id) {
            uint32_t const h = (uint32_t(id) * 2654435761u) ^ (seed * 40503u) ^ uint32_t(t);
            frame.scores.push_back(-float(h % 1000u) * 0.01f);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

Kado::ParamSet Settings(std::string const& text)
{
    Kado::ParamSet params;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t const blank = line.find(' ');
        if (blank == std::string::npos || blank == 0) continue;
        params.insert(line.substr(0, blank), line.substr(blank + 1));
    }
    return params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    kado_test::quiet_master_logger();
    Reader in(data, size);
    int const leaves = 1 + in.byte();
    uint8_t const flags = in.byte();
    int const frameCount = in.byte() % 64;
    size_t length = in.byte();
    length |= size_t(in.byte()) << 8;
    std::string const image = in.bytes(length);
    std::string mini;
    if (flags & 1) {
        length = in.byte();
        length |= size_t(in.byte()) << 8;
        mini = in.bytes(length);
    }
    Kado::ParamSet const settings = Settings(in.text());
    std::vector<kado_test::ScriptedScoreFrame> frames = Frames(in, frameCount, leaves);

    kado_test::BlobObjectBuilder builder;
    {
        kado_test::ScriptedAcModel am(leaves);
        // Seekable: the controller sets the frame index before each frame.
        kado_test::ScriptedObsModel obs(leaves, frames);
        Kado::MultiTelevit search(Kado::ParamSet(), &obs, &am, nullptr, nullptr, nullptr);

        builder.put_bytes("grammar", "ArcGraph", image);
        builder.put_bytes("mini", "ArcGraph", mini);
        std::set<int> enabled;
        int const handles = (flags & 2) ? 2 : 1;
        for (int handle = 1; handle <= handles; ++handle) {
            Kado::ParamSet g;
            builder.attach(g);
            g.insert("graph_file", "grammar");
            if (flags & 1) g.insert("mini_graph_file", "mini");
            Kado::ParamSet unused;
            size_t const before = search.definedVocabsM.size();
            if (!search.define_vocabulary(handle, g, unused)) {
                Check(!search.get_error_info().get_message().empty());
                Check(search.definedVocabsM.size() == before);
                continue;
            }
            Check(search.definedVocabsM.size() == before + 1);
            int const weight = handle == 1 ? flags >> 3 : 31;
            if (search.enable_vocabulary(handle, Kado::ParamSet(), weight, 31))
                enabled.insert(handle);
        }
        if (!enabled.empty()) {
            if (!search.open_segment(settings)) {
                Check(!search.get_error_info().get_message().empty());
            } else {
                int calls = 0;
                int rc = 0;
                // Every call takes a frame, answers a wait, or ends.
                for (; calls <= frameCount + 1; ++calls) {
                    rc = search.compute(false, false);
                    if (rc != Kado::statusOkE) break;
                }
                Check(calls <= frameCount + 1);
                if (rc == Kado::statusErrE) Check(!search.get_error_info().get_message().empty());
                Kado::BasicSearchResult<float> result;
                if (search.get_result(result, 3)) {
                    for (int h = 0; h < result.get_hyp_count(); ++h) {
                        Check(enabled.count(result.get_vocabulary_handle(h)) == 1);
                        for (int i = 0; i < result.get_tok_count(h); ++i)
                            (void)result(h, i)->get_spelling().size();
                    }
                }
                search.close_segment();
            }
        }
        if (flags & 4) search.unload_vocabulary(1, Kado::ParamSet());
    }
    Check(builder.live_handles() == 0);
    return 0;
}
