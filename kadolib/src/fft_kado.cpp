// FFT over the single-precision transforms of the FFT library.
#include "fft_kado.h"

#include <fftw3.h>

#include <algorithm>
#include <mutex>

namespace Kado {

namespace {

// The planner keeps process-wide state; two compositions built on two
// threads must not prepare or destroy transforms at the same time.
std::mutex& PlannerMutex()
{
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

}  // namespace

FFT::FFT() : iSizeM(0), pPlanM(nullptr), iDataSizeM(0), pDataM(nullptr) {}

FFT::~FFT() { release(); }

void FFT::release()
{
    std::lock_guard<std::mutex> lock(PlannerMutex());
    if (pPlanM) fftwf_destroy_plan(static_cast<fftwf_plan>(pPlanM));
    if (pDataM) fftwf_free(pDataM);
    pPlanM = nullptr;
    pDataM = nullptr;
    iSizeM = 0;
    iDataSizeM = 0;
}

bool FFT::init(int n)
{
    release();
    if (n < 2) return false;
    std::lock_guard<std::mutex> lock(PlannerMutex());
    float* const data = fftwf_alloc_real(static_cast<size_t>(n) + 2);
    if (!data) return false;
    std::fill(data, data + n + 2, 0.0f);
    // FFTW_ESTIMATE: the same plan, hence the same results, on every run.
    fftwf_plan const plan =
        fftwf_plan_dft_r2c_1d(n, data, reinterpret_cast<fftwf_complex*>(data), FFTW_ESTIMATE);
    if (!plan) {
        fftwf_free(data);
        return false;
    }
    // Planning with FFTW_ESTIMATE leaves the array alone, but make sure.
    std::fill(data, data + n + 2, 0.0f);
    pPlanM = plan;
    pDataM = data;
    iSizeM = n;
    iDataSizeM = n + 2;
    return true;
}

void FFT::compute()
{
    if (!pPlanM) return;
    fftwf_execute(static_cast<fftwf_plan>(pPlanM));
    // Bin k sits at elements 2k and 2k + 1; writing element k never
    // overwrites a bin still to be read.
    int const bins = iSizeM / 2;
    for (int k = 0; k < bins; ++k) {
        double const re = pDataM[2 * k];
        double const im = pDataM[2 * k + 1];
        pDataM[k] = static_cast<float>(re * re + im * im);
    }
}

}  // namespace Kado
