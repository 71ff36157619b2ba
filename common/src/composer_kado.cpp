#include "composer_kado.h"

#include <cstring>
#include <memory>

#include "binary_io_kado.h"
#include "block_adaptive_mnr2.h"
#include "energy_silence_trace.h"
#include "energy_trace_kado.h"
#include "fe_change_dim_kado.h"
#include "fe_fuser_assist_fe_impl_kado.h"
#include "fe_fuser_assist_impl_kado.h"
#include "fe_fuser_kado.h"
#include "fe_merger_kado.h"
#include "frame_buffer_fe_kado.h"
#include "logger_kado.h"
#include "object_factory_kado.h"
#include "obs_model_itf_kado.h"
#include "obsmodel_rlabelbq_kado.h"
#include "printf_kado.h"
#include "types_kado.h"

namespace Kado {

namespace {

char const kFloatStreamC[] = "Kado::FrontEndItf<float>*";
char const kShortStreamC[] = "Kado::FrontEndItf<short>*";
char const kIntStreamC[] = "Kado::FrontEndItf<int>*";
char const kObsModelC[] = "Kado::ObsModelItf<float>*";

char const kInputLogC[] = "Input module: %s interface %s";

// The types built through the FrontEnd<float> registry from their input 1.
char const* const kFrontEndGroupC[] = {"fe_pipeline",       "matrix_mul",  "prod_cep",
                                       "prod_fft",          "emb_sigproc", "pitch_det",
                                       "frame_buffer_dump", "fe_test",     "averager"};

bool is_front_end_group(std::string const& type)
{
    for (char const* name : kFrontEndGroupC) {
        if (type == name) return true;
    }
    return false;
}

// A frame buffer with its two extra readers.
template <class T>
CtrlBase* build_frame_buffer(ParamSet const& params, std::string const& name, ParamSet& shared,
                             FrontEndItf<T>* input, char const* type_text,
                             void (*publish)(ParamSet&, std::string const&, char const*,
                                             char const*, void const*))
{
    std::unique_ptr<FrameBufferFe<T>> buffer(new FrameBufferFe<T>(params, nullptr, input));
    FrontEndItf<T>* second = buffer->get_itf();
    FrontEndItf<T>* third = buffer->get_itf();
    publish(shared, name, "primary", type_text, static_cast<FrontEndItf<T>*>(buffer.get()));
    publish(shared, name, "secondary", type_text, second);
    publish(shared, name, "tertiary", type_text, third);
    return buffer.release();
}

}  // namespace

CtrlBase* Composer::publish_float_module(ParamSet& shared, std::string const& module_name,
                                         FrontEndCtrl<float>* module)
{
    std::unique_ptr<CtrlBase> owned(module);
    publish(shared, module_name, "primary", kFloatStreamC,
            static_cast<FrontEndItf<float>*>(module));
    return owned.release();
}

void Composer::publish(ParamSet& shared, std::string const& module_name, char const* output,
                       char const* type_text, void const* pointer)
{
    shared.insert(module_name + ".output." + output + ".itf", type_text, pointer);
}

bool Composer::find_input(ParamSet const& params, ParamSet const& shared, int n,
                          char const* type_text, char const* default_name, char const* log_format,
                          bool required, void*& input)
{
    std::string const prefix = SPrintf("input.%d.") << n;
    std::string const source = params.find_string(prefix + "source", std::string());
    std::string const output = params.find_string(prefix + "name", default_name);
    Logger& log = *getLogger();
    KADO_TRACE(log, DEBUG, SPrintf(log_format) << source << output);
    std::string const key = source + ".output." + output + ".itf";
    input = shared.find_ptr(key, type_text, nullptr);
    if (!input && required) {
        KADO_SET_ERROR(errorInfoM, "Unable to find  " + key, -1);
        return false;
    }
    return true;
}

CtrlBase* Composer::refuse_module(char const* format, ErrorInfo const& module_error)
{
    KADO_SET_ERROR(errorInfoM, SPrintf(format) << module_error.get_message(), -1);
    return nullptr;
}

CtrlBase* Composer::create_component(ParamSet const& module_params, std::string const& module_name,
                                     ParamSet& shared, FrontEnd<float>*& module_type,
                                     EngineComposition& composition)
{
    std::string const type = module_params.find_string("type", module_name);
    Logger& log = *getLogger();
    KADO_TRACE(log, DEBUG, SPrintf("Building module: %s of type %s") << module_name << type);

    void* in1 = nullptr;
    void* in2 = nullptr;

    if (type == "pcm_connector") return nullptr;

    if (is_front_end_group(type) || type == "audio_file") {
        if (type != "audio_file" &&
            !find_input(module_params, shared, 1, kFloatStreamC, "primary", kInputLogC, true, in1))
            return nullptr;
        module_type = NewFrontEndG<float>(module_params);
        FrontEndCtrl<float>* control =
            module_type->new_front_end_ctrl(ParamSet(), static_cast<FrontEndItf<float>*>(in1));
        publish(shared, module_name, "primary", kFloatStreamC,
                static_cast<FrontEndItf<float>*>(control));
        return control;
    }

    if (type == "block_adaptive_mnr2") {
        if (!find_input(module_params, shared, 1, kFloatStreamC, "primary", kInputLogC, true, in1))
            return nullptr;
        std::unique_ptr<BlockAdaptiveMnr2> module(
            new BlockAdaptiveMnr2(module_params, nullptr, static_cast<FrontEndItf<float>*>(in1)));
        if (module->get_error_info().is_error())
            return refuse_module("Failed to initialize block adaptive MNR: %s",
                                 module->get_error_info());
        FrontEndItf<float>* early = module->get_early_mnr_itf();
        publish(shared, module_name, "primary", kFloatStreamC,
                static_cast<FrontEndItf<float>*>(module.get()));
        publish(shared, module_name, "secondary", kFloatStreamC, early);
        return module.release();
    }

    if (type == "RLabelBQ") {
        if (!find_input(module_params, shared, 1, kFloatStreamC, "primary", kInputLogC, true, in1))
            return nullptr;
        std::unique_ptr<ObsModelRLabeBQ> labeler(
            new ObsModelRLabeBQ(module_params, static_cast<FrontEndItf<float>*>(in1)));
        if (labeler->get_error_info().is_error())
            return refuse_module("Failed to initialize labeler: %s", labeler->get_error_info());
        // Each getter makes its output once.
        ObsModelItf<float>* likelihood = labeler->get_likelihood_itf();
        FrontEndItf<short>* ranks = labeler->get_rank_itf();
        publish(shared, module_name, "primary", kObsModelC,
                static_cast<ObsModelItf<float>*>(labeler.get()));
        publish(shared, module_name, "secondary", kFloatStreamC,
                static_cast<FrontEndItf<float>*>(labeler->get_spdet_buffer()));
        publish(shared, module_name, "tertiary", kObsModelC, likelihood);
        publish(shared, module_name, "quaternary", kShortStreamC, ranks);
        return labeler.release();
    }

    if (type == "frame_buffer_float") {
        if (!find_input(module_params, shared, 1, kFloatStreamC, "primary", kInputLogC, true, in1))
            return nullptr;
        return build_frame_buffer<float>(module_params, module_name, shared,
                                         static_cast<FrontEndItf<float>*>(in1), kFloatStreamC,
                                         &Composer::publish);
    }

    if (type == "frame_buffer_short") {
        if (!find_input(module_params, shared, 1, kShortStreamC, "primary", kInputLogC, true, in1))
            return nullptr;
        return build_frame_buffer<short>(module_params, module_name, shared,
                                         static_cast<FrontEndItf<short>*>(in1), kShortStreamC,
                                         &Composer::publish);
    }

    if (type == "energy_silence_trace" || type == "energy_trace") {
        if (!find_input(module_params, shared, 1, kFloatStreamC, "primary", kInputLogC, true, in1))
            return nullptr;
        FrontEndItf<float>* input = static_cast<FrontEndItf<float>*>(in1);
        // Each stream getter answers once: the factory asks each exactly once.
        if (type == "energy_silence_trace") {
            std::unique_ptr<EnergySilenceTrace> module(
                new EnergySilenceTrace(module_params, nullptr, input));
            FrontEndItf<float>* tracks = module->get_energy_tracks();
            FrontEndItf<float>* audio = module->get_filtered_audio();
            CtrlBase* control = publish_float_module(shared, module_name, module.release());
            publish(shared, module_name, "secondary", kFloatStreamC, tracks);
            publish(shared, module_name, "tertiary", kFloatStreamC, audio);
            return control;
        }
        std::unique_ptr<EnergyTrace> module(new EnergyTrace(module_params, nullptr, input));
        FrontEndItf<float>* tracks = module->get_energy_tracks();
        CtrlBase* control = publish_float_module(shared, module_name, module.release());
        publish(shared, module_name, "secondary", kFloatStreamC, tracks);
        return control;
    }

    if (type == "change_dim") {
        if (!find_input(module_params, shared, 1, kFloatStreamC, "primary", kInputLogC, true, in1))
            return nullptr;
        std::unique_ptr<FeChangeDim<float>> module(
            new FeChangeDim<float>(module_params, nullptr, static_cast<FrontEndItf<float>*>(in1)));
        if (module->get_error_info().is_error())
            return refuse_module("Failed to initialize change dim component: %s",
                                 module->get_error_info());
        return publish_float_module(shared, module_name, module.release());
    }

    if (type == "fuser_assist") {
        if (!find_input(module_params, shared, 1, kObsModelC, "primary", kInputLogC, true, in1) ||
            !find_input(module_params, shared, 2, kFloatStreamC, "secondary", kInputLogC, true,
                        in2))
            return nullptr;
        return publish_float_module(
            shared, module_name,
            new FuserAssist<float, float>(module_params, static_cast<ObsModelItf<float>*>(in1),
                                          static_cast<FrontEndItf<float>*>(in2)));
    }

    if (type == "fuser_assist_fe") {
        if (!find_input(module_params, shared, 1, kFloatStreamC, "primary", kInputLogC, true,
                        in1) ||
            !find_input(module_params, shared, 2, kFloatStreamC, "secondary", kInputLogC, true,
                        in2))
            return nullptr;
        return publish_float_module(
            shared, module_name,
            new FuserAssistFe<float>(module_params, static_cast<FrontEndItf<float>*>(in1),
                                     static_cast<FrontEndItf<float>*>(in2)));
    }

    if (type == "fuser" || type == "merger") {
        if (!find_input(module_params, shared, 1, kFloatStreamC, "secondary",
                        "Input module(1): %s interface %s", true, in1) ||
            !find_input(module_params, shared, 2, kFloatStreamC, "primary",
                        "Input module(2): %s interface %s", true, in2))
            return nullptr;
        FrontEndItf<float>* first = static_cast<FrontEndItf<float>*>(in1);
        FrontEndItf<float>* second = static_cast<FrontEndItf<float>*>(in2);
        if (type == "fuser")
            return publish_float_module(shared, module_name, new FeFuser<float>(first, second));
        // An overlap of 0 puts the next input right after all values of
        // this one.  An input that does not know its dimension yet keeps
        // the 0, which the merger resolves when the segment opens.
        int overlap1 = module_params.find_int("input.1.overlap", 0);
        int overlap2 = module_params.find_int("input.2.overlap", 0);
        if (overlap1 == 0 && first->get_dim() > 0) overlap1 = first->get_dim() + 1;
        if (overlap2 == 0 && second->get_dim() > 0) overlap2 = second->get_dim() + 1;
        return publish_float_module(shared, module_name,
                                    new FeMerger<float>(first, second, overlap1, overlap2));
    }

    if (type == "read_top_rank") {
        FrontEnd<int>* int_type = NewFrontEndG<int>(module_params);
        composition.add_module_type(int_type);
        FrontEndCtrl<int>* control = int_type->new_front_end_ctrl(ParamSet(), nullptr);
        publish(shared, module_name, "primary", kIntStreamC,
                static_cast<FrontEndItf<int>*>(control));
        return control;
    }

    if (type == "rank") {
        if (!find_input(module_params, shared, 1, kIntStreamC, "primary", kInputLogC, true, in1))
            return nullptr;
        ObsModel<float>* model_type = NewObsModelG<float>(module_params);
        composition.add_module_type(model_type);
        FrontEndItf<int>* input = static_cast<FrontEndItf<int>*>(in1);
        ObsModelCtrl<float>* model = model_type->new_obs_model_ctrl(ParamSet(), input);
        publish(shared, module_name, "primary", kObsModelC,
                static_cast<ObsModelItf<float>*>(model));
        return model;
    }

    KADO_SET_ERROR(errorInfoM, SPrintf("No method available to create a module of type %s") << type,
                   -1);
    return nullptr;
}

}  // namespace Kado
