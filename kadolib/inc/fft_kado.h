// FFT: the power spectrum of N real samples, N a power of two, through one
// prepared single-precision in-place real-to-complex transform.
//
// init(n) sizes the data array (N + 2 floats, the transform's in-place
// layout) and prepares the transform for length N once; compute() then
// transforms the N values held in the first N elements and leaves the power
// |X_k|^2 of bins 0 .. N/2 - 1 in the first N/2 elements (bin N/2 is not
// kept).  The transform is unnormalised: X_k = sum_n x_n e^(-2 pi i k n / N).
//
// Preparing and destroying a transform goes through the FFT library's
// planner, which is not thread-safe: make, init and destroy FFT objects on
// the thread that builds the modules.  compute() may run on any one thread
// at a time.
#ifndef KADO_FFT_KADO_H
#define KADO_FFT_KADO_H

#include <cstdint>

namespace Kado {

class FFT {
public:
    FFT();
    ~FFT();
    FFT(FFT const&) = delete;
    FFT& operator=(FFT const&) = delete;

    // Length n (a power of two, at least 2; the caller checks): the data
    // array zero-filled and the transform prepared.  False when memory or
    // the transform could not be had; the object is then empty.
    bool init(int n);
    // Transforms the first N values of the data array in place into the
    // power of bins 0 .. N/2 - 1 (in the first N/2 elements).
    void compute();

    // N; 0 before init.
    int get_size() const { return iSizeM; }
    // The data array of N + 2 floats; null before init.
    float* get_data() { return pDataM; }
    float const* get_data() const { return pDataM; }
    int get_data_size() const { return iDataSizeM; }

private:
    void release();

    int32_t iSizeM;
    // The prepared transform (the library's plan), or null.
    void* pPlanM;
    int32_t iDataSizeM;
    float* pDataM;
};

}  // namespace Kado

#endif
