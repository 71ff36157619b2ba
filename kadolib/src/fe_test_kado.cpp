// The front-end module "fe_test": a pass-through that answers chosen
// results, statuses and interface values.
#include "fe_test_kado.h"

#include <cstdlib>
#include <cstring>

#include "error_kado.h"
#include "logger_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// The configured code that means "answer as the input does".
int const kPassCodeC = 2;
// The configured status that means "the input's word".
int const kPassStatusC = -2;

FramePull const kFeTestPullC{"FeTest", "Error status code received while reading frame.",
                             "Status code from previous front end is not supported.",
                             errorInvalidValueE};

}  // namespace

FeTest::FeTest(ParamSet const& params, FrontEnd<float> const* /*owner*/, FrontEndItf<float>* input_)
    : FrontEndCtrl<float>(params),
      input(input_),
      dim(0),
      output_frames(0),
      open_segment_return_value(true),
      get_dim_return_value(-2),
      get_frame_index_return_value(-2),
      is_data_always_valid_return_value(false),
      read_frame_status_code_int(kPassCodeC),
      read_frame_data_status_int(kPassStatusC),
      read_frame_status_code_random_gen(0),
      force_probability(1.0),
      previous_fe_read_frame_null_data_status(false)
{
    // Each lookup passes the member's present value as the fallback, so a module without
    // parameters stays a plain pass-through.
    open_segment_return_value =
        params.find_bool("open_segment_return_value", open_segment_return_value);
    get_dim_return_value = params.find_int("get_dim_return_value", get_dim_return_value);
    get_frame_index_return_value =
        params.find_int("get_frame_index_return_value", get_frame_index_return_value);
    is_data_always_valid_return_value =
        params.find_bool("is_data_always_valid_return_value", is_data_always_valid_return_value);
    read_frame_status_code_int =
        params.find_int("read_frame_status_code_int", read_frame_status_code_int);
    read_frame_data_status_int =
        params.find_int("read_frame_data_status_int", read_frame_data_status_int);
    read_frame_status_code_random_gen =
        params.find_int("read_frame_status_code_random_gen", read_frame_status_code_random_gen);
    previous_fe_read_frame_null_data_status = params.find_bool(
        "previous_fe_read_frame_null_data_status", previous_fe_read_frame_null_data_status);
    // The fixed seed makes the random forcing repeatable. drand48() has one state for the whole
    // process, so constructing another FeTest restarts the sequence for the existing ones too.
    srand48(0);
}

FeTest::~FeTest() {}

// Values from -1 up override the answer, so -1 and 0 can be forced as well; -2 or less gives the
// real dimension. Copies and the store use dim itself and don't follow the override.
int FeTest::get_dim() const { return get_dim_return_value > -2 ? get_dim_return_value : dim; }

int FeTest::get_frame_index() const
{
    return get_frame_index_return_value > -2 ? get_frame_index_return_value : output_frames;
}

bool FeTest::open_segment(ParamSet const& /*params*/)
{
    // Emptied before the checks, so that after a failed open the reads that need the input are
    // refused.
    frame_store.clear();
    output_frames = 0;
    dim = input ? input->get_dim() : 0;
    if (dim <= 0) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Dimension for features from previous front end is not valid (%d). "
                               "It should be at least >= 1.")
                           << dim,
                       errorBadSetupE);
        dim = 0;
        return false;
    }
    if (frame_store.resize(static_cast<size_t>(dim), 0.0f) != 0) {
        dim = 0;
        KADO_SET_ERROR(errorInfoM, "FeTest: no memory for a frame.", errorNoMemoryE);
        return false;
    }
    // A configured false is answered only now, with dim and the store already set and no error
    // recorded; reads work after it just as after true.
    return open_segment_return_value;
}

bool FeTest::forced_this_read()
{
    int const code = read_frame_status_code_int;
    if (code == kPassCodeC) return false;
    int const chance = read_frame_status_code_random_gen;
    if (chance < 1) return true;
    force_probability = chance > 100 ? 1.0 : chance / 100.0;
    if (drand48() >= force_probability) return false;
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("fe_test::read_frame() rc[randomly forced(%.2f)]=(%d) "
                       "get_frame_index()=(%d)")
                   << force_probability << code << get_frame_index());
    return true;
}

// Answers with the configured code. Only statusOkE writes the status word and advances
// output_frames; error, end and wait are returned as they are, and an unknown code becomes
// statusErrE with an error record. The caller's data buffer isn't a parameter, so a forced success
// leaves it unfilled.
StatusCode FeTest::forced_answer(int code, uint32_t word, bool status_forced, DataStatus* status)
{
    if (code == statusOkE) {
        if (status) status->set_word(word);
        ++output_frames;
        KADO_TRACE(loggerM, DEBUG,
                   SPrintf(status_forced ? "fe_test::read_frame() rc[forced]=(%d) "
                                           "data_status[forced]=(%d) get_frame_index()=(%d)"
                                         : "fe_test::read_frame() rc[forced]=(%d) "
                                           "data_status[prev]=(%d) get_frame_index()=(%d)")
                       << code << static_cast<int>(word) << get_frame_index());
        return statusOkE;
    }
    StatusCode rc = static_cast<StatusCode>(code);
    if (code != statusErrE && code != statusEofE && code != statusWaitE) {
        KADO_SET_ERROR(errorInfoM, "Status code provided in paramset is not supported.",
                       errorInvalidValueE);
        rc = statusErrE;
    }
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("fe_test::read_frame() rc[forced]=(%d) get_frame_index()=(%d)")
                   << static_cast<int>(rc) << get_frame_index());
    return rc;
}

StatusCode FeTest::passed_answer(StatusCode rc, uint32_t word, bool status_forced, float* out,
                                 bool blocking, DataStatus* status)
{
    if (rc == statusOkE) {
        // The word decides the copy, even when it is forced: without the dataOkE bit the read
        // succeeds and counts, but out keeps its old contents.
        if (out && (word & dataOkE)) {
            std::memcpy(out, &frame_store[0], sizeof(float) * static_cast<size_t>(dim));
        }
        if (status) status->set_word(word);
        ++output_frames;
        KADO_TRACE(loggerM, DEBUG,
                   SPrintf(status_forced ? "fe_test::read_frame() rc[prev]=(%d) "
                                           "data_status[forced]=(%d) get_frame_index()=(%d)"
                                         : "fe_test::read_frame() rc[prev]=(%d) "
                                           "data_status[prev]=(%d) get_frame_index()=(%d)")
                       << static_cast<int>(rc) << static_cast<int>(word) << get_frame_index());
        return statusOkE;
    }
    // The end, and a wait in a non-blocking read, are normal answers. The rest, including a wait
    // in a blocking read, goes to FramePullFailedG(), whose result replaces rc.
    if (rc != statusEofE && !(rc == statusWaitE && !blocking)) {
        rc = FramePullFailedG(errorInfoM, input->get_error_info(), rc, kFeTestPullC);
    }
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("fe_test::read_frame() rc[prev]=(%d) get_frame_index()=(%d)")
                   << static_cast<int>(rc) << get_frame_index());
    return rc;
}

// Settles code and status separately, then takes one of three ways. With both forced the input
// isn't touched; with only the code forced a frame is read for its status word; otherwise
// passed_answer() hands on the input's result, with the forced word if there is one.
StatusCode FeTest::read_frame(float* out, bool blocking, DataStatus* status)
{
    int const code = forced_this_read() ? read_frame_status_code_int : kPassCodeC;
    bool const status_forced = read_frame_data_status_int != kPassStatusC;
    uint32_t const forced_word = static_cast<uint32_t>(read_frame_data_status_int);
    // This answer comes before the check for an open segment, so it works without one, and the
    // input doesn't move on.
    if (code != kPassCodeC && status_forced) {
        return forced_answer(code, forced_word, true, status);
    }
    if (dim <= 0 || frame_store.empty()) {
        KADO_SET_ERROR(errorInfoM, "FeTest: read_frame() without an open segment.",
                       errorStepFailedE);
        return statusErrE;
    }
    // The store was sized when the segment opened; a dimension changed since then must be caught
    // before the input writes into it.
    int const now = input->get_dim();
    if (now != dim) return FramePullDimChangedG(errorInfoM, kFeTestPullC, dim, now);
    DataStatus in(dataInvalidE);
    // The input advances by this read even if the code is forced; its own result is then dropped
    // and only its word is used.
    StatusCode const rc = input->read_frame(
        &frame_store[0], blocking, previous_fe_read_frame_null_data_status ? nullptr : &in);
    // The input got no place to report its status, so the frame counts as invalid unless the
    // status is forced.
    if (previous_fe_read_frame_null_data_status) in.set_word(dataInvalidE);
    uint32_t const word = status_forced ? forced_word : in.get_word();
    if (code != kPassCodeC) return forced_answer(code, word, false, status);
    return passed_answer(rc, word, status_forced, out, blocking, status);
}

namespace {

// Module pipelines and the composer's "fe_test" component name the module
// "fe_test".
ObjectFactory<FrontEndTrivial<FeTest>, FrontEnd<float>, 0> fetFeTestS("fe_test");

}  // namespace

}  // namespace Kado
