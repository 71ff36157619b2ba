/*
 * Stores a state alignment in a binary file and loads it back. Both directions use the same
 * layout: a header, a table of speech runs, then one path entry per speech frame, either a single
 * state/observation pair or a list of pairs with probabilities. The public entry points wrap
 * worker methods and turn their exceptions into an error record and a false return. The writer
 * settles that there is data and a known algorithm before it opens the file. The reader builds
 * everything in locals, cross-checks run table, frame count and path, and replaces the members
 * last.
 */
#include "state_posteriors_io_kado.h"

#include <exception>
#include <fstream>
#include <new>

#include "state_posteriors_alpha_impl_kado.h"

namespace Kado {

namespace {

// The most frames an alignment file may describe: some 46 hours at 100
// frames a second.
int const kMaxAlignedFramesC = 1 << 24;

// A null err is allowed throughout: the failure then shows only in the caller's false return.
void Record(ErrorInfo* err, std::string const& text, int code, char const* file, int line)
{
    if (err) SetErrorSubG(*err, text, code, file, line);
}

bool InputGood(std::istream& is, ErrorInfo* err)
{
    if (is.good()) return true;
    Record(err, "Error: Status of input stream is not \".good()\"", errorGenericE, KADO_HERE);
    return false;
}

bool OutputGood(std::ostream& os, ErrorInfo* err)
{
    if (os.good()) return true;
    Record(err, "Error: Status of output stream is not \".good()\"", errorGenericE, KADO_HERE);
    return false;
}

// Shared by both element writers, so state comes before observation in either format. The two
// read_kado overloads depend on that order, since no field carries a tag.
bool WriteIndexes(int state, int obs, std::ostream& os, bool little, ErrorInfo* err)
{
    if (!WriteIntG(os, state, false, little)) {
        Record(err, "Error while writing state index.", errorGenericE, KADO_HERE);
        return false;
    }
    if (!WriteIntG(os, obs, false, little)) {
        Record(err, "Error while writing observation (leaf) index.", errorGenericE, KADO_HERE);
        return false;
    }
    return true;
}

}  // namespace

bool read_kado(viterbiElem<int>& e, std::istream& is, bool little, ErrorInfo* err)
{
    if (!InputGood(is, err)) return false;
    e.state = ReadIntG(is, nullptr, little);
    e.obs = ReadIntG(is, nullptr, little);
    return true;
}

bool write_kado(viterbiElem<int> const& e, std::ostream& os, bool little, ErrorInfo* err)
{
    if (!OutputGood(os, err)) return false;
    return WriteIndexes(e.state, e.obs, os, little, err);
}

// The fields must be read in the order the matching write_kado emits them: state, observation,
// probability.
bool read_kado(fwbwElem<int, float>& e, std::istream& is, bool little, ErrorInfo* err)
{
    if (!InputGood(is, err)) return false;
    e.state = ReadIntG(is, nullptr, little);
    e.obs = ReadIntG(is, nullptr, little);
    e.prob = ReadFloatG(is, nullptr, little);
    return true;
}

bool write_kado(fwbwElem<int, float> const& e, std::ostream& os, bool little, ErrorInfo* err)
{
    if (!OutputGood(os, err)) return false;
    // WriteIndexes has already recorded its own error when it returns false, so nothing is added
    // here.
    if (!WriteIndexes(e.state, e.obs, os, little, err)) return false;
    if (!WriteFloatG(os, e.prob, false, little)) {
        Record(err, "Error while writing the item's probability.", errorGenericE, KADO_HERE);
        return false;
    }
    return true;
}

// Runs write_file_sub and keeps standard exceptions from reaching the caller. Each handler records
// its text and falls through to the common return false.
template <class G>
bool StatePost<G>::write_file_kado(std::string const& path, EndianType endian,
                                   ParamSet const* header, ErrorInfo* info)
{
    try {
        return write_file_sub(path, endian, header, info);
    } catch (std::bad_alloc const&) {
        // bad_alloc derives from std::exception, so its handler has to come first; otherwise
        // memory failures would be reported with the generic code.
        Record(info, "Out of memory while writing the alignment file.", errorNoMemoryE, KADO_HERE);
    } catch (std::exception const& e) {
        Record(info, e.what(), errorGenericE, KADO_HERE);
    }
    return false;
}

template <class G>
bool StatePost<G>::write_file_sub(std::string const& path, EndianType endian,
                                  ParamSet const* header, ErrorInfo* info)
{
    // This test and the switch below come before the file is opened, because opening truncates: a
    // refused call leaves an existing file at that path as it was. It also guarantees at least one
    // frame, which the accesses to real2spM[0] and real2spM[n - 1] rely on.
    if (real2spM.empty()) {
        Record(info, "No Data has been used for alignment. cannot write file.", errorStepFailedE,
               KADO_HERE);
        return false;
    }
    char const* type = nullptr;
    // The algorithm code selects the type string for the header; -1 means not determined yet. The
    // reader compares this string with the one it expects for the algorithm named in the header.
    switch (algorithmM) {
        case 0:
            type = kAlignUniformTypeC;
            break;
        case 1:
            type = kAlignFwbwTypeC;
            break;
        case 2:
            type = kAlignViterbiTypeC;
            break;
        case -1:
            Record(
                info,
                SPrintf("Alignment algorithm type (%s) has not been determined yet. Cannot write "
                        "alignment.")
                    << algorithmNameM,
                errorInvalidValueE, KADO_HERE);
            return false;
        default:
            Record(info,
                   SPrintf("Alignment algorithm type (%s) is unknown/unsupported. Cannot write "
                           "alignment.")
                       << algorithmNameM,
                   errorInvalidValueE, KADO_HERE);
            return false;
    }
    std::ofstream os(path.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!os.good()) {
        Record(info,
               SPrintf("Error: Status of output stream after opening (%s) is not \".good()\"")
                   << path,
               errorGenericE, KADO_HERE);
        return false;
    }
    bool const little = IsLittleEndian(endian);
    if (!write_header(os, type, 1, little, header, info)) return false;

    // The speech runs.
    int const n = int(real2spM.size());
    // table[0] holds run starts and table[1] run ends, each end one past the last speech frame.
    // The first pair is not a run but a head: -1 and the frame count n.
    KadoLx::vector<KadoLx::vector<int>> table(2);
    table[0].push_back(-1);
    table[1].push_back(n);
    // With as many path entries as frames, the head pair stands alone, which the reader takes as
    // all frames being speech. Otherwise a run starts or ends wherever the sign of real2spM
    // changes. For real2spM = {-1, 0, 1, -1, 2} the starts become {-1, 1, 4} and the ends {5, 3,
    // 5}.
    if (pathM.size() != real2spM.size()) {
        // Frame 0 has no predecessor for the loop to compare with, so a run beginning there is
        // opened by hand.
        if (real2spM[0] >= 0) table[0].push_back(0);
        for (int i = 1; i < n; ++i) {
            bool const speech = real2spM[size_t(i)] >= 0;
            bool const before = real2spM[size_t(i - 1)] >= 0;
            if (speech && !before) table[0].push_back(i);
            if (!speech && before) table[1].push_back(i);
        }
        // A run that reaches the last frame sees no change of sign after it. Without this closing
        // entry the two vectors would differ in length and the reader would reject the table.
        if (real2spM[size_t(n - 1)] >= 0) table[1].push_back(n);
    }
    if (!write_vector_select_kado(table, TrueType(), os, little, info)) return false;

    // Only this algorithm stores several weighted items per frame; a frame without items becomes
    // an empty list, so the outer count stays equal to the path length.
    if (algorithmM == 1) {
        KadoLx::vector<KadoLx::vector<fwbwElem<int, float>>> items(pathM.size());
        for (size_t h = 0; h < pathM.size(); ++h) {
            for (AlignElem const& item : pathM[h].items) {
                fwbwElem<int, float> e;
                e.state = item.state;
                e.obs = item.obs;
                e.prob = item.prob;
                items[h].push_back(e);
            }
        }
        if (!write_vector_select_kado(items, TrueType(), os, little, info)) return false;
    } else {
        // The other algorithms keep just the first item of each frame, and its probability is not
        // stored.
        KadoLx::vector<viterbiElem<int>> items(pathM.size());
        for (size_t h = 0; h < pathM.size(); ++h) {
            // Skipping leaves the element as the vector created it. It still takes its place, so
            // later entries stay lined up with their speech frames.
            if (pathM[h].items.empty()) continue;
            items[h].state = pathM[h].items[0].state;
            items[h].obs = pathM[h].items[0].obs;
        }
        if (!write_vector_select_kado(items, TrueType(), os, little, info)) return false;
    }
    // Pushes buffered bytes out first, so that a failure to write them shows in the test that
    // follows.
    os.flush();
    if (!os.good()) {
        Record(info,
               SPrintf("Error: Status of output stream after writing (%s) is not \".good()\"")
                   << path,
               errorGenericE, KADO_HERE);
        return false;
    }
    return true;
}

template <class G>
bool StatePost<G>::read_file_kado(std::string const& path, ParamSet* header, ErrorInfo* info)
{
    try {
        return read_file_sub(path, header, info);
    } catch (std::bad_alloc const&) {
        Record(info, "Out of memory while reading the alignment file.", errorNoMemoryE, KADO_HERE);
    } catch (std::exception const& e) {
        Record(info, e.what(), errorGenericE, KADO_HERE);
    }
    return false;
}

template <class G>
bool StatePost<G>::read_file_sub(std::string const& path, ParamSet* header, ErrorInfo* info)
{
    std::ifstream is(path.c_str(), std::ios::in | std::ios::binary);
    if (!is.good()) {
        Record(info,
               SPrintf("Error: Status of input stream after opening (%s) is not \".good()\"")
                   << path,
               errorGenericE, KADO_HERE);
        return false;
    }
    std::string type;
    bool little = true;
    ParamSet params;
    if (!read_header(is, type, little, &params, info)) return false;
    // The caller's header is filled before the remaining checks, so it may hold the file's
    // parameters even when the call returns false.
    if (header) *header = params;
    std::string const algorithm = params.find_string_must("alignment_algorithm");
    // The file states its kind twice, as the object type and as the alignment_algorithm parameter.
    // The two must agree, because the parameter decides below which element layout is read.
    char const* expected = nullptr;
    if (algorithm == "viterbi") {
        expected = kAlignViterbiTypeC;
    } else if (algorithm == "fwbw") {
        expected = kAlignFwbwTypeC;
    } else if (algorithm == "uniform") {
        expected = kAlignUniformTypeC;
    } else {
        Record(info,
               SPrintf("Error: algorithm (%s) stored in file header is unknown.") << algorithm,
               errorGenericE, KADO_HERE);
        return false;
    }
    if (type != expected) {
        Record(info,
               SPrintf("Object type specified (%s) does not match object type in file (%s).")
                   << expected << type,
               errorGenericE, KADO_HERE);
        return false;
    }
    KadoLx::vector<KadoLx::vector<int>> table;
    if (!read_vector_select_kado(table, TrueType(), is, little, info)) return false;
    int const frames = params.find_int_must("num_frames");

    // Collects the path apart from pathM, so a failure further down leaves the current alignment
    // in place.
    std::vector<AlignList> read;
    if (algorithm == "viterbi") {
        KadoLx::vector<viterbiElem<int>> elems;
        if (!read_vector_select_kado(elems, TrueType(), is, little, info)) return false;
        read.resize(elems.size());
        for (size_t h = 0; h < elems.size(); ++h) {
            read[h].items.resize(1);
            read[h].items[0].state = elems[h].state;
            read[h].items[0].obs = elems[h].obs;
            // This format carries no probability; the single item of the frame gets full weight.
            read[h].items[0].prob = 1.0f;
        }
    } else if (algorithm == "fwbw") {
        KadoLx::vector<KadoLx::vector<fwbwElem<int, float>>> elems;
        if (!read_vector_select_kado(elems, TrueType(), is, little, info)) return false;
        read.resize(elems.size());
        for (size_t h = 0; h < elems.size(); ++h) {
            read[h].items.resize(elems[h].size());
            for (size_t k = 0; k < elems[h].size(); ++k) {
                read[h].items[k].state = elems[h][k].state;
                read[h].items[k].obs = elems[h][k].obs;
                read[h].items[k].prob = elems[h][k].prob;
            }
        }
    } else {
        Record(info, "Uniform alignment not yet supported for reading from file.", errorStepFailedE,
               KADO_HERE);
        return false;
    }

    // The run table: two vectors of one length, the heads -1 and N, then
    // runs in ascending order inside 0 .. N that do not overlap and hold
    // exactly the path's speech frames.
    auto damaged = [info, frames]() {
        Record(info,
               SPrintf("Error: the speech runs of the file do not describe its (%d) frames.")
                   << frames,
               errorGenericE, KADO_HERE);
        return false;
    };
    // Sizes come first: the element accesses below need two non-empty vectors of equal length.
    if (table.size() != 2 || table[0].empty() || table[0].size() != table[1].size())
        return damaged();
    KadoLx::vector<int> const& starts = table[0];
    KadoLx::vector<int> const& ends = table[1];
    // The head must repeat the header's num_frames. The range test has to precede the resize and
    // assign calls below, where a negative count would turn into a huge size_t.
    if (starts[0] != -1 || ends[0] != frames || frames < 0 || frames > kMaxAlignedFramesC)
        return damaged();
    size_t speech = 0;
    int previousEnd = 0;
    for (size_t k = 1; k < starts.size(); ++k) {
        // Since previousEnd begins at 0, the first condition rejects negative starts as well as
        // overlaps, while a run may start exactly where the previous one ended. Empty runs are
        // refused. With 5 frames, starts {-1, 1, 4} and ends {5, 3, 5}, speech adds up to 2 + 1 =
        // 3.
        if (starts[k] < previousEnd || ends[k] <= starts[k] || ends[k] > frames) return damaged();
        speech += size_t(ends[k] - starts[k]);
        previousEnd = ends[k];
    }
    // Head pair only: all frames count as speech, matching what the writer leaves out.
    if (starts.size() == 1) speech = size_t(frames);
    if (speech != read.size()) {
        Record(info,
               SPrintf("Error: the path holds (%d) speech frames, the speech runs (%d).")
                   << int(read.size()) << int(speech),
               errorGenericE, KADO_HERE);
        return false;
    }

    std::vector<int> real2sp;
    std::vector<int> sp2real;
    // Without runs both maps are the identity.
    if (starts.size() == 1) {
        real2sp.resize(size_t(frames));
        for (int i = 0; i < frames; ++i)
            real2sp[size_t(i)] = i;
        sp2real = real2sp;
    } else {
        // Frames outside the runs keep -1; speech frames are numbered consecutively across runs.
        // Starts {-1, 1, 4} and ends {5, 3, 5} give real2sp = {-1, 0, 1, -1, 2} and sp2real = {1,
        // 2, 4}. The ascending, bounded runs checked above keep l inside real2sp.
        real2sp.assign(size_t(frames), -1);
        int s = 0;
        for (size_t k = 1; k < starts.size(); ++k) {
            for (int l = starts[k]; l < ends[k]; ++l) {
                real2sp[size_t(l)] = s++;
                sp2real.push_back(l);
            }
        }
    }
    // All checks have passed, so the members are replaced together from here on. The string
    // assignment, which may allocate, comes before the vector swaps, which do not.
    alignmentTypeM = algorithm;
    pathM.swap(read);
    numFrameM = frames;
    real2spM.swap(real2sp);
    sp2realM.swap(sp2real);
    return true;
}

// The member templates are defined in this source file, so other sources can link only against
// what is instantiated here. Another graph type needs its own pair of lines.
template bool StatePost<StateGraphKado>::write_file_kado(std::string const&, EndianType,
                                                         ParamSet const*, ErrorInfo*);
template bool StatePost<StateGraphKado>::read_file_kado(std::string const&, ParamSet*, ErrorInfo*);

}  // namespace Kado
