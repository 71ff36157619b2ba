// FeTest: the front-end module "fe_test".  Placed between two front-end
// stages it passes frames through, and its parameters make it answer chosen
// result codes, data statuses and interface values, always or at random, so
// that a consumer can be driven through every status combination: errors,
// waits, end of data, silence, invalid frames, a source that ignores the
// status pointer.
//
// Parameters, read once at construction:
//   "open_segment_return_value" (bool, true)   the answer of a successful
//                                               open_segment
//   "get_dim_return_value" (int, -2)           above -2: get_dim answers it
//   "get_frame_index_return_value" (int, -2)   above -2: get_frame_index
//                                               answers it
//   "is_data_always_valid_return_value" (bool, false)
//   "read_frame_status_code_int" (int, 2)      2: read_frame answers as the
//                                               input does; -2, -1, 0 or 1:
//                                               it answers that (forced); any
//                                               other value fails every read
//   "read_frame_data_status_int" (int, -2)     -2: the input's status word;
//                                               else the word delivered
//   "read_frame_status_code_random_gen" (int, 0)
//                                               1 to 100: a forced code
//                                               applies to a read with that
//                                               chance in 100; a read not
//                                               forced answers as the input
//                                               does; 0 or less, or above
//                                               100: always
//   "previous_fe_read_frame_null_data_status" (bool, false)
//                                               the input is read without a
//                                               status pointer; its word is
//                                               then taken as 1
//
// Construction reseeds the process's drand48 sequence with 0, so modules
// constructed in turn force the same reads.  A forced -2 records no error.
#ifndef KADO_FE_TEST_KADO_H
#define KADO_FE_TEST_KADO_H

#include <cstdint>

#include "front_end_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class FeTest : public FrontEndCtrl<float> {
public:
    // Reads the parameters and seeds drand48 with 0; input is not owned.
    FeTest(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    ~FeTest() override;
    FeTest(FeTest const&) = delete;
    FeTest& operator=(FeTest const&) = delete;

    int get_dim() const override;
    int get_frame_index() const override;
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return is_data_always_valid_return_value; }
    // Sets the module up for a segment and answers
    // "open_segment_return_value"; the parameters are not read.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

private:
    // Whether this read takes the configured code (a random draw when asked).
    bool forced_this_read();
    // The answer of a forced code; code 1 delivers word without data.
    StatusCode forced_answer(int code, uint32_t word, bool status_forced, DataStatus* status);
    // Code 2: the input's answer passed on.
    StatusCode passed_answer(StatusCode rc, uint32_t word, bool status_forced, float* out,
                             bool blocking, DataStatus* status);

    FrontEndItf<float>* input;
    int dim;
    int output_frames;
    bool open_segment_return_value;
    int get_dim_return_value;
    int get_frame_index_return_value;
    bool is_data_always_valid_return_value;
    int read_frame_status_code_int;
    int read_frame_data_status_int;
    int read_frame_status_code_random_gen;
    double force_probability;
    bool previous_fe_read_frame_null_data_status;
    KadoLx::vector<float> frame_store;
};

}  // namespace Kado

#endif
