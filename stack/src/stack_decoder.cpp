#include "stack_decoder.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "clock_timer.h"
#include "dc_iter.h"
#include "dc_send.h"
#include "dc_vocab.h"
#include "decoder_context.h"
#include "lm_caller.h"
#include "printf_kado.h"

namespace Kado {

namespace {

std::string HandleName(int handle) { return std::to_string(handle); }

char const kBindPrefixC[] = "*.bind-stack-vocab-data.";

}  // namespace

StackDecoder::StackDecoder(ParamSet const& params, FrontEndItfBase* ranks,
                           AcModelItf<float>* acmodel, ObsModelItfBase* scores,
                           ObsModelItfBase* background, AlignCtrl* align)
    : SearchCtrl<float>(params),
      paramsM(params),
      rankStreamM(dynamic_cast<FrontEndItf<short>*>(ranks)),
      acModelM(acmodel),
      cloudM(nullptr),
      rankDataM(acmodel),
      contextM(new DecoderContext),
      dictionaryM(&cloudM),
      backgroundConfM(align, dynamic_cast<ObsModelItf<float>*>(scores),
                      dynamic_cast<ObsModelItf<float>*>(background))
{
    directM.reset(new DC_Direct(params, *contextM));
    parmsM.setStackRecoParams(params);
    parmsM.setStackDecoParams(params);
    lmCallerM.reset(new LM_Caller(&vocabListM, &parmsM.deco, &parmsM.reco));
    backgroundWeightM = float(paramsM.find_float("confidence_background_weight", 0.6));
    if (paramsM.find_string("confidence_map.input", "").empty() ||
        paramsM.find_string("confidence_map.output", "").empty()) {
        paramsM.insert("confidence_map.input", "0+100");
        paramsM.insert("confidence_map.output", "0+100");
    }
}

StackDecoder::~StackDecoder()
{
    // The search first, then the vocabularies (which discard their models
    // in the front), then the front.
    directM.reset();
    for (size_t n = 0; n < vocabListM.slots.size(); ++n)
        vocabListM.Drop(int(n));
    lmCallerM.reset();
}

bool StackDecoder::fail(std::string const& text)
{
    KADO_SET_ERROR(this->errorInfoM, text, errorGenericE);
    return false;
}

bool StackDecoder::checkArcsPerFrame()
{
    if (!rankStreamM || rankDataM.initializedM == 0) return true;
    int const dim = rankStreamM->get_dim();
    if (dim <= 0 || dim == rankDataM.arcsPerFrameM) return true;
    return fail(FormatStringG("Arcs_Per_Frame %d differs from the rank stream's %d labels a frame",
                              int(rankDataM.arcsPerFrameM), dim));
}

bool StackDecoder::init(ParamSet const& params)
{
    if (bsfTransM.Initialize(params) != 0) return fail("Failed to initialize bsftrans");
    vocabListM.cloud = &cloudM;
    cloudM.Set_Transducer(&bsfTransM);

    // The rank labels are the acoustic model's leaves: one id an alloarc.
    int const ids = acModelM ? acModelM->get_id_count() : -1;
    if (ids >= 0 && ids != bsfTransM.alloarcCountM)
        return fail(
            FormatStringG("The transducer's %d alloarcs differ from the acoustic "
                          "model's %d ids",
                          int(bsfTransM.alloarcCountM), ids));
    if (!params.find("rank_prob_file"))
        return fail("Failed to initialize rank data: no \"rank_prob_file\"");
    ParamSet copy(params);
    if (rankDataM.Init(copy, &bsfTransM) != 0) return fail("Failed to initialize rank data");
    if (!rankStreamM) return fail("The rank stream is not a stream of short labels");
    labelBufferM.rankItfM = rankStreamM;
    if (!checkArcsPerFrame()) return false;

    directM->Initialize(&cloudM, &labelBufferM, &rankDataM, &vocabListM, lmCallerM.get(), params,
                        &parmsM.deco, &parmsM.reco);
    finishedM = 0;
    initializedM = true;
    return true;
}

bool StackDecoder::define_vocabulary(int handle, ParamSet const& package, ParamSet&)
{
    std::string const name = HandleName(handle);
    DC_Vocab* v =
        new DC_Vocab(name.c_str(), lmCallerM.get(), &vocabListM, &cloudM, &parmsM.reco, 0);
    int const number = vocabListM.Add(v, 0);
    int reserved = 0;
    if (v->DefineGrammar(package, int(0x80000000u), &reserved) == 0) return true;
    // Nothing half-defined stays: the vocabulary goes with every vocabulary
    // it loaded and its pool reference, and the handle can be defined again.
    std::vector<int> owned;
    for (size_t n = 0; n < vocabListM.slots.size(); ++n) {
        DC_Vocab* u = vocabListM.slots[n];
        if (u && u != v && u->owner == v) owned.push_back(int(n));
    }
    for (int n : owned)
        vocabListM.Drop(n);
    vocabListM.Drop(number);
    return false;
}

bool StackDecoder::enable_vocabulary(int handle, ParamSet const&, int, int)
{
    return vocabListM.SetState(HandleName(handle).c_str(), 0, -1) == 0;
}

bool StackDecoder::disable_vocabulary(int handle)
{
    return vocabListM.SetState(HandleName(handle).c_str(), 0, 0) == 0;
}

bool StackDecoder::disable_all()
{
    for (DC_Vocab* v : vocabListM.slots)
        if (v) v->SetState(0, 0, 0);
    return true;
}

bool StackDecoder::unload_vocabulary(int handle, ParamSet const&)
{
    std::string const name = HandleName(handle);
    DC_Vocab* v = vocabListM.Find(name.c_str(), 0, 0);
    if (!v) {
        KADO_TRACEF(loggerM, ERROR, "Cant discard unknown vocab %d.", handle);
        return false;
    }
    if (v->flags & kVocabGlobal) {
        KADO_TRACEF(loggerM, ERROR, "Cant discard permanent vocab %d.", handle);
        return false;
    }
    if (directM->iteration()) directM->iteration()->dc_iter(int(v->number));
    std::vector<int> owned;
    vocabListM.cursor = -1;
    int const count = vocabListM.count;
    for (int k = 0; k < count; ++k) {
        int const n = vocabListM.Next(0);
        if (n < 0) break;
        DC_Vocab* u = vocabListM.Get(n);
        if (u && (u->owner == v || u == v)) owned.push_back(n);
    }
    for (int n : owned)
        vocabListM.Drop(n);
    for (int n : owned)
        directM->Vocab_Gone(n);
    return true;
}

bool StackDecoder::get_dictionary(int, Dictionary<short>*& out)
{
    out = &dictionaryM;
    return true;
}

void StackDecoder::bindVocabularies(ParamSet const& segment)
{
    std::string texts[3];
    int filled = 0;
    bool any = false;
    auto flush = [&]() {
        if (filled == 3)
            directM->Bind_Vocab(texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
        else if (filled > 0)
            // A short last group would bind stale names: it is skipped.
            KADO_TRACEF(loggerM, WARNING,
                        "Ignoring an incomplete vocabulary binding of %d entries.", filled);
        filled = 0;
    };
    std::string const prefix = kBindPrefixC;
    for (ParamIter it(segment); it; ++it) {
        std::string const& key = it.get_name();
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        any = true;
        if (filled < 2) {
            // A handle: the integer the text starts with.
            long long const value = std::strtoll(it.get_value().c_str(), nullptr, 0);
            texts[filled] = std::to_string(value);
        } else {
            texts[filled] = it.get_value();
        }
        if (++filled == 3) flush();
    }
    if (any) flush();
}

bool StackDecoder::get_segment_value(std::string const& name, std::string& value) const
{
    if (!directM) return false;
    // The values a segment's parameters change and that stay in force for
    // the segments after it, told as text that reads back to them: a
    // client's value is put back to the one in force before it.
    auto text = [&value](double number) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.17g", number);
        value = buffer;
        return true;
    };
    reco_parms const& reco = parmsM.reco;
    deco_parms_struct const& deco = parmsM.deco;
    if (name == "nbest_size") {
        int depth = -1;
        directM->Query_Nbest_Depth(&depth);
        if (depth < 0) return false;
        value = std::to_string(depth);
        return true;
    }
    if (name == "DC-envelope-delta") return text(double(reco.envelope_delta) / 256.0);
    if (name == "DC-max-stack-depth") return text(reco.max_stack_depth);
    if (name == "DC-fm-max-rank") return text(reco.fm_max_rank);
    if (name == "Command-Timeout") return text(deco.command_timeout);
    if (name == "Text-Timeout") return text(deco.text_timeout);
    if (name == "Unambiguous-Command-Timeout") return text(deco.unambiguous_timeout);
    if (name == "confidence_background_weight") return text(double(backgroundWeightM));
    FM_Class const* fm = directM->iteration() ? directM->iteration()->fm() : nullptr;
    if (!fm) return false;
    if (name == "FM_Relative_Cutoff_Delta") return text(fm->FM_Relative_Cutoff_Delta);
    if (name == "FM_Dynamic_Path_Cutoff") return text(fm->FM_Dynamic_Path_Cutoff);
    if (name == "FM_Reuse_Delta") return text(fm->FM_Reuse_Delta);
    return false;
}

bool StackDecoder::open_segment(ParamSet const& segment)
{
    // A value the store cannot convert ends the call, not the caller.
    try {
        return openSegment(segment);
    } catch (std::exception const& e) {
        return fail(std::string("Failed to open the segment: ") + e.what());
    }
}

bool StackDecoder::openSegment(ParamSet const& segment)
{
    if (!confidenceMapM.set_mapping(ParamSet(paramsM, "confidence_map", true)))
        return fail("failed to initialize confidence map.");
    if (!initializedM) return fail("The stack decoder is not initialized");
    if (!checkArcsPerFrame()) return false;

    parmsM.setSegmentParams(segment);
    int depth = -1;
    directM->Query_Nbest_Depth(&depth);
    directM->Set_Nbest_Depth(int(segment.find_int("nbest_size", depth)));

    // A new call starts at the sentence start; a context given with it
    // still applies.
    if (segment.find_bool("new-call", false)) directM->New_Call();
    int const n = int(segment.find_int("stack-lm-context-sz", 0));
    if (n >= 1) {
        int const voc = int(segment.find_int("stack-lm-context-vocab", 0));
        KadoLx::vector<std::string> words;
        // The decoder top refuses more than ten; the keys are read only as
        // far as it could take them.
        int const read = n <= DC_Direct::kMaxContextWords ? n : 0;
        for (int k = 0; k < read; ++k)
            words.push_back(
                segment.find_string(FormatStringG("stack-lm-context-%d", k).c_str(), ""));
        directM->Change_Context(0, std::to_string(voc).c_str(), n, words);
    }
    bindVocabularies(segment);
    directM->Start_Decoding(segment, "test", nullptr, nullptr, nullptr, 1);
    resultValidM = false;
    finishedM = 0;
    // The held words of the last utterance go; their storage stays for the
    // next (no allocation while an utterance runs).
    holdingM = false;
    if (heldM.get_hyp_count() > 0) heldM.allocate_tok(0, 0);
    backgroundWeightM =
        float(segment.find_float("confidence_background_weight", double(backgroundWeightM)));
    return labelBufferM.open_segment() != 0;
}

int StackDecoder::process_frames(int, bool)
{
    resultValidM = false;
    if (!initializedM) return statusErrE;
    if (finishedM == 1) return statusEofE;
    // With no vocabulary taking part there is nothing to search for: the
    // segment ends with no hypothesis (the decoder top would never end it).
    {
        std::array<int, DC_Vocab_List::kMaxTakingPart> taking;
        int enabled = 0;
        vocabListM.Enabled(&enabled, taking.data());
        if (enabled == 0) {
            finishedM = 1;
            return statusEofE;
        }
    }
    // The engine's profile: the search's frame processing (with the labels
    // and features it has computed on the way).
    struct SearchTiming {
        SearchTiming() { Start(searchTimerS); }
        ~SearchTiming() { Stop(searchTimerS); }
        static void Start(ClockTimerUnit* timer)
        {
            if (timer) timer->Start();
        }
        static void Stop(ClockTimerUnit* timer)
        {
            if (timer) timer->Stop();
        }
    } const timing;
    DC_Send* send = directM->delivery();
    bool ready = false;
    int rc;
    do {
        rc = directM->Iterate();
        ready = send && send->result_ready;
    } while (rc == kDirectAgain && !ready);
    if (rc == kDirectFailed) return statusErrE;

    // Let the front end compute every frame its input allows, then put the
    // cursor back for the label reader.
    if (rankStreamM) {
        int const at = rankStreamM->get_frame_index();
        for (;;) {
            StatusCode const r = rankStreamM->read_frame(nullptr, false, nullptr);
            if (r == statusErrE) {
                KADO_TRACEF(loggerM, ERROR, "Failed to read_frame at frame in stack decoder");
                return statusErrE;
            }
            if (r != statusOkE) break;
        }
        rankStreamM->set_frame_index(at);
    }
    if (ready) finishedM = send->phrase_complete ? 1 : 0;
    // A delivery that does not end the utterance (the firm words of a text
    // phrase that goes on) would be overwritten by the next one: keep its
    // words for the utterance's result.
    if (ready && finishedM == 0) holdDelivery(*send);
    if (rc == kDirectEnded || finishedM == 1) {
        finishedM = 1;
        return statusEofE;
    }
    return statusWaitE;
}

StatusCode StackDecoder::compute(bool, bool) { return StatusCode(process_frames(0, false)); }

bool StackDecoder::get_result(SearchResult<float>& out, int nbest)
{
    out.allocate_hyp(0);
    auto copyOut = [&]() {
        int const count = resultM.get_hyp_count();
        int const k = nbest < count ? (nbest > 0 ? nbest : 0) : count;
        if (k > 0) out.insert(resultM, 0, k);
        return true;
    };
    if (resultValidM) return copyOut();
    DC_Send* send = directM->delivery();
    if (!send || !send->result_ready) {
        // Only held words: they are the result, scored as any other, in a
        // hypothesis of their own (the last result's summary, perhaps
        // another client's, does not stay in it).
        if (!holdingM || finishedM != 1) return true;
        resultM.allocate_hyp(0);
        resultM.allocate_hyp(1);
        resultM.allocate_tok(0, 0);
        prependHeld();
        scoreResult();
        return copyOut();
    }
    if (!send->getResult(resultM, nbest)) return false;
    prependHeld();
    scoreResult();
    return copyOut();
}

void StackDecoder::scoreResult()
{
    backgroundConfM.update_confidence(&resultM, &dictionaryM, backgroundWeightM);
    if (resultM.get_hyp_count() > 0)
        resultM.set_conf_score(0, confidenceMapM.compute(resultM.get_conf_score(0)));
    resultValidM = true;
}

int StackDecoder::heldWords() const { return holdingM ? heldM.get_tok_count(0) : 0; }

void StackDecoder::holdDelivery(DC_Send& send)
{
    if (!send.getResult(partM, 1) || partM.get_hyp_count() < 1) return;
    if (!holdingM) {
        if (heldM.get_hyp_count() < 1) heldM.allocate_hyp(1);
        heldM.allocate_tok(0, 0);
        heldM.set_start_frame(0, partM.get_start_frame(0));
        heldM.set_end_frame(0, -1);
        holdingM = true;
    }
    int const have = heldM.get_tok_count(0);
    int const add = partM.get_tok_count(0);
    if (add < 1) return;
    // Growing the token list keeps the tokens held so far.
    heldM.allocate_tok(0, have + add);
    for (int t = 0; t < add; ++t)
        heldM(0, have + t).copy(partM(0, t));
    heldM.set_end_frame(0, partM.get_end_frame(0));
}

void StackDecoder::prependHeld()
{
    int const held = heldWords();
    if (held < 1) return;
    BasicSearchResult<float> old;
    int const hyps = resultM.get_hyp_count();
    old.insert(resultM, 0, hyps);
    for (int h = 0; h < hyps; ++h) {
        int const n = old.get_tok_count(h);
        resultM.allocate_tok(h, held + n);
        for (int t = 0; t < held; ++t)
            resultM(h, t).copy(heldM(0, t));
        for (int t = 0; t < n; ++t)
            resultM(h, held + t).copy(old(h, t));
        resultM.set_start_frame(h, heldM.get_start_frame(0));
        if (n < 1) resultM.set_end_frame(h, heldM.get_end_frame(0));
    }
}

}  // namespace Kado
