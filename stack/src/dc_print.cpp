/*
 * Formats search sels, stacks and best paths as text and logs them while the log level is exactly
 * DEBUG. The dc_print methods test on() first, build lines with spelling(), wfm() and Format(),
 * and pass them to write(). Initialize has to supply the vocabulary list before ordinary words can
 * be spelled. The best-path printer works in increments: newutt, last_selid and tsil carry its
 * position from one call to the next.
 */
#include "dc_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "score_arithmetic.h"
#include "sel_flags.h"

namespace Kado {

namespace {

std::string Format(const char* fmt, ...)
{
    // 255 characters is the longest text that fits here with its terminator; 256 or more takes the
    // second pass.
    char small[256];
    va_list args;
    va_start(args, fmt);
    int const n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0) return std::string();
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string out(size_t(n) + 1, '\0');
    // The first vsnprintf used up args, so the list must be started again.
    va_start(args, fmt);
    std::vsnprintf(&out[0], out.size(), fmt, args);
    va_end(args);
    out.resize(size_t(n));
    return out;
}

}  // namespace

DC_Print::DC_Print(deco_parms_struct* decoParms, reco_parms* recoParms, Logger* log)
    : vocabs(nullptr), deco(decoParms), reco(recoParms), logger(log)
{}

int DC_Print::Initialize(DC_Vocab_List* list)
{
    vocabs = list;
    return 0;
}

bool DC_Print::on() const
{
    return logger && logger->iflog(DEBUG) && logger->get_log_level() == DEBUG;
}

void DC_Print::write(const char* file, int line, std::string const& text)
{
    TraceTextG(*logger, DEBUG, file, line, text);
}

const char* DC_Print::spelling(sel const* e) const
{
    // Word 0 is named by its flags first, then by a bsf of -1 at the parent's own nonzero time. If
    // none of these match, it still goes to the vocabulary.
    if (e->word == 0) {
        if (e->flags & kSelMumble) return "(mumble)";
        if (e->flags & kSelSilenceLike) return "(silence)";
        if (e->bsf == -1 && e->parent && e->parent->time == e->time && e->time != 0)
            return e->nullmark == 0 ? "(completion)" : "(null)";
    }
    return vocabs ? vocabs->GetSpelling(e->voc, e->word) : "<undefined>";
}

int16_t DC_Print::wfm(sel const* e) const
{
    // Each product is wrapped to 16 bits before iadd joins them; without reco both weights are 0.
    int32_t const w1 = reco ? reco->fm_weight1 : 0;
    int32_t const w2 = reco ? reco->lm_weight1 : 0;
    return iadd(wrap16(weighted(e->fm, w1)), wrap16(weighted(e->lm, w2)));
}

void DC_Print::dc_print(sel* e, const char* label)
{
    if (!e || !on()) return;
    std::string const pending = e->pending ? Format(" <- %4d#", e->pending->id) : std::string();
    write(KADO_HERE,
          Format("%3s:V%-2d %4d# %-15s%6d %6.2f lm%6.2f dm%6.2f %4d wfm%6.2f fm%5.1f en %6d %s",
                 label ? label : "", e->voc + 1, e->id, spelling(e), e->time, decades(e->lik),
                 decades(e->lm), decades(e->dm), e->wscore, decades(wfm(e)), decades(e->fm),
                 int(e->en), pending.c_str()));
}

void DC_Print::dc_print(stack* s)
{
    // The argument acts as a switch: the whole list is dumped just when it is null, and a real
    // stack prints nothing.
    if (s || !deco || !on()) return;
    write(KADO_HERE, " ");
    write(KADO_HERE, "!! Dumping all stacks");
    for (stack* k = deco->stack_head; k; k = k->next) {
        // nchild sorts the sels: above 0 is extended, 0 is failed and a negative value is not yet
        // extended.
        int total = 0, unextended = 0, failed = 0, extended = 0;
        for (sel* x = k->sels; x; x = x->next) {
            ++total;
            if (x->nchild > 0)
                ++extended;
            else if (x->nchild == 0)
                ++failed;
            else
                ++unextended;
        }
        write(KADO_HERE, Format("%8ld: stack has %d sels ( %d unextended, %d failed, %d extended)",
                                long(k->time), total, unextended, failed, extended));
        write(KADO_HERE, " lik    iter xtns   flag   lmst   from ->   sel voc spelling");
        write(KADO_HERE, " ------ ---- ---- -------- ----  ----- ->   --- --- --------");
        for (sel* x = k->sels; x; x = x->next) {
            std::string line =
                Format("%7.2f %4d %4d %8x %4d  %5d -> %5d  V%d \"%s\"", decades(x->lik), x->iter,
                       x->nchild, unsigned(x->mark), x->lmstate, x->parent ? x->parent->id : 0,
                       x->id, x->voc + 1, spelling(x));
            if (x->pending) line += Format(" <- %4ld#", long(x->pending->id));
            write(KADO_HERE, line);
        }
    }
    write(KADO_HERE, "!! end of dump ------------------------");
}

void DC_Print::pathElement(sel* e, const char* file, int line)
{
    // A tsil earlier than this sel's time means a silence line is due before it. It shows the
    // parent's stack boundary, or the parent's time if that has no stack; a sel without a parent
    // shows tsil itself with a question mark. Afterwards tsil goes back to the largest int, which
    // means no gap.
    if (tsil < e->time) {
        if (!e->parent) {
            write(file, line, Format("        (silence)      %6ld?", long(tsil)));
        } else {
            tsil = e->parent->stk ? e->parent->stk->bndy.time : e->parent->time;
            write(file, line, Format("        (silence)      %6ld", long(tsil)));
        }
        tsil = 0x7fffffff;
    }
    write(file, line,
          Format("%3d>V%-2d %-15s%6d %6.2f lm%6.2f dm%6.2f %4d wfm%6.2f fm%5.1f en %6d", e->iter,
                 e->voc + 1, spelling(e), e->time, decades(e->lik), decades(e->lm), decades(e->dm),
                 e->wscore, decades(wfm(e)), decades(e->fm), int(e->en)));
}

void DC_Print::dc_print(sel* end, int next_newutt)
{
    if (!end || !on()) return;
    sel* stop = nullptr;
    if (newutt) {
        write(KADO_HERE,
              Format("Best path in utterance %d after context ", deco ? deco->uttno : 0));
        tsil = 0x7fffffff;
    } else {
        // Walk back to the newest sel already printed. With last_selid 40 and path ids 52, 47, 39,
        // the stop is 39 and the lines are 47, then 52.
        stop = end;
        while (stop && stop->id > last_selid)
            stop = stop->parent;
    }
    if (stop != end) {
        // The elements after the stop, oldest first.
        std::vector<sel*> path;
        for (sel* x = end; x && x != stop; x = x->parent)
            path.push_back(x);
        std::string context;
        int contextVocab = 0;
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            sel* e = *it;
            // In a new utterance the leading sels with iter 0 are context, gathered on one line.
            // The first other sel writes that line and clears newutt, so a later iter 0 prints as
            // a normal element.
            if (newutt && e->iter == 0) {
                DC_Vocab const* v = vocabs ? vocabs->Get(e->voc) : nullptr;
                context += v ? Format(" %s", v->Spelling(e->word)) : Format(" #%d", e->word);
                contextVocab = e->voc;
            } else {
                if (newutt) {
                    newutt = 0;
                    context += " \"";
                    context += Format(" in vocab %d is:", contextVocab + 1);
                    write(KADO_HERE, context);
                }
                pathElement(e, KADO_HERE);
            }
            // A stack boundary that differs from the sel's time leaves a gap for the next element
            // to report.
            if (e->stk && e->stk->bndy.time != e->time) tsil = e->stk->bndy.time;
        }
    }
    last_selid = end->id;
    newutt = int16_t(next_newutt != 0);
}

void DC_Print::dc_print(sel* e, short width, short level)
{
    if (!on()) return;
    // Walks towards the root as far as the width allows, then writes the
    // records oldest first, as a recursion over the parents would.
    std::vector<std::string> texts;
    sel* x = e;
    int w = width;
    int l = level;
    for (;;) {
        std::string text;
        bool more = false;
        if (x && x->id != 0) {
            const char* s = spelling(x);
            // The first two levels also print the id, for which 5 columns are allowed. From width
            // 0 and level 0, a four-letter word brings the width to 9.
            int const next = w + int(std::strlen(s)) + (l < 2 ? 5 : 0);
            if (next <= kPathWidth) {
                text = l < 2 ? Format(" %d# %s", x->id, s) : Format(" %s", s);
                more = true;
            } else {
                text = " ... ";
            }
            w = next;
        }
        if (l == 0 && x) text += Format(" @%d lik %7.3f", x->time, decades(x->lik));
        texts.push_back(text);
        if (!more) break;
        x = x->parent;
        ++l;
    }
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
        write(KADO_HERE, *it);
}

}  // namespace Kado
