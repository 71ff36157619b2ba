// The decoder top: the silence vocabulary, the root of a segment, the
// context words and the answers of an iteration step, over a search scene
// with scripted matchers (and a whole decoder where the cloud matters).
#include "dc_direct.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dc_iter.h"
#include "dc_send.h"
#include "dc_vocab.h"
#include "decoder_context.h"
#include "front_end_itf_kado.h"
#include "kado_log_capture.h"
#include "label_buffer.h"
#include "lm_caller.h"
#include "rank_stream.h"
#include "scripted_matchers.h"
#include "search_scene.h"
#include "stack_decoder_world.h"

namespace {

using kado_test::ScriptedDetailedMatch;
using kado_test::ScriptedFastMatch;

struct Top : kado_test::SearchScene {
    explicit Top(Kado::ParamSet extra = Kado::ParamSet(), LabelBuffer* labels = nullptr)
        : lm(&vocabs, &decoder.deco, &decoder.reco),
          context(new Kado::DecoderContext),
          direct(extra, *context)
    {
        extra.insert("DC-Interphrase-Mumble", 0);
        params = extra;
        decoder.setStackRecoParams(params);
        decoder.reco.max_stack_depth = 50;
        decoder.reco.continuous_speech = 1;
        voc = vocabulary({"alpha", "beta", "gamma"}, 0x41);
        lexemes(voc, {0, 1, 2, 3}, {-1, 1, 2, 3}, {0, 0, 0, 0x40000000});
        EXPECT_EQ(lm.Define_Vocab(voc, "v", 4, 1), 0);
        std::unique_ptr<ScriptedFastMatch> f(new ScriptedFastMatch(context->fm));
        std::unique_ptr<ScriptedDetailedMatch> d(new ScriptedDetailedMatch(context->pools));
        fm = f.get();
        dm = d.get();
        direct.Initialize(std::move(f), std::move(d), nullptr, &vocabs, &lm, params, &decoder.deco,
                          &decoder.reco, labels);
    }
    Kado::ParamSet params;
    Kado::LM_Caller lm;
    std::unique_ptr<Kado::DecoderContext> context;
    Kado::DC_Direct direct;
    ScriptedFastMatch* fm = nullptr;
    ScriptedDetailedMatch* dm = nullptr;
    int voc = -1;
};

KadoLx::vector<std::string> Words(std::vector<std::string> const& list)
{
    KadoLx::vector<std::string> out;
    for (auto const& s : list)
        out.push_back(s);
    return out;
}

// Which settings define the silence vocabulary, and the glue of the user
// pool it makes (10.4 in single precision times 10 truncates to 103: three
// baseforms a glued segment).
TEST(DcDirectTest, SilenceVocabulary)
{
    kado_test::LogCapture log("INFO");
    struct Case {
        int continuous;
        int mumble;
        char const* silence;
        bool defined;
    } const cases[] = {
        {0, 1, "~SIL", false},
        {1, 0, "", false},
        {1, 0, " ~SIL", false},
        {1, 1, "", true},
    };
    for (Case const& c : cases) {
        Kado::ParamSet p;
        p.insert("DC-continuous-speech", c.continuous);
        p.insert("DC-Interphrase-Mumble", c.mumble);
        p.insert("DC-Interphrase-Silence", c.silence);
        kado_test::StackDecoderWorld w(p);
        ASSERT_TRUE(w.init());
        int const n = w.decoder->direct().silenceVocabulary();
        EXPECT_EQ(n >= 0, c.defined) << c.continuous << c.mumble << "'" << c.silence << "'";
        if (!c.defined) continue;
        Kado::DC_Vocab* v = w.decoder->vocabularies().Get(n);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->flags & 0x4102, 0x4102);
        EXPECT_EQ(w.decoder->cloud().SegmentLimit(), 3);
    }
    // A silence word whose baseforms the fast-match tree cannot hold (it
    // keeps no silence phone): the definition fails, is logged, and leaves
    // no silence vocabulary.
    Kado::ParamSet p;
    p.insert("DC-continuous-speech", 1);
    p.insert("DC-Interphrase-Mumble", 0);
    p.insert("DC-Interphrase-Silence", "~SIL");
    int const before = [&] {
        kado_test::StackDecoderWorld w(p);
        EXPECT_TRUE(w.init());
        EXPECT_EQ(w.decoder->direct().silenceVocabulary(), -1);
        return w.decoder->vocabularies().count;
    }();
    EXPECT_EQ(before, 0);
    EXPECT_TRUE(
        log.contains("DC_Direct::Initialize: Failed to define vocabulary for silence word "
                     "~SIL. Baseform may be missing or empty."));
}

TEST(DcDirectTest, StartDecodingBuildsTheRoot)
{
    kado_test::LogCapture log("WARNING");
    Top t;
    t.direct.Start_Decoding(t.params,
                            "a-very-long-segment-name-that-goes-on-and-on-beyond-sixty-"
                            "three-characters",
                            nullptr, nullptr, nullptr, 4);
    Kado::deco_parms_struct const& d = t.decoder.deco;
    EXPECT_EQ(d.seg_state, 2);
    EXPECT_EQ(d.uttno, 4);
    EXPECT_EQ(std::string(d.seg_name).size(), 63u);
    ASSERT_NE(d.stack_head, nullptr);
    EXPECT_EQ(d.stack_head, d.dawn);
    Kado::stack* s = d.stack_head;
    Kado::sel* open = s->sels;
    ASSERT_NE(open, nullptr);
    Kado::sel* first = open->next;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(open->parent, first);
    EXPECT_EQ(first->parent, nullptr);
    // Both roots stand in the root stack.
    EXPECT_EQ(open->stk, s);
    EXPECT_EQ(first->stk, s);
    EXPECT_EQ(first->xflags, 0);
    EXPECT_EQ(open->xflags, 7);
    EXPECT_EQ(open->nchild, -1);
    EXPECT_EQ(first->nchild, 1);
    EXPECT_EQ(s->bndy.kind, 1);
    EXPECT_EQ(s->bndy.count, 1);
    EXPECT_EQ(t.direct.paths().count, 1);
    EXPECT_EQ(t.direct.paths().paths[0], open);

    // The first step extends exactly the open root from time 0.
    t.fm->entries.push_back({t.voc, 1, -10, 0});
    ScriptedDetailedMatch::Result r;
    r.end = 6;
    r.score = -200;
    t.dm->results.insert({1, r});
    int const rc = t.direct.Iterate();
    EXPECT_EQ(t.fm->calls, 1);
    EXPECT_EQ(t.fm->lastBoundary, 0);
    for (auto const& sub : t.dm->submitted)
        EXPECT_EQ(sub.element->parent, open);
    EXPECT_TRUE(rc == Kado::kDirectAgain || rc == Kado::kDirectWait) << rc;

    // The end of the utterance.
    t.direct.Send_EOU();
    EXPECT_TRUE(log.contains("!MSG->WS a-very-long"));
    EXPECT_TRUE(log.contains("uttn-complete"));
    EXPECT_EQ(t.decoder.deco.seg_state, 0);
}

// A rank stream that refuses to seek, or seeks and then fails every read.
class BrokenRanks : public Kado::FrontEndItf<short> {
public:
    explicit BrokenRanks(bool seeks) : seeksM(seeks) {}
    int get_dim() const override { return 3; }
    int get_frame_index() const override { return 0; }
    Kado::StatusCode read_frame(short*, bool, Kado::DataStatus*) override
    {
        return Kado::statusErrE;
    }
    int read_n_frames_internal(short*&, int, bool, Kado::DataStatus**) override
    {
        return Kado::statusErrE;
    }
    bool set_frame_index(int frame) override
    {
        return seeksM || Kado::FrontEndItf<short>::set_frame_index(frame);
    }

private:
    bool seeksM;
};

// After a mumble step the boundary moves past the labels a recovery read
// gets.  A stream that cannot be read there ends the utterance as a
// failure: with the boundary left where it was, every further step would
// mumble at the same frame and the decoder would never return.
TEST(DcDirectTest, MumbleRecoveryRead)
{
    enum Stream { kSpeech, kNoSeek, kReadFails };
    struct Case {
        char const* what;
        Stream stream;
        int want;
        int32_t boundary;
        char const* message;
        int seg_state;
    } const cases[] = {
        {"labels read", kSpeech, Kado::kDirectAgain, 12, "Mumble trouble: skipped 12 labels to 12",
         2},
        {"stream refuses to seek", kNoSeek, Kado::kDirectFailed, 0,
         "!! ERROR reading labels at 0 from dc_iter ... mic forced off", 0},
        {"every read fails", kReadFails, Kado::kDirectFailed, 0,
         "!! ERROR reading labels at 0 from dc_iter ... mic forced off", 0},
    };
    for (Case const& c : cases) {
        kado_test::LogCapture log("WARNING");
        kado_test::RankStream speech(3);
        speech.speech(12);
        BrokenRanks broken(c.stream == kReadFails);
        LabelBuffer labels;
        if (c.stream == kSpeech)
            labels.rankItfM = &speech.buffer();
        else
            labels.rankItfM = &broken;
        Top t(Kado::ParamSet(), &labels);
        t.direct.Start_Decoding(t.params, "u", nullptr, nullptr, nullptr, 1);
        Kado::stack* root = t.decoder.deco.stack_head;
        ASSERT_NE(root, nullptr);
        // The decision left only the mumble fallback on the root stack; a
        // step in an invalid phase answers as a mumble step without
        // deciding again.
        t.direct.paths().mumble = 1;
        t.direct.iteration()->state().phase = 7;
        EXPECT_EQ(t.direct.Iterate(), c.want) << c.what << "\n" << log.text();
        EXPECT_EQ(root->bndy.time, c.boundary) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.text();
        EXPECT_EQ(t.decoder.deco.seg_state, c.seg_state) << c.what;
    }
}

// A step that finds no speech at the boundary skips the labels past the
// gap; a matcher error ends the utterance.  When the labels past the gap
// cannot be read, the utterance ends as a failure instead of waiting at the
// same boundary for ever, and the next utterance starts afresh.
TEST(DcDirectTest, GapAndMatcherErrorsEndTheUtterance)
{
    enum Stream { kSpeech, kNoSeek, kReadFails };
    struct Case {
        char const* what;
        Stream stream;
        int fmCode;  // the fast match's answer (0: one candidate)
        int dmCode;  // the detailed match's answer before its results
        int want;
        int seg_state;
        char const* message;
    } const cases[] = {
        {"gap over readable labels", kSpeech, 1, 0, Kado::kDirectWait, 2,
         "Wrong mode labels: jump from 0 to"},
        {"gap, stream refuses to seek", kNoSeek, 1, 0, Kado::kDirectFailed, 0,
         "!! ERROR reading labels at 0 from dc_iter ... mic forced off"},
        {"gap, every read fails", kReadFails, 1, 0, Kado::kDirectFailed, 0,
         "!! ERROR reading labels at 0 from dc_iter ... mic forced off"},
        {"detailed match error", kSpeech, 0, -7, Kado::kDirectFailed, 0,
         "!! ERROR rc = 5 from dc_iter ... mic forced off"},
    };
    for (Case const& c : cases) {
        kado_test::LogCapture log("INFO");
        kado_test::RankStream speech(3);
        speech.speech(4);
        speech.silence(6);
        BrokenRanks broken(c.stream == kReadFails);
        LabelBuffer labels;
        labels.rankItfM = c.stream == kSpeech
                              ? static_cast<Kado::FrontEndItf<short>*>(&speech.buffer())
                              : &broken;
        Top t(Kado::ParamSet(), &labels);
        t.direct.Start_Decoding(t.params, "u", nullptr, nullptr, nullptr, 1);
        ASSERT_EQ(t.decoder.deco.seg_state, 2) << c.what;
        if (c.fmCode != 0) t.fm->codes.push_back(c.fmCode);
        t.fm->entries.push_back({t.voc, 1, -10, 0});
        if (c.dmCode != 0) t.dm->codes.push_back(c.dmCode);
        EXPECT_EQ(t.direct.Iterate(), c.want) << c.what << "\n" << log.text();
        EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.text();
        EXPECT_EQ(t.decoder.deco.seg_state, c.seg_state) << c.what;
        EXPECT_EQ(log.contains("uttn-complete"), c.seg_state == 0) << c.what;
        // The next utterance starts from a fresh root.
        t.direct.Start_Decoding(t.params, "v", nullptr, nullptr, nullptr, 2);
        EXPECT_EQ(t.decoder.deco.seg_state, 2) << c.what;
        EXPECT_EQ(t.direct.paths().count, 1) << c.what;
    }
}

TEST(DcDirectTest, ChangeContext)
{
    kado_test::LogCapture log("INFO");
    Top t;
    int const bndy = t.lm.Sent_Bndy(t.voc);
    int const text = t.lm.Sent_Bndy(0);
    // Out of range: refused, nothing changes.
    t.direct.Change_Context(0, "v", 1, Words({"alpha"}));
    Kado::ctext const before = t.direct.context();
    EXPECT_EQ(t.direct.Change_Context(0, "v", 11, Words({"alpha"})), -1);
    EXPECT_EQ(t.direct.Change_Context(0, "v", -1, Words({"alpha"})), -1);
    EXPECT_TRUE(log.contains(
        "DC_Direct::Change_Context [DRQAE0003W]: Received invalid parameter for 'numleft'."));
    EXPECT_EQ(t.direct.context().word[0], before.word[0]);

    struct Case {
        char const* what;
        char const* voc;
        int numleft;
        std::vector<std::string> words;
        int word0, word1;
    } const cases[] = {
        {"none", "v", 0, {"alpha", "beta"}, bndy, bndy},
        {"last word first", "v", 2, {"alpha", "beta"}, 2, 1},
        {"only the last", "v", 1, {"alpha", "beta"}, 1, bndy},
        // More asked than given: the words given.
        {"fewer words", "v", 5, {"beta"}, 2, bndy},
        {"an empty word", "v", 2, {"", "alpha"}, 1, bndy},
        // A transparent word is passed over.
        {"transparent", "v", 2, {"alpha", "gamma"}, 1, bndy},
        {"unknown word", "v", 1, {"delta"}, 0, bndy},
        {"unknown vocabulary", "w", 2, {"alpha", "beta"}, text, text},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(t.direct.Change_Context(0, c.voc, c.numleft, Words(c.words)), 0) << c.what;
        EXPECT_EQ(t.direct.context().word[0], c.word0) << c.what;
        EXPECT_EQ(t.direct.context().word[1], c.word1) << c.what;
    }
    EXPECT_TRUE(
        log.contains(">>> WARNING: Ignoring context word 'gamma' since it is LM transparent."));
    EXPECT_TRUE(log.contains("Ignoring context words -- unknown vocabulary 'w'."));
}

// The context words and the binding's placeholder name are the client's
// text: their control bytes are traced as escapes, so that a line break in
// one cannot end the record and forge another.
TEST(DcDirectTest, ClientTextIsTracedEscaped)
{
    kado_test::LogCapture log("INFO");
    Top t;
    EXPECT_EQ(t.direct.Change_Context(0, "v", 2, Words({"al\npha", "be\rta\\"})), 0);
    EXPECT_TRUE(log.contains("al\\x0apha")) << log.text();
    EXPECT_TRUE(log.contains("be\\x0dta\\\\")) << log.text();
    t.direct.Bind_Vocab("v", "v", "slot\nbind-vocab forged");
    EXPECT_TRUE(log.contains("slot\\x0abind-vocab forged")) << log.text();
    for (char const* forged : {"\npha", "\rta", "\nbind-vocab forged"})
        EXPECT_FALSE(log.contains(forged)) << forged;
}

// Defines vocabulary 1 and says its "w7" between silences in a segment of
// its own, to the end of the stream.
void SayW7InDictation(kado_test::StackDecoderWorld& w)
{
    ASSERT_TRUE(w.defineWords(1));
    ASSERT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
    w.silence(10);
    w.phones({5, 4});  // "w7"
    w.silence(30, 4);
    w.stream.end();
    EXPECT_EQ(w.run(), -1);
}

// In dictation the best path's last dictation word and the boundary of the
// "text" vocabulary seed the next utterance.
TEST(DcDirectTest, EndOfUtteranceCarriesTheContextOver)
{
    kado_test::LogCapture log("WARNING");
    Kado::ParamSet silence;
    silence.insert("DC-Interphrase-Silence", "~SIL");
    kado_test::StackDecoderWorld w(silence);
    ASSERT_TRUE(w.init());
    ASSERT_NO_FATAL_FAILURE(SayW7InDictation(w));
    EXPECT_NE(w.decoder->parameters().deco.dictation, 0);
    Kado::DC_Vocab* v = w.decoder->vocabularies().Find("1", 0, 0);
    ASSERT_NE(v, nullptr);
    Word_ListIterator it;
    int const w7 = v->words->Find(it, "w7");
    Kado::ctext const& c = w.decoder->direct().context();
    EXPECT_EQ(c.word[0], w7);
    EXPECT_EQ(c.voc[0], v->number);
    EXPECT_EQ(c.word[1], w.decoder->languageModels()->Sent_Bndy(0));
    EXPECT_EQ(c.voc[1], 0);
    EXPECT_TRUE(log.contains("!MSG->WS test uttn-complete"));
}

// The carried-over context names its words by vocabulary number: when that
// vocabulary is unloaded, the next utterance starts at the sentence start,
// not after a word of whichever vocabulary takes the number next.
TEST(DcDirectTest, AnUnloadedVocabularyTakesTheCarriedContextAlong)
{
    Kado::ParamSet silence;
    silence.insert("DC-Interphrase-Silence", "~SIL");
    kado_test::StackDecoderWorld w(silence);
    ASSERT_TRUE(w.init());
    ASSERT_NO_FATAL_FAILURE(SayW7InDictation(w));
    Kado::DC_Vocab* v = w.decoder->vocabularies().Find("1", 0, 0);
    ASSERT_NE(v, nullptr);
    int const number = v->number;
    Kado::ctext const& c = w.decoder->direct().context();
    ASSERT_EQ(c.voc[0], number);
    ASSERT_NE(c.word[0], w.decoder->languageModels()->Sent_Bndy(0));

    int const carried = c.word[0];

    ASSERT_TRUE(w.decoder->unload_vocabulary(1, Kado::ParamSet()));
    ASSERT_TRUE(w.defineWords(2));
    ASSERT_EQ(w.decoder->vocabularies().Find("2", 0, 0)->number, number);
    ASSERT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
    Kado::pathx& paths = w.decoder->direct().paths();
    ASSERT_EQ(paths.count, 1);
    Kado::sel* open = paths.paths[0];
    ASSERT_NE(open->parent, nullptr);
    EXPECT_NE(open->word, carried);
    EXPECT_EQ(open->word, open->parent->word);
    EXPECT_EQ(open->word, w.decoder->languageModels()->Sent_Bndy(number));
}

// The first utterance starts at the sentence start of the vocabulary
// defined after the decoder started: its roots are the trigram's boundary
// word, and a word after them is scored by the boundary's bigrams.  (The
// roots were word 0, taken when no vocabulary was there, and the first
// words were scored after the unknown word: unigrams alone.)
TEST(DcDirectTest, FirstUtteranceStartsAtTheSentenceStart)
{
    kado_test::StackDecoderWorld w;
    // The last word is the boundary (token 1); after it word 3 (token 4)
    // has a bigram far above every unigram.
    kado_test::NgramPackage& lm = w.words.lm;
    int const boundaryWord = int(lm.classes.size()) - 1;
    int const favoured = 3;
    lm.classes[size_t(boundaryWord)] = 1;
    kado_tools::NgramModel m;
    m.unigrams.assign(lm.classes.size() + 1, int16_t(-140));
    m.unigrams[0] = -32768;
    m.blocks.resize(m.unigrams.size());
    m.blocks[1].bigrams.push_back({favoured + 1, int16_t(-20)});
    lm.store = kado_tools::WriteNgramStore(m, 3);
    lm.Publish(w.words.package.params, "language_model.0.");
    w.words.package.params.insert("language_model.0.lm_sentence_boundary_number", 1);
    ASSERT_TRUE(w.init());
    ASSERT_TRUE(w.defineWords(1));
    Kado::LM_Caller* lms = w.decoder->languageModels();
    Kado::DC_Vocab* v = w.decoder->vocabularies().Find("1", 0, 0);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(lms->Sent_Bndy(v->number), boundaryWord);

    ASSERT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
    Kado::pathx& paths = w.decoder->direct().paths();
    ASSERT_EQ(paths.count, 1);
    Kado::sel* open = paths.paths[0];
    ASSERT_NE(open, nullptr);
    ASSERT_NE(open->parent, nullptr);
    EXPECT_EQ(open->word, boundaryWord);
    EXPECT_EQ(open->parent->word, boundaryWord);
    EXPECT_EQ(open->voc, v->number);

    // The favoured word after the roots: the bigram's -20 (plus its lambda
    // -20) against the others' unigram -140 (plus -10).
    int n = 1;
    int vocs[1] = {v->number};
    lms->Fetch(&paths, n, vocs, -1);
    int words[2] = {favoured, favoured + 1};
    short scores[2] = {0, 0};
    ASSERT_NE(lms->Lookup(v->number, 0, 2, words, scores), 0);
    EXPECT_GT(scores[0], -60);
    EXPECT_LT(scores[1], -140);
}

}  // namespace
