// Each layer that registers types is linked whole: a type registered only by
// a static initialiser of that layer, which nothing in this program refers
// to, is still found in its registry.
#include <gtest/gtest.h>

#include <string>

#include "front_end_kado.h"
#include "object_factory_kado.h"

namespace {

struct LayerRegistration {
    const char* layer;
    const char* frontEndType;
};

const LayerRegistration kRegistrations[] = {
    {"kado_runtime", "frame_buffer_FeFeatType"},
    {"kado_frontend", "change_dim"},
};

TEST(StaticRegistration, EachRegisteringLayerKeepsItsTypes)
{
    for (LayerRegistration const& r : kRegistrations) {
        EXPECT_NE(nullptr,
                  (Kado::ObjectFactoryBasic<Kado::FrontEnd<float>, 0>::find_type(r.frontEndType)))
            << r.layer << ": " << r.frontEndType;
    }
}

}  // namespace
