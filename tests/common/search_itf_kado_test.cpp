// Search-control defaults.
#include <gtest/gtest.h>

#include "param_set_kado.h"
#include "scripted_log.h"
#include "search_itf_kado.h"

namespace {

// The least a search must provide; every vocabulary operation is left to
// the defaults.
class BareSearch : public Kado::SearchCtrl<float> {
public:
    BareSearch() : Kado::SearchCtrl<float>(Kado::ParamSet()) {}
    int process_frames(int, bool) override { return 0; }
    bool get_result(Kado::SearchResult<float>&, int) override { return false; }
    bool open_segment(Kado::ParamSet const&) override { return true; }
    void close_segment() override {}
    int get_buffered_frame_count() override { return 0; }
    // Gives the address of a public member, so the test can check by identity which set a call
    // reaches.
    Kado::ParamSet* get_properties() override { return &propertiesM; }
    Kado::Logger& logger() { return loggerM; }
    Kado::ParamSet propertiesM;
};

TEST(SearchCtrl, VocabularyOperationsDefaultToFalse)
{
    // Done before the search is built, because its base holds a logger.
    kado_test::ensure_master_logger();
    BareSearch search;
    Kado::ParamSet params;
    Kado::ParamSet vocabulary;
    EXPECT_FALSE(search.define_vocabulary(0, params, vocabulary));
    EXPECT_FALSE(search.unload_vocabulary(0, params));
    EXPECT_FALSE(search.enable_vocabulary(0, params, 1, 1));
    EXPECT_FALSE(search.disable_vocabulary(0));
    EXPECT_FALSE(search.disable_all());
    EXPECT_FALSE(search.print_lattice(params));
    EXPECT_FALSE(search.print_nbest(params));
    // A non-null start value that is never dereferenced. It shows that get_dictionary() resets its
    // output to null even though it answers false.
    Kado::Dictionary<short>* dictionary = reinterpret_cast<Kado::Dictionary<short>*>(&search);
    EXPECT_FALSE(search.get_dictionary(3, dictionary));
    EXPECT_EQ(nullptr, dictionary);
    // Silent: no error recorded.
    EXPECT_EQ(0, search.get_error_info().get_code());
    EXPECT_TRUE(vocabulary.empty());

    // The same object seen as a plain control, which is how code that knows nothing of searches
    // would use it.
    Kado::CtrlBase& ctrl = search;
    // A search is not computed like other controls: the call answers with an error status but
    // leaves the error code at 0.
    EXPECT_EQ(Kado::statusErrE, ctrl.compute(true, false));
    EXPECT_EQ(0, ctrl.get_error_info().get_code());
    // The qualified call picks the SearchItf version; both routes must lead to one error object,
    // so the addresses are compared.
    EXPECT_EQ(&search.Kado::SearchItf<float>::get_error_info(), &ctrl.get_error_info());
    Kado::ParamSet state;
    EXPECT_TRUE(ctrl.get_state(state));
    // The const reference selects the const overload, which must reach the same set as the
    // override.
    EXPECT_EQ(&search.propertiesM, static_cast<Kado::CtrlBase const&>(search).get_properties());
    EXPECT_EQ("Search", search.logger().get_name());
}

}  // namespace
