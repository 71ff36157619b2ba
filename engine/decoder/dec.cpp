// The decoder module, its run-time record and the time accounting.
#include "dec.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logfile.h"
#include "process_clock.h"
#include "server_text.h"
#include "shared_file_image.h"
#include "utils.h"

DecoParms deco_parms;
int BargeIn = 0;
// Null until a DEC exists and again after its destructor, so code that charges time may use it
// only in between.
Dc_Times* dc_timP = nullptr;

// Indexed by charge_timings, so the order of the names must follow that enumeration: entry 9 is
// "Misc", entry 11 "Total".
const char* const Dc_Times::category_names[DC_TIME_CATEGORIES] = {
    "HypSrch", "FM",    "DM",     "Viterbi", "LM",         "GetPCM",
    "GetFes",  "Label", "SigPro", "Misc",    "KadoEngine", "Total"};

namespace {

// Hashes of the network domains (the host name from its first "." on, as
// MACHNAME gives it) whose banner shows the day code.
const int kServiceDomains[3] = {0x2f6d41c3, 0x1b7e90a5, 0x05c3d2e7};

// The level is tested before the lock is taken, so a switched-off log costs no locking. Tag and
// title are written under one lock, so another holder of the lock cannot change the tag between
// them.
void eng_header(const char* title)
{
    if (!LoggerP->IsOn(LOG_ENG, 1)) return;
    LoggerP->Lock();
    LoggerP->tag = Logfile::StaticLogTypes[LOG_ENG].tag;
    LoggerP->Header(title);
    LoggerP->Unlock();
}

int domain_type(int code)
{
    const char* machine = std::getenv("MACHNAME");
    // The hashed text starts with the dot itself: for "a.b.c" it is ".b.c", 4 characters. An unset
    // variable or a name without a dot gives type 0.
    const char* dot = machine ? std::strchr(machine, '.') : nullptr;
    if (!dot) return 0;
    int hash = ghashr(static_cast<int>(std::strlen(dot)), dot, 0);
    for (int accepted : kServiceDomains)
        if (hash == accepted) return code;
    return 0;
}

}  // namespace

// --- the decoder module

int DEC::day_code()
{
    // UTC makes the code change at the same moment on every host, whatever its time zone. The
    // zero-padded fields give 15 characters for a four-digit year, well inside the buffer.
    time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    int length = std::snprintf(text, sizeof(text), "deco:%04d/%02d/%02d", utc.tm_year + 1900,
                               utc.tm_mon + 1, utc.tm_mday);
    return ghashr(length, text, 0);
}

DEC::DEC(Stanza& /*configuration*/)
{
    Corvane::Sequence(Corvane::Trace, 1, "DEC Constructor", 0);
    deco_parms.decode_state = 0;
    deco_parms.reco_phonetic = 0;
    deco_parms.uttno = 0;
    deco_parms.session_id[0] = '\0';

    // Taken once, so that the service check and the banner's type use the same day even if UTC
    // midnight passes between them.
    int code = day_code();
    const char* service = std::getenv("SPCH_CO");
    // The variable is read as a signed decimal number, so a negative code matches only when
    // written with its minus sign.
    if (service && *service && std::strtol(service, nullptr, 10) == code) {
        deco_parms.trace_flags |= DECO_TRACE_FLAG;
        Corvane::Trace.Set_Log_Level(1);
    } else {
        // Clears this one bit and leaves the other trace flags as they were.
        deco_parms.trace_flags &= ~DECO_TRACE_FLAG;
    }
    int type = domain_type(code);

    const char* const* build = blddate();
    if (LoggerP->IsOn(LOG_ENG, 1)) {
        eng_header("Decoder - Starting");
        eng(1, "    %-24s %s %s %s\n", "Built", build[0], build[1], build[2]);
        eng(1, "    %-24s %s\n", "Name", build[4]);
        eng(1, "    %-24s %s %d\n", "Type", "PRODUCT", type);
        eng(1, "    %-24s %s\n", "Version", "11.0.0.0");
        eng(1, "\n");
        LoggerP->Flush();
    }
    // An existing accounting is kept, with its sums. One slot makes choose() answer slot 0 for any
    // number. Reports stay refused until dc_times has run once with reset_all.
    if (!dc_timP) {
        dc_timP = new Dc_Times();
        dc_timP->slot_count = 1;
    }
}

DEC::~DEC()
{
    Corvane::Sequence(Corvane::Trace, 1, "DEC Destructor", 0);
    // Setting the pointer to null afterwards lets a later DEC create a fresh accounting instead of
    // using the deleted one.
    delete dc_timP;
    dc_timP = nullptr;
}

int DEC::OnSignal(int signal)
{
    if (LoggerP->IsOn(LOG_ENG, 1)) {
        eng_header("Deco - Exiting on Signal");
        eng(1, "Caught signal %d\n", signal);
    }
    return 0;
}

// --- time accounting

Dc_Times::Dc_Times()
{
    std::memset(slots, 0, sizeof(slots));
    // Misc is 9, so the zeroing above is not enough: a current category of 0 would send the first
    // charge to HypSrch.
    for (Slot& slot : slots)
        slot.current = slot.previous = Misc;
}

Dc_Times::~Dc_Times() = default;

double Dc_Times::tick_seconds() { return 1.0 / process_clock::TICKS_PER_SECOND; }

namespace {

// The base: the first reading of the process.
int64_t tickBase()
{
    static const int64_t base = process_clock::elapsed_ticks();
    return base;
}

}  // namespace

int32_t Dc_Times::elapsed_ticks()
{
    // The base must be read in its own statement before the clock. Within one expression the clock
    // might be read first, and the very first call could then give a negative time. At 100 ticks a
    // second, 32 bits last about 248 days.
    int64_t const base = tickBase();
    return static_cast<int32_t>(process_clock::elapsed_ticks() - base);
}

void Dc_Times::getalltimes(time_model* out, int /*unused*/)
{
    out->elapsed = elapsed_ticks();
    int64_t user = 0, system = 0;
    process_clock::cpu_ticks(user, system);
    // The CPU times are not reduced by the base as the elapsed time is. That does not matter to
    // the accounting, which uses only differences between two readings.
    out->user = static_cast<int32_t>(user);
    out->system = static_cast<int32_t>(system);
}

void Dc_Times::snapshot(time_model* out, const Slot& slot, bool always, bool unchanged) const
{
    if (always || (cpu_shown && !unchanged)) {
        getalltimes(out, 0);
        return;
    }
    // Copying the last charge's CPU times makes their difference zero, so nothing is lost or
    // counted twice. With a last user time of 50, this charge adds 0, and a later reading of 80
    // adds 30.
    out->elapsed = elapsed_ticks();
    out->user = slot.last_charge.user;
    out->system = slot.last_charge.system;
}

Dc_Times::Slot& Dc_Times::choose(int slot)
{
    // A slot number out of range falls back to slot 0 rather than indexing outside the array.
    if (slot_count <= 1 || slot < 0 || slot >= DC_TIME_SLOTS) return slots[0];
    return slots[slot];
}

void Dc_Times::charge(Slot& slot, const time_model& now)
{
    double tick = tick_seconds();
    // The time goes to the category current until now, so callers change slot.current after this
    // call. From tick 100 to tick 150 it adds 0.5 seconds.
    Amounts& into = slot.utterance[slot.current];
    into.elapsed += (now.elapsed - slot.last_charge.elapsed) * tick;
    into.user += (now.user - slot.last_charge.user) * tick;
    into.system += (now.system - slot.last_charge.system) * tick;
    slot.last_charge = now;
}

void Dc_Times::dc_times(int reset_all, int slot_number)
{
    Slot& slot = choose(slot_number);
    if (reset_all) {
        std::memset(slot.session, 0, sizeof(slot.session));
        std::memset(slot.session_count, 0, sizeof(slot.session_count));
        // These totals are shared by the slots, so resetting the session of either slot clears
        // them for both.
        total_frames = total_utterances = total_words = 0;
        initialized = true;
    }
    std::memset(slot.utterance, 0, sizeof(slot.utterance));
    std::memset(slot.utterance_count, 0, sizeof(slot.utterance_count));
    // Decided once per utterance: a log level changed in the middle takes effect at the next
    // dc_times.
    cpu_shown = LoggerP && LoggerP->IsOn(LOG_ENG, 1);
    time_model now;
    snapshot(&now, slot, true, false);
    slot.last_charge = slot.utterance_start = now;
    slot.current = slot.previous = Misc;
}

void Dc_Times::dc_timechrg(charge_timings category, int count, int slot_number)
{
    Slot& slot = choose(slot_number);
    time_model now;
    // A charge to the category already current needs no CPU reading: what
    // the process spends until the next reading goes to it either way.
    snapshot(&now, slot, false, category != Total && category == slot.current);
    charge(slot, now);
    if (category == Total) {
        // One level of return is kept. After HypSrch, LM, Total the current category is HypSrch
        // again, and a second Total stays there. The count is ignored.
        slot.current = slot.previous;
        return;
    }
    // An invalid category has still closed the interval above, but the current category goes on
    // unchanged.
    if (category < 0 || category >= DC_TIME_CATEGORIES) return;
    slot.previous = slot.current;
    slot.current = category;
    slot.utterance_count[category] += count;
}

void Dc_Times::dc_timeprt(int words, float frames_per_second, int frames)
{
    if (!initialized) {
        eng(1, "dc_timeprt: timings were never initialized.\n");
        return;
    }
    // Handled before the lock and without a charge, so asking for the categories does not disturb
    // the timing.
    if (words == -99) {
        eng(1, " %s (%s)\n", category_names[slots[0].current], category_names[slots[0].previous]);
        return;
    }
    LoggerP->Lock();
    eng(1, "\n");
    int slots_used = slot_count > 1 ? DC_TIME_SLOTS : 1;
    double tick = tick_seconds();
    if (words >= 0) {
        Slot& first = slots[0];
        time_model now;
        snapshot(&now, first, true, false);
        // Closes the last interval of slot 0 only; another slot's total ends at its own last
        // charge.
        charge(first, now);
        first.previous = first.current;
        first.current = Misc;
        // This count also gives print_table something to find, as it prints nothing when the
        // counts of slot 0 are all zero.
        first.utterance_count[Misc] += 1;
        for (int s = 0; s < slots_used; ++s) {
            Slot& slot = slots[s];
            Amounts& total = slot.utterance[Total];
            // Set before the loop below, which adds it to the session like any other category. A
            // start at tick 100 and a last charge at 600 give 5 seconds.
            total.elapsed = (slot.last_charge.elapsed - slot.utterance_start.elapsed) * tick;
            total.user = (slot.last_charge.user - slot.utterance_start.user) * tick;
            total.system = (slot.last_charge.system - slot.utterance_start.system) * tick;
            slot.utterance_count[Total] = 0;
            for (int c = 0; c < DC_TIME_CATEGORIES; ++c) {
                slot.session[c].elapsed += slot.utterance[c].elapsed;
                slot.session[c].user += slot.utterance[c].user;
                slot.session[c].system += slot.utterance[c].system;
                slot.session_count[c] += slot.utterance_count[c];
            }
        }
        total_words += words;
        total_utterances += 1;
        total_frames += frames;
        eng(1, "    ==>> Utterance %d  : %10.2f seconds : %d iterations : %d words\n",
            deco_parms.uttno, frames / frames_per_second, slots[0].utterance_count[Total], words);
    } else {
        for (int s = 0; s < slots_used; ++s) {
            Slot& slot = slots[s];
            // print_table reads the utterance arrays, so the session sums are copied over them.
            // dc_times must run before the next utterance is reported, or these sums would be
            // added to the session a second time.
            std::memcpy(slot.utterance, slot.session, sizeof(slot.utterance));
            std::memcpy(slot.utterance_count, slot.session_count, sizeof(slot.utterance_count));
        }
        frames = total_frames;
        eng(1, "    ==>>>>>>>>>>>>>>  Totals for session are:\n");
        eng(1,
            "         %d utterances : %10.2f seconds : %d iterations : %d words : %u bytes mem : "
            "%u shared mem\n",
            total_utterances, frames / frames_per_second, slots[0].utterance_count[Total],
            total_words, 0u, static_cast<unsigned>(_MaxSharedUsage));
    }
    print_table(frames_per_second, frames);
    LoggerP->Unlock();
}

void Dc_Times::print_table(float frames_per_second, int frames)
{
    bool any = false;
    for (int c = 0; c < DC_TIME_CATEGORIES; ++c)
        if (slots[0].utterance_count[c] != 0) any = true;
    if (!any) return;
    // Avoids a division by zero in the percentage below.
    if (frames == 0) frames = 1;
    if (slot_count <= 1) {
        eng(1, "\t%-12s %9s %6s\t%7s %8s\t%8s\n", "Function", "Elapsed", "& %", "CPU", "TotalCPU",
            "count");
        const Slot& slot = slots[0];
        for (int c = 0; c < DC_TIME_CATEGORIES; ++c) {
            const Amounts& a = slot.utterance[c];
            if (a.elapsed <= 0) continue;
            // The percentage is elapsed time against the length of the audio: 0.5 seconds over 250
            // frames at 100 a second is 20.0%.
            eng(1, "\t%-12s %7.2f    %5.1f%%\t%7.2f %7.2f\t       %8d\n", category_names[c],
                a.elapsed, a.elapsed * 100 / frames * frames_per_second, a.user, a.user + a.system,
                slot.utterance_count[c]);
        }
        eng(1, "\n");
        return;
    }
    double total_cpu = 0;
    // With several slots the percentage is a share of the user CPU time of all slots together: 1.5
    // of 6 seconds shows as 25.0%.
    for (int s = 0; s < DC_TIME_SLOTS; ++s)
        total_cpu += slots[s].utterance[Total].user;
    for (int s = 0; s < DC_TIME_SLOTS; ++s) {
        Slot& slot = slots[s];
        eng(1, "    THREAD # %d\n", s);
        eng(1, "\t%-12s %9s %7s %6s\t%8s\t%8s\n", "Function", "Elapsed", "CPU", "& %", "TotalCPU",
            "count");
        // Changes the stored utterance figure, not just the print. The session sums were taken
        // earlier and keep their value.
        slot.utterance[Misc].elapsed = 0;
        for (int c = 0; c < DC_TIME_CATEGORIES; ++c) {
            const Amounts& a = slot.utterance[c];
            if (a.user == 0) continue;
            eng(1, "\t%-12s %12.4f %12.4f %5.1f%%\t%12.4f\t%8d\n", category_names[c], a.elapsed,
                a.user, total_cpu != 0 ? a.user * 100 / total_cpu : 0.0, a.user + a.system,
                slot.utterance_count[c]);
        }
        eng(1, "\n");
    }
}
