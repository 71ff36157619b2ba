#include <gtest/gtest.h>

#include <algorithm>

#include "link_probe.h"

// The probe module is registered only by a static initialiser in a source
// file that nothing refers to; whole-archive linking must keep it.
TEST(StaticRegistration, TypeRegisteredOnlyByStaticInitialiserIsFound)
{
    const auto& names = kado_test::link_probe_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "static_only_module"), names.end());
}
