// SpDet: reading the model, the window averages, the attempts and their
// decisions, the delivery of decided frames, the call-back and the dumps.
#include "spdet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "callback_kado.h"
#include "error_kado.h"
#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Saturates instead of wrapping, so a 64-bit sum or product beyond the int32_t range stays ordered
// at the limit: 2147483650 becomes 2147483647.
int32_t ClampFrame(int64_t frame)
{
    if (frame > INT32_MAX) return INT32_MAX;
    if (frame < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(frame);
}

// The better of the two non-speech scores; the second when they are equal or
// unordered.
float NonSpeechScore(float const* v) { return v[0] > v[1] ? v[0] : v[1]; }

// Score windows are allocated as frames arrive, at most this many pairs
// ahead of need.
size_t const kSpdetWindowReserveC = 1024;

// The model's three class scores of a frame.
int const kSpDetClassesC = 3;

FramePull const kSpDetPullC{"SpDet", "Error reading obs model.",
                            "Error reading obs model: status code (%d).", errorInvalidValueE};

// Creates (or empties) a dump file for writing text; null when it cannot.
// Only a regular file: a pipe or a device standing where the dump goes is
// refused, without waiting for a reader.
FILE* OpenDumpFileS(std::string const& name)
{
    // O_NONBLOCK makes opening a pipe that has no reader fail at once, where a plain open would
    // wait. A pipe with a reader does open and is turned away by the S_ISREG test below. The flag
    // is cleared before the stream is made, so later writes block as usual.
    int const fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat status;
    int const flags = fcntl(fd, F_GETFL);
    FILE* file = nullptr;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && flags != -1 &&
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        file = fdopen(fd, "w");
    // After a successful fdopen the stream owns the descriptor; after a failure it is still open
    // and has to be closed here.
    if (file == nullptr) close(fd);
    return file;
}

}  // namespace

// Gives -1 when no positive frame_size is set. The product is formed in 64 bits and then clamped:
// frame 20000000 of size 160 is 3200000000 and gives 2147483647.
int SpDetPositionG(int frame, int frame_size)
{
    if (frame_size <= 0) return -1;
    return ClampFrame(static_cast<int64_t>(frame) * frame_size);
}

// Settings are read here but not judged; check_settings does that whenever a segment opens, so a
// bad value fails open_segment and not the construction. speechClassM makes the third model score
// the speech score; NonSpeechScore takes the better of the first two.
SpDet::SpDet(ParamSet const& params, ObsModelItf<float>* om)
    : FrontEndCtrl<float>(ParamSet()),
      omM(om),
      curFrameM(-1),
      inputEndedM(false),
      endFrameM(0),
      framePosInputM(-1),
      decisionM(dataSilenceE),
      attemptM(-1),
      speechEvidenceM(0.0f),
      nonspeechEvidenceM(0.0f),
      speechClassM(2),
      windowLenM(params.find_int("window_len", 10)),
      minDecTimeM(params.find_int("min_decision_time", 5)),
      maxDecTimeM(params.find_int("max_decision_time", 10)),
      slackM(params.find_int("slack", 0)),
      thresholdM(static_cast<float>(params.find_float("threshold", 0.5))),
      validFramesM(0),
      dumpM(false),
      decisionDumpM(nullptr),
      scoreDumpM(nullptr),
      lastDecisionFrameM(-1),
      decisionStartM(0),
      confidenceM(0.0f),
      engineCallbackM(
          static_cast<CallBack*>(params.find_ptr("engine_callback", "Kado::CallBack*", nullptr))),
      frameSizeM(params.find_int("frame_size", -1)),
      openM(false)
{}

SpDet::~SpDet() { close_dumps(); }

bool SpDet::check_settings()
{
    if (!omM) {
        KADO_SET_ERROR(errorInfoM, "SpDet: no obs model.", errorBadSetupE);
        return false;
    }
    int const classes = omM->get_id_count();
    // The score array in read_frame has three places and process_frame uses all of them, so
    // another class count cannot be handled.
    if (classes != 3) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("SpDet: the obs model gives %d classes; 3 are needed.") << classes,
                       errorBadSetupE);
        return false;
    }
    struct Setting {
        char const* name;
        int value;
    };
    Setting const settings[] = {{"window_len", windowLenM},
                                {"min_decision_time", minDecTimeM},
                                {"max_decision_time", maxDecTimeM}};
    for (Setting const& s : settings) {
        if (s.value < 1) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("SpDet: %s must be at least 1: %d") << s.name << s.value,
                           errorInvalidValueE);
            return false;
        }
    }
    // An attempt is tested at every length from the minimum to the maximum, both included, so this
    // leaves at least two tests. The defaults 5 and 10 give six.
    if (minDecTimeM >= maxDecTimeM) {
        KADO_SET_ERROR(
            errorInfoM,
            SPrintf("SpDet: min_decision_time (%d) must be below max_decision_time (%d).")
                << static_cast<int>(minDecTimeM) << static_cast<int>(maxDecTimeM),
            errorInvalidValueE);
        return false;
    }
    return true;
}

// The state is reset before the checks and openM is set last. After a failed opening the queue is
// therefore empty, and read_frame reports that no segment is open instead of delivering decisions
// of the segment before.
bool SpDet::open_segment(ParamSet const& params)
{
    curFrameM = 0;
    inputEndedM = false;
    endFrameM = 0;
    framePosInputM = -1;
    decisionM = dataSilenceE;
    attemptM = -1;
    speechEvidenceM = 0.0f;
    nonspeechEvidenceM = 0.0f;
    windowM.clear();
    queueM.clear();
    validFramesM = 0;
    lastDecisionFrameM = -1;
    openM = false;
    if (!check_settings()) return false;
    windowM.reserve(std::min(static_cast<size_t>(windowLenM), kSpdetWindowReserveC));
    queueM.reserve(64);
    openM = open_dumps(params);
    return openM;
}

bool SpDet::open_dumps(ParamSet const& params)
{
    dumpM = params.find_bool("dump_fsm", false);
    // Done before the new setting is tested, so files left from an earlier segment are closed even
    // if this one has no dump.
    close_dumps();
    if (!dumpM) return true;
    dumpDirM = params.find_filename_must("dump_fsm_dir");
    int index = 0;
    bool const haveIndex = params.find("INDEX", index, true);
    if (dumpDirM.empty() || !haveIndex) {
        dumpM = false;
        KADO_SET_ERROR(errorInfoM, "SpDet: \"dump_fsm\" needs \"dump_fsm_dir\" and \"INDEX\".",
                       errorMissingObjectE);
        return false;
    }
    // With index 7, the default settings and directory d, the names are
    // d/0007.smooth.window.10.mindect.5.maxdect.10.minthreshold.0.50 and d/0007.
    std::string const decisions =
        SPrintf("%s/%04d.smooth.window.%d.mindect.%d.maxdect.%d.minthreshold.%3.2f")
        << dumpDirM << index << static_cast<int>(windowLenM) << static_cast<int>(minDecTimeM)
        << static_cast<int>(maxDecTimeM) << static_cast<double>(thresholdM);
    std::string const scores = SPrintf("%s/%04d") << dumpDirM << index;
    decisionDumpM = OpenDumpFileS(decisions);
    // Chosen while decisionDumpM still tells which file failed; close_dumps below sets both
    // pointers to null.
    std::string const& failed = decisionDumpM ? scores : decisions;
    if (decisionDumpM) scoreDumpM = OpenDumpFileS(scores);
    if (!decisionDumpM || !scoreDumpM) {
        close_dumps();
        dumpM = false;
        KADO_SET_ERROR(errorInfoM, "SpDet: cannot create the dump file " + failed,
                       errorFileAccessE);
        return false;
    }
    return true;
}

// The pointers become null so that a repeated call, from open_dumps, close_segment or the
// destructor, finds nothing left to close.
void SpDet::close_dumps()
{
    if (decisionDumpM) std::fclose(decisionDumpM);
    if (scoreDumpM) std::fclose(scoreDumpM);
    decisionDumpM = nullptr;
    scoreDumpM = nullptr;
}

void SpDet::close_segment()
{
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("SpDet: Number of valid frames %d") << static_cast<int>(validFramesM));
    if (dumpM) close_dumps();
}

void SpDet::set_speech(DataStatus& word) const
{
    // The invalid and silence bits are cleared as ok is set, so the three exclude each other; the
    // other bits of the word are kept.
    word.set_word((word.get_word() & ~uint32_t(dataInvalidE | dataSilenceE)) | dataOkE);
}

void SpDet::set_silence(DataStatus& word) const
{
    word.set_word((word.get_word() & ~uint32_t(dataInvalidE | dataOkE)) | dataSilenceE);
}

// An entry behind one of a later or equal frame would never be read (the
// front entry answers up to its own frame, and is dropped only after it): it
// is left out, so the queue's frames increase and its length stays within
// the frames not yet delivered.
void SpDet::append(int64_t frame, DataStatus status)
{
    int32_t const f = ClampFrame(frame);
    if (!queueM.empty() && queueM.back().frame >= f) return;
    queueM.push_back(Decision{f, status});
}

// A queue entry answers for all frames up to its own that no earlier entry covers. With silence at
// 4 and speech at 9, frame 5 drops the first entry and takes speech from the second. Until the
// input ends, a frame also waits for the model to have read past it, because an entry may lie
// ahead of the input.
bool SpDet::decided(int frame)
{
    // At the end of data no frame past the model's last one is delivered.
    if (inputEndedM && frame >= endFrameM) return false;
    while (!queueM.empty()) {
        if (!inputEndedM && omM->get_frame_index() <= frame) return false;
        if (queueM.front().frame >= frame) return true;
        queueM.pop_front();
    }
    return false;
}

void SpDet::trace_result(int rc)
{
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("spdet::read_frame() rc=(%d) get_frame_index()=(%d)")
                   << rc << static_cast<int>(curFrameM));
}

// Delivers one frame per call, as a status alone. While the next frame is undecided it pulls model
// frames and hands them to process_frame, which fills the queue. A pull that gives neither a frame
// nor the end returns its code with the state kept, so a later call goes on from there.
StatusCode SpDet::read_frame(float* /*values*/, bool blocking, DataStatus* status)
{
    int const t = curFrameM;
    float scores[kSpDetClassesC];
    for (;;) {
        if (decided(t)) {
            // The entry stays in the queue, since it may answer for later frames too; decided
            // drops it once it is passed.
            if (status) *status = queueM.front().status;
            ++curFrameM;
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("spdet::read_frame() rc=(%d) data_status=(%d) "
                               "get_frame_index()=(%d)")
                           << 1 << static_cast<int>(queueM.front().status.get_word())
                           << static_cast<int>(curFrameM));
            return statusOkE;
        }
        if (!openM) {
            KADO_SET_ERROR(errorInfoM, "SpDet: no segment open.", errorNotSupportedE);
            trace_result(statusErrE);
            return statusErrE;
        }
        if (inputEndedM) {
            trace_result(statusEofE);
            return statusEofE;
        }
        scores[0] = scores[1] = scores[2] = 0.0f;
        DataStatus word(dataInvalidE);
        // Taken before the pull, so it is the index of the frame about to be read and, at the end
        // of data, the number of frames there were.
        int const idx = omM->get_frame_index();
        StatusCode const rc =
            PullScoresG(*omM, scores, kSpDetClassesC, blocking, &word, errorInfoM, kSpDetPullC);
        if (rc == statusEofE) {
            inputEndedM = true;
            // For input without frames idx is 0: the entry appended is for frame -1, decided
            // refuses frame 0, and the next turn of the loop returns end of data.
            endFrameM = idx;
            // The frames not yet delivered keep the decision in effect.
            append(int64_t(idx) - 1, decisionM);
            continue;
        }
        if (rc != statusOkE) {
            trace_result(rc);
            return rc;
        }
        if (idx >= t) process_frame(scores, word, t);
    }
}

// A silence frame needs no attempt: it drops the window, the evidence and the waiting entries at
// once. model_frame is the index after the read, so the silent frame is model_frame - 1. With 21
// during speech, undelivered frames up to 19 become speech and frame 20 silence.
bool SpDet::silence_input(int model_frame)
{
    DataStatus silence(0);
    set_silence(silence);
    if (!makeCallback(model_frame - 1, silence)) return false;
    windowM.clear();
    speechEvidenceM = 0.0f;
    nonspeechEvidenceM = 0.0f;
    attemptM = -1;
    queueM.clear();
    if (decisionM == dataOkE) {
        append(int64_t(model_frame) - 2, decisionM);
        set_silence(decisionM);
    }
    append(int64_t(model_frame) - 1, decisionM);
    return true;
}

bool SpDet::process_frame(float const* scores, DataStatus status, int frame)
{
    int64_t const t = frame;
    // Silence frames count as well, so positions keep step with the input; only the window and the
    // evidence start afresh after them.
    ++framePosInputM;
    // A frame the model marks silence, or does not mark ok, ends speech.
    if (status == dataSilenceE || status != dataOkE) return silence_input(omM->get_frame_index());

    ++validFramesM;
    float const a = NonSpeechScore(scores);
    float const b = scores[speechClassM];
    if (windowM.size() >= windowLenM) windowM.pop_front();
    windowM.push_back(SpDetScores{a, b});

    // Summed anew for every frame, so no rounding error is carried along as the window slides.
    // Dividing by the pairs present, at least the one just pushed, keeps the averages right while
    // the window is still filling.
    long double sumA = 0.0L;
    long double sumB = 0.0L;
    int const pairs = windowM.size();
    for (int i = 0; i < pairs; ++i) {
        sumA += windowM[i].nonspeech;
        sumB += windowM[i].speech;
    }
    float const avgA = static_cast<float>(sumA / pairs);
    float const avgB = static_cast<float>(sumB / pairs);

    int64_t const pos = framePosInputM;
    int64_t const h = windowLenM / 2;
    bool const speech = decisionM == dataOkE;
    // Frames are settled here only while no attempt runs. In silence the newest ones are held
    // back, as speech found later reaches back over them: with window 10 and slack 2, position 20
    // settles silence up to 13. In speech, one frame at a time is settled once it is far enough
    // behind.
    if (attemptM == -1) {
        if (!speech) {
            int64_t const d = pos - h - slackM;
            if (d >= t) append(d, decisionM);
        } else if (pos - h + slackM >= t) {
            append(t, decisionM);
        }
        // Starts an attempt when the averages favour the other state; equal averages do not. The
        // block below counts this same frame as the attempt's first.
        if ((!speech && avgB > avgA) || (speech && avgA > avgB)) attemptM = 0;
    }
    if (attemptM >= 0) {
        ++attemptM;
        speechEvidenceM += avgB;
        nonspeechEvidenceM += avgA;
    }
    int const n = attemptM;
    if (n >= minDecTimeM) {
        bool const expired = n >= maxDecTimeM;
        // The evidence sums n averages, so the threshold is scaled by n to act as a lead per
        // frame. With n 5 and threshold 0.5 the margin is 2.5: speech at -10 beats non-speech at
        // -13, with confidence 3 / 5 = 0.6.
        long double const margin = static_cast<long double>(static_cast<float>(n)) * thresholdM;
        long double const s = speechEvidenceM;
        long double const ns = nonspeechEvidenceM;
        if (ns > margin + s) {
            if (decisionM == dataOkE) {
                // At position 50 with slack 2, n 5 and half window 5, the start is 43. Speech is
                // still queued up to frame 52, and silence begins at 53.
                int64_t const start = pos + slackM - n - h + 1;
                decisionStartM = ClampFrame(start > 0 ? start : 0);
                confidenceM =
                    std::fabs(speechEvidenceM - nonspeechEvidenceM) / static_cast<float>(n);
                attemptM = -1;
                speechEvidenceM = nonspeechEvidenceM = 0.0f;
                // The speech entry must be queued before set_silence changes decisionM.
                append(pos + slackM, decisionM);
                set_silence(decisionM);
                append(pos + slackM + 1, decisionM);
                lastDecisionFrameM = ClampFrame(pos + slackM + 1);
            }
        } else if (s > margin + ns && decisionM != dataOkE) {
            // Position 24 with n 5 and half window 5 gives 14; near the start of the input the
            // result could be negative and is held at 0.
            int64_t const start = pos - n - h;
            decisionStartM = ClampFrame(start > 0 ? start : 0);
            confidenceM = std::fabs(speechEvidenceM - nonspeechEvidenceM) / static_cast<float>(n);
            set_speech(decisionM);
            speechEvidenceM = nonspeechEvidenceM = 0.0f;
            attemptM = -1;
            append(pos, decisionM);
            lastDecisionFrameM = ClampFrame(pos);
        }
        // An attempt that reaches the maximum without a decision is dropped and the old state
        // stays, so the next frame can settle the held frames again or start a new attempt.
        if (expired) {
            attemptM = -1;
            speechEvidenceM = nonspeechEvidenceM = 0.0f;
        }
    }
    if (dumpM) write_dumps(scores, avgA, avgB);
    return makeCallback(omM->get_frame_index() - 1, decisionM);
}

void SpDet::write_dumps(float const* v, float a, float b)
{
    int const p = framePosInputM;
    double const na = -static_cast<double>(a);
    double const nn = -static_cast<double>(nonspeechEvidenceM);
    double const nb = -static_cast<double>(b);
    double const ns = -static_cast<double>(speechEvidenceM);
    // The end of speech is marked at its own frame, slack + 1 positions after the decision was
    // taken. Evidence printed on the frame of a decision or an expiry is already reset to zero.
    if (p == lastDecisionFrameM) {
        std::fprintf(decisionDumpM, "%d %d X %f %f: %s %d %f \n", p, p + 1, na, nn,
                     decisionM == dataOkE ? "SPEECH" : "SILENCE", static_cast<int>(decisionStartM),
                     static_cast<double>(confidenceM));
        std::fprintf(decisionDumpM, "%d %d S %f %f \n", p, p + 1, nb, ns);
    } else {
        std::fprintf(decisionDumpM, "%d %d X %f %f  \n", p, p + 1, na, nn);
        std::fprintf(decisionDumpM, "%d %d S %f %f  \n", p, p + 1, nb, ns);
    }
    std::fprintf(scoreDumpM, "%d %d D %f \n", p, p + 1, -static_cast<double>(v[1]));
    std::fprintf(scoreDumpM, "%d %d X %f \n", p, p + 1, -static_cast<double>(v[0]));
    std::fprintf(scoreDumpM, "%d %d S %f \n", p, p + 1, -static_cast<double>(v[2]));
}

// Reports the decision in effect as the input is read, which can be well before read_frame
// delivers that frame. Without a call-back this counts as success.
bool SpDet::makeCallback(int frame, DataStatus status)
{
    if (!engineCallbackM) return true;
    int const speech = status == dataOkE ? 1 : 0;
    if (engineCallbackM->SpeechCallBack(frame, SpDetPositionG(frame, frameSizeM), speech))
        return true;
    KADO_SET_ERROR(errorInfoM, "SpDet: error calling SpeechCallBack.", errorGenericE);
    trace_result(statusErrE);
    return false;
}

}  // namespace Kado
