// The exp-model observation model built by the component factory
// ("exp_model") from an "ExpModel" object of any bytes, over a scripted
// frame source of any frames, statuses and answers.  The input is:
//
//   byte 0        the source's dimension (0 .. 15; -1 for 255: not known)
//   byte 1        the number of frames (0 .. 31)
//   per frame     its status word (a byte), the answer of its read (a byte:
//                 1 a frame, otherwise -2, -1, 0 or that byte), dim values
//                 (signed bytes / 8)
//   per read      a byte of what the consumer does (read with or without
//                 output, blocking or not, prepare and score, open a segment)
//   the rest      the model object
//
// Checked: a built model is published; each read answers -2, -1, 0 or 1
// (always -2 from a model of no classes), and advances the frame index by
// one exactly when it answers 1; scores go only into the C values handed
// over (AddressSanitizer sees the rest).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "blob_object_builder.h"
#include "composer_kado.h"
#include "engine_composition_kado.h"
#include "obs_model_itf_kado.h"
#include "om_gmm_diag_expmodel_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "scripted_frame_source.h"

namespace {

void Check(bool condition, char const* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken exp-model invariant: %s\n", what);
        std::abort();
    }
}

struct Bytes {
    uint8_t const* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

// A source whose dimension may be unknown (-1) while its frames have dim
// values.
class Source : public kado_test::ScriptedFrameSource {
public:
    Source(int told, int dim, std::vector<kado_test::ScriptedFrame> frames)
        : ScriptedFrameSource(dim, std::move(frames), Kado::statusEofE, true), toldM(told)
    {}
    int get_dim() const override { return toldM; }

private:
    int toldM;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    Bytes in{data, size};
    uint8_t const dimByte = in.next();
    int const dim = dimByte == 255 ? 3 : dimByte % 16;
    int const told = dimByte == 255 ? -1 : dim;
    int const frames = in.next() % 32;
    std::vector<kado_test::ScriptedFrame> script;
    std::vector<int> answers;
    for (int f = 0; f < frames; ++f) {
        kado_test::ScriptedFrame frame;
        frame.status = in.next();
        uint8_t const answer = in.next();
        answers.push_back(answer < 128   ? Kado::statusOkE
                          : answer < 160 ? -2 + (answer % 3)
                                         : answer);
        for (int d = 0; d < dim; ++d)
            frame.values.push_back(static_cast<int8_t>(in.next()) / 8.0f);
        script.push_back(frame);
    }
    std::vector<uint8_t> actions;
    for (int i = 0; i < frames + 4; ++i)
        actions.push_back(in.next());
    std::string const blob(reinterpret_cast<char const*>(data) + in.at, size - in.at);

    Source source(told, dim, script);
    source.script_answers(answers);
    Kado::ParamSet shared;
    shared.insert("src.output.primary.itf", "Kado::FrontEndItf<float>*",
                  static_cast<Kado::FrontEndItf<float>*>(&source));
    Kado::ParamSet params;
    kado_test::BlobObjectBuilder builder;
    builder.attach(params);
    params.insert("type", "exp_model");
    params.insert("input.1.source", "src");
    params.insert("expmodel_file", "em");
    builder.put_bytes("em", "ExpModel", blob);

    Kado::EngineComposition composition(nullptr);
    Kado::Composer composer;
    Kado::FrontEnd<float>* type = nullptr;
    std::unique_ptr<Kado::CtrlBase> module(
        composer.create_component(params, "em", shared, type, composition));
    Check(type == nullptr, "no front-end type");
    if (!module) {
        Check(composer.get_error_info().is_error(), "a refusal says why");
        return 0;
    }
    auto* model = static_cast<Kado::ObsModelItf<float>*>(
        shared.find_ptr("em.output.primary.itf", "Kado::ObsModelItf<float>*", nullptr));
    Check(model == dynamic_cast<Kado::OMCtrlGmmDiagExpmodel*>(module.get()), "published");
    // A model object of no classes loads (its class map has one entry): the
    // module is built and refuses every frame.
    int const classes = model->get_id_count();
    Check(classes >= 0, "a class count");
    module->open_segment(Kado::ParamSet());
    for (uint8_t action : actions) {
        std::vector<float> values(static_cast<size_t>(classes));
        Kado::DataStatus status;
        int const before = model->get_frame_index();
        bool const blocking = action & 1;
        int rc = 0;
        switch ((action >> 1) % 4) {
            case 0:
                rc = model->read_frame(values.data(), blocking, &status);
                break;
            case 1:
                rc = model->read_frame(nullptr, blocking, nullptr);
                break;
            case 2:
                rc = model->prep_frame(blocking, &status);
                Check(classes > 0 || rc == Kado::statusErrE, "no classes, no frames");
                for (int c = -1; c <= classes; ++c)
                    (void)model->get_log_prob(c);
                Check(model->get_frame_index() == before, "preparing does not advance");
                continue;
            default:
                module->open_segment(Kado::ParamSet());
                Check(model->get_frame_index() == 0, "a segment starts at frame 0");
                continue;
        }
        Check(rc >= -2 && rc <= 1, "a status code");
        Check(classes > 0 || rc == Kado::statusErrE, "no classes, no frames");
        Check(model->get_frame_index() == before + (rc == 1 ? 1 : 0), "one frame per read");
    }
    module->close_segment();
    return 0;
}
