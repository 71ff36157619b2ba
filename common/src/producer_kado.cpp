/*
 * Pairs a control with a name; a null name becomes empty.
 */
#include "producer_kado.h"

namespace Kado {

Producer::Producer(CtrlBase* ctrl, char const* name) : nameM(name ? name : ""), ctrlM(ctrl) {}

Producer::~Producer() {}

}  // namespace Kado
