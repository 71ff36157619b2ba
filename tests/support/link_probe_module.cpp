// Nothing refers to this file: its one registration is its only trace.
#include "link_probe.h"

namespace {
kado_test::LinkProbeRegistrar registrarS("static_only_module");
}
