// The float instances of the frame-assembly buffers and their policies.
#include "state_machine_buffer_impl_kado.h"

#include "feat_buffer_circular_deque_kado.h"
#include "state_machine_buffer_block_kado.h"
#include "state_machine_buffer_context_kado.h"
#include "state_machine_buffer_window_kado.h"

namespace Kado {

// Explicit instantiation makes the compiler generate the members of these templates here, so that
// other source files can link against the float versions. Another element type or policy needs its
// own lines in this list.
template class FeatBufferCircularDeque<float>;
template class StateMachineBufferContext<float>;
template class StateMachineBufferWindow<float>;
template class StateMachineBufferBlock<float>;
template class StateMachineBuffer<StateMachineBufferContext<float>, float>;
template class StateMachineBuffer<StateMachineBufferWindow<float>, float>;
template class StateMachineBuffer<StateMachineBufferBlock<float>, float>;

}  // namespace Kado
