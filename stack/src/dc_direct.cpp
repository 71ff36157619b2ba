/*
 * Drives the decoder through an utterance and keeps the two context words that link one utterance
 * to the next. Initialize builds the parts, Start_Decoding lays two root elements from ctextM, and
 * each Iterate runs one step of the iterator and turns its code into firm-up, delivery or the end
 * of the utterance. Send_EOU closes the utterance and, in dictation, reads the next context off
 * the best path. The parts share the parameter records, the pools and pathxM, the paths under
 * extension. Initialize must come first, and Iterate has nothing to do until Start_Decoding has
 * set a stack.
 */
#include "dc_direct.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bsfcloud_kado.h"
#include "dc_firmup.h"
#include "dc_insel.h"
#include "dc_iter.h"
#include "dc_nbest.h"
#include "dc_print.h"
#include "dc_send.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "decoder_context.h"
#include "dm_host.h"
#include "label_buffer.h"
#include "lm_caller.h"
#include "lm_list.h"
#include "printf_kado.h"
#include "stack_log.h"

namespace Kado {

namespace {

// Marks the roots and the inserted context elements; the same bit as kSelContext.
constexpr uint32_t kContextFlag = 0x80000000u;

// Empties the path list but keeps its arrays, stack and time, so it can be refilled without a new
// allocation.
void resetPaths(pathx& p)
{
    p.count = 0;
    p.mumble = 0;
    p.first_added = p.after_fetch = p.before_implicit = -1;
}

}  // namespace

DC_Direct::DC_Direct(ParamSet const& params, DecoderContext& context)
    : contextM(context), ctextM(), pathxM(), loggerM(params.find_string("logger", "stack"))
{
    resetPaths(pathxM);
}

DC_Direct::~DC_Direct()
{
    // Firm-up and delivery refer to the iteration's matchers and to the
    // insertion: they go first.
    firmupM.reset();
    sendM.reset();
    iterM.reset();
    inselM.reset();
    printM.reset();
    pathx_release(pathxM);
}

// The setup both Initialize forms share. It makes the iterator but does not initialise it, because
// the two forms do that differently; createParts may run only after that.
int DC_Direct::initCommon(TelBsfCloud* cloud, DC_Vocab_List* vocabs, LM_Caller* lm,
                          ParamSet const& params, deco_parms_struct* deco, reco_parms* reco)
{
    cloudM = cloud;
    translatorM = cloud ? cloud->Transducer() : nullptr;
    vocabsM = vocabs;
    lmM = lm;
    decoM = deco;
    recoM = reco;
    // A second Initialize finds the capacity already set and keeps the arrays.
    if (pathxM.capacity == 0) {
        // The path arrays, once: room for 20 paths.
        pathx_append(pathxM, nullptr, 0);
        pathxM.count = 0;
    }
    resetPaths(pathxM);
    defineSilence(params);

    // A null stack_head tells Iterate and Send_EOU that no utterance has been laid out yet.
    decoM->stack_head = decoM->dawn = nullptr;
    decoM->uttno = 0;
    decoM->free_mark = 0;
    decoM->seg_state = 0;
    decoM->min_alt_score = 50;

    // The first utterance starts at the sentence start, as a new call does.
    New_Call();

    // On a repeated Initialize the old firm-up, delivery and iterator must go before the insertion
    // they point to is replaced below.
    firmupM.reset();
    sendM.reset();
    iterM.reset();
    printM.reset(new DC_Print(decoM, recoM, &loggerM));
    printM->Initialize(vocabsM);
    inselM.reset(new DC_Insel(decoM, recoM, &contextM.pools));
    inselM->Initialize(cloudM, vocabsM);
    iterM.reset(new DC_Iter(contextM, decoM, recoM));
    return 0;
}

// Runs after iterM->Initialize, since the host is read from the iterator's port. The delivery is
// made before the firm-up, which takes a pointer to it.
void DC_Direct::createParts(ParamSet const& params)
{
    sendM.reset(new DC_Send(decoM, recoM, &contextM.pools, contextM.delivery));
    sendM->Initialize(cloudM, vocabsM, printM.get(), &loggerM, &pathxM, silenceVocabM, lmM, params);
    firmupM.reset(new DC_Firmup(decoM, recoM, &contextM.pools, contextM.firmup));
    DM_HOST* host = nullptr;
    // With another kind of port, or none, host stays null and the firm-up is initialised without
    // one.
    if (auto* port = dynamic_cast<DM_HostPort*>(iterM->dm()))
        host = dynamic_cast<DM_HOST*>(port->host.get());
    firmupM->Initialize(vocabsM, lmM, host, inselM.get(), sendM.get(), &loggerM, printM.get());
}

// This form gives the iterator the label and rank sources; the other hands it a ready fast match
// and detailed match. In both, labelsM is kept here as well, since Iterate skips labels itself
// after a gap or a mumble.
int DC_Direct::Initialize(TelBsfCloud* cloud, LabelBuffer* labels, RankData* ranks,
                          DC_Vocab_List* vocabs, LM_Caller* lm, ParamSet const& params,
                          deco_parms_struct* deco, reco_parms* reco)
{
    labelsM = labels;
    ranksM = ranks;
    initCommon(cloud, vocabs, lm, params, deco, reco);
    iterM->Initialize(cloudM, labelsM, ranksM, vocabsM, lmM, params, inselM.get(), silenceVocabM,
                      &loggerM, printM.get());
    createParts(params);
    return 0;
}

int DC_Direct::Initialize(std::unique_ptr<FM_Class> fm, std::unique_ptr<DM_Port> dm,
                          TelBsfCloud* cloud, DC_Vocab_List* vocabs, LM_Caller* lm,
                          ParamSet const& params, deco_parms_struct* deco, reco_parms* reco,
                          LabelBuffer* labels)
{
    labelsM = labels;
    initCommon(cloud, vocabs, lm, params, deco, reco);
    iterM->Initialize(std::move(fm), std::move(dm), cloudM, vocabsM, lmM, inselM.get(),
                      silenceVocabM, &loggerM, printM.get());
    createParts(params);
    return 0;
}

// Defines an unnamed vocabulary of up to two words, the mumble and the interphrase silence, for
// continuous speech. silenceVocabM is its number, or -1 when there is none, and the parts receive
// it, so this must run before they are initialised.
void DC_Direct::defineSilence(ParamSet const& params)
{
    silenceVocabM = -1;
    if (!recoM || recoM->continuous_speech == 0 || !vocabsM) return;
    _SM_VOCWORD words[2] = {};
    int n = 0;
    if (params.find_int("DC-Interphrase-Mumble", 1) != 0) {
        words[n].flags = kMumbleWordFlags;
        words[n].length = 0;
        words[n].spelling = "";
        ++n;
    }
    char const* silence = recoM->interphrase_silence ? recoM->interphrase_silence : "";
    // An empty text or one that starts with a blank means no silence word; the mumble may still be
    // defined alone.
    if (silence[0] != '\0' && silence[0] != ' ') {
        words[n].flags = kSilenceWordFlags;
        words[n].length = int16_t(std::strlen(silence));
        words[n].spelling = silence;
        ++n;
    }
    if (n == 0) return;

    DC_Vocab* v = new DC_Vocab("", lmM, vocabsM, cloudM, recoM, kSilenceVocabFlags);
    int const number = vocabsM->Add(v, 0);
    silenceVocabM = number;

    if (cloudM && cloudM->GluePool() < 0) {
        // The glue value as the single-precision product truncates it:
        // 10.4 gives 103.
        float const glueing = float(params.find_float("Baseform-Glueing", 10.4));
        int const glue = int(double(glueing) * 10.0);
        cloudM->Add_Pool(params, glue, nullptr);
    }
    if (cloudM && silence[0] != '\0' && silence[0] != ' ') {
        BsfCloudIterator it;
        // If the silence word has no baseform yet, it gets a one-phone baseform for each of the
        // two phones. This comes before DefineCommand, which may fail on a word without a
        // baseform.
        if (cloudM->Find_Baseform(it, silence, 0, 0, 0, 0) < 0) {
            BsfPool* pool = cloudM->Pool(cloudM->GluePool());
            int const phones[2] = {cloudM->Silence_Phone(), cloudM->DDollar_Phone()};
            for (int p : phones) {
                // A phone number must fit the single byte that is stored; one outside 0 to 255 is
                // passed over.
                if (!pool || p < 0 || p > 255) continue;
                unsigned char const phone = static_cast<unsigned char>(p);
                pool->Add(silence, nullptr, &phone, 2, 1);
            }
        }
    }
    int missing = 0;
    // A failure is not fatal: the vocabulary is dropped again and decoding goes on with
    // silenceVocabM at -1.
    if (v->DefineCommand(n, words, &missing) != 0) {
        vocabsM->Drop(number);
        silenceVocabM = -1;
        KADO_TRACEF(loggerM, WARNING,
                    "DC_Direct::Initialize: Failed to define vocabulary for silence word %s. "
                    "Baseform may be missing or empty.",
                    silence);
    }
}

// Resets the parts and lays out the start of an utterance: one stack at time 0 with two context
// roots, and the newer root as the sole path. Without an iterator it does nothing and still
// returns 0.
int DC_Direct::Start_Decoding(ParamSet const& params, char const* name, char const*, char const*,
                              char const*, int uttno)
{
    if (!iterM) return 0;
    inselM->Start_Decoding();
    iterM->Start_Decoding(params);
    sendM->Start_Decoding();

    decoM->seg_state = 0;
    KADO_TRACEF(loggerM, WARNING, "DC_Direct Start_Decoding");
    KADO_TRACEF(loggerM, WARNING, "!MSG<-WS %s mic-on %d\n", name ? name : "", uttno);
    // The name keeps 63 characters and its end.
    std::strncpy(decoM->seg_name, name ? name : "", sizeof decoM->seg_name - 1);
    decoM->seg_name[sizeof decoM->seg_name - 1] = '\0';
    decoM->uttno = uttno;
    decoM->seg_state = 2;

    // Before the first context the roots are the sentence start of the
    // vocabulary defined since: with the boundary taken when no vocabulary
    // was there (word 0, the unknown word), the first words were scored
    // after the unknown word instead of at the start of a sentence.
    if (sentenceStartM) {
        int const text = textVocabulary();
        int const boundary = lmM ? lmM->Sent_Bndy(text) : 0;
        // A boundary of 0 is no usable word, so the context then stays as it was.
        if (boundary != 0)
            for (int k = 0; k < 2; ++k) {
                ctextM.word[k] = boundary;
                ctextM.voc[k] = int16_t(text);
                ctextM.flags[k] = 0;
            }
    }
    pathxM.time = 0;
    if (cloudM) cloudM->Set_Context(0, 0);
    iterM->dc_iter(-1);
    // Stacks left from the last utterance must be released before stack_head is overwritten below,
    // or nothing here could reach them.
    if (decoM->stack_head) dc_free(contextM.pools, nullptr, decoM, recoM);
    decoM->speech_started = 0;
    decoM->free_from = nullptr;
    decoM->iteration = 0;
    sendM->dc_send();

    SearchPools& pools = contextM.pools;
    stack* s = dc_new(pools, static_cast<stack*>(nullptr));
    s->time = pathxM.time;
    sel* first = dc_new(pools, static_cast<sel*>(nullptr));
    sel* open = dc_new(pools, static_cast<sel*>(nullptr));
    // The values common to both roots. The bsf of -1 keeps them out of the latest-extension search
    // in DC_Decid, and iter 0 ends its walk back along a hypothesis.
    for (sel* r : {first, open}) {
        r->bsf = -1;
        r->mark = kRootMark;
        r->iter = 0;
        r->lik = r->dm = r->dmsum = 0;
        r->lm = r->fm = 0;
        r->nbmark = 0;
        r->wscore = 99;
        r->en = 0;
        r->aux = 0;
        r->scored = 1;
        r->dup = 0;
        r->time = r->start = 0;
        r->lmstate = ctextM.lmstate;
        // Both roots stand in the root stack: every first word reads its
        // parent's stack.
        r->stk = s;
    }
    // The older context word, slot 1, is the parent and already has its one child, so it is not
    // extended itself.
    first->word = ctextM.word[1];
    first->voc = ctextM.voc[1];
    first->flags = ctextM.flags[1] | kContextFlag;
    first->parent = nullptr;
    first->nchild = 1;
    first->xflags = 0;
    // The newer context word, slot 0, has nchild -1, which makes it the one open element: each
    // first word of the utterance grows from here.
    open->word = ctextM.word[0];
    open->voc = ctextM.voc[0];
    open->flags = ctextM.flags[0] | kContextFlag;
    open->parent = first;
    open->nchild = -1;
    open->xflags = 7;
    s->sels = open;
    open->next = first;
    first->next = nullptr;
    s->bndy.kind = 1;
    s->bndy.count = 1;
    s->bndy.first = 0;
    // The boundary is where the first words start, so they count their labels from frame 0.
    s->bndy.time = 0;
    s->bndy.values[0] = 0;

    decoM->stack_head = decoM->dawn = s;
    pathxM.stack = s;
    pathxM.count = 0;
    // The path list is seeded by hand, so that the first Iterate finds the open root ready to
    // extend.
    pathx_append(pathxM, open, 0);
    pathxM.mumble = 0;
    pathxM.first_added = pathxM.after_fetch = pathxM.before_implicit = -1;
    return 0;
}

// For callers that don't need the firm-up's return value; the gap case in Iterate does and calls
// firmupM directly.
void DC_Direct::firmup(int forced, int upto) { firmupM->dc_firmup(&pathxM, forced, upto); }

void DC_Direct::speechGoesOn()
{
    // In dictation without continuous speech the flag is left alone; in the other modes a
    // completed step sets it.
    if (recoM->continuous_speech != 0 || decoM->dictation == 0) decoM->speech_started = 1;
}

// Runs one step. kDirectAgain asks for another call at once, kDirectWait for more input first;
// kDirectEnded and kDirectFailed stop the utterance.
int DC_Direct::Iterate()
{
    if (!iterM) return kDirectFailed;
    // Before the first segment no search has started (no stack, no path
    // to extend): there is nothing to decode, and a step would decide on
    // nothing for ever.
    if (!decoM || !decoM->stack_head) return kDirectEnded;
    int const rc = iterM->dc_iter(&pathxM, translatorM);
    switch (rc) {
        case kIterDone:
            firmup(0, 0);
            speechGoesOn();
            return kDirectAgain;
        case kIterGap: {
            // The jump starts at the boundary of the stack being extended, and skipLabels moves
            // the copy in to forward. Without a label buffer the gap counts as the end of the
            // input.
            int32_t const from = pathxM.stack ? pathxM.stack->bndy.time : pathxM.time;
            int to = from;
            BIO_RC const skipped = labelsM ? labelsM->skipLabels(to) : bioEndE;
            if (skipped == bioEndE) {
                Send_EOU();
                return kDirectEnded;
            }
            if (skipped == bioErrorE) {
                // A stream that cannot be read past the gap would make the
                // utterance wait for ever: it ends as a failure.
                KADO_TRACEF(loggerM, WARNING,
                            "!! ERROR reading labels at %d from dc_iter ... mic forced off\n",
                            from);
                Send_EOU();
                return kDirectFailed;
            }
            KADO_TRACEF(loggerM, INFO, "Wrong mode labels: jump from %d to %d\n", from, to);
            // Words are firmed up as far as the new position. In dictation, unless infirm words
            // are hidden, a delivery follows here when the firm-up does not return 1.
            int const firm = firmupM->dc_firmup(&pathxM, 0, to);
            if (firm != 1 && decoM->dictation != 0 && recoM->hide_infirm_words == 0)
                sendM->dc_send(nullptr, 1, 0.0f);
            // Speech has to start afresh behind the gap; the next completed step can set the flag
            // again.
            decoM->speech_started = 0;
            return kDirectWait;
        }
        case kIterWait:
            return kDirectWait;
        case kIterMumble:
            // The mumble path is used when no better one was found. Moving its stack's boundary
            // past the labels at hand lets the next step start on later input; without a mumble,
            // stack or label buffer just the forced firm-up remains.
            if (pathxM.mumble && pathxM.stack && labelsM) {
                // A reference, so the changes below move the boundary in the stack itself.
                bndy& b = pathxM.stack->bndy;
                int16_t* labels = nullptr;
                int read = 0;
                if (labelsM->readLabels(400, 0, 0, b.time, labels, read) == bioErrorE) {
                    // The boundary cannot move past labels that cannot be
                    // read: the next step would mumble at the same frame
                    // for ever.  The utterance ends as a failure.
                    KADO_TRACEF(loggerM, WARNING,
                                "!! ERROR reading labels at %d from dc_iter ... mic forced off\n",
                                b.time);
                    Send_EOU();
                    return kDirectFailed;
                }
                // A negative count must not move the boundary back.
                if (read < 0) read = 0;
                // With the boundary at 120 and 35 labels read it moves to 155, and first moves by
                // the same 35. The values then shrink to a single 0, the form Start_Decoding gives
                // the root stack.
                b.time += read;
                b.first += read;
                b.count = 1;
                b.values[0] = 0;
                b.kind = 1;
                KADO_TRACEF(loggerM, WARNING, "Mumble trouble: skipped %d labels to %d\n", read,
                            b.time);
            }
            // The firm-up is forced here, unlike after a normal step.
            firmup(1, 0);
            speechGoesOn();
            return kDirectAgain;
        // An unknown code ends the utterance as a failure, so that the caller does not keep
        // stepping.
        default:
            KADO_TRACEF(loggerM, WARNING, "!! ERROR rc = %d from dc_iter ... mic forced off\n", rc);
            Send_EOU();
            return kDirectFailed;
    }
}

// Forgets the words of the conversation: both slots become the sentence boundary. sentenceStartM
// makes Start_Decoding look the boundary up again, because vocabularies may be defined between the
// two.
void DC_Direct::New_Call()
{
    int const boundary = lmM ? lmM->Sent_Bndy(0) : 0;
    ctextM.lmstate = 0;
    for (int k = 0; k < 2; ++k) {
        ctextM.word[k] = boundary;
        ctextM.voc[k] = 0;
        ctextM.flags[k] = 0;
    }
    sentenceStartM = true;
    // The global context word a context gave the language models goes
    // with the rest of the call's context.
    if (lmM)
        for (LM_List* list : lmM->lists)
            if (list) list->Start_Call();
}

void DC_Direct::Vocab_Gone(int vocabulary)
{
    // A word number means something only within its vocabulary, so a slot must not outlive it. If
    // the slots name vocabularies 3 and 5 and 5 goes, both are reset, not just one.
    if (ctextM.voc[0] == vocabulary || ctextM.voc[1] == vocabulary) New_Call();
}

// The number of the vocabulary named "text", or 0 when there is none, so a caller cannot tell a
// missing one from number 0.
int DC_Direct::textVocabulary()
{
    DC_Vocab* text = vocabsM ? vocabsM->Find("text", 0, 0) : nullptr;
    return text ? text->number : 0;
}

// Ends the utterance: forces the firm-up to the latest stack, saves the context for the next one
// and clears seg_state. The context is read after the firm-up, which works on the same pathxM.
void DC_Direct::Send_EOU()
{
    if (!iterM) return;
    firmup(1, decoM->stack_head ? decoM->stack_head->time : 0);
    ctextM.lmstate = 0;

    // Outside dictation the context words stay as they are, so what was just spoken does not
    // affect the next utterance; lmstate is cleared either way.
    if (decoM->dictation != 0) {
        sentenceStartM = false;
        int n = 0;
        sel* e = pathxM.count > 0 ? pathxM.paths[0] : nullptr;
        // Follows the best path from its end towards the roots, so slot 0 gets the last word and
        // slot 1 the one before it.
        while (e && n < 2) {
            sel* x = e;
            // An element with a pending chain is represented by the end of that chain, and only
            // while slot 0 is empty. Later it gives no word, but the walk still goes on from the
            // parent of the chain's end.
            if (x->pending) {
                while (x->pending)
                    x = x->pending;
                if (n != 0) {
                    e = x->parent;
                    continue;
                }
            }
            if (!(x->flags & kSelTransparent)) {
                DC_Vocab* v = vocabsM ? vocabsM->Get(x->voc) : nullptr;
                // Both bits of 0x41 must be set; a word from a vocabulary with just one of them is
                // passed over and the walk looks further back.
                if (v && (v->flags & 0x41) == 0x41) {
                    ctextM.word[n] = x->word;
                    ctextM.voc[n] = x->voc;
                    ctextM.flags[n] = x->flags;
                    ++n;
                }
            }
            e = x->parent;
        }
        int const text = textVocabulary();
        // Slots left over get the sentence boundary: after an utterance of one usable word, slot 0
        // holds that word and slot 1 the boundary.
        for (; n < 2; ++n) {
            ctextM.word[n] = lmM ? lmM->Sent_Bndy(text) : 0;
            ctextM.voc[n] = int16_t(text);
            ctextM.flags[n] = 0;
        }
        if (loggerM.iflog(DEBUG)) {
            std::string line = "new context:";
            for (int k = 0; k < 2; ++k) {
                DC_Vocab* v = vocabsM ? vocabsM->Get(ctextM.voc[k]) : nullptr;
                char buf[300];
                if (v)
                    std::snprintf(buf, sizeof buf, " '%s' (%s)", v->Spelling(ctextM.word[k]),
                                  v->name ? v->name : "");
                else
                    std::snprintf(buf, sizeof buf, " %d (#%d)", ctextM.word[k], ctextM.voc[k]);
                line += buf;
            }
            KADO_TRACEF(loggerM, DEBUG, "%s", line.c_str());
        }
    }
    if (printM && printM->on() && pathxM.count > 0) printM->dc_print(pathxM.paths[0], 1);
    // With seg_state at 0 a later Change_Context changes ctextM alone and adds nothing to the
    // finished path.
    decoM->seg_state = 0;
    KADO_TRACEF(loggerM, WARNING, "!MSG->WS %s uttn-complete\n", decoM->seg_name);
}

// Replaces the two context words with the last two usable ones of the list, which runs from oldest
// to newest. Returns -1 for a bad count, before anything has changed, and 0 otherwise, even if the
// vocabulary is unknown.
int DC_Direct::Change_Context(int owner, char const* vocabulary, int numleft,
                              KadoLx::vector<std::string> const& words)
{
    // As unsigned, a negative count becomes huge (-1 gives 4294967295), so one comparison covers
    // both ends of the range.
    if (unsigned(numleft) > unsigned(kMaxContextWords)) {
        KADO_TRACEF(loggerM, WARNING, "%s [DRQAE0003W]: Received invalid parameter for '%s'.",
                    "DC_Direct::Change_Context", "numleft");
        return -1;
    }
    // Never more words than given.
    if (numleft > int(words.size())) numleft = int(words.size());
    char const* name = vocabulary ? vocabulary : "";
    if (GetLogLevelG() == INFO) {
        std::string line =
            FormatStringG("Change-Context: '%s' %d %d %d ", ShownText(name).c_str(), numleft, 0, 0);
        for (int k = 0; k < numleft; ++k)
            line += ShownText(words[size_t(k)].c_str());
        KADO_TRACEF(loggerM, INFO, "%s", line.c_str());
    }
    DC_Vocab* found = vocabsM ? vocabsM->Find(name, owner, 0) : nullptr;
    int vocNumber = 0;
    if (!found) {
        if (numleft > 0)
            KADO_TRACEF(loggerM, INFO, "Ignoring context words -- unknown vocabulary '%s'.\n",
                        ShownText(name).c_str());
        // Without the vocabulary the words cannot be looked up, so both slots fall back to the
        // sentence boundary of the text vocabulary.
        numleft = 0;
        vocNumber = textVocabulary();
    } else {
        vocNumber = found->number;
    }
    int first = 0;  // index of the first word still taken
    if (numleft > 0 && lmM) {
        LM_List* list = lmM->List(vocNumber);
        // The first word may be one the language model list takes for itself; it is then not a
        // context word.
        if (list && list->Set_Lambdas(words[0].c_str()) != 0) {
            first = 1;
            --numleft;
        }
    }

    sentenceStartM = false;
    // The newest word comes first. For three words of which the list took the first, first is 1,
    // numleft 2 and index 2: words[2] goes to slot 0 and words[1] to slot 1.
    int index = first + numleft - 1;
    for (int slot = 0; slot < 2; ++slot) {
        // Repeats just for a transparent word, so that the next older word can fill the same slot.
        for (;;) {
            // Once the words run out the text is empty, which gives the slot the sentence
            // boundary; an empty word in the list does the same.
            std::string const word = index >= first ? words[size_t(index)] : std::string();
            --index;
            ctextM.flags[slot] = 0;
            if (word.empty()) {
                ctextM.word[slot] = lmM ? lmM->Sent_Bndy(vocNumber) : 0;
                ctextM.voc[slot] = int16_t(vocNumber);
                break;
            }
            // Word 0 stands if no vocabulary of this name accepts the word.
            ctextM.word[slot] = 0;
            ctextM.voc[slot] = int16_t(vocNumber);
            // Several vocabularies may share the name: the last argument 0 begins the search and 1
            // continues it. A word that is not empty implies that the vocabulary was found above,
            // so vocabsM is not null here.
            for (DC_Vocab* v = vocabsM->Find(name, owner, 0); v;
                 v = vocabsM->Find(name, owner, 1)) {
                if (!v->words) continue;
                Word_ListIterator it;
                int const w = v->words->Find(it, word.c_str());
                if (w < 0) continue;
                int const lexeme = v->First_Lexeme(w);
                bool accepted = lexeme <= 0;
                // The word needs a lexeme whose table entry is not negative: an entry of -1 makes
                // the combined value negative and the word is refused. An index past the table's
                // end is refused too, while a lexeme of 0 or less was accepted above.
                if (!accepted && v->lexeme_to_baseform && lexeme < v->lexeme_entries)
                    accepted = (v->pool_bits | v->lexeme_to_baseform[lexeme]) >= 0;
                if (!accepted) continue;
                ctextM.word[slot] = w;
                ctextM.voc[slot] = v->number;
                ctextM.flags[slot] = (lexeme >= 0 && lexeme < v->flag_count && v->word_flags)
                                         ? uint32_t(v->word_flags[lexeme])
                                         : 0;
                break;
            }
            if (ctextM.flags[slot] & kSelTransparent) {
                KADO_TRACEF(loggerM, WARNING,
                            ">>> WARNING: Ignoring context word '%s' since it is LM transparent.\n",
                            ShownText(word.c_str()).c_str());
                continue;
            }
            break;
        }
    }
    ctextM.lmstate = 0;
    if (lmM)
        if (LM_List* list = lmM->List(ctextM.voc[1])) list->Set_Global(ctextM.word[1]);
    // While an utterance is open its roots are already laid, so the new context has to be added to
    // the current path as well.
    if (decoM && decoM->seg_state != 0) appendContext();
    return 0;
}

// Hangs both context words behind the first path without using any input: they take over the
// parent's time and likelihood, so the hypothesis scores as before.
void DC_Direct::appendContext()
{
    if (pathxM.count < 1 || !pathxM.paths[0]) return;
    sel* parent = pathxM.paths[0];
    // The older word goes in first, so that the newest ends up as the leaf the next spoken word
    // follows.
    for (int slot = 1; slot >= 0; --slot) {
        sel* e = dc_new(contextM.pools, static_cast<sel*>(nullptr));
        e->time = parent->time;
        e->word = ctextM.word[slot];
        e->voc = ctextM.voc[slot];
        e->flags = ctextM.flags[slot] | kContextFlag;
        e->bsf = -1;
        e->lm = e->fm = 0;
        e->dm = 0;
        e->lik = parent->lik;
        e->dmsum = parent->dmsum;
        e->start = e->time;
        e->wscore = 99;
        e->lmstate = ctextM.lmstate;
        e->scored = 1;
        e->en = 0;
        e->aux = 0;
        if (inselM->dc_insel(e, parent)) {
            e->xflags = parent->xflags;
            e->mark = parent->mark;
            if (printM) printM->dc_print(e, "IN.");
            // The next word hangs on this one. If an insertion fails, its element is released and
            // the chain goes on from the last parent that worked.
            parent = e;
        } else {
            KADO_TRACEF(loggerM, INFO,
                        ">>> ERROR: [DRQAE0041W] Non-acoustic sel for word %d in vocab %d failed "
                        "to insert\n",
                        e->word, int(e->voc));
            if (printM) printM->dc_print(e, "ERR");
            dc_delete(contextM.pools, e);
        }
    }
    pathxM.paths[0] = parent;
    if (pathxM.origin) pathxM.origin[0] = 0;
}

// Binds one vocabulary into another under a label. Returns -1 if either is not found, otherwise
// what the parent's Bind returns.
int DC_Direct::Bind_Vocab(char const* parent, char const* embedded, char const* label)
{
    KADO_TRACEF(loggerM, INFO, "bind-vocab %s to %s in %s\n", ShownText(embedded).c_str(),
                ShownText(label).c_str(), ShownText(parent).c_str());
    DC_Vocab* e = vocabsM ? vocabsM->Find(embedded, 0, 0) : nullptr;
    if (!e) {
        KADO_TRACEF(loggerM, ERROR, ">>> Failed .. can't find embedded vocabulary %s\n",
                    ShownText(embedded).c_str());
        return -1;
    }
    // This comes before the parent is looked up, so the embedded vocabulary's state is set even if
    // the call then returns -1.
    e->SetState(0, 0, -1);
    DC_Vocab* p = vocabsM->Find(parent, 0, 0);
    if (!p) {
        KADO_TRACEF(loggerM, ERROR, ">>> Failed .. can't find parent vocabulary %s\n",
                    ShownText(parent).c_str());
        return -1;
    }
    // The parent keeps to the vocabulary's number, as the elements do.
    return p->Bind(e->number, label);
}

// Gives -1 as the depth when there is no n-best part to ask.
void DC_Direct::Query_Nbest_Depth(int* depth) const
{
    if (sendM && sendM->nbest)
        sendM->nbest->queryDepth(depth);
    else
        *depth = -1;
}

void DC_Direct::Set_Nbest_Depth(int depth)
{
    // Without an n-best part the depth is dropped, not kept for later.
    if (sendM && sendM->nbest) sendM->nbest->setDepth(depth);
}

}  // namespace Kado
