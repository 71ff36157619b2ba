// The search wrap over two recording searches, on arbitrary sequences of
// grammar operations: define, enable, disable, unload and disable_all over
// handles of both kinds, with "package_type" and "search_type" values that
// are missing, wrong or right, and searches that refuse on request.  After
// every step the wrap's list holds only handles that the active search has
// enabled, each once, and no kind is active exactly when the list is empty.
//
// Input: steps of three bytes: the operation (low 3 bits) with the
// searches' refusals (bits 3..7), the handle (low 3 bits), the type choice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "basic_search_result.h"
#include "quiet_master_logger.h"
#include "recording_search.h"
#include "search_wrap_kado.h"

namespace {
namespace search_wrap_routing {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

char const* const kPackageTypes[] = {nullptr,     "viterbi_televit", "slm_stack",
                                     "fsg_stack", "stack",           ""};
constexpr size_t kPackageTypeCount = sizeof kPackageTypes / sizeof kPackageTypes[0];
// The search types an enable or unload may carry; "right" is the kind the
// wrap recorded for the handle.
char const* const kSearchTypes[] = {nullptr, "right", "1", "2", "0", "3", "-1", "two", ""};
constexpr size_t kSearchTypeCount = sizeof kSearchTypes / sizeof kSearchTypes[0];

class CountingSearch : public kado_test::RecordingSearch {
public:
    int process_frames(int, bool) override { return 1; }
};

void SetRefusals(CountingSearch& search, unsigned bits)
{
    search.define.refuse = (bits & 1u) != 0;
    search.enable.refuse = (bits & 2u) != 0;
    search.unload.refuse = (bits & 4u) != 0;
    search.disable_all_refusal.refuse = (bits & 8u) != 0;
}

void CheckInvariants(Kado::SearchWrap& wrap, CountingSearch const& viterbi,
                     CountingSearch const& stack)
{
    std::vector<int> const& enabled = wrap.enabled();
    Check((wrap.active_type() == Kado::SearchWrap::searchNoneE) == enabled.empty());
    CountingSearch const* active = nullptr;
    if (wrap.active_type() == Kado::SearchWrap::searchViterbiE) active = &viterbi;
    if (wrap.active_type() == Kado::SearchWrap::searchStackE) active = &stack;
    Check(enabled.empty() || active != nullptr);
    for (size_t i = 0; i < enabled.size(); ++i) {
        Check(active->enabled.count(enabled[i]) == 1);
        Check(std::count(enabled.begin(), enabled.end(), enabled[i]) == 1);
    }
    // Frames go to the active search, or are refused without one.
    int const rc = wrap.process_frames(1, false);
    Check(rc == (active ? 1 : -2));
}

}  // namespace search_wrap_routing
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    using namespace search_wrap_routing;
    kado_test::quiet_master_logger();
    auto* viterbi = new CountingSearch;
    auto* stack = new CountingSearch;
    Kado::SearchWrap wrap;
    wrap.adopt(std::unique_ptr<Kado::SearchCtrl<float>>(viterbi),
               std::unique_ptr<Kado::SearchCtrl<float>>(stack));
    for (size_t at = 0; at + 3 <= size && at < 3 * 256; at += 3) {
        unsigned const op = data[at] & 7u;
        unsigned const refusals = data[at] >> 3;
        SetRefusals(*viterbi, refusals & 0xfu);
        SetRefusals(*stack, (refusals & 0x10u) ? 0xfu : 0u);
        int const handle = data[at + 1] & 7;
        unsigned const choice = data[at + 2];
        Kado::ParamSet params;
        char const* searchType = kSearchTypes[choice % kSearchTypeCount];
        if (searchType && std::string(searchType) == "right") {
            params.insert("search_type", static_cast<int>(wrap.type_of(handle)));
        } else if (searchType) {
            params.insert("search_type", searchType);
        }
        switch (op) {
            case 0:
            case 1: {
                Kado::ParamSet package;
                char const* type = kPackageTypes[choice % kPackageTypeCount];
                if (type) package.insert("package_type", type);
                Kado::ParamSet out(package);
                bool const ok = wrap.define_vocabulary(handle, package, out);
                if (ok) Check(out.find_int("search_type", 0) == wrap.type_of(handle));
                break;
            }
            case 2:
            case 3: {
                bool const ok = wrap.enable_vocabulary(handle, params, 1, 1);
                if (ok)
                    Check(std::find(wrap.enabled().begin(), wrap.enabled().end(), handle) !=
                          wrap.enabled().end());
                break;
            }
            case 4: {
                bool const ok = wrap.disable_vocabulary(handle);
                if (ok)
                    Check(std::find(wrap.enabled().begin(), wrap.enabled().end(), handle) ==
                          wrap.enabled().end());
                break;
            }
            case 5:
                // The engine disables a grammar before it unloads it.
                if (wrap.disable_vocabulary(handle)) wrap.unload_vocabulary(handle, params);
                break;
            case 6: {
                bool const ok = wrap.disable_all();
                if (ok) Check(wrap.enabled().empty());
                break;
            }
            default: {
                Kado::Dictionary<short>* dictionary = nullptr;
                wrap.get_dictionary(handle, dictionary);
                Kado::BasicSearchResult<float> result;
                wrap.get_result(result, 1);
                break;
            }
        }
        CheckInvariants(wrap, *viterbi, *stack);
    }
    return 0;
}
