// The pipeline's construction guard and its two registrations.
#include "fe_pipeline_kado.h"

namespace Kado {

namespace {

// Nesting depth of the pipeline constructions under way on this thread,
// and the modules the outermost one has counted so far.
thread_local int iDepthS = 0;
thread_local int cModulesS = 0;

}  // namespace

PipelineBuildGuard::PipelineBuildGuard()
{
    if (iDepthS >= kMaxDepth) {
        KADO_THROW(std::invalid_argument("FEPipeline: pipelines nested too deeply."));
    }
    if (iDepthS++ == 0) cModulesS = 0;
}

PipelineBuildGuard::~PipelineBuildGuard() { --iDepthS; }

void PipelineBuildGuard::count_module()
{
    if (++cModulesS > kMaxModules) {
        KADO_THROW(std::invalid_argument("FEPipeline: too many modules."));
    }
}

namespace {

ObjectFactory<FEPipeline<float>, FrontEnd<float>, 0> fetPipelineFloatS("pipeline");
ObjectFactory<FEPipeline<int>, FrontEnd<int>, 0> fetPipelineIntS("pipeline");

}  // namespace

}  // namespace Kado
