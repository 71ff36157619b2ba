#include "engine_composition_kado.h"

#include <new>

#include "basic_search_result.h"
#include "binary_io_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"
#include "types_kado.h"

namespace Kado {

EngineComposition::EngineComposition(AsrEngine::Callbacks* client)
    : searchM(nullptr),
      endpointedAudioM(nullptr),
      framePeriodM(0),
      sampleRateM(0),
      fmllrMatrixM(nullptr),
      acModelM(nullptr),
      segmentStartM(-1),
      pcmConnectorM(nullptr)
{
    callBackM.set_client_call_back_ptr(client);
    callBackM.set_engine_ptr(this);
}

EngineComposition::~EngineComposition() { cleanup(); }

void EngineComposition::cleanup()
{
    delete fmllrMatrixM;
    delete acModelM;
    for (Task* task : tasksM)
        delete task;
    for (FrontEnd<float>* type : moduleTypesM)
        delete type;
}

void EngineComposition::set_fmllr_matrix(Matrix<float>* matrix)
{
    if (matrix != fmllrMatrixM) delete fmllrMatrixM;
    fmllrMatrixM = matrix;
}

void EngineComposition::set_acoustic_model(AcModelItf<float>* model)
{
    if (model != acModelM) delete acModelM;
    acModelM = model;
}

void EngineComposition::add_task(Task* task)
{
    if (tasksM.push_back(task) != 0) {
        delete task;
        throw std::bad_alloc();
    }
}

void EngineComposition::add_module_type(FrontEnd<float>* type)
{
    try {
        moduleTypesM.push_back(type);
    } catch (...) {
        delete type;
        throw;
    }
}

void EngineComposition::add_module_type(FrontEnd<int>* type)
{
    std::unique_ptr<FrontEnd<int>> owned(type);
    intModuleTypesM.push_back(std::move(owned));
}

void EngineComposition::add_module_type(ObsModel<float>* type)
{
    std::unique_ptr<ObsModel<float>> owned(type);
    obsModelTypesM.push_back(std::move(owned));
}

bool EngineComposition::open_segment(ParamSet& params)
{
    for (Task* task : tasksM)
        task->setReady();
    params.insert("*.segment_start", segmentStartM);
    params.insert("pcm_connector.segment_start", segmentStartM);
    segmentStartM = -1;
    if (acModelM && !acModelM->set_params(params)) {
        KADO_COPY_ERROR(errorInfoM, acModelM->get_error_info(), "EngineComposition::open_segment");
        return false;
    }
    if (!controlsM.open_segment(params)) {
        KADO_COPY_ERROR(errorInfoM, controlsM.get_error_info(), "open segment failed.");
        return false;
    }
    return true;
}

void EngineComposition::close_segment() { controlsM.close_segment(); }

StatusCode EngineComposition::load_data(void* samples, int count, bool prompt_playing)
{
    if (!pcmConnectorM) return statusOkE;
    if (count < 0) {
        // The connector would hand a negative count back as if it had taken it.
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("EngineComposition::load_data(): invalid sample count %d.") << count,
                       -1);
        return statusErrE;
    }
    int const taken = pcmConnectorM->load_data(samples, count, prompt_playing);
    if (taken != count) {
        KADO_COPY_ERROR(errorInfoM, pcmConnectorM->get_error_info(),
                        "Front enable to load the data");
        return statusErrE;
    }
    return statusOkE;
}

StatusCode EngineComposition::run(bool single_step)
{
    for (;;) {
        int const rc = schedulerM.singleStep(single_step);
        if (rc == statusErrE) {
            KADO_COPY_ERROR(errorInfoM, schedulerM.get_error_info(), "EngineComposition::run()");
            return statusErrE;
        }
        if (rc == statusEofE) return statusEofE;
        if (rc == statusWaitE) return statusWaitE;
        if (single_step) return statusOkE;
    }
}

bool EngineComposition::get_result(BasicSearchResult<float>& result, int nbest)
{
    if (!searchM) {
        KADO_SET_ERROR(errorInfoM,
                       "EngineComposition::get_result(): the composition has no search.", -1);
        return false;
    }
    if (!searchM->get_result(result, nbest)) {
        KADO_COPY_ERROR(errorInfoM, searchM->get_error_info(), "EngineComposition::get_result()");
        return false;
    }
    int const hyps = result.get_hyp_count();
    segmentStartM = hyps > 0 ? result.get_end_frame(0) : -1;
    int const offset =
        pcmConnectorM ? pcmConnectorM->get_properties()->find_int("segment_start", 0) : 0;
    if (offset > 0) {
        for (int h = 0; h < hyps; ++h) {
            result.set_start_frame(h, result.get_start_frame(h) + offset);
            result.set_end_frame(h, result.get_end_frame(h) + offset);
            int const tokens = result.get_tok_count(h);
            for (int t = 0; t < tokens; ++t) {
                SearchResult<float>::NBestIterator token = result(h, t);
                token->set_start_frame(token->get_start_frame() + offset);
                token->set_end_frame(token->get_end_frame() + offset);
            }
        }
    }
    return true;
}

bool EngineComposition::get_state(ParamSet& state)
{
    if (!controlsM.get_state(state)) {
        KADO_COPY_ERROR(errorInfoM, controlsM.get_error_info(), "");
        return false;
    }
    return true;
}

}  // namespace Kado
