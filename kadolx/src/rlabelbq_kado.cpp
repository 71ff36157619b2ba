// RLabelBQ: configuration, model data, work areas, the gender weights and
// the speech and silence set-up.
#include "rlabelbq_kado.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include "binary_io_kado.h"
#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// One line through the library's default logger.
void LogS(LogLevelEnum level, std::string const& text)
{
    Logger* log = getLogger();
    if (log && log->iflog(level)) log->trace(level, "%s", text.c_str());
}

// A zeroed array of n elements; false when it cannot be allocated.
template <class T>
bool AllocS(std::unique_ptr<T[]>& p, int64_t n)
{
    p.reset();
    if (n < 0 || uint64_t(n) > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
    p.reset(new (std::nothrow) T[size_t(n)]());
    return p != nullptr;
}

// Rows of candidates start as 0, 1, 2, ...
void FillRowsS(uint32_t* rows, int32_t stride)
{
    for (int k = 0; k < RLabelBQ::cFramesM; ++k)
        for (int32_t i = 0; i < stride; ++i)
            rows[int64_t(k) * stride + i] = uint32_t(i);
}

// The formats of the configuration slots logged by init.
char const* const kConfigFormatsS[] = {
    "%d   L1_indx_rows ",      "%d    L1_indx_cols ",      "%d    L2_indx_rows ",
    "%d    L2_indx_cols ",     "%d    L3_indx_rows ",      "%d    L3_indx_cols ",
    "%d    priors_L1_size ",   "%d    priors_L2_size ",    "%d    priors_L3_size ",
    "%d    l1_map_size ",      "%d    l2_map_size ",       "%d    l3_map_size ",
    "%d    leafclasses_size ", "%d    phoneclasses_size ",
};

}  // namespace

int32_t RLabelBQStrideG(int64_t level1_cutoff, int64_t level2_cutoff, uint32_t largest_children,
                        int64_t n1, int64_t largest_level)
{
    int64_t const m = std::max<int64_t>({level1_cutoff, level2_cutoff, 0});
    int64_t const x = m + 4 * int64_t(largest_children);
    int64_t stride = 4 * (x / 4) + 4;
    stride = std::min(stride, std::max<int64_t>(largest_level, 0) + 4);
    stride = std::max(stride, n1 + 3);
    return static_cast<int32_t>(std::min<int64_t>(stride, std::numeric_limits<int32_t>::max()));
}

RLabelBQ::RLabelBQ()
    : fInitializedM(0),
      aiConfigM(),
      iAtomsM(0),
      iBandsM(0),
      iN1M(0),
      iN2M(0),
      iN3M(0),
      iStrideM(0),
      iNumLeavesM(0),
      iDimM(0),
      iLevel1CutoffM(0),
      iLevel2CutoffM(0),
      iRankCutoffM(0),
      iListLengthM(0),
      fDelta1M(10.0f),
      fDelta2M(10.0f),
      aiStatisticsM(),
      iFramesLabelledM(0),
      adGenderPriorM(),
      dGenderPersistenceM(0.0),
      dGenderPowerM(0.0),
      iClassesM(0),
      iSpdetSizeM(0),
      iEnableSpdetM(0)
{}

RLabelBQ::~RLabelBQ()
{
    if (fInitializedM) log_statistics();
    free_work_areas();
    for (ObjectBuilderHandle* handle : handlesM)
        ObjectBuilderReleaseG(handle);
}

void RLabelBQ::log_statistics()
{
    double const frames = iFramesLabelledM;
    double total = 0.0;
    LogS(INFO, "Frame avg. computed prots in each level:");
    for (int k = 0; k < 3; ++k) {
        double const average = double(aiStatisticsM[k]) / frames;
        total += average;
        LogS(INFO, SPrintf("%2d   %10.2f") << k << average);
    }
    LogS(INFO, SPrintf("Frame avg. computed prots total: %10.2f") << total);
    LogS(INFO, SPrintf("Frame avg. active leaves: %10.2f") << double(aiStatisticsM[3]) / frames);
}

long RLabelBQ::get_num_leaves() const
{
    KADO_ASSERT(fInitializedM);
    return iNumLeavesM;
}

uint32_t const* RLabelBQ::get_level2_candidates(int k) const
{
    return puLevel2CandidatesM.get() + int64_t(k) * iStrideM;
}

uint32_t const* RLabelBQ::get_level3_candidates(int k) const
{
    return puLevel3CandidatesM.get() + int64_t(k) * iStrideM;
}

bool RLabelBQ::read_cnfg(ParamSet const& params)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG("cnfg", params, "vector_int", true);
    if (handle->fail()) {
        ObjectBuilderReleaseG(handle);
        SetErrorSubG(errorInfoM, "RlabelBQ::read_cnfg: Unable to read config data 'cnfg'.", 3,
                     __FILE__, __LINE__);
        return false;
    }
    handlesM.push_back(handle);
    KadoLx::vector<int32_t> config;
    int64_t const size = handle->get_size();
    if (unpack_memory_kado(config, handle->get_data(), size) != size) {
        SetErrorSubG(errorInfoM, "RlabelBQ::read_cnfg: Unable to unpack config data 'cnfg'.", 3,
                     __FILE__, __LINE__);
        return false;
    }
    if (config.size() < size_t(cConfigSizeM)) {
        SetErrorSubG(errorInfoM,
                     SPrintf("RlabelBQ::read_cnfg: Config data 'cnfg' holds %d values, not %d.")
                         << static_cast<int>(config.size()) << int(cConfigSizeM),
                     3, __FILE__, __LINE__);
        return false;
    }
    std::copy(config.begin(), config.begin() + cConfigSizeM, aiConfigM);
    for (int slot = 0; slot < 14; ++slot)
        LogS(VERBOSE, SPrintf(kConfigFormatsS[slot]) << aiConfigM[slot]);
    return true;
}

template <class T>
bool RLabelBQ::read_object(ParamSet const& params, char const* name, char const* type,
                           char const* what, KadoLx::vector<T>& view)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG(name, params, type, true);
    if (handle->fail()) {
        ObjectBuilderReleaseG(handle);
        SetErrorSubG(errorInfoM, SPrintf("RlabelBQ(): Unable to read %s '%s'.") << what << name, 3,
                     __FILE__, __LINE__);
        return false;
    }
    handlesM.push_back(handle);
    int64_t const size = handle->get_size();
    if (unpack_memory_kado(view, handle->get_data(), size) != size) {
        SetErrorSubG(errorInfoM, SPrintf("RlabelBQ(): Unable to unpack %s '%s'.") << what << name,
                     3, __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool RLabelBQ::fail_check(char const* object, std::string const& detail)
{
    SetErrorSubG(errorInfoM,
                 SPrintf("RlabelBQ::init(): Model data '%s' does not fit 'cnfg': %s.")
                     << object << detail,
                 3, __FILE__, __LINE__);
    return false;
}

bool RLabelBQ::check_model()
{
    int64_t const n1 = iN1M, n2 = iN2M, n3 = iN3M, d = iDimM, b = iBandsM, a = iAtomsM;
    if (n1 < 1 || n2 < 1 || n3 < 1 || iNumLeavesM < 1 || d < 1 || b < 1 || a < 1)
        return fail_check("cnfg", "N1 " + std::to_string(n1) + ", N2 " + std::to_string(n2) +
                                      ", N3 " + std::to_string(n3) + ", leaves " +
                                      std::to_string(iNumLeavesM) + ", D " + std::to_string(d) +
                                      ", B " + std::to_string(b) + ", A " + std::to_string(a) +
                                      ": every size must be at least 1");
    if (iNumLeavesM > cLeafLimitM)
        return fail_check("cnfg", std::to_string(iNumLeavesM) + " leaves, more than ranks hold");
    int64_t const w = d / b, r = d % b;
    if (!(r == 0 && w >= 1 && w <= 3) && d != 2 * b - 1)
        return fail_check(
            "cnfg", "no band layout for D " + std::to_string(d) + " and B " + std::to_string(b));
    if (iLevel1CutoffM < 0 || iLevel2CutoffM < 0)
        return fail_check(
            "cnfg", "negative cut-off " + std::to_string(std::min(iLevel1CutoffM, iLevel2CutoffM)));
    struct Table {
        char const* name;
        size_t size;
        int64_t expected;
    } const tables[] = {
        {"a", atomConstM.size(), b * a},
        {"b", atomCoefM.size(), d * a},
        {"c", atomOffsetM.size(), d * a},
        {"l1.inx", level1IndexM.size(), n1 * b},
        {"l2.inx", level2IndexM.size(), n2 * b},
        {"l3.inx", level3IndexM.size(), n3 * b},
        {"l1.pr", level1PriorsM.size(), n1},
        {"l2.pr", level2PriorsM.size(), n2},
        {"l3.pr", level3PriorsM.size(), n3},
        {"l1.map", size_t(level1MapM.get_source_count()), n1},
        {"l2.map", size_t(level2MapM.get_source_count()), n2},
        {"l3.map", size_t(level3MapM.get_source_count()), n3},
    };
    for (Table const& t : tables)
        if (int64_t(t.size) != t.expected)
            return fail_check(
                t.name, std::to_string(t.size) + " values, expected " + std::to_string(t.expected));
    struct Index {
        char const* name;
        KadoLx::vector<unsigned char> const* bytes;
    } const indexes[] = {
        {"l1.inx", &level1IndexM}, {"l2.inx", &level2IndexM}, {"l3.inx", &level3IndexM}};
    for (Index const& index : indexes)
        for (size_t i = 0; i < index.bytes->size(); ++i)
            if ((*index.bytes)[i] >= a)
                return fail_check(index.name, "atom index " + std::to_string((*index.bytes)[i]) +
                                                  " at " + std::to_string(i) + ", A is " +
                                                  std::to_string(a));
    struct Children {
        char const* name;
        Velt::Many2OneMapLite const* map;
        int64_t expected;
    } const children[] = {{"l1.map", &level1MapM, n2}, {"l2.map", &level2MapM, n3}};
    for (Children const& c : children) {
        uint32_t const* counts = c.map->get_counts();
        for (int32_t i = 0; i < c.map->get_source_count(); ++i)
            if (int32_t(counts[i]) < 0)
                return fail_check(c.name, "negative child count at " + std::to_string(i));
        if (c.map->get_target_count() != c.expected)
            return fail_check(c.name, "child counts sum to " +
                                          std::to_string(c.map->get_target_count()) +
                                          ", expected " + std::to_string(c.expected));
    }
    uint32_t const* leaves = level3MapM.get_targets();
    for (int32_t i = 0; i < level3MapM.get_source_count(); ++i)
        if (leaves[i] >= uint32_t(iNumLeavesM))
            return fail_check("l3.map", "leaf id " + std::to_string(int32_t(leaves[i])) + " at " +
                                            std::to_string(i) + ", leaves " +
                                            std::to_string(iNumLeavesM));
    return true;
}

bool RLabelBQ::allocate_work_areas()
{
    int64_t const row4 = int64_t(cFramesM) * iStrideM;
    int64_t const atoms = int64_t(iBandsM) * iAtomsM;
    bool ok = AllocS(pfLevel3ScoresM, row4) && AllocS(puLevel3CandidatesM, row4) &&
              AllocS(piLevel3CountsM, cFramesM) && AllocS(pfLeafScoresM, iNumLeavesM) &&
              AllocS(puLeafIdsM, iNumLeavesM) && AllocS(puLeafOrderM, iNumLeavesM) &&
              AllocS(pfLevel1ScoresM, row4) && AllocS(puLevel1ShortListM, iN1M) &&
              AllocS(pfLevel2ScoresM, row4) && AllocS(puLevel2ShortListM, iN2M) &&
              AllocS(puLevel2CandidatesM, row4);
    for (int k = 0; ok && k < cFramesM; ++k)
        ok = AllocS(apfAtomsM[k], atoms);
    ok = ok && AllocS(piLevel2CountsM, cFramesM) && AllocS(pfBestM, cFramesM) &&
         AllocS(puLevel1IdsM, iN1M);
    if (!ok) return false;
    FillRowsS(puLevel3CandidatesM.get(), iStrideM);
    FillRowsS(puLevel2CandidatesM.get(), iStrideM);
    for (int32_t i = 0; i < iN1M; ++i)
        puLevel1IdsM[size_t(i)] = uint32_t(i);
    return true;
}

void RLabelBQ::free_work_areas()
{
    pfLevel3ScoresM.reset();
    puLevel3CandidatesM.reset();
    piLevel3CountsM.reset();
    pfLeafScoresM.reset();
    puLeafIdsM.reset();
    puLeafOrderM.reset();
    pfLevel1ScoresM.reset();
    puLevel1ShortListM.reset();
    pfLevel2ScoresM.reset();
    puLevel2ShortListM.reset();
    puLevel2CandidatesM.reset();
    for (auto& atoms : apfAtomsM)
        atoms.reset();
    piLevel2CountsM.reset();
    pfBestM.reset();
    puLevel1IdsM.reset();
    pfClassBucketsM.reset();
}

bool RLabelBQ::allocate_spdet_buckets()
{
    return AllocS(pfClassBucketsM, int64_t(iClassesM) * iStrideM);
}

void RLabelBQ::build_gender_weights()
{
    for (int i = 0; i < cGenderBinsM; ++i) {
        double const x = double(i) / cGenderBinsM + 0.025;
        double const xg = std::pow(x, dGenderPowerM);
        pdGenderWeightsM[size_t(i)] = std::log(xg / (xg + std::pow(1.0 - x, dGenderPowerM)));
    }
}

bool RLabelBQ::read_gender_map(ParamSet const& params)
{
    bool ok = false;
    try {
        ok = read_velt_file_kado(genderMapM, szGenderMapM, nullptr);
    } catch (std::exception const&) {
        ok = false;
    }
    // One gender (0, 1 or 2) for every level-3 prototype.
    if (ok && genderMapM.size() != size_t(iN3M)) ok = false;
    for (size_t i = 0; ok && i < genderMapM.size(); ++i)
        ok = genderMapM[i] >= 0 && genderMapM[i] <= 2;
    if (!ok) {
        drop_vector_kado(genderMapM);
        LogS(ERROR, SPrintf("ObsModelRlabelBQ(): Unable to read gender map: %s") << szGenderMapM);
        return false;
    }
    adGenderPriorM[0] = adGenderPriorM[1] = 0.5;
    adGenderPriorM[2] = 0.0;
    double const p = params.find_float("genderPersistence", 100.0);
    dGenderPersistenceM = p / (p + 1.0);
    dGenderPowerM = params.find_float("gpow", 6.0);
    if (!AllocS(pdGenderWeightsM, cGenderBinsM)) {
        SetErrorSubG(errorInfoM, "RlabelBQ(): Unable to allocate memory.", 12, __FILE__, __LINE__);
        return false;
    }
    build_gender_weights();
    return true;
}

bool RLabelBQ::init_SpSilDetect(ParamSet const& params)
{
    iEnableSpdetM = params.find_int("enable_spdet", 0);
    if (iEnableSpdetM == 0) return true;
    ObjectBuilderHandle* handle =
        ObjectBuilderCreateG("prot2class", params, "vector_unsigned_char", true);
    if (handle->fail()) {
        ObjectBuilderReleaseG(handle);
        SetErrorSubG(errorInfoM, "RlabelBQ::init_SpSilDetect: Unable to read data 'prot2class'.", 3,
                     __FILE__, __LINE__);
        return false;
    }
    handlesM.push_back(handle);
    int64_t const size = handle->get_size();
    if (unpack_memory_kado(prot2classM, handle->get_data(), size) != size ||
        prot2classM.size() != size_t(iN3M)) {
        SetErrorSubG(errorInfoM, "RlabelBQ::init_SpSilDetect: Invalid size for prot2class.", 3,
                     __FILE__, __LINE__);
        return false;
    }
    iClassesM = 1 + *std::max_element(prot2classM.begin(), prot2classM.end());
    iSpdetSizeM = 3 * iClassesM;
    int64_t const per_frame = int64_t(cFramesM) * iClassesM;
    if (!AllocS(piListLengthsM, cFramesM) || !AllocS(pfWorstScoresM, cFramesM) ||
        !allocate_spdet_buckets() || !AllocS(piClassFillM, iClassesM) ||
        !AllocS(pfClassCountsM, per_frame) || !AllocS(pfClassLogSumsM, per_frame)) {
        SetErrorSubG(errorInfoM, "RlabelBQ(): Unable to allocate memory.", 12, __FILE__, __LINE__);
        return false;
    }
    lookupM.init();
    return true;
}

bool RLabelBQ::init(ParamSet const& params)
{
    fInitializedM = 1;
    if (!read_cnfg(params)) {
        SetErrorSubG(errorInfoM, "RlabelBQ::init(): Unable to read config file.", 13, __FILE__,
                     __LINE__);
        return false;
    }
    for (int64_t& counter : aiStatisticsM)
        counter = 0;
    iFramesLabelledM = 0;
    iN1M = aiConfigM[0];
    iN2M = aiConfigM[2];
    iN3M = aiConfigM[4];
    iNumLeavesM = aiConfigM[13];
    iBandsM = aiConfigM[18];
    iDimM = aiConfigM[19];
    iAtomsM = aiConfigM[20];
    iLevel1CutoffM = params.find_int("level1_cutoff", aiConfigM[21]);
    iLevel2CutoffM = params.find_int("level2_cutoff", aiConfigM[23]);

    struct Map {
        char const* prefix;
        char const* message;
    } const maps[] = {{"l1", "RlabelBQ(): Unable to read L1 map."},
                      {"l2", "RlabelBQ(): Unable to read L2 map."},
                      {"l3", "RlabelBQ(): Unable to read L3 map."}};
    for (int level = 0; level < 3; ++level) {
        ParamSet const view(params, maps[level].prefix, true);
        bool const ok = level == 0   ? level1MapM.init(view)
                        : level == 1 ? level2MapM.init(view)
                                     : level3MapM.init(view);
        if (!ok) {
            SetErrorSubG(errorInfoM, maps[level].message, 3, __FILE__, __LINE__);
            return false;
        }
    }
    iStrideM =
        RLabelBQStrideG(iLevel1CutoffM, iLevel2CutoffM,
                        std::max(level1MapM.get_largest_count(), level2MapM.get_largest_count()),
                        iN1M, std::max({iN1M, iN2M, iN3M}));

    if (!read_object(params, "a", "vector_float", "band prior data", atomConstM) ||
        !read_object(params, "b", "vector_float", "band var data", atomCoefM) ||
        !read_object(params, "c", "vector_float", "band mean data", atomOffsetM) ||
        !read_object(params, "l1.inx", "vector_unsigned_char", "L1 index data", level1IndexM) ||
        !read_object(params, "l2.inx", "vector_unsigned_char", "L2 index data", level2IndexM) ||
        !read_object(params, "l3.inx", "vector_unsigned_char", "L3 index data", level3IndexM) ||
        !read_object(params, "l1.pr", "vector_float", "L1 prior data", level1PriorsM) ||
        !read_object(params, "l2.pr", "vector_float", "L2 prior data", level2PriorsM) ||
        !read_object(params, "l3.pr", "vector_float", "L3 prior data", level3PriorsM))
        return false;
    // Every size below comes from "cnfg"; the work areas rely on them.
    if (!check_model()) return false;

    iRankCutoffM = aiConfigM[14];
    if (!sorterM.init(iStrideM) || !allocate_work_areas()) {
        SetErrorSubG(errorInfoM, "RlabelBQ(): Unable to allocate memory.", 12, __FILE__, __LINE__);
        return false;
    }

    szGenderMapM = params.find_filename("bqmapg", "");
    if (szGenderMapM.empty())
        LogS(INFO, "GI labeling");
    else if (!read_gender_map(params))
        return false;

    fDelta1M = static_cast<float>(params.find_float("delta_1", 10.0));
    fDelta2M = static_cast<float>(params.find_float("delta_2", 10.0));
    iRankCutoffM = params.find_int("rank_cutoff", iRankCutoffM);
    if (iRankCutoffM < 0) return fail_check("rank_cutoff", "negative value");
    iListLengthM = iRankCutoffM != 0 ? iRankCutoffM : iNumLeavesM;

    if (!init_SpSilDetect(params)) {
        SetErrorSubG(errorInfoM, "RlabelBQ::init(): Unable to init speech detection.", 13, __FILE__,
                     __LINE__);
        return false;
    }
    return true;
}

bool RLabelBQ::set_params(ParamSet const& params)
{
    iLevel1CutoffM = params.find_int("level1_cutoff", iLevel1CutoffM);
    iLevel2CutoffM = params.find_int("level2_cutoff", iLevel2CutoffM);
    if (has_gender_map()) {
        double const none = std::numeric_limits<double>::quiet_NaN();
        double const p = params.find_float("genderPersistence", none);
        if (!std::isnan(p)) dGenderPersistenceM = p / (p + 1.0);
        double const g = params.find_float("gpow", none);
        if (!std::isnan(g) && pdGenderWeightsM) {
            dGenderPowerM = g;
            build_gender_weights();
        }
    }
    fDelta1M = static_cast<float>(params.find_float("delta_1", fDelta1M));
    fDelta2M = static_cast<float>(params.find_float("delta_2", fDelta2M));

    // The users sized their rows by the list length of init.
    int32_t const rank_cutoff = params.find_int("rank_cutoff", iRankCutoffM);
    int64_t const reported = rank_cutoff != 0 ? rank_cutoff : iNumLeavesM;
    if (rank_cutoff < 0) {
        LogS(WARNING, SPrintf("RlabelBQ::set_params(): rank_cutoff %d is negative; %d kept")
                          << rank_cutoff << iRankCutoffM);
    } else if (reported > iListLengthM) {
        LogS(WARNING, SPrintf("RlabelBQ::set_params(): rank_cutoff %d exceeds the list "
                              "length %d of init; clamped")
                          << rank_cutoff << iListLengthM);
        iRankCutoffM = iListLengthM;
    } else {
        iRankCutoffM = rank_cutoff;
    }

    int32_t const stride =
        RLabelBQStrideG(iLevel1CutoffM, iLevel2CutoffM,
                        std::max(level1MapM.get_largest_count(), level2MapM.get_largest_count()),
                        iN1M, std::max({iN1M, iN2M, iN3M}));
    if (iStrideM >= stride) return true;
    iStrideM = stride;
    if (!fInitializedM) return true;
    free_work_areas();
    if (!sorterM.init(iStrideM) || !allocate_work_areas() ||
        (iClassesM > 0 && !allocate_spdet_buckets())) {
        SetErrorSubG(errorInfoM, "RlabelBQ(): Unable to allocate memory.", 12, __FILE__, __LINE__);
        return false;
    }
    return true;
}

}  // namespace Kado
