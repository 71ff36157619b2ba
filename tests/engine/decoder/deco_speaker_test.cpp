// The speaker side of a decoder session: loading the front-end data of an
// acoustic id (with the private parameter file and the stanza variants of
// the rate and the enrollment mode), the speaker record's conversions and
// bounds, the time-outs, the decoder parameters that work on the record,
// and the shared word buffer.
#include "deco_speaker.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../decoder_fixture.h"
#include "resolve.h"
#include "test_util.h"

namespace {

// Fixture for tests that load an acoustic id into session_ and read the resulting speaker record.
// The strings aid and language_alphabet come from strdup, so whoever replaces them frees the old
// one first and leaves null or a new copy for TearDown to free.
class SpeakerTest : public DecoderTest {
protected:
    void TearDown() override
    {
        // The release comes with the unload that finds aid_users at 0. One load leaves the count
        // at 1, so the first call takes it to 0 and the second frees the data.
        session_->unloadProtData(0);
        session_->unloadProtData(0);
        std::free(session_->aid);
        session_->aid = nullptr;
        std::free(session_->language_alphabet);
        session_->language_alphabet = nullptr;
        // The environment outlives the test, so a private parameter file named here would
        // otherwise reach the tests that follow in the same process.
        unsetenv("SPCH_CFG");
        // The base comes last because the calls above still work on session_.
        DecoderTest::TearDown();
    }
    // A session of acoustic id "spk1" over the language "enu".
    void speaker(const std::string& aid_text, int rate = 8000, int enrollment = 0)
    {
        // Both files have to exist before loadProtData runs. Calling this again overwrites the two
        // strdup pointers, so a loop must free them at the end of each pass.
        tree_.language("enu", "Info:\n\tDescription = US English\n");
        tree_.acousticId("enu", "spk1", aid_text);
        session_->aid = strdup("spk1");
        session_->language_alphabet = strdup("enu");
        session_->sampling_rate = static_cast<int16_t>(rate);
        session_->enrollment_mode = enrollment;
    }
    // Loads (deferred, so that the record can be read) and sets the
    // speaker up; the record.
    SpeakerRecord& setUpSpeaker()
    {
        // The argument 1 asks for the deferred load. DC_Speaker_Initialize depends on it and must
        // follow, as the time-outs and the count of speakers are set there.
        EXPECT_EQ(session_->loadProtData(1, nullptr), 0);
        EXPECT_NE(session_->speaker_record, nullptr);
        EXPECT_EQ(session_->DC_Speaker_Initialize(nullptr, 0), 0);
        return *session_->speaker_record;
    }
};

TEST_F(SpeakerTest, NoAcousticIdLoadsNothingAndSaysNothing)
{
    capture();
    // The result tells the cases apart: -1 here, where no acoustic id is set, against -3 for a
    // file that cannot be opened.
    EXPECT_EQ(session_->loadProtData(0, nullptr), -1);
    Captured out = capture();
    EXPECT_TRUE(out.lines.empty());
    EXPECT_TRUE(out.messages.empty());
    EXPECT_EQ(session_->speaker_record, nullptr);
    // Without a speaker record item 36, the command time-out, is refused with 1, the same result
    // an unknown item gives.
    EXPECT_EQ(DC_Dir->Query(36, nullptr), 1);
    EXPECT_EQ(DC_Dir->Set(36, 5), 1);
}

TEST_F(SpeakerTest, ConversionsAndBoundsOfTheRecord)
{
    struct Case {
        const char* key;
        const char* value;
        // A pointer to member lets one table check different fields of the record; it fits the
        // 16-bit fields and no others.
        int16_t SpeakerRecord::*field;
        int expected;
    };
    // Scores are stored in units of 1/256. A probability goes through the base-10 logarithm first:
    // 0.1 gives -1, stored as -256, while zero and negatives, which have no logarithm, get the
    // floor -127 * 256 = -32512. A penalty changes its sign, so 1.5 becomes -384. Limits apply
    // before scaling: -1000 is held to -100 and stored as -25600. The stack depth is a plain count
    // held to 1..50.
    const Case cases[] = {
        {"DC-const-grammar-prob", "0", &SpeakerRecord::const_grammar_score, -32512},
        {"DC-const-grammar-prob", "-3", &SpeakerRecord::const_grammar_score, -32512},
        {"DC-const-grammar-prob", "0.1", &SpeakerRecord::const_grammar_score, -256},
        {"DC-Incomplete-Command-Penalty", "1.5", &SpeakerRecord::incomplete_command_penalty, -384},
        {"DC-Incomplete-Command-Penalty", "-1.5", &SpeakerRecord::incomplete_command_penalty, 384},
        {"DC-max-stack-depth", "80", &SpeakerRecord::max_stack_depth, 50},
        {"DC-max-stack-depth", "0", &SpeakerRecord::max_stack_depth, 1},
        {"DC-wfm-max-below", "-1000", &SpeakerRecord::wfm_max_below, -25600},
        // Beyond a 16-bit field: held to it, never wrapped.
        {"DC-same-sil-prob", "1e300", &SpeakerRecord::same_sil_prob, 32767},
        {"DC-same-sil-prob", "-1e300", &SpeakerRecord::same_sil_prob, -32768},
        {"DC-lm-weight1", "0.5", &SpeakerRecord::lm_weight1, 128},
    };
    for (const Case& c : cases) {
        speaker(std::string("Parameters:\n\t") + c.key + " = " + c.value + "\n");
        SpeakerRecord& record = setUpSpeaker();
        EXPECT_EQ(record.*(c.field), c.expected) << c.key << " = " << c.value;
        // Each case rewrites the file of the same acoustic id, so the data must be gone before the
        // next load for the new text to be read.
        session_->unloadProtData(0);
        session_->unloadProtData(0);
        EXPECT_EQ(session_->speaker_record, nullptr);
        std::free(session_->aid);
        session_->aid = nullptr;
        std::free(session_->language_alphabet);
        session_->language_alphabet = nullptr;
    }
}

TEST_F(SpeakerTest, DefaultsAndTheSpeedAndAccuracyVariants)
{
    speaker(
        "Parameters:\n\tDC-envelope-delta = 3\n\tDC-max-stack-depth = 20\n"
        "SpeedParameters:\n\tDC-max-stack-depth = 5\n");
    // Of the keys checked below, the file gives just the envelope delta and the stack depth; the
    // other values are defaults. The delta 3 is stored as 3 * 256 = 768 and also fills
    // envelope_delta0.
    SpeakerRecord& r = setUpSpeaker();
    EXPECT_EQ(r.fm_weight1, 64);
    EXPECT_EQ(r.envelope_delta, 768);
    EXPECT_EQ(r.envelope_delta0, 768);
    EXPECT_EQ(r.bad_dm_score, 20 * 256);
    EXPECT_EQ(r.fm_max_rank, 40);
    EXPECT_STREQ(r.interword_silence, "<silence>");
    EXPECT_FLOAT_EQ(r.hi_raw_conf_score, 500.0f);
    EXPECT_EQ(r.command_advantage, 640);
    // The speed variant takes 5 from its own stanza. There is no accuracy stanza, so that variant
    // keeps the 20 of the plain one, and a key missing from the speed stanza falls back in the
    // same way.
    EXPECT_EQ(r.max_stack_depth_speed, 5);
    EXPECT_EQ(r.max_stack_depth_accuracy, 20);
    EXPECT_EQ(r.envelope_delta_speed, 768);
    EXPECT_EQ(r.fm_max_rank_accuracy, 40);
}

TEST_F(SpeakerTest, RateAndEnrollmentChooseTheStanzaVariant)
{
    struct Case {
        const char* text;
        int expected;
    };
    // With rate 16000 and enrollment on, the search goes from the most specific stanza to the
    // plain one: rate with Enroll, then rate, then Parameters. The last case shows that an Enroll
    // stanza of another rate is passed over, giving 5 and not 6.
    const Case cases[] = {
        {"Parameters16000Enroll:\n\tDC-fm-min-rank = 3\nParameters16000:\n\tDC-fm-min-rank = 4\n"
         "Parameters:\n\tDC-fm-min-rank = 5\n",
         3},
        {"Parameters16000:\n\tDC-fm-min-rank = 4\nParameters:\n\tDC-fm-min-rank = 5\n", 4},
        {"Parameters:\n\tDC-fm-min-rank = 5\nParameters8000Enroll:\n\tDC-fm-min-rank = 6\n", 5},
    };
    for (const Case& c : cases) {
        speaker(c.text, 16000, 1);
        EXPECT_EQ(setUpSpeaker().fm_min_rank, c.expected) << c.text;
        // With the count set to 0 by hand, a single unload releases the data.
        session_->aid_users = 0;
        session_->unloadProtData(0);
        std::free(session_->aid);
        session_->aid = nullptr;
        std::free(session_->language_alphabet);
        session_->language_alphabet = nullptr;
    }
}

TEST_F(SpeakerTest, LoadingAgainSharesTheDataInEnrollmentMode)
{
    speaker("Parameters:\n", 8000, 1);
    ASSERT_EQ(session_->loadProtData(0, nullptr), 0);
    EXPECT_EQ(session_->aid_users, 1);
    EXPECT_EQ(session_->speaker_resolver, nullptr);  // not deferred
    // The line about sharing is traced at this level, so it has to be raised before the second
    // load.
    raise(LOG_ENG, 2);
    capture();
    ASSERT_EQ(session_->loadProtData(0, nullptr), 0);
    EXPECT_EQ(session_->aid_users, 2);
    // The number in the line is the count before this load joins, hence 1 although aid_users is
    // now 2.
    EXPECT_TRUE(capture().has_line(">> enroll aid spk1 (0) already loaded with 1 other users"));
    // Another acoustic id while this one is loaded.
    std::free(session_->aid);
    session_->aid = strdup("spk2");
    // Data of one acoustic id is held at a time: asking for another is refused and the loaded one
    // stays with its count.
    EXPECT_EQ(session_->loadProtData(0, nullptr), -1);
    std::free(session_->aid);
    session_->aid = strdup("spk1");
    // Two unloads take the count from 2 to 0 and the data is still there; the third finds 0 and
    // releases it.
    session_->unloadProtData(0);
    session_->unloadProtData(0);
    EXPECT_NE(session_->loaded_aid, nullptr);
    session_->unloadProtData(0);
    EXPECT_EQ(session_->loaded_aid, nullptr);
}

TEST_F(SpeakerTest, FilesThatCannotBeOpened)
{
    // No acoustic-id file.
    tree_.language("enu", "Info:\n");
    // The id is set directly, without speaker(), so that no file exists for it.
    session_->aid = strdup("nobody");
    session_->language_alphabet = strdup("enu");
    capture();
    EXPECT_EQ(session_->loadProtData(0, nullptr), -3);
    EXPECT_EQ(openFailures(), std::vector<std::string>{"Session::loadProtData " +
                                                       tree_.acousticIdRecord("enu", "nobody")});
    EXPECT_EQ(session_->loaded_aid, nullptr);
    EXPECT_EQ(session_->speaker_record, nullptr);
    // An acoustic id that names a path is refused the same way.
    std::free(session_->aid);
    session_->aid = strdup("../../x");
    EXPECT_EQ(session_->loadProtData(0, nullptr), -3);
    EXPECT_EQ(session_->loaded_aid, nullptr);
}

TEST_F(SpeakerTest, PrivateParameterFileOverridesOnlyItsKeys)
{
    speaker("Parameters:\n\tDC-max-stack-depth = 30\n\tDC-fm-min-rank = 4\n");
    std::string private_file = files_.file("private.par");
    kado_test::write_file(private_file,
                          "Parameters:\n\tDC-max-stack-depth = 20\n\tDC-fm-min-rank = 9\n");
    std::string cfg = files_.file("engine.cfg");
    // The stanza is named after the session's language, and SPCH_CFG must point to this file
    // before the load that reads it.
    kado_test::write_file(cfg, "enu:\n\tPrivate-Parameters-File = " + private_file + "\n");
    setenv("SPCH_CFG", cfg.c_str(), 1);
    SpeakerRecord& r = setUpSpeaker();
    // Both keys stand in the private file, but just the stack depth is taken from it; the rank
    // keeps the 4 of the acoustic id although the private file says 9.
    EXPECT_EQ(r.max_stack_depth, 20);
    EXPECT_EQ(r.fm_min_rank, 4);
    // Releasing makes the next set-up read the configuration again. The record goes with it, so r
    // must not be used below this point.
    session_->unloadProtData(0);
    session_->unloadProtData(0);

    // A private file that cannot be read is left out without a message.
    kado_test::write_file(cfg,
                          "enu:\n\tPrivate-Parameters-File = " + files_.file("none.par") + "\n");
    capture();
    // Back to 30, the acoustic id's own value, as nothing overrides it.
    EXPECT_EQ(setUpSpeaker().max_stack_depth, 30);
    EXPECT_TRUE(capture().messages.empty());
    session_->unloadProtData(0);
    session_->unloadProtData(0);

    // A private file that can be read but not opened as parameters (a
    // folder): the load fails whole, and nothing of it stays for the next.
    const std::string folder = files_.file("private.d");
    // Mode 0700 lets the owner read the folder, so it gets past the check that skips an unreadable
    // file and fails at the opening.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    kado_test::write_file(cfg, "enu:\n\tPrivate-Parameters-File = " + folder + "\n");
    capture();
    EXPECT_EQ(session_->loadProtData(0, nullptr), -3);
    EXPECT_EQ(openFailures(), std::vector<std::string>{"Session::loadProtData " + folder});
    EXPECT_EQ(session_->loaded_aid, nullptr);
    EXPECT_EQ(session_->speaker_record, nullptr);
    EXPECT_EQ(session_->speaker_resolver, nullptr);
    kado_test::write_file(cfg, "enu:\n\tPrivate-Parameters-File = " + private_file + "\n");
    // A good load straight after the failed one, without an unload between, shows that no count or
    // pointer was left behind.
    EXPECT_EQ(setUpSpeaker().max_stack_depth, 20);
}

TEST_F(SpeakerTest, TimeOutsAreOrderedAndReadByTheFirstSetUpOnly)
{
    speaker(
        "Parameters:\n\tCommand-Timeout = 40\n\tText-Timeout = 30\n"
        "\tUnambiguous-Command-Timeout = 90\n\tEng-log = 2\n");
    setUpSpeaker();
    // The command time-out decides: text 30 is raised to 40 and unambiguous 90 is lowered to 40,
    // which keeps unambiguous <= command <= text.
    EXPECT_EQ(deco_parms.command_timeout, 40);
    EXPECT_EQ(deco_parms.text_timeout, 40);
    EXPECT_EQ(deco_parms.unambig_cmd_timeout, 40);
    EXPECT_TRUE(LoggerP->IsOn(LOG_ENG, 2));
    EXPECT_EQ(session_->speaker_count, 1);

    // The 7 is a marker: a second set-up that read the file again would put 40 back.
    deco_parms.command_timeout = 7;
    ASSERT_EQ(session_->DC_Speaker_Initialize(nullptr, 0), 0);
    EXPECT_EQ(deco_parms.command_timeout, 7);
    EXPECT_EQ(session_->speaker_count, 2);
}

TEST_F(SpeakerTest, DecoderParametersOnTheRecord)
{
    speaker("Parameters:\n\tDC-Score-To-Return = -3\n");
    SpeakerRecord& r = setUpSpeaker();
    deco_parms.unambig_cmd_timeout = 20;
    deco_parms.command_timeout = 25;
    deco_parms.text_timeout = 200;
    int value = 0;

    // Rejection threshold: the record's when the rejection type is 0.
    EXPECT_EQ(DC_Dir->Set(11, 500), 0);
    EXPECT_EQ(r.threshold, 10);
    r.rejection_type = 1;
    EXPECT_EQ(DC_Dir->Set(11, 500), 0);
    EXPECT_EQ(deco_parms.rejection_threshold, 100);
    EXPECT_EQ(DC_Dir->Query(11, &value), 0);
    EXPECT_EQ(value, 100);

    struct Step {
        int item;
        int value;
        int unambig, command, text;
    };
    // The steps build on each other, starting from 20, 25 and 200, so their order matters. The
    // item just set keeps its value and its neighbours move to hold unambiguous <= command <=
    // text. In the last step command 60 leaves unambiguous at 50 and pulls text up from 50 to 60.
    const Step steps[] = {
        {36, 10, 10, 10, 200},  // command below unambiguous lowers it
        {39, 5, 5, 5, 5},       // text below both lowers them
        {35, 50, 50, 50, 50},   // unambiguous raises the others
        {36, 60, 50, 60, 60},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(DC_Dir->Set(s.item, s.value), 0);
        EXPECT_EQ(deco_parms.unambig_cmd_timeout, s.unambig) << s.item << " " << s.value;
        EXPECT_EQ(deco_parms.command_timeout, s.command) << s.item << " " << s.value;
        EXPECT_EQ(deco_parms.text_timeout, s.text) << s.item << " " << s.value;
    }
    EXPECT_EQ(DC_Dir->Query(48, &value), 0);
    EXPECT_EQ(value, -3);
    // Set keeps the low 16 bits, so 0x12345 reads back as 0x2345, unlike a value from the file,
    // which is held to the range.
    EXPECT_EQ(DC_Dir->Set(48, 0x12345), 0);
    EXPECT_EQ(DC_Dir->Query(48, &value), 0);
    EXPECT_EQ(value, 0x2345);

    capture();
    EXPECT_EQ(DC_Dir->Set(77, 1), 1);
    EXPECT_TRUE(capture().has_line("    *Invalid SPCH_SET flag* = 77"));
    // The 9 shows that an unknown item still writes the result, setting it to 0 besides returning
    // 1.
    value = 9;
    EXPECT_EQ(DC_Dir->Query(77, &value), 1);
    EXPECT_EQ(value, 0);
}

TEST_F(SpeakerTest, SharedWordBuffer)
{
    // The null pointer carries no data; its type selects the overload and so the size of an
    // element.
    _SM_VOCWORD* words = sm_new(static_cast<_SM_VOCWORD*>(nullptr), 20);
    ASSERT_NE(words, nullptr);
    words[19].flags = 1;  // the room is there
    // There is one buffer for all word types, so a second request before sm_delete gets null and
    // leaves an error in the log.
    EXPECT_EQ(sm_new(static_cast<_SM_WORD*>(nullptr), 10), nullptr);
    // The log has to be written out before the file is read.
    LoggerP->Flush();
    EXPECT_NE(
        kado_test::read_file(dir_.file("error.log")).find("INTERNAL ERROR Missing sm_delete?"),
        std::string::npos);
    // The typed sm_delete marks the buffer free but keeps its memory, which is why the next
    // request that fits gets the same address.
    sm_delete(static_cast<_SM_VOCWORD*>(nullptr));
    // As many word records as fit into the room of the 20 vocabulary words.
    int fit = static_cast<int>(20 * sizeof(_SM_VOCWORD) / sizeof(_SM_WORD));
    _SM_WORD* reused = sm_new(static_cast<_SM_WORD*>(nullptr), fit);
    EXPECT_EQ(static_cast<void*>(reused), static_cast<void*>(words));
    sm_delete(static_cast<_SM_WORD*>(nullptr));
    EXPECT_EQ(sm_new(static_cast<_SM_WORD*>(nullptr), -1), nullptr);
    // Without an argument the memory itself is given back, and pointer and size are reset.
    sm_delete();
    EXPECT_EQ(shbuff, nullptr);
    EXPECT_EQ(shbuff_size, 0);
}

}  // namespace
