// Result and event delivery in-process: a recognition client whose line
// receives the results, completions, failures and event synchronisations;
// the messages are read back through tools/spch_msg_decode.py.
#include "wsi_direct.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../audio_fixture.h"
#include "smlayout.h"
#include "smmsg.h"
#include "wsclient.h"
#include "wsi.h"

namespace {

using reply_test::decode;

// The request ids below start with this number. A result whose id starts with 4 is dropped in
// AResultForAClientThatLeftIsDropped, so the two constants must agree.
const int kSession = 5;
const char kRequestId[] = "5~4711~3";
// A result type that none of the result messages takes.
const int kUnknownResultType = 8;

// A result as a test writes it: the words (spelling, vocabulary, start and
// end frames) and the boundaries; one score and vocabulary per phrase.
struct Word {
    const char* spelling;
    const char* vocab;
    uint32_t start;
    uint32_t end;
};

// The struct owns the storage and arrays merely points into it. A copied Result would still point
// at the vectors of the first one, so the tests build each in place and pass it by reference.
struct Result {
    std::vector<_SM_EVENT_WORD> words;
    std::vector<int32_t> boundaries;
    std::vector<int32_t> scores;
    std::vector<const char*> vocabs;
    WSI_Result arrays;

    // Phrase k takes the words from boundaries[k] up to, but not including, boundaries[k + 1].
    // Thus {0, 2, 3, 5} describes phrases of two, one and two words, and n phrases need n + 1
    // boundaries. Malformed lists are taken as they are, since some tests are about them.
    Result(const std::vector<Word>& list, const std::vector<int32_t>& bounds) : boundaries(bounds)
    {
        for (size_t i = 0; i < list.size(); ++i) {
            _SM_EVENT_WORD word{};
            // The value needs more than 16 bits: the second word gets 65537, which a field cut to
            // 16 bits would show as 1.
            word.tag = static_cast<int32_t>(0x10000 + i);
            word.value = static_cast<int32_t>(100 + i);
            // Scores are negative (-7, -8, ...), so the sign has to fit the 16-bit field as well.
            word.score = static_cast<int16_t>(-7 - static_cast<int>(i));
            word.start_time = list[i].start;
            word.end_time = list[i].end;
            word.vocab = list[i].vocab;
            word.spelling = list[i].spelling;
            word.soundslike = list[i].spelling;
            words.push_back(word);
        }
        // One round per phrase, but at least one: {0, 2, 3, 5} gives three scores, and {0}, which
        // has no phrase, still gives one.
        for (size_t k = 0; k + 1 < bounds.size() || k == 0; ++k) {
            // The high half is 3 and the low half 40 + k, so a score sent as 16 bits reads 40, 41,
            // 42 for the phrases in turn.
            scores.push_back(static_cast<int32_t>(0x10000 * 3 + 40 + k));
            vocabs.push_back(k == 0 ? "digits" : "alt");
        }
        // The pointers are taken after the last push_back, because a growing vector may move its
        // storage and leave them dangling.
        arrays.words = words.data();
        arrays.word_entries = static_cast<int>(words.size());
        arrays.boundaries = boundaries.data();
        arrays.boundary_entries = static_cast<int>(boundaries.size());
        arrays.scores = scores.data();
        arrays.score_entries = static_cast<int>(scores.size());
        arrays.vocabs = vocabs.data();
        arrays.vocab_entries = static_cast<int>(vocabs.size());
    }
};

// The three words of one phrase, frames 10-40, 41-80, 81-120.
std::vector<Word> threeWords()
{
    return {{"one", "digits", 10, 40}, {"two", "digits", 41, 80}, {"three", "digits", 81, 120}};
}

class ResultTest : public AudioTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first: session_ and line_ are used right below.
        AudioTest::SetUp();
        session_->session_dir_number = kSession;
        session_->msec_per_frame = 10.0;
        WSI_Client& client = wsi_clients.client[0];
        client.in_use = 1;
        client.appid = kAppId;
        // Ties the client entry to the test's own line, where sent() later looks for the messages.
        client.slot = line_.slot;
        client.mode = 1;
        client.session_number = kSession;
        client.connection = nullptr;  // not one an earlier client of the slot left
        wsi_clients.focus_appid = kAppId;
        wsi_current.current_appid = kAppId;
        // With 10 ms per frame, frame f is expected as 1000 + 10 * f. Frame 41 becomes 1410, so a
        // forgotten offset or factor shows in the result.
        wsi_parms.time_offset = 1000;
        reset();
    }
    void TearDown() override
    {
        // These globals outlive the fixture, so what SetUp or a test put there is cleared before
        // the base is torn down.
        wsi_clients.focus_appid = 0;
        wsi_current.current_appid = 0;
        wsi_clients.internal_dispatch = 0;
        reset();
        AudioTest::TearDown();
    }
    // Runs before and after each test, so that counters left by one test can't change what the
    // next one expects.
    static void reset()
    {
        wsi_current.pending_decodes = 0;
        wsi_current.decoding_active = 0;
        wsi_current.next_word_pending = 0;
        wsi_current.next_word_done = 0;
        wsi_current.utterance_number = 0;
        wsi_status.mic_state = 0;
    }
    // The counts announced come from the vectors and not from result.arrays. A test can therefore
    // shrink an entry count in arrays and have it disagree with the call. The phrase count is one
    // less than the boundaries: {0, 3} gives 1 and {0} gives 0.
    int deliver(int type, Result& result, const char* request_id = kRequestId)
    {
        return WSI_Dir.Recognize_Event_Reply(
            request_id, type, static_cast<int>(result.boundaries.size()) - 1,
            static_cast<int>(result.words.size()), 0x21, result.arrays);
    }
    // The types of the messages received since the last call.
    std::vector<int> types(std::vector<Sent>* out = nullptr)
    {
        std::vector<Sent> all = sent();
        std::vector<int> found;
        for (const Sent& message : all)
            found.push_back(message.type);
        if (out) *out = all;
        return found;
    }
    static bool has(const std::string& decoded, const std::string& line)
    {
        // The added newline pins the end of the line, so a list with further values after the
        // expected ones does not match. The start is not pinned.
        return decoded.find(line + "\n") != std::string::npos;
    }
};

TEST_F(ResultTest, APhraseOfThreeWordsWithItsTimes)
{
    Result result(threeWords(), {0, 3});
    ASSERT_EQ(deliver(WSI_RESULT_PHRASE, result), 0);
    std::vector<Sent> messages;
    // ASSERT and not EXPECT, since messages[0] is read next and must exist.
    ASSERT_EQ(types(&messages), std::vector<int>{SM_RECOGNIZED_PHRASE});
    const Sent& phrase = messages[0];
    EXPECT_EQ(phrase.body(SmRecognizedPhrase::ALT_WORD_COUNT), 0);
    EXPECT_EQ(phrase.body(SmRecognizedPhrase::ALTERNATIVE_COUNT), 0);
    // Each item asks for a field by kind and place, mostly with a count. The decoded lines repeat
    // kind and place, so ints:60:3 is looked up as "ints:60=" below.
    std::string out =
        decode(phrase.bytes, "words:44:3 string:52 ints:56:3 ints:60:3 strings:64:3 annots:68:3");
    EXPECT_EQ(out.find("error="), std::string::npos) << out;
    // (int)(frames x 10 ms + time_offset + 0.5)
    EXPECT_TRUE(has(out, "ints:60=1100 1410 1810")) << out;
    // End frames 40, 80 and 120, each times 10 plus 1000.
    EXPECT_TRUE(has(out, "ints:56=1400 1800 2200")) << out;
    EXPECT_TRUE(has(out, "words:44[0].spelling=one")) << out;
    EXPECT_TRUE(has(out, "words:44[2].spelling=three")) << out;
    EXPECT_TRUE(has(out, "words:44[1].text=digits")) << out;
    EXPECT_TRUE(has(out, "words:44[1].tag=65537")) << out;
    EXPECT_TRUE(has(out, "string:52=digits")) << out;
    EXPECT_EQ(spch_body_int16(reinterpret_cast<const _SPCH_MSG*>(phrase.bytes.data()),
                              SmRecognizedPhrase::WORD_COUNT),
              3);
    // The low 16 bits of the score.
    EXPECT_EQ(spch_body_int16(reinterpret_cast<const _SPCH_MSG*>(phrase.bytes.data()),
                              SmRecognizedPhrase::SCORE),
              40);
    // The flags that deliver() passes come back unchanged.
    EXPECT_EQ(phrase.body(SmRecognizedPhrase::FLAGS), 0x21);
}

TEST_F(ResultTest, AlternatesFollowTheBestPhrase)
{
    // Best phrase of two words, alternates of one and two words.
    Result result({{"a", "digits", 1, 2},
                   {"b", "digits", 3, 4},
                   {"c", "alt", 5, 6},
                   {"d", "alt", 7, 8},
                   {"e", "alt", 9, 10}},
                  {0, 2, 3, 5});
    ASSERT_EQ(deliver(WSI_RESULT_PHRASE_NBEST, result), 0);
    std::vector<Sent> messages;
    ASSERT_EQ(types(&messages), std::vector<int>{SM_RECOGNIZED_PHRASE});
    const Sent& phrase = messages[0];
    // Five words less the two of the best phrase leave three, shared by two alternates.
    EXPECT_EQ(phrase.body(SmRecognizedPhrase::ALT_WORD_COUNT), 3);
    EXPECT_EQ(phrase.body(SmRecognizedPhrase::ALTERNATIVE_COUNT), 2);
    std::string out = decode(phrase.bytes,
                             "words:44:2 shorts:84:2 ints:88:3 words:92:3 strings:96:2 "
                             "ints:100:3 ints:104:3");
    EXPECT_EQ(out.find("error="), std::string::npos) << out;
    // Boundaries of the alternates, counted from the first alternate word: 2, 3 and 5 less the two
    // words of the best phrase give 0, 1 and 3.
    EXPECT_TRUE(has(out, "ints:88=0 1 3")) << out;
    // Scores of phrases 1 and 2, cut to their low 16 bits. The 40 of the best phrase is not among
    // them.
    EXPECT_TRUE(has(out, "shorts:84=41 42")) << out;
    // Word 0 of this list is the third word of the result, as the best phrase took "a" and "b".
    EXPECT_TRUE(has(out, "words:92[0].spelling=c")) << out;
    EXPECT_TRUE(has(out, "words:92[2].spelling=e")) << out;
    EXPECT_TRUE(has(out, "strings:96[1]=alt")) << out;
}

TEST_F(ResultTest, EachTypeAndResultModeGivesItsMessage)
{
    struct Case {
        const char* what;
        int type;
        // When set to 1, the accepted rows give SM_RECOGNIZED_EVENT whatever their type, even type
        // 8, which is refused in mode 0.
        int result_mode;
        std::vector<Word> words;
        std::vector<int32_t> boundaries;
        int expected;  // message type, 0 for none
        int rc;
    };
    // The refused rows break one rule each: {0, 2, 2} has an empty second phrase, {0, 4} needs a
    // fourth word where there are three, {0, 2, 1} runs backwards, {1, 3} skips a word, and {0}
    // holds no phrase.
    const Case cases[] = {
        {"word of one word",
         WSI_RESULT_WORD,
         0,
         {{"yes", "v", 1, 9}},
         {0, 1},
         SM_RECOGNIZED_WORD,
         0},
        {"text", WSI_RESULT_TEXT, 0, threeWords(), {0, 3}, SM_RECOGNIZED_TEXT, 0},
        {"phrase", WSI_RESULT_PHRASE, 0, threeWords(), {0, 3}, SM_RECOGNIZED_PHRASE, 0},
        {"event mode, phrase", WSI_RESULT_PHRASE, 1, threeWords(), {0, 3}, SM_RECOGNIZED_EVENT, 0},
        {"event mode, word", WSI_RESULT_WORD, 1, threeWords(), {0, 3}, SM_RECOGNIZED_EVENT, 0},
        {"event mode, type 8", kUnknownResultType, 1, threeWords(), {0, 3}, SM_RECOGNIZED_EVENT, 0},
        {"type 8", kUnknownResultType, 0, threeWords(), {0, 3}, 0, -1},
        {"empty phrase", WSI_RESULT_PHRASE, 0, threeWords(), {0, 0}, 0, -1},
        {"empty alternate", WSI_RESULT_PHRASE, 0, threeWords(), {0, 2, 2}, 0, -1},
        {"boundary past the words", WSI_RESULT_PHRASE, 0, threeWords(), {0, 4}, 0, -1},
        {"boundaries falling", WSI_RESULT_PHRASE, 0, threeWords(), {0, 2, 1}, 0, -1},
        {"first boundary not 0", WSI_RESULT_TEXT, 0, threeWords(), {1, 3}, 0, -1},
        {"no word", WSI_RESULT_WORD, 0, {}, {0, 1}, 0, -1},
        {"event mode, no phrase", WSI_RESULT_PHRASE, 1, threeWords(), {0}, 0, -1},
    };
    std::vector<std::pair<std::string, std::string>> jobs;
    // Runs parallel to jobs: both grow together at the end of a round, and a refused case adds to
    // neither, so index i means the same message in both.
    std::vector<bool> events;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wsi_clients.client[0].result_mode = c.result_mode;
        Result result(c.words, c.boundaries);
        // Empties the log, so that the capture after deliver() holds the lines of this case alone.
        capture();
        EXPECT_EQ(deliver(c.type, result), c.rc);
        Captured log = capture();
        std::vector<Sent> messages;
        std::vector<int> got = types(&messages);
        if (c.expected == 0) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(log.numbers(), std::vector<int>{3});
            EXPECT_TRUE(log.has_line("WSI_Direct::Recognize_Event_Reply"));
            // The refusal names 'vtype' for the unknown type, and must not do so when the
            // boundaries or words are at fault.
            EXPECT_EQ(log.has_line("'vtype'"), c.type == kUnknownResultType);
            continue;
        }
        ASSERT_EQ(got, std::vector<int>{c.expected});
        EXPECT_TRUE(log.numbers().empty());
        const Sent& m = messages[0];
        std::string items;
        if (c.expected == SM_RECOGNIZED_WORD) {
            // Just the low 16 bits are compared, so the upper half of the value read does not
            // matter.
            EXPECT_EQ(m.body(SmRecognizedWord::ALTERNATE_COUNT) & 0xffff, 0);
            // Frame 1 is 1 * 10 + 1000 = 1010, and frame 9 below is 1090.
            EXPECT_EQ(m.body(SmRecognizedWord::START_TIME), 1010);
            EXPECT_EQ(m.body(SmRecognizedWord::END_TIME), 1090);
            items = "word@40 string:80";
        } else if (c.expected == SM_RECOGNIZED_TEXT) {
            EXPECT_EQ(m.body(SmRecognizedText::FIRM_COUNT) & 0xffff, 3);
            EXPECT_EQ(m.body(SmRecognizedText::FLAGS), 0x21);
            items = "words:44:3 ints:52:3 ints:56:3 strings:60:3";
        } else if (c.expected == SM_RECOGNIZED_PHRASE) {
            items = "words:44:3 ints:56:3";
        } else {
            EXPECT_EQ(m.body(SmRecognizedEvent::WORD_COUNT), 3);
            EXPECT_EQ(m.body(SmRecognizedEvent::FLAGS), 0x21);
            items = "eventwords:76:3 ints:72:2 ints:56:1 strings:60:1";
        }
        jobs.push_back({m.bytes, items});
        events.push_back(c.expected == SM_RECOGNIZED_EVENT);
    }
    // Every message sent decodes (one run of the decoder for all).
    std::vector<std::string> decoded = reply_test::decode_many(jobs);
    // Has to hold before the loop, which indexes events by the position in decoded.
    ASSERT_EQ(decoded.size(), jobs.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        const std::string& out = decoded[i];
        EXPECT_EQ(out.find("error="), std::string::npos) << out;
        if (events[i]) {
            // The third word starts at frame 81, hence 81 * 10 + 1000 = 1810.
            EXPECT_TRUE(has(out, "eventwords:76[2].start=1810")) << out;
            EXPECT_TRUE(has(out, "ints:72=0 3")) << out;
        }
    }
}

TEST_F(ResultTest, CountsBeyondTheArraysAreRefused)
{
    struct Case {
        const char* what;
        // Damages a well-formed result after its construction. The lambdas capture nothing, which
        // lets them convert to a plain function pointer.
        void (*spoil)(WSI_Result&);
    };
    const Case cases[] = {
        {"fewer words", [](WSI_Result& r) { r.word_entries = 2; }},
        {"fewer scores", [](WSI_Result& r) { r.score_entries = 0; }},
        {"fewer vocabularies", [](WSI_Result& r) { r.vocab_entries = 0; }},
        {"fewer boundaries", [](WSI_Result& r) { r.boundary_entries = 1; }},
        {"no words", [](WSI_Result& r) { r.words = nullptr; }},
        {"fewer parse strings",
         [](WSI_Result& r) {
             // Static, because r.parses keeps the address after the lambda has returned.
             static const char* const parse[] = {"p"};
             r.parses = parse;
             // An array that is present but has 0 entries must be refused, though the phrase call
             // itself is well formed.
             r.parse_entries = 0;
         }},
        {"fewer texts",
         [](WSI_Result& r) {
             static const char* const text[] = {"t"};
             r.texts = text;
             r.text_entries = 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so the damage of one does not carry into the next.
        Result result(threeWords(), {0, 3});
        c.spoil(result.arrays);
        capture();
        EXPECT_EQ(deliver(WSI_RESULT_PHRASE, result), -1);
        EXPECT_EQ(capture().numbers(), std::vector<int>{3});
        EXPECT_TRUE(types().empty());
        // Nothing was touched: the times are still frames.
        EXPECT_EQ(result.words[0].start_time, 10u);
    }
}

TEST_F(ResultTest, TheReplyRoutingIsPutBackOnEveryPath)
{
    reply_test::ClientLine other;
    wsi_clients.internal_dispatch = 1;
    for (int type : {WSI_RESULT_PHRASE, kUnknownResultType}) {
        SCOPED_TRACE(type);
        // The current slot points at the other line during the call. The result must still go to
        // the client of the request id, and the values set here must be back afterwards, on the
        // refused path too.
        wsi_current.current_slot = other.slot;
        wsi_current.current_appid = 99;
        Result result(threeWords(), {0, 3});
        deliver(type, result);
        EXPECT_EQ(wsi_current.current_slot, other.slot);
        EXPECT_EQ(wsi_current.current_appid, 99);
        // types() reads the test's own line: one message for the phrase, none for the refused
        // type.
        EXPECT_EQ(types().size(), type == kUnknownResultType ? 0u : 1u);
        EXPECT_TRUE(other.received().empty());
    }
}

TEST_F(ResultTest, AResultForAClientThatLeftIsDropped)
{
    Result result(threeWords(), {0, 3});
    wsi_current.pending_decodes = 1;
    wsi_current.decoding_active = 1;
    // Returns 0 and not -1: a client that has gone is no error, unlike a malformed result.
    EXPECT_EQ(deliver(WSI_RESULT_PHRASE, result, "-1~999~0"), 0);
    EXPECT_EQ(deliver(WSI_RESULT_PHRASE, result, "4~4711~0"), 0);  // another session
    EXPECT_EQ(deliver(WSI_RESULT_PHRASE, result, "garbage"), 0);
    EXPECT_EQ(result.words[0].start_time, 10u);
    // Nobody is told, yet the decode still counts as finished: pending falls from 1 to 0 and
    // decoding ends. Otherwise the engine would stay busy for a client that left.
    EXPECT_EQ(WSI_Dir.Decoding_Completed("-1~999~0", 1), 0);
    EXPECT_TRUE(types().empty());
    EXPECT_EQ(wsi_current.pending_decodes, 0);
    EXPECT_EQ(wsi_current.decoding_active, 0);
}

TEST_F(ResultTest, CompletionsCountThePendingDecodesDown)
{
    for (int utterance : {1, 2}) {
        SCOPED_TRACE(utterance);
        // Stands in for a request being accepted, so that the completion has one decode to take
        // off.
        ++wsi_current.pending_decodes;
        wsi_current.decoding_active = 1;
        Result result(threeWords(), {0, 3});
        deliver(WSI_RESULT_PHRASE, result);
        WSI_Dir.Decoding_Completed(kRequestId, utterance);
        std::vector<Sent> messages;
        // The order counts: the result comes before the completion of its utterance.
        ASSERT_EQ(types(&messages),
                  (std::vector<int>{SM_RECOGNIZED_PHRASE, SM_UTTERANCE_COMPLETED}));
        EXPECT_EQ(messages[1].rc, 0);
        EXPECT_EQ(messages[1].body(SmUtteranceCompleted::UTTNO), utterance);
        EXPECT_EQ(wsi_current.pending_decodes, 0);
        EXPECT_EQ(wsi_current.decoding_active, 0);
    }
    // One of two pending: decoding stays active.
    wsi_current.pending_decodes = 2;
    wsi_current.decoding_active = 1;
    WSI_Dir.Decoding_Completed(kRequestId, 3);
    EXPECT_EQ(wsi_current.pending_decodes, 1);
    EXPECT_EQ(wsi_current.decoding_active, 1);
}

TEST_F(ResultTest, NextWordRequestsFollowTheResultType)
{
    struct Case {
        int type;
        int pending;
        int done;
    };
    // A word marks the request done but leaves it pending, both phrase types also clear pending,
    // and a text changes neither flag.
    const Case cases[] = {{WSI_RESULT_WORD, 1, 1},
                          {WSI_RESULT_PHRASE, 0, 1},
                          {WSI_RESULT_PHRASE_NBEST, 0, 1},
                          {WSI_RESULT_TEXT, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Set again each round, as the delivery before may have changed both flags.
        wsi_current.next_word_pending = 1;
        wsi_current.next_word_done = 0;
        Result result(threeWords(), {0, 3});
        deliver(c.type, result);
        EXPECT_EQ(wsi_current.next_word_pending, c.pending);
        EXPECT_EQ(wsi_current.next_word_done, c.done);
    }
    // An utterance completed with the decoder open ends the request.
    wsi_current.next_word_pending = 1;
    wsi_status.decoder_open = 1;
    WSI_Dir.Decoding_Completed(kRequestId, 1);
    // reset() does not touch decoder_open, so the test puts it back itself.
    wsi_status.decoder_open = 0;
    EXPECT_EQ(wsi_current.next_word_pending, 0);
}

TEST_F(ResultTest, AFailedDecodingReportsEngineError30AndTurnsTheMicrophoneOff)
{
    listen(14);
    wsi_status.mic_state = 2;
    wsi_current.next_word_pending = 1;
    // Reporting the failure succeeds, hence 0, even though the status handed in is -1.
    EXPECT_EQ(WSI_Dir.Decoding_Failed(kRequestId, 1, -1), 0);
    std::vector<Sent> messages;
    std::vector<int> got = types(&messages);
    // The error comes first and the microphone state second; the indexes below rely on that.
    ASSERT_EQ(got, (std::vector<int>{SM_REPORT_ENGINE_ERROR, SM_MIC_STATE}));
    EXPECT_EQ(messages[0].rc, 30);
    EXPECT_EQ(messages[0].body(SmReportEngineError::MIC_STATE), 1);
    EXPECT_EQ(messages[0].body(SmReportEngineError::SEVERITY), 1);
    // The client is sent 1 here, while the engine's own mic_state ends at 0: the two do not use
    // the same numbers.
    EXPECT_EQ(messages[1].body(SmMicState::MIC_STATE), 1);
    // Nothing was pending: the count stays at 0.
    EXPECT_EQ(wsi_current.pending_decodes, 0);
    EXPECT_EQ(wsi_current.decoding_active, 0);
    EXPECT_EQ(wsi_current.next_word_pending, 0);
    EXPECT_EQ(wsi_status.mic_state, 0);
}

TEST_F(ResultTest, EventSynchronisationReachesTheClientOfItsRequest)
{
    struct Case {
        const char* request_id;
        bool delivered;
    };
    // A session field of -1 is accepted here as long as the second field fits the client: 4711 is
    // delivered and 999 is not.
    const Case cases[] = {{kRequestId, true}, {"-1~4711~0", true}, {"-1~999~0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_id);
        _SPCH_MSG* message = make_spch_msg_with_data_area(0);
        build_spch_msg_hdr(message, nullptr, SM_EVENT_SYNCH_MSG, SPCH_MSG_DATA_START, 1);
        // The + 1 copies the terminating zero too, so the id ends properly inside the message.
        std::memcpy(reinterpret_cast<char*>(message) + SmEventSynchMsg::REQUEST_ID, c.request_id,
                    std::strlen(c.request_id) + 1);
        spch_set_body_int32(message, SmEventSynchMsg::EVENT_ID, 0x77);
        spch_set_body_int32(message, SmEventSynchMsg::OPTIONS, 0x101);
        // Gives 0 for the undelivered case as well, so the messages received have to tell the two
        // apart.
        EXPECT_EQ(DC_Event_Synch(message), 0);
        // The message stays the caller's after the call, so the test frees it, before the early
        // continue below.
        spch_free_msg(message);
        std::vector<Sent> messages;
        std::vector<int> got = types(&messages);
        if (!c.delivered) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got, std::vector<int>{SM_EVENT_SYNCH});
        // The id and options arrive as they were put into the internal message.
        EXPECT_EQ(messages[0].body(SmEventSynch::EVENT_ID), 0x77);
        EXPECT_EQ(messages[0].body(SmEventSynch::OPTIONS), 0x101);
    }
}

}  // namespace
