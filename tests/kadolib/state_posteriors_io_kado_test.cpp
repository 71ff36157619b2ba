// Alignment files: the speech-run table, reading back, byte orders, and
// files whose header, table or path is wrong.
#include "state_posteriors_io_kado.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "alignment_fixture.h"
#include "kado_log_capture.h"
#include "state_posteriors_alpha_impl_kado.h"
#include "test_util.h"

namespace {

using kado_test::MakeChain;
using kado_test::MakeGraph;
using kado_test::ScriptedObsModel;
using kado_test::ScriptedScoreFrame;
typedef Kado::StatePost<Kado::StateGraphKado> Aligner;
typedef KadoLx::vector<int> Ints;

// The helpers form a round trip: align computes an alignment from scripted scores and writes it,
// table_of decodes just the header and run table, and read_back loads the whole file into a second
// aligner. Tests compare the two aligners, or feed the reader files written by the free functions
// further down. Every aligner is given the address of the fixture's graph, which outlives them
// because they are locals of the tests.
class AlignmentFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kado_test::ensure_master_logger();
        // The list gives the leaf of each state in the chain. Two leaves, 0 and 1, match the two
        // scores that each scripted frame carries in align.
        MakeChain(graph, {0, 1});
    }

    // Aligns frames whose silence flags are given and writes the file.
    Kado::StatusCode align(std::vector<bool> const& silent, std::string const& file,
                           std::unique_ptr<ScriptedObsModel>& model, std::unique_ptr<Aligner>& out)
    {
        std::vector<ScriptedScoreFrame> frames;
        // The first half of the frames scores leaf 0 best and the rest leaf 1, so the best path
        // moves along the chain. With 10 frames, 0 to 4 get {0, -1} and 5 to 9 get {-1, 0}; with 3
        // frames the integer division leaves just frame 0 in the first half. A silent frame keeps
        // its scores and differs in its status word alone.
        for (size_t f = 0; f < silent.size(); ++f)
            frames.push_back({Kado::statusOkE,
                              uint32_t(silent[f] ? Kado::dataSilenceE : Kado::dataOkE),
                              f < silent.size() / 2 ? std::vector<float>{0.0f, -1.0f}
                                                    : std::vector<float>{-1.0f, 0.0f}});
        // Model and aligner both go back to the caller, because the aligner is built on the
        // model's raw pointer and is still queried afterwards. Callers declare the model before
        // the aligner, so the aligner is destroyed first.
        model.reset(new ScriptedObsModel(2, frames));
        out.reset(new Aligner(Kado::ParamSet(), &graph, model.get()));
        Kado::ParamSet params;
        params.insert("alignment_output_file", file);
        // EXPECT is used because an ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(out->open_segment(params));
        // The file is written as part of this compute, so a write failure shows up in its status.
        // A successful run answers statusEofE here, whereas reading an alignment from a file
        // answers statusOkE.
        return out->compute(false, true);
    }

    // The run table of a file.
    bool table_of(std::string const& file, std::vector<int>& starts, std::vector<int>& ends,
                  bool& little)
    {
        std::ifstream is(file.c_str(), std::ios::binary);
        std::string type;
        Kado::ParamSet header;
        // The header has to be read first: it sets little, which the table read below needs, and
        // it leaves the stream at the start of the table.
        if (!Kado::read_header(is, type, little, &header, nullptr)) return false;
        EXPECT_EQ(type, "align_viterbi_state_int");
        KadoLx::vector<Ints> table;
        if (!Kado::read_vector_select_kado(table, Kado::TrueType(), is, little, nullptr))
            return false;
        // Row 0 holds the starts and row 1 the ends. Column 0 is a head, -1 paired with the frame
        // count, and each later column is one speech run whose end is exclusive.
        if (table.size() != 2) return false;
        starts.clear();
        ends.clear();
        for (int v : table[0])
            starts.push_back(v);
        for (int v : table[1])
            ends.push_back(v);
        return true;
    }

    // Reads the file through the from-file algorithm.
    std::unique_ptr<Aligner> read_back(std::string const& file, Kado::StatusCode& answer)
    {
        // No observation model is needed, since states and leaves come from the file and nothing
        // is scored.
        std::unique_ptr<Aligner> reader(new Aligner(Kado::ParamSet(), &graph, nullptr));
        Kado::ParamSet params;
        params.insert("alignment_algorithm", "fromfile");
        params.insert("alignment_input_file", file);
        EXPECT_TRUE(reader->open_segment(params));
        answer = reader->compute(false, true);
        // The reader is returned after a failure too, so that callers can inspect its error text
        // and frame count.
        return reader;
    }

    kado_test::TempDir dir;
    // Aligners keep this address, so rebuilding the graph inside a test changes what an existing
    // aligner sees. Each test gets a new fixture and therefore its own graph.
    Kado::StateGraphKado graph;
};

// The first case has speech in [0, 3) and [6, 10), so after the head (-1, 10) the table holds the
// pairs (0, 3) and (6, 10). Without silence the head stands alone and implies that every frame is
// speech.
TEST_F(AlignmentFileTest, SpeechRunsAreWrittenAndReadBack)
{
    struct Case {
        char const* name;
        std::vector<bool> silent;
        // real2sp gives each real frame its index among the speech frames, or -1 for silence. In
        // the first case frame 6 maps to 3, because frames 0 to 2 are the three speech frames
        // before it.
        std::vector<int> starts, ends, real2sp;
    } const cases[] = {
        {"frames 3 to 5 silent",
         {false, false, false, true, true, true, false, false, false, false},
         {-1, 0, 6},
         {10, 3, 10},
         {0, 1, 2, -1, -1, -1, 3, 4, 5, 6}},
        {"two leading silent frames",
         {true, true, false, false, false, false},
         {-1, 2},
         {6, 6},
         {-1, -1, 0, 1, 2, 3}},
        {"no silence", {false, false, false, false}, {-1}, {4}, {0, 1, 2, 3}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const file = dir.file("a.align");
        std::unique_ptr<ScriptedObsModel> model;
        std::unique_ptr<Aligner> aligner;
        // Reading back makes sense only after a complete write, so a failure here ends the test
        // with the aligner's own message.
        ASSERT_EQ(align(c.silent, file, model, aligner), Kado::statusEofE)
            << aligner->get_error_info().get_message();
        std::vector<int> starts, ends;
        bool little = false;
        ASSERT_TRUE(table_of(file, starts, ends, little));
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(ends, c.ends);

        Kado::StatusCode answer = Kado::statusErrE;
        std::unique_ptr<Aligner> reader = read_back(file, answer);
        ASSERT_EQ(answer, Kado::statusOkE) << reader->get_error_info().get_message();
        EXPECT_EQ(reader->real2spM, c.real2sp);
        ASSERT_EQ(reader->get_frame_count(), int(c.silent.size()));
        for (int f = 0; f < reader->get_frame_count(); ++f) {
            SCOPED_TRACE(f);
            EXPECT_EQ(reader->get_item_count(f), aligner->get_item_count(f));
            // Silent frames have no item 0 to ask for; for them the equal item counts above are
            // the whole comparison.
            if (aligner->get_item_count(f) > 0) {
                EXPECT_EQ(reader->get_state_id(f, 0), aligner->get_state_id(f, 0));
                EXPECT_EQ(reader->get_obs_id(f, 0), aligner->get_obs_id(f, 0));
                // A Viterbi file stores a state and a leaf per speech frame but no probability, so
                // the reader reports 1 for the single item.
                EXPECT_EQ(reader->get_prob(f, 0), 1.0f);
            }
        }
    }
}

// With no speech frame the path has no element, and the vector writer refuses an empty vector.
// That refusal turns the compute's answer into statusErrE.
TEST_F(AlignmentFileTest, AllSilenceCannotBeWritten)
{
    std::unique_ptr<ScriptedObsModel> model;
    std::unique_ptr<Aligner> aligner;
    EXPECT_EQ(align({true, true, true}, dir.file("s.align"), model, aligner), Kado::statusErrE);
    std::string const message = aligner->get_error_info().get_message();
    // A find result of 0 means the message begins with this text. The cause reported by the lower
    // layer follows somewhere after it, hence the looser check on the next line.
    EXPECT_EQ(message.find("Error while writing alignments to file."), 0u) << message;
    EXPECT_NE(message.find("Error: vector is empty."), std::string::npos) << message;
}

// A file that cannot be opened, or whose bytes do not all reach the disk,
// fails the compute with the file's error; the alignment itself stays.
TEST_F(AlignmentFileTest, FilesThatCannotBeWrittenOrOpenedFailTheCompute)
{
    std::vector<bool> const silent = {false, true, false, false};
    {
        SCOPED_TRACE("output in a missing folder");
        std::unique_ptr<ScriptedObsModel> model;
        std::unique_ptr<Aligner> aligner;
        // The folder is never created, so opening the stream fails before a byte is written.
        std::string const file = dir.file("missing") + "/a.align";
        EXPECT_EQ(align(silent, file, model, aligner), Kado::statusErrE);
        std::string const message = aligner->get_error_info().get_message();
        EXPECT_EQ(message.find("Error while writing alignments to file."), 0u) << message;
        EXPECT_NE(message.find("Error: Status of output stream after opening (" + file + ")"),
                  std::string::npos)
            << message;
        // The alignment was complete before the write was tried, so all four frames can still be
        // queried.
        EXPECT_EQ(aligner->get_frame_count(), 4);
    }
    {
        SCOPED_TRACE("output past the file-size bound");
        std::unique_ptr<ScriptedObsModel> model;
        std::unique_ptr<Aligner> aligner;
        std::string const file = dir.file("bounded.align");
        Kado::StatusCode answer = Kado::statusOkE;
        {
            // The path alone takes 28 bytes for three speech frames, so 16 bytes cannot hold the
            // file. The inner block confines the limit object to the write and ends its life
            // before the checks below.
            kado_test::FileSizeLimit bound(16);
            ASSERT_TRUE(bound.set());
            answer = align(silent, file, model, aligner);
        }
        EXPECT_EQ(answer, Kado::statusErrE);
        std::string const message = aligner->get_error_info().get_message();
        EXPECT_EQ(message.find("Error while writing alignments to file."), 0u) << message;
        // Part of the file may remain on disk, but no more than the bound allowed.
        EXPECT_LE(kado_test::read_file(file).size(), 16u);
    }
    {
        SCOPED_TRACE("input that does not exist");
        std::string const file = dir.file("absent.align");
        Kado::StatusCode answer = Kado::statusOkE;
        std::unique_ptr<Aligner> reader = read_back(file, answer);
        EXPECT_EQ(answer, Kado::statusErrE);
        std::string const message = reader->get_error_info().get_message();
        EXPECT_EQ(message.find("Error while reading alignment file (" + file + ")"), 0u) << message;
        EXPECT_NE(message.find("Error: Status of input stream after opening (" + file + ")"),
                  std::string::npos)
            << message;
        // A count of -1 tells that no alignment was loaded, as distinct from one with zero frames.
        EXPECT_EQ(reader->get_frame_count(), -1);
    }
}

// One computed alignment is written in both byte orders. Each file is checked three ways: through
// its run table, through the from-file reader, and by decoding the raw bytes of the path.
TEST_F(AlignmentFileTest, EitherByteOrderReadsBack)
{
    std::unique_ptr<ScriptedObsModel> model;
    std::unique_ptr<Aligner> aligner;
    ASSERT_EQ(align({false, true, false, false}, dir.file("n.align"), model, aligner),
              Kado::statusEofE);
    for (Kado::EndianType endian : {Kado::endianBigE, Kado::endianLittleE}) {
        SCOPED_TRACE(int(endian));
        std::string const file = dir.file("e.align");
        Kado::ErrorInfo error;
        // The null argument is the header's parameter set, so this file lacks the algorithm name
        // and the frame count.
        ASSERT_TRUE(aligner->write_file_kado(file, endian, nullptr, &error)) << error.get_message();
        std::vector<int> starts, ends;
        bool little = true;
        // A header without the algorithm's entries is refused by the reader.
        Kado::StatusCode answer = Kado::statusOkE;
        read_back(file, answer);
        EXPECT_EQ(answer, Kado::statusErrE);

        Kado::ParamSet header;
        header.insert("alignment_algorithm", "viterbi");
        header.insert("num_frames", 4);
        ASSERT_TRUE(aligner->write_file_kado(file, endian, &header, &error));
        ASSERT_TRUE(table_of(file, starts, ends, little));
        EXPECT_EQ(little, endian == Kado::endianLittleE);
        // Frame 1 is silent, which leaves the runs [0, 1) and [2, 4) behind the head (-1, 4).
        EXPECT_EQ(starts, (std::vector<int>{-1, 0, 2}));
        EXPECT_EQ(ends, (std::vector<int>{4, 1, 4}));
        std::unique_ptr<Aligner> reader = read_back(file, answer);
        ASSERT_EQ(answer, Kado::statusOkE) << reader->get_error_info().get_message();
        // The two maps are inverses over speech: real frame 2 is speech frame 1, and sp2realM[1]
        // leads back to 2. Silent frames appear only in real2spM, as -1.
        EXPECT_EQ(reader->real2spM, (std::vector<int>{0, -1, 1, 2}));
        EXPECT_EQ(reader->sp2realM, (std::vector<int>{0, 2, 3}));
        for (int f : {0, 2, 3})
            EXPECT_EQ(reader->get_state_id(f, 0), aligner->get_state_id(f, 0));

        // The path at the end of the file, decoded byte by byte in the order
        // the header names: the count 3, then state and leaf per speech frame.
        std::string const bytes = kado_test::read_file(file);
        // 28 bytes are the 4-byte count plus three frames of two 4-byte words. Checking the size
        // first keeps the subtraction for tail from wrapping around.
        ASSERT_GE(bytes.size(), 28u);
        // The value is built from its most significant byte down. That byte sits at offset 3 in a
        // little-endian word and at offset 0 in a big-endian one, so 03 00 00 00 and 00 00 00 03
        // both give 3 in their own order.
        auto word = [&](size_t at) {
            uint32_t v = 0;
            for (int b = 0; b < 4; ++b) {
                size_t const i =
                    endian == Kado::endianLittleE ? at + 3 - size_t(b) : at + size_t(b);
                v = (v << 8) | uint8_t(bytes[i]);
            }
            return int32_t(v);
        };
        // The path is the last thing in the file, so counting back from the end avoids having to
        // know the length of the header or the table.
        size_t const tail = bytes.size() - 28;
        EXPECT_EQ(word(tail), 3);
        int k = 0;
        // f is the real frame and k its place among the speech frames, because silence takes no
        // room in the path. For f = 2, k is 1, so the state is at tail + 12 and the leaf at tail +
        // 16.
        for (int f : {0, 2, 3}) {
            EXPECT_EQ(word(tail + 4 + 8 * size_t(k)), aligner->get_state_id(f, 0)) << f;
            EXPECT_EQ(word(tail + 8 + 8 * size_t(k)), aligner->get_obs_id(f, 0)) << f;
            ++k;
        }
    }
}

// Writes a file of the given header algorithm, table and path.
void WriteFile(std::string const& file, char const* type, char const* algorithm, int frames,
               std::vector<int> const& starts, std::vector<int> const& ends, int pathLength,
               size_t cut = 0)
{
    std::ofstream os(file.c_str(), std::ios::binary | std::ios::trunc);
    Kado::ParamSet header;
    header.insert("alignment_algorithm", algorithm);
    header.insert("num_frames", frames);
    // The flag true selects little-endian and must be the same in the two vector writes below,
    // since a reader takes the byte order from the header. A failing ASSERT leaves this helper but
    // not the test that called it.
    ASSERT_TRUE(Kado::write_header(os, type, 1, true, &header, nullptr));
    KadoLx::vector<Ints> table(2);
    for (int s : starts)
        table[0].push_back(s);
    for (int e : ends)
        table[1].push_back(e);
    ASSERT_TRUE(Kado::write_vector_select_kado(table, Kado::TrueType(), os, true, nullptr));
    KadoLx::vector<Kado::viterbiElem<int>> path;
    // All elements are alike because the damage cases depend on how many there are, not on their
    // content.
    Kado::viterbiElem<int> first;
    first.state = 0;
    first.obs = 0;
    // The length is independent of the runs, which lets a caller write a path that disagrees with
    // its table.
    for (int h = 0; h < pathLength; ++h)
        path.push_back(first);
    ASSERT_TRUE(Kado::write_vector_select_kado(path, Kado::TrueType(), os, true, nullptr));
    // Closing flushes the stream, so the read below sees the complete file.
    os.close();
    // Bytes are dropped from the end, which lies in the path. cut must not exceed the file size,
    // or the unsigned subtraction wraps and nothing is removed.
    if (cut) {
        std::string bytes = kado_test::read_file(file);
        kado_test::write_file(file, bytes.substr(0, bytes.size() - cut));
    }
}

// Each case goes straight to read_file_kado, so its boolean answer and error text are seen without
// the text that compute puts in front.
TEST_F(AlignmentFileTest, DamagedFilesAreRefusedWithoutException)
{
    char const* const viterbi = "align_viterbi_state_int";
    // A refused run table says so (the record was left empty).
    char const* const kRuns = "Error: the speech runs of the file do not describe its (";
    struct Case {
        char const* name;
        char const* type;
        char const* algorithm;
        // Frame count stored in the header; the head of the run table has to agree with it. The
        // huge case uses 2^30 in both places with just two speech frames behind it.
        int frames;
        std::vector<int> starts, ends;
        // Number of path elements written. Where a run is at fault the length still fits the runs
        // if it can: the overlapping runs [1, 3) and [2, 5) add up to 2 + 3 = 5 elements, so the
        // table itself must cause the refusal. The empty run gets one element because an empty
        // path cannot be written.
        int path;
        // Bytes removed from the end. Removing 3 ends the file inside the last 4-byte word of the
        // path.
        size_t cut;
        char const* message;  // begins the file error; null: no message
    } const cases[] = {
        {"sound", viterbi, "viterbi", 6, {-1, 1, 4}, {6, 3, 6}, 4, 0, nullptr},
        {"forward-backward name",
         viterbi,
         "fwdbwd",
         6,
         {-1},
         {6},
         6,
         0,
         "Error: algorithm (fwdbwd) stored in file header is unknown."},
        {"type of another algorithm",
         "align_fwbw_state_int_prob_float",
         "viterbi",
         6,
         {-1},
         {6},
         6,
         0,
         "Object type specified (align_viterbi_state_int) does not match"},
        {"runs out of order", viterbi, "viterbi", 6, {-1, 4, 1}, {6, 6, 3}, 4, 0, kRuns},
        {"runs overlap", viterbi, "viterbi", 6, {-1, 1, 2}, {6, 3, 5}, 5, 0, kRuns},
        {"run past the end", viterbi, "viterbi", 6, {-1, 4}, {6, 7}, 3, 0, kRuns},
        {"run before the start", viterbi, "viterbi", 6, {-1, -3}, {6, 2}, 5, 0, kRuns},
        {"empty run", viterbi, "viterbi", 6, {-1, 2}, {6, 2}, 1, 0, kRuns},
        {"head not the frame count", viterbi, "viterbi", 6, {-1}, {5}, 6, 0, kRuns},
        {"tables of two lengths", viterbi, "viterbi", 6, {-1, 1}, {6}, 5, 0, kRuns},
        {"path shorter than the runs",
         viterbi,
         "viterbi",
         6,
         {-1, 1},
         {6, 6},
         4,
         0,
         "Error: the path holds (4) speech frames, the speech runs (5)."},
        {"path without silence too long",
         viterbi,
         "viterbi",
         6,
         {-1},
         {6},
         7,
         0,
         "Error: the path holds (7)"},
        {"truncated path", viterbi, "viterbi", 6, {-1}, {6}, 6, 3, "Stream read failed"},
        {"huge frame count", viterbi, "viterbi", 1 << 30, {-1, 0}, {1 << 30, 2}, 2, 0, kRuns},
        {"uniform alignment",
         "align_uniform_state_int",
         "uniform",
         6,
         {-1},
         {6},
         6,
         0,
         "Uniform alignment not yet supported for reading from file."},
        {"uniform name on a Viterbi type",
         viterbi,
         "uniform",
         6,
         {-1},
         {6},
         6,
         0,
         "Object type specified (align_uniform_state_int) does not match"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const file = dir.file("d.align");
        WriteFile(file, c.type, c.algorithm, c.frames, c.starts, c.ends, c.path, c.cut);
        Aligner reader(Kado::ParamSet(), &graph, nullptr);
        Kado::ErrorInfo error;
        bool ok = false;
        // The assignment stands inside the macro so that the answer is kept while an exception
        // would still be reported.
        EXPECT_NO_THROW(ok = reader.read_file_kado(file, nullptr, &error));
        // Success is tied to the case name, so renaming the sound case means changing this line
        // too.
        EXPECT_EQ(ok, std::string(c.name) == "sound") << error.get_message();
        if (c.message) {
            EXPECT_EQ(error.get_message().find(c.message), 0u) << error.get_message();
        }
        if (ok) {
            // Runs [1, 3) and [4, 6) number frames 1 and 2 as 0 and 1, and frames 4 and 5 as 2 and
            // 3.
            EXPECT_EQ(reader.real2spM, (std::vector<int>{-1, 0, 1, -1, 2, 3}));
        }
    }
}

// Writes a forward-backward file of the given table and per-speech-frame
// items (state, leaf, probability), cut short by cut bytes.
void WriteFwbwFile(std::string const& file, int frames, std::vector<int> const& starts,
                   std::vector<int> const& ends,
                   std::vector<std::vector<Kado::fwbwElem<int, float>>> const& path, size_t cut)
{
    std::ofstream os(file.c_str(), std::ios::binary | std::ios::trunc);
    Kado::ParamSet header;
    header.insert("alignment_algorithm", "fwbw");
    header.insert("num_frames", frames);
    // false selects big-endian here and for the table. The hand-written words below are big-endian
    // as well and have to stay in step with it.
    ASSERT_TRUE(Kado::write_header(os, Kado::kAlignFwbwTypeC, 1, false, &header, nullptr));
    KadoLx::vector<Ints> table(2);
    for (int s : starts)
        table[0].push_back(s);
    for (int e : ends)
        table[1].push_back(e);
    ASSERT_TRUE(Kado::write_vector_select_kado(table, Kado::TrueType(), os, false, nullptr));
    // Written by hand: the vector writer refuses an empty frame.
    auto word = [&os](uint32_t v) {
        // Shifts of 24, 16, 8 and 0 put the most significant byte out first.
        for (int b = 3; b >= 0; --b)
            os.put(char((v >> (8 * b)) & 0xff));
    };
    // Layout of the path: the number of speech frames, then for each frame its item count followed
    // by 12 bytes per item.
    word(uint32_t(path.size()));
    for (auto const& items : path) {
        word(uint32_t(items.size()));
        for (Kado::fwbwElem<int, float> const& e : items) {
            word(uint32_t(e.state));
            word(uint32_t(e.obs));
            uint32_t bits = 0;
            // Copying the bytes yields the float's bit pattern without reading it through a
            // pointer of another type, which would be undefined.
            std::memcpy(&bits, &e.prob, 4);
            word(bits);
        }
    }
    os.close();
    if (cut) {
        std::string bytes = kado_test::read_file(file);
        kado_test::write_file(file, bytes.substr(0, bytes.size() - cut));
    }
}

TEST_F(AlignmentFileTest, ForwardBackwardFilesKeepEveryItemOfAFrame)
{
    typedef Kado::fwbwElem<int, float> E;
    auto item = [](int state, int obs, float prob) {
        E e;
        e.state = state;
        e.obs = obs;
        e.prob = prob;
        return e;
    };
    // Frames 0, 2 and 3 are speech; frame 1 is silence.
    std::vector<std::vector<E>> const path = {
        {item(0, 10, 0.75f), item(1, 11, 0.25f)},
        {item(1, 11, 1.0f)},
        {item(0, 10, 0.5f), item(1, 11, 0.3f), item(0, 12, 0.2f)},
    };
    std::string const file = dir.file("f.align");
    WriteFwbwFile(file, 4, {-1, 0, 2}, {4, 1, 4}, path, 0);
    Kado::StatusCode answer = Kado::statusErrE;
    std::unique_ptr<Aligner> reader = read_back(file, answer);
    ASSERT_EQ(answer, Kado::statusOkE) << reader->get_error_info().get_message();
    EXPECT_EQ(reader->alignmentTypeM, "fwbw");
    ASSERT_EQ(reader->get_frame_count(), 4);
    // A silent frame reports -1 items, not 0, and its status word tells that it is silence.
    EXPECT_EQ(reader->get_item_count(1), -1);
    EXPECT_EQ(uint32_t(reader->get_data_status(1).get_word()), uint32_t(Kado::dataSilenceE));
    // Turns an index into path, which covers speech alone, into the real frame number the reader
    // expects.
    int const speechFrames[] = {0, 2, 3};
    for (size_t h = 0; h < path.size(); ++h) {
        int const f = speechFrames[h];
        SCOPED_TRACE(f);
        EXPECT_EQ(uint32_t(reader->get_data_status(f).get_word()), uint32_t(Kado::dataOkE));
        ASSERT_EQ(reader->get_item_count(f), int(path[h].size()));
        for (size_t k = 0; k < path[h].size(); ++k) {
            EXPECT_EQ(reader->get_state_id(f, int(k)), path[h][k].state);
            EXPECT_EQ(reader->get_obs_id(f, int(k)), path[h][k].obs);
            // Exact comparison is sound because the probability's bits are stored and loaded
            // without arithmetic.
            EXPECT_EQ(reader->get_prob(f, int(k)), path[h][k].prob);
        }
    }

    // A frame without items, a file that ends inside the last probability
    // and a frame count that disagrees with the runs are refused, and the
    // reader keeps what it had.
    struct Damage {
        char const* name;
        std::vector<std::vector<E>> path;
        // Removing 2 bytes leaves half of the last 4-byte probability.
        size_t cut;
    } const damages[] = {
        {"frame without items", {path[0], {}, path[2]}, 0},
        {"ends inside a probability", path, 2},
        {"one speech frame too many", {path[0], path[1], path[2], path[1]}, 0},
    };
    for (Damage const& d : damages) {
        SCOPED_TRACE(d.name);
        std::string const bad = dir.file("bad.align");
        WriteFwbwFile(bad, 4, {-1, 0, 2}, {4, 1, 4}, d.path, d.cut);
        // The bad file is given to a new reader and, below, to the one that already holds the good
        // alignment. The first shows the refusal, the second that a failed read does not disturb
        // loaded data.
        Aligner same(Kado::ParamSet(), &graph, nullptr);
        Kado::ErrorInfo error;
        bool ok = true;
        EXPECT_NO_THROW(ok = same.read_file_kado(bad, nullptr, &error));
        EXPECT_FALSE(ok);
        EXPECT_FALSE(reader->read_file_kado(bad, nullptr, &error));
        // Frame 3 had three items and item 1 of frame 0 the probability 0.25 in the good file, so
        // both values must survive.
        EXPECT_EQ(reader->get_item_count(3), 3);
        EXPECT_EQ(reader->get_prob(0, 1), 0.25f);
    }
}

TEST_F(AlignmentFileTest, ReadPathsAreRealignedWithinTheGraph)
{
    std::string const file = dir.file("r.align");
    // The written elements all carry leaf 0, which differs from both leaves of the graph built
    // next. A leaf of 7 can therefore come only from the realignment.
    WriteFile(file, "align_viterbi_state_int", "viterbi", 2, {-1}, {2}, 2);
    // Every state of the written path is 0; the graph gives it leaf 7.
    MakeChain(graph, {7, 8});
    Aligner reader(Kado::ParamSet(), &graph, nullptr);
    Kado::ParamSet params;
    params.insert("alignment_algorithm", "fromfile");
    params.insert("alignment_input_file", file);
    // Makes the reader take leaves from the graph for the states it read, in place of those stored
    // in the file.
    params.insert("force_state_graph_realign", true);
    ASSERT_TRUE(reader.open_segment(params));
    ASSERT_EQ(reader.compute(false, true), Kado::statusOkE)
        << reader.get_error_info().get_message();
    EXPECT_EQ(reader.get_obs_id(1, 0), 7);
    EXPECT_TRUE(reader.pathRealignedM);

    // A path state outside the graph is refused.
    MakeGraph(graph, {}, {});
    // The same reader and file are used again. The reader holds the graph's address, so it now
    // meets an empty graph in which state 0 does not exist.
    ASSERT_TRUE(reader.open_segment(params));
    EXPECT_EQ(reader.compute(false, true), Kado::statusErrE);
    EXPECT_EQ(reader.get_error_info().get_message().find("Realignment of state graph has failed."),
              0u);
}

}  // namespace
