// Every name in the front-end registries, checked against the table of
// registered module types: the name is known, registered once, and made by
// the factory of the module class the table gives.  Every component type of
// the engine composer, checked the same way against the composer's table.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "block_adaptive_mnr2.h"
#include "composer_kado.h"
#include "energy_silence_trace.h"
#include "fe_average_kado.h"
#include "fe_cell_norm_kado.h"
#include "fe_change_dim_kado.h"
#include "fe_core_kado.h"
#include "fe_example_kado.h"
#include "fe_matrix_multiply_kado.h"
#include "fe_om_adapt_kado.h"
#include "fe_pipeline_kado.h"
#include "fe_pitch_kado.h"
#include "fe_prod_cep_kado.h"
#include "fe_prod_fft_kado.h"
#include "fe_read_feat_kado.h"
#include "fe_stripsil_kado.h"
#include "fe_test_kado.h"
#include "fe_velt_kado.h"
#include "fe_write_feat_kado.h"
#include "frame_buffer_dump_kado.h"
#include "frame_buffer_fe_kado.h"
#include "object_factory_kado.h"

namespace {

// The registry is a static member of this base, so each product type P has a list of its own, and
// one name may stand in several lists.
template <class P>
using Base = Kado::ObjectFactoryBase<P, 0>;

// Whether factory makes module type C for products P.
template <class C, class P>
bool makes(Base<P> const* factory)
{
    // The cast succeeds only for a factory of exactly this kind, so the class is checked without
    // building a module. It needs the complete class type, hence the long list of module headers.
    return dynamic_cast<Kado::ObjectFactory<C, P, 0> const*>(factory) != nullptr;
}
// For modules registered through the FrontEndTrivial wrapper: the factory's class is then the
// wrapper around X, and makes<X, P> would answer false.
template <class X, class P>
bool makes_trivial(Base<P> const* factory)
{
    return makes<Kado::FrontEndTrivial<X>, P>(factory);
}

// name -> check of its factory; an empty check stands for a module class
// that this system does not have yet (its name may not be registered).
template <class P>
using Table = std::map<std::string, std::function<bool(Base<P> const*)>>;

// Compares both ways: first each registered factory against the table, then the table against the
// names seen. It returns void because the ASSERT macros need that; a failed one leaves this
// function, not the calling test.
template <class P>
void check_registry(Table<P> const& table)
{
    // The list is reached through a pointer, which is followed in the loop below.
    ASSERT_NE(Base<P>::prgptytM, nullptr);
    std::set<std::string> seen;
    for (Base<P> const* factory : *Base<P>::prgptytM) {
        std::string const& name = factory->get_name();
        SCOPED_TRACE(name);
        // insert reports false in second when the name is already in the set, which is how a
        // double registration shows.
        EXPECT_TRUE(seen.insert(name).second) << "registered twice";
        auto const entry = table.find(name);
        // This must stop the function, since entry is dereferenced next and would be the end
        // iterator for an unknown name.
        ASSERT_NE(entry, table.end()) << "not a registered module type name";
        // Calling an empty std::function throws std::bad_function_call. An entry without a check
        // is therefore skipped here and also in the second pass, where its absence is accepted.
        if (entry->second) {
            EXPECT_TRUE(entry->second(factory)) << "made by another class";
        }
    }
    for (auto const& entry : table) {
        if (entry.second) {
            // seen is a set, so the count is 0 or 1; duplicates were caught in the first pass.
            EXPECT_EQ(seen.count(entry.first), 1u) << entry.first << " missing";
        }
    }
}

// Most entries go through makes_trivial; om_wrap and pipeline use makes because their factories
// are registered for the class itself.
TEST(ModuleRegistryCensusTest, FloatFrontEnds)
{
    using P = Kado::FrontEnd<float>;
    Table<P> const table = {
        {"frame_buffer_FeFeatType", makes_trivial<Kado::FrameBufferFe<float>, P>},
        {"subrange_online", makes_trivial<Kado::FECtrlSubRangeOnline<float>, P>},
        {"subrange", makes_trivial<Kado::FECtrlSubRangeBatch<float>, P>},
        {"fusion", makes_trivial<Kado::FECtrlFusion<float>, P>},
        {"zero", makes_trivial<Kado::FECtrlZero<float>, P>},
        {"identity", makes_trivial<Kado::FECtrlIdentity<float>, P>},
        {"example_scale", makes_trivial<Kado::FEExampleScale, P>},
        {"example_window", makes_trivial<Kado::FEExampleWindow, P>},
        {"example_melbin", makes_trivial<Kado::FEExampleMelBin, P>},
        {"example_dct", makes_trivial<Kado::FEExampleDCT, P>},
        {"read_text", makes_trivial<Kado::FEExampleReadText, P>},
        {"lxfloat", makes_trivial<Kado::FECtrlLxFloat, P>},
        {"lxfloat_batch", makes_trivial<Kado::FECtrlLxFloatBatch, P>},
        {"om_wrap", makes<Kado::FEObsModelWrap<float>, P>},
        {"pipeline", makes<Kado::FEPipeline<float>, P>},
        {"matrix_mul", makes_trivial<Kado::MatrixMul, P>},
        {"write_feat", makes_trivial<Kado::WriteFeat, P>},
        {"read_feat", makes_trivial<Kado::ReadFeat, P>},
        {"averager", makes_trivial<Kado::Averager, P>},
        {"fe_test", makes_trivial<Kado::FeTest, P>},
        {"prod_fft", makes_trivial<Kado::ProdFFT, P>},
        {"prod_cep", makes_trivial<Kado::ProdCep, P>},
        {"cell_norm", makes_trivial<Kado::FENorm, P>},
        {"energy_silence_trace", makes_trivial<Kado::EnergySilenceTrace, P>},
        {"stripsil", makes_trivial<Kado::StripSil, P>},
        {"block_adaptive_mnr2", makes_trivial<Kado::BlockAdaptiveMnr2, P>},
        {"change_dim", makes_trivial<Kado::FeChangeDim<float>, P>},
        {"pitch_det", makes_trivial<Kado::PitchDet, P>},
        {"frame_buffer_dump", makes_trivial<Kado::FrameBufferDump, P>},
    };
    // A std::map silently drops a repeated key of its initializer list. If a name were typed
    // twice, the size would fall to 28 and show it; a new module needs both a line above and a new
    // count here.
    EXPECT_EQ(table.size(), 29u);
    check_registry<P>(table);
}

// zero, identity and pipeline appear here again with int classes; that is no duplicate, as this
// registry is separate from the float one.
TEST(ModuleRegistryCensusTest, IntFrontEnds)
{
    using P = Kado::FrontEnd<int>;
    Table<P> const table = {
        {"zero", makes_trivial<Kado::FECtrlZero<int>, P>},
        {"identity", makes_trivial<Kado::FECtrlIdentity<int>, P>},
        {"read_rank", makes_trivial<Kado::FECtrlReadRank, P>},
        {"read_top_rank", makes_trivial<Kado::FECtrlReadTopRank, P>},
        {"pipeline", makes<Kado::FEPipeline<int>, P>},
    };
    check_registry<P>(table);
}

// Where the composer finds the module of a component type.
enum class Made {
    itself,          // the composer builds a class of its own
    float_registry,  // the FrontEnd<float> registry holds the type's name
    int_registry,    // the FrontEnd<int> registry holds the type's name
    not_here,        // a registry name that no module of this system has yet
};

// The composer's table holds only type names, so the census records where each module comes from.
// Adding or removing a composer type means changing this map too.
TEST(ModuleRegistryCensusTest, ComposerComponentTypes)
{
    std::map<std::string, Made> const census = {
        {"pcm_connector", Made::itself},  // built with the task's connectors
        {"fe_pipeline", Made::not_here},  // a pipeline when the type is the name
        {"matrix_mul", Made::float_registry},
        {"prod_cep", Made::float_registry},
        {"prod_fft", Made::float_registry},
        {"emb_sigproc", Made::not_here},
        {"pitch_det", Made::float_registry},
        {"frame_buffer_dump", Made::float_registry},
        {"fe_test", Made::float_registry},
        {"averager", Made::float_registry},
        {"audio_file", Made::not_here},
        {"block_adaptive_mnr2", Made::itself},
        {"RLabelBQ", Made::itself},
        {"exp_model", Made::itself},
        {"spdet", Made::itself},
        {"spdet_block_avg", Made::itself},
        {"spdet_filter", Made::itself},
        {"spdet_mnr_filter", Made::itself},
        {"fmmi", Made::itself},
        {"frame_buffer_float", Made::itself},
        {"frame_buffer_short", Made::itself},
        {"energy_silence_trace", Made::itself},
        {"energy_trace", Made::itself},
        {"change_dim", Made::itself},
        {"fuser_assist", Made::itself},
        {"fuser_assist_fe", Made::itself},
        {"fuser", Made::itself},
        {"merger", Made::itself},
        {"ViteCore", Made::itself},
        {"stack", Made::itself},
        {"search_wrap", Made::itself},
        {"align_ctrl", Made::itself},
        {"fmllr_ctrl", Made::itself},
        {"read_top_rank", Made::int_registry},
        {"rank", Made::not_here},  // the observation-model registry is empty
    };
    std::set<std::string> seen;
    for (std::string const& type : Kado::Composer::component_types()) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(seen.insert(type).second) << "in the composer's table twice";
        auto const entry = census.find(type);
        // Records a failure and goes on, so one run lists every type the census lacks. The
        // continue also keeps the end iterator from being dereferenced below.
        if (entry == census.end()) {
            ADD_FAILURE() << "in the composer's table, not in the census";
            continue;
        }
        // Types marked itself get no registry check. change_dim, for example, is built by the
        // composer although the float registry has the name as well.
        if (entry->second == Made::float_registry) {
            EXPECT_NE(Base<Kado::FrontEnd<float>>::find_type(type), nullptr) << "not registered";
        } else if (entry->second == Made::int_registry) {
            EXPECT_NE(Base<Kado::FrontEnd<int>>::find_type(type), nullptr) << "not registered";
        } else if (entry->second == Made::not_here) {
            // The name must be absent from all three registries. Once a module is registered as
            // "emb_sigproc", say, this fails and tells the maintainer to mark the entry anew.
            EXPECT_EQ(Base<Kado::FrontEnd<float>>::find_type(type), nullptr) << "registered now";
            EXPECT_EQ(Base<Kado::FrontEnd<int>>::find_type(type), nullptr) << "registered now";
            EXPECT_EQ(Base<Kado::ObsModel<float>>::find_type(type), nullptr) << "registered now";
        }
    }
    // The other direction: an entry whose type has left the composer's table would go unnoticed in
    // the loop above.
    for (auto const& entry : census) {
        EXPECT_EQ(seen.count(entry.first), 1u)
            << entry.first << ": in the census, not in the composer's table";
    }
}

// Controls have a registry apart from the front ends: FEExampleScale is "example_scale" there and
// "example_scale_alt" here.
TEST(ModuleRegistryCensusTest, FloatControlFactories)
{
    using P = Kado::FrontEndCtrl<float>;
    Table<P> const table = {
        {"example_scale_alt",
         [](Base<P> const* factory) {
             // The cast is written out because makes() tests for ObjectFactory, while this factory
             // is a FECtrlFactory.
             return dynamic_cast<Kado::FECtrlFactory<Kado::FEExampleScale> const*>(factory) !=
                    nullptr;
         }},
    };
    check_registry<P>(table);
}

// Looking up a name in an empty registry has to give null, and the list itself must exist even
// though nothing is in it.
TEST(ModuleRegistryCensusTest, ObservationModelsHaveNone)
{
    // The extra parentheses keep the comma between the template arguments from being read as a
    // separator of macro arguments.
    EXPECT_EQ((Kado::ObjectFactoryBase<Kado::ObsModel<float>, 0>::find_type("uniform")), nullptr);
    // Stops the test on a null list, because the next line follows the pointer.
    ASSERT_NE((Kado::ObjectFactoryBase<Kado::ObsModel<float>, 0>::prgptytM), nullptr);
    EXPECT_TRUE((Kado::ObjectFactoryBase<Kado::ObsModel<float>, 0>::prgptytM->empty()));
}

}  // namespace
