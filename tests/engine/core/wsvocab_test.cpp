// The vocabulary and grammar request handlers, called in-process for an
// attached client, over the scripted bridge.
#include "wsvocab.h"
#include "../vocab_fixture.h"
#include "handler_client.h"
#include "request_builder.h"
#include "smlayout.h"
#include "voc_direct.h"

namespace {

using kado_test::HandlerClient;
using kado_test::reply_table;
using kado_test::reply_text;
using kado_test::RequestBuilder;

// Lets a unique_ptr own a message that must go back through spch_free_msg rather than delete.
// unique_ptr skips the deleter when it holds null, so a missing reply is harmless here.
struct ReplyFree {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};
using Reply = std::unique_ptr<_SPCH_MSG, ReplyFree>;

// Calls the request handlers directly and reads back what each one answers. Results can be checked
// in three places: the reply message, the calls the scripted bridge recorded, and the server's own
// Vocab_List. Each test calls clients() first, because that installs the bridge script and creates
// both clients.
class VocabHandlerTest : public VocabTest {
protected:
    void SetUp() override
    {
        VocabTest::SetUp();
        // Read after the base set-up, so TearDown puts back the value that set-up left. The dummy
        // mode test adds a bit to this global.
        saved_services_ = wsi_parms.services;
    }
    void TearDown() override
    {
        // The clients go before the base fixture is torn down. Left to the destructor of the test
        // object, they would outlive it, as TearDown runs first.
        reco_.reset();
        other_.reset();
        wsi_parms.services = saved_services_;
        // This global outlives the test object, so a name left by the dummy mode test would
        // otherwise be visible to later tests in the process.
        wsi_current.dummy_vocab[0] = '\0';
        VocabTest::TearDown();
    }
    // Not part of SetUp, because every test needs its own script, and the bridge is in place
    // before the clients are made. An empty script leaves the bridge at its default answers.
    void clients(const std::string& script = "")
    {
        useBridge(script);
        reco_.reset(new HandlerClient(0x51, 1));
        other_.reset(new HandlerClient(0x52, 0));
        ASSERT_TRUE(reco_->ok() && other_->ok());
    }
    // Runs the handler of the request as `client` and answers its reply.
    Reply call(int (*handler)(_SPCH_MSG*), const RequestBuilder& request,
               const HandlerClient& client, int16_t synch = 7)
    {
        // The client becomes the current one before the handler runs, and the request is built
        // from its id and handle, so the server's state and the message name the same client.
        client.makeCurrent();
        kado_test::Request message = request.build(client.appid(), client.handle(), synch);
        handler(message.get());
        Reply reply(client.reply());
        EXPECT_TRUE(reply);
        if (reply) {
            // The reply must carry the synch number of its request, which is what pairs the two.
            // The default 7 just has to come back unchanged.
            EXPECT_EQ(reply->synch, synch);
            EXPECT_EQ(client.reply(), nullptr);  // exactly one
        }
        return reply;
    }
    static RequestBuilder grammar(const std::string& name, const std::string& path, int options)
    {
        return kado_test::define_grammar_request(name, path, options);
    }
    static RequestBuilder named(int type, const std::string& name)
    {
        return kado_test::vocab_name_request(type, name);
    }
    // Defines a command vocabulary of the one word "a" for the recognition
    // client; the server's answer.
    static int defineCommand(const char* name)
    {
        // Goes straight to VOC_Dir instead of through a handler, so no reply has to be collected.
        // The id 0x51 has to stay the one clients() gives reco_, or the handlers would look for
        // the name under another client. The output variables only satisfy the signature; the
        // return code is what counts.
        Words words{"a"};
        const char* text = nullptr;
        int index = 0, count = 0;
        _SM_VOCWORD* out = nullptr;
        short status = 0;
        return VOC_Dir.Define_Vocabulary(0x51, name, words.data(), 1,
                                         VOC_OPT_WORDS | VOC_OPT_COMMAND, "", "", &text, &index,
                                         &count, &out, &status);
    }

    // Id 0x51, which the bridge records in decimal as 81 (5 * 16 + 1).
    std::unique_ptr<HandlerClient> reco_;
    // Id 0x52, the client without recognition. Handlers that check for it answer this client with
    // 1, distinct from SM_RC_BAD_VOCAB.
    std::unique_ptr<HandlerClient> other_;
    uint32_t saved_services_ = 0;
};

TEST_F(VocabHandlerTest, DefineGrammarThroughTheBridge)
{
    // Only "g" is given an accepting answer. A grammar name without a line, such as "no" below, is
    // refused by the bridge.
    clients("define_grammar g 1 enu\n");
    std::string path = files_.file("g.pkg");
    // The content is only a placeholder: acceptance comes from the script, but the path has to
    // name a file that can be opened.
    kado_test::write_file(path, "PKG1");
    Reply reply = call(Define_Grammar, grammar("g", path, 0), *reco_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, SM_DEFINE_GRAMMAR_REPLY);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(reply_text(reply.get(), SmDefineGrammarReply::VOCAB), "g");
    EXPECT_EQ(reply_text(reply.get(), SmDefineGrammarReply::PATH), path);
    // The whole list is compared, so this also shows that the bridge was asked exactly once.
    EXPECT_EQ(bridgeCalls(), std::vector<std::string>{"Define_Grammar g " + path + " 81 0"});
    EXPECT_EQ(Vocab_List.Find("g", 0x51, 0)->vocab_flags, DC_VOCAB_VITERBI);

    // Again: in use.
    capture();
    reply = call(Define_Grammar, grammar("g", path, 0), *reco_);
    EXPECT_EQ(reply->rc, SM_RC_BAD_VOCAB);
    Captured out = capture();
    // A name in use is reported as message 44 and nothing else; its arguments name the refusing
    // function and the vocabulary.
    ASSERT_EQ(out.numbers(), std::vector<int>{44});
    EXPECT_EQ(out.messages[0].args[1].text, "VOC_Direct::Define_Grammar");
    EXPECT_EQ(out.messages[0].args[2].text, "g");
    // A directory; the bridge refusing: the record is dropped.
    EXPECT_EQ(call(Define_Grammar, grammar("d", files_.path(), 0), *reco_)->rc, SM_RC_BAD_VOCAB);
    // The path is the directory itself, so it exists but cannot be read as a package, and the
    // failure is logged with that path.
    EXPECT_EQ(openFailures(), std::vector<std::string>{"DC_Vocab::DefineGrammar " + files_.path()});
    EXPECT_EQ(call(Define_Grammar, grammar("no", path, 0), *reco_)->rc, SM_RC_BAD_VOCAB);
    EXPECT_EQ(kado_test::vocab_names(), "g -");
    // A client that did not initialise recognition.
    EXPECT_EQ(call(Define_Grammar, grammar("x", path, 0), *other_)->rc, 1);
    // Still just "g": neither the failed definitions nor the refused client added a record.
    EXPECT_EQ(Vocab_List.vocab_count, 1);
}

TEST_F(VocabHandlerTest, DummyModeKeepsTheNameOfTheLastDefinition)
{
    clients("define_grammar g 1 enu\n");
    std::string path = files_.file("g.pkg");
    kado_test::write_file(path, "PKG1");
    // The bit is added with |= so that the other services stay as they were.
    wsi_parms.services |= WSI_SERVICE_DUMMY;
    call(Define_Grammar, grammar("g", path, 0), *reco_);
    EXPECT_STREQ(wsi_current.dummy_vocab, "g");
    // The script has no line for this name, so the bridge refuses it. The name is kept all the
    // same, which shows that storing it does not depend on the definition succeeding.
    call(Define_Grammar, grammar("refused", path, 0), *reco_);  // 83 too
    EXPECT_STREQ(wsi_current.dummy_vocab, "refused");
}

TEST_F(VocabHandlerTest, EnableDisableUndefineAndQueries)
{
    // Enabling and undefining work the other way round from defining a grammar: a name without a
    // line is accepted, so only "bad" and "gone" need a refusing 0.
    clients(
        "enable_vocab bad 0\nundefine_vocab gone 0\nquery_vocabs g h\nquery_enabled_vocabs g\n");
    ASSERT_EQ(defineCommand("g"), 0);
    // The Info line checked below is written only at a raised log level; the capture that follows
    // discards what was logged before.
    raise(LOG_WSI, 1);
    capture();
    Reply reply = call(Enable_Vocab, named(SM_ENABLE_VOCAB, "g"), *reco_);
    EXPECT_EQ(reply->type, SM_ENABLE_VOCAB_REPLY);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_TRUE(capture().has_line("Enable_Vocab: Info!"));
    EXPECT_EQ(call(Enable_Vocab, named(SM_ENABLE_VOCAB, "bad"), *reco_)->rc, SM_RC_BAD_VOCAB);
    EXPECT_EQ(call(Enable_Vocab, named(SM_ENABLE_VOCAB, "g"), *other_)->rc, 1);
    reply = call(Disable_Vocab, named(SM_DISABLE_VOCAB, "g"), *reco_);
    EXPECT_EQ(reply->type, SM_DISABLE_VOCAB_REPLY);
    EXPECT_EQ(reply->rc, 0);

    reply = call(Query_Vocabs, RequestBuilder(SM_QUERY_VOCABS), *reco_);
    EXPECT_EQ(reply->type, SM_QUERY_VOCABS_REPLY);
    ASSERT_EQ(spch_body_int16(reply.get(), SmQueryVocabsReply::VOCAB_COUNT), 2);
    // The answer comes from the bridge, not from Vocab_List: the server holds only "g", while "h"
    // exists in the script alone.
    EXPECT_EQ(reply_table(reply.get(), SmQueryVocabsReply::VOCABS, 2), "g h");
    reply = call(Query_Enabled_Vocabs, RequestBuilder(SM_QUERY_ENABLED_VOCABS), *reco_);
    EXPECT_EQ(reply->type, SM_QUERY_ENABLED_VOCABS_REPLY);
    // "g" was disabled just above and is still listed, because the script's answer is fixed. The
    // reply is read with the same layout as that of Query_Vocabs.
    EXPECT_EQ(reply_table(reply.get(), SmQueryVocabsReply::VOCABS, 1), "g");
    EXPECT_EQ(call(Query_Vocabs, RequestBuilder(SM_QUERY_VOCABS), *other_)->rc, 1);

    // Undefine: the bridge first; a name the server does not hold is 83.
    reply = call(Undefine_Vocab, named(SM_UNDEFINE_VOCAB, "engine-only"), *reco_);
    EXPECT_EQ(reply->type, SM_UNDEFINE_VOCAB_REPLY);
    EXPECT_EQ(reply->rc, SM_RC_BAD_VOCAB);
    // The bridge accepts this name, so the failure comes from the server's missing record. The
    // last recorded call proves that the bridge was asked before that.
    EXPECT_EQ(bridgeCalls().back(), "Undefine_Vocab engine-only");
    EXPECT_EQ(call(Undefine_Vocab, named(SM_UNDEFINE_VOCAB, "gone"), *reco_)->rc, SM_RC_BAD_VOCAB);
    // Succeeds because both sides agree: the bridge has no refusal for "g" and the server holds
    // its record.
    EXPECT_EQ(call(Undefine_Vocab, named(SM_UNDEFINE_VOCAB, "g"), *reco_)->rc, 0);
    EXPECT_EQ(Vocab_List.vocab_count, 0);
}

TEST_F(VocabHandlerTest, SetVocabsRepliesTheFailedNamesFirst)
{
    clients();
    for (const char* name : {"a", "b"})
        defineCommand(name);
    RequestBuilder request(SM_SET_VOCABS);
    request.set16(SmSetVocabs::VOCAB_COUNT, 4);
    // Names and percentages are parallel lists, matched by position: "a" gets 100, "x" 50, "b" 25
    // and "y" 10.
    request.set32(SmSetVocabs::VOCABS, request.table({"a", "x", "b", "y"}));
    request.set32(SmSetVocabs::PERCENTAGES, request.shorts({100, 50, 25, 10}));
    Reply reply = call(Set_Vocabs, request, *reco_);
    EXPECT_EQ(reply->type, SM_SET_VOCABS_REPLY);
    EXPECT_EQ(reply->rc, 0);
    ASSERT_EQ(spch_body_int16(reply.get(), SmSetVocabsReply::VOCAB_COUNT), 2);
    // "x" and "y" were never defined in the server's list, so they are the failed ones. The
    // request as a whole still answers 0, and a caller has to read the count to notice them.
    EXPECT_EQ(reply_table(reply.get(), SmSetVocabsReply::VOCABS, 2), "x y");
    // The engine is given all four names in request order, including the two that the server does
    // not know.
    EXPECT_EQ(bridgeCalls().back(), "Set_Vocabs 81 4 a:100 x:50 b:25 y:10");

    // Fewer percentages than names: a bad request, nothing enabled.
    RequestBuilder short_list(SM_SET_VOCABS);
    short_list.set16(SmSetVocabs::VOCAB_COUNT, 2);
    short_list.set32(SmSetVocabs::VOCABS, short_list.table({"a", "b"}));
    short_list.set32(SmSetVocabs::PERCENTAGES, 0);
    // An unchanged number of calls shows that the request was turned down before it reached the
    // bridge.
    size_t calls = bridgeCalls().size();
    EXPECT_EQ(call(Set_Vocabs, short_list, *reco_)->rc, SM_RC_BAD_VOCAB);
    EXPECT_EQ(bridgeCalls().size(), calls);
}

// A set the engine refuses enables none of its names: every name is
// answered as failed, also those the server's own list took.
TEST_F(VocabHandlerTest, SetVocabsTheEngineRefusesFailsEveryName)
{
    // Makes the bridge refuse the whole set, whatever names it holds.
    clients("set_vocabs 0\n");
    for (const char* name : {"a", "b"})
        defineCommand(name);
    struct Row {
        std::vector<std::string> names;
        const char* answered;  // the names of the reply, failed first
    } rows[] = {
        {{"a", "b"}, "a b"},
        {{"a", "x", "b", "y"}, "x y a b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answered);
        RequestBuilder request(SM_SET_VOCABS);
        const int n = static_cast<int>(row.names.size());
        request.set16(SmSetVocabs::VOCAB_COUNT, static_cast<int16_t>(n));
        request.set32(SmSetVocabs::VOCABS, request.table(row.names));
        request.set32(SmSetVocabs::PERCENTAGES, request.shorts(std::vector<int16_t>(n, 100)));
        Reply reply = call(Set_Vocabs, request, *reco_);
        ASSERT_TRUE(reply);
        // Even a complete refusal leaves the code at 0; it shows only in the reply's count, which
        // equals the number of names asked for.
        EXPECT_EQ(reply->rc, 0);
        ASSERT_EQ(spch_body_int16(reply.get(), SmSetVocabsReply::VOCAB_COUNT), n);
        EXPECT_EQ(reply_table(reply.get(), SmSetVocabsReply::VOCABS, n), row.answered);
    }
}

TEST_F(VocabHandlerTest, BindAndVocabParams)
{
    clients();
    RequestBuilder bind(SM_BIND_VOCAB);
    bind.set32(SmBindVocab::FLAGS, 5);
    bind.set32(SmBindVocab::VOCAB, bind.text("child"));
    bind.set32(SmBindVocab::ENTITY, bind.text("rule"));
    bind.set32(SmBindVocab::SLM, bind.text("parent"));
    capture();
    Reply reply = call(Bind_Vocab, bind, *reco_);
    EXPECT_EQ(reply->type, SM_BIND_VOCAB_REPLY);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(spch_body_int32(reply.get(), SmBindVocabReply::FLAGS), 5);
    EXPECT_EQ(reply_text(reply.get(), SmBindVocabReply::SLM), "parent");
    Captured out = capture();
    // The bind logs message 136 although it succeeds.
    ASSERT_EQ(out.numbers(), std::vector<int>{136});
    EXPECT_EQ(out.messages[0].args[1].text, "Bind_Vocab");
    // The order is fixed as SLM, then VOCAB, then ENTITY, which is not the order in which the
    // request was filled.
    EXPECT_EQ(bridgeCalls(), (std::vector<std::string>{"Set_Param stack-bind-parent parent 0",
                                                       "Set_Param stack-bind-child child 0",
                                                       "Set_Param stack-bind-rule rule 0"}));
    EXPECT_EQ(call(Bind_Vocab, bind, *other_)->rc, 1);

    struct Case {
        const char* params;
        const char* line;
    };
    // Words are split at each plus sign and the list ends at the comma: "a+b,x" gives the two
    // words 'a' and 'b', and "x" is dropped. An empty list is traced as a count of 0 with
    // '(null)'. An unknown parameter is logged and ignored, still with code 0.
    const Case cases[] = {
        {"Parm=context+a+b,x", "SetVocabParam: setting context for vocab v to 2: 'a' 'b'"},
        {"Parm=context+one", "SetVocabParam: setting context for vocab v to 1: 'one'"},
        {"Parm=context+", "SetVocabParam: setting context for vocab v to 0: '(null)'"},
        {"Parm=other", "SetVocabParam: unknown parameter ignored 'Parm=other'"},
    };
    raise(LOG_WSI, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        RequestBuilder params(SM_SET_VOCAB_PARAMS);
        params.set32(SmSetVocabParams::VOCAB, params.text("v"));
        params.set32(SmSetVocabParams::PARAMS, params.text(c.params));
        capture();
        reply = call(Set_Vocab_Params, params, *other_);  // no client check
        EXPECT_EQ(reply->type, SM_SET_VOCAB_PARAMS_REPLY);
        EXPECT_EQ(reply->rc, 0);
        // The reply returns the parameter text whole, including the ",x" that the parsing left
        // out.
        EXPECT_EQ(reply_text(reply.get(), SmSetVocabParamsReply::PARAMS), c.params);
        EXPECT_TRUE(capture().has_line(c.line));
    }
}

TEST_F(VocabHandlerTest, DefineVocabularyAndDefineVocab)
{
    clients();
    RequestBuilder command(SM_DEFINE_VOCABULARY);
    command.set32(SmDefineVocabulary::VOCAB, command.text("cmd"));
    command.set32(SmDefineVocabulary::DATA, command.words({{0, "go"}, {0, "stop"}}));
    command.set32(SmDefineVocabulary::NWORDS, 2);
    command.set32(SmDefineVocabulary::OPTS, VOC_OPT_WORDS | VOC_OPT_COMMAND);
    Reply reply = call(Define_Vocabulary, command, *reco_);
    EXPECT_EQ(reply->type, SM_DEFINE_VOCABULARY_REPLY);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(spch_body_int32(reply.get(), SmDefineVocabularyReply::OPTS),
              VOC_OPT_WORDS | VOC_OPT_COMMAND);
    // Compared for equality, so the record carries the command flag and no other.
    EXPECT_EQ(Vocab_List.Find("cmd", 0x51, 0)->vocab_flags, DC_VOCAB_COMMAND);

    // A word count the message cannot hold.
    RequestBuilder overlong(SM_DEFINE_VOCABULARY);
    overlong.set32(SmDefineVocabulary::VOCAB, overlong.text("long"));
    overlong.set32(SmDefineVocabulary::DATA, overlong.words({{0, "go"}}));
    // The message holds a single word entry, so a count of 1000 would run far past its end. The
    // handler has to refuse it instead of reading on.
    overlong.set32(SmDefineVocabulary::NWORDS, 1000);
    overlong.set32(SmDefineVocabulary::OPTS, VOC_OPT_WORDS | VOC_OPT_COMMAND);
    EXPECT_EQ(call(Define_Vocabulary, overlong, *reco_)->rc, SM_RC_BAD_VOCAB);
    EXPECT_EQ(call(Define_Vocabulary, command, *other_)->rc, 1);

    // The other define request carries a 16-bit word count and, as filled here, no options.
    RequestBuilder vocab(SM_DEFINE_VOCAB);
    vocab.set32(SmDefineVocab::VOCAB, vocab.text("dyn"));
    vocab.set16(SmDefineVocab::WORD_COUNT, 1);
    vocab.set32(SmDefineVocab::WORDS, vocab.words({{0, "w"}}));
    reply = call(Define_Vocab, vocab, *reco_);
    EXPECT_EQ(reply->type, SM_DEFINE_VOCAB_REPLY);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(call(Define_Vocab, vocab, *reco_)->rc, SM_RC_BAD_VOCAB);  // in use
    // The overlong request, the client without recognition and the repeated name have left no
    // record behind.
    EXPECT_EQ(kado_test::vocab_names(), "cmd dyn");
}

}  // namespace
