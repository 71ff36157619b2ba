// The decoder module's process-wide pieces: the module object DEC (its
// start-up banner and service mode), the decoder's run-time record
// deco_parms, and the CPU and elapsed-time accounting Dc_Times with its
// timing report.
#ifndef KADO_ENGINE_DEC_H
#define KADO_ENGINE_DEC_H

#include <cstdint>

#include "corvane.h"
#include "stanza.h"

// Bit of deco_parms.trace_flags set by the start-up service mode.
const uint32_t DECO_TRACE_FLAG = 0x100;

struct DecoEvent;

// The decoder's run-time record; zero at process start.
struct DecoParms {
    // Request id of the utterance being decoded, or of the initialising
    // request; empty when no decoder session is open.
    char session_id[64];
    int32_t uttno;
    uint32_t trace_flags;
    DecoEvent* event_queue;  // deferred events
    int32_t decode_state;    // 0 idle, 2 decoding, 3 stop requested
    int32_t reco_phonetic;
    // Words sent in the current utterance; word tags are
    // (uttno << 16) | word_count.
    int32_t word_count;
    int32_t rejection_threshold;
    // unambig_cmd_timeout <= command_timeout <= text_timeout.
    int32_t command_timeout;
    int32_t text_timeout;
    int32_t unambig_cmd_timeout;
};
extern DecoParms deco_parms;

// Set by the audio side when speech barges in on a prompt; cleared when
// decoding starts.
extern int BargeIn;

// Categories of the time accounting.
enum charge_timings {
    HypSrch = 0,
    FM = 1,
    DM = 2,
    Viterbi = 3,
    LM = 4,
    GetPCM = 5,
    GetFes = 6,
    Label = 7,
    SigPro = 8,
    Misc = 9,
    KadoEngine = 10,
    // Never charged directly: a charge of Total returns to the previous
    // category; the utterance report fills it with the whole utterance.
    Total = 11,
};
const int DC_TIME_CATEGORIES = 12;
const int DC_TIME_SLOTS = 2;

// Accounting of elapsed and CPU time by category.  Ticks count from a base
// taken when the process first asks for the time (so that they fit 32 bits
// whatever the host's uptime) and are turned into seconds at 100 a second.
// Elapsed time comes from the monotonic clock (no system call).  The CPU
// times are a system call, and charges come with every audio packet: they
// are read at the utterance's start and end (its total), and at each charge
// only for an utterance whose report the engine log shows (the ENG log at
// level 1 when the utterance's timing starts); otherwise a charge keeps the
// last reading, and the CPU time between readings goes to the category
// current at the next one.
class Dc_Times : public Corvane {
public:
    // A times() snapshot: elapsed, user CPU and system CPU ticks.
    struct time_model {
        int32_t elapsed;
        int32_t user;
        int32_t system;
    };
    struct Amounts {
        double elapsed;
        double user;
        double system;
    };
    struct Slot {
        time_model last_charge;
        time_model utterance_start;
        int32_t current;
        int32_t previous;
        Amounts utterance[DC_TIME_CATEGORIES];
        int32_t utterance_count[DC_TIME_CATEGORIES];
        Amounts session[DC_TIME_CATEGORIES];
        int32_t session_count[DC_TIME_CATEGORIES];
    };

    Dc_Times();
    ~Dc_Times() override;

    // Resets the utterance part of a slot, and with reset_all the session
    // part and the totals too.
    void dc_times(int reset_all, int slot);
    // Charges the time since the last charge to the current category and
    // makes `category` current (11: back to the previous one).
    void dc_timechrg(charge_timings category, int count, int slot);
    // The report: words >= 0 ends an utterance; -1 prints the session's
    // totals; -99 the current and previous category.
    void dc_timeprt(int words, float frames_per_second, int frames);
    // The current time as ticks from the base, CPU times included.
    static void getalltimes(time_model* out, int unused);
    // The elapsed ticks from the base alone.
    static int32_t elapsed_ticks();
    // Seconds per tick.
    static double tick_seconds();

    static const char* const category_names[DC_TIME_CATEGORIES];

    bool initialized = false;
    int slot_count = 0;
    Slot slots[DC_TIME_SLOTS];
    int32_t total_frames = 0;
    int32_t total_utterances = 0;
    int32_t total_words = 0;
    // Whether the current utterance's charges read the CPU times.
    bool cpu_shown = true;

private:
    // A snapshot for a charge of slot: CPU times read when `always`, or
    // when cpu_shown and the charge changes the category; else those of the
    // slot's last charge.
    void snapshot(time_model* out, const Slot& slot, bool always, bool unchanged) const;
    Slot& choose(int slot);
    void charge(Slot& slot, const time_model& now);
    void print_table(float frames_per_second, int frames);
};
extern Dc_Times* dc_timP;

// The decoder module: one instance from start-up to shut-down.
class DEC {
public:
    // Writes the banner at ENG level 1 and creates the time accounting.
    // The configuration is not read.
    explicit DEC(Stanza& configuration);
    virtual ~DEC();
    DEC(const DEC&) = delete;
    DEC& operator=(const DEC&) = delete;
    int OnSignal(int signal);

    // The service mode's day code of the current UTC date.
    static int day_code();
};

#endif
