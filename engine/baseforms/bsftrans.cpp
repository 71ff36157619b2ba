/*
 * Loads the tables that turn phone strings into alloarcs through a stanza resolver, checks them
 * against one another and then answers conversions from them. A load runs in a fixed order:
 * alphabet tags, phone names, liaisons, tables, special phones. The later steps look names up in
 * the phone list and size their arrays by the phone total, so the list has to come first. The file
 * tables are used where the resolver put them, while arrays built here belong to smart pointers
 * with a plain pointer beside them for readers. The outcome is kept in loadResultM, which decides
 * whether Phones2Alloarcs will work at all.
 */
#include "bsftrans.h"

#include <climits>
#include <cstring>
#include <string>

#include "nlsfunc.h"
#include "session.h"

namespace {
namespace bsftrans_unit {

// The number passed to the logger with one of these formats is one less than the number in its
// text: 21 goes with DRQAE0022W and 8 with DRQAE0009W. The argument pairs at the call must follow
// the order of the format's placeholders.
const char kRoutineInitialize[] = "BsfTrans::Initialize";
const char kMsgPhoneCount[] = "DRQAE0022W: %s %s: Invalid number of phones in file '%s'.";
const char kMsgLiaisonLimit[] = "DRQAE0023W: %s %s: Exceeded limit of %d liasons.";
const char kMsgLiaisonPhone[] = "DRQAE0024W: %s %s: Invalid phone nunber for liason phone '%s'.";
const char kMsgAcceptorPhone[] = "DRQAE0025W: %s %s: Invalid phone number for acceptor phone '%s'.";
const char kMsgQuestionMultiple[] =
    "DRQAE0026W: %s %s: Questions file '%s' length %d is not a multiple of the number of phones "
    "%d.";
const char kMsgQuestionProduct[] =
    "DRQAE0027W: %s %s: Questions file '%s' length %d is not a product of the number of phones %d "
    "and the number of questions %d.";
const char kMsgBadData[] = "DRQAE0009W: %s %s: Bad data in file '%s'.";
const char kMsgTreeCount[] =
    "DRQAE0028W: %s %s: Number of trees %d in %s does not match number in header %d from %s.";
const char kMsgRootRange[] = "DRQAE0029W: %s %s: A tree from '%s' exceeds the number of arcs %d.";
const char kMsgArcRange[] = "DRQAE0030W: %s %s: Out-of-range arc number in '%s'.";
// Must stay within the 18 entries of liaisonPhonesM, which is filled by class number without a
// further check.
const int kLiaisonClassLimit = 7;

// Guards the plain-text traces to the engine log; the numbered messages are sent without asking
// it.
bool engineOn() { return LoggerP->IsOn(LOG_ENG, 1); }

template <size_t N>
void copyBoundedField(char (&field)[N], const std::string& text)
{
    // Cuts the text to leave room for the terminator: a field of 4 keeps at most 3 characters, so
    // "ABCDE" becomes "ABC". The cut is silent, and bytes after the terminator keep their old
    // contents.
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// A path result of the resolver, kept beyond its rotating slots.
std::string keptPath(const char* path) { return path ? std::string(path) : std::string(); }

}  // namespace bsftrans_unit
}  // namespace

// The -1 in loadResultM means that no load has been tried, and it differs from the LoadResult
// values, so Phones2Alloarcs refuses until a load succeeds. The special phones start at -1 as
// well, the same answer Phone gives for an unknown name.
BsfTrans::BsfTrans(Session* session)
    : _Word_List("Phones", session),
      resolverM("BsfTrans", 6, 6),
      fileNameM(nullptr),
      treeHeaderM(nullptr),
      phoneTotalM(0),
      questionsM(nullptr),
      nodesM(nullptr),
      rootsM(nullptr),
      phoneToArcsM(nullptr),
      phoneArcStartM(nullptr),
      alloarcToArcM(nullptr),
      arcToPhoneM(nullptr),
      contextTablesM(),
      migratibleAlphabetM(),
      personalAlphabetM(),
      languageAlphabetM(),
      phoneNamesM(nullptr),
      phoneOrderMapM(nullptr),
      phoneCountM(0),
      arcCountM(0),
      alloarcCountM(0),
      silencePhoneM(-1),
      ddollarPhoneM(-1),
      boundaryPhoneM(-1),
      liaisonEnabledM(0),
      onsetModeM(0),
      acceptorCountM(0),
      acceptorsM(nullptr),
      acceptorFlagsM(nullptr),
      liaisonCountM(0),
      liaisonPhonesM(),
      neverCountM(0),
      neverPatternsM(nullptr),
      alwaysCountsM(nullptr),
      alwaysPatternsM(nullptr),
      termCountsM(nullptr),
      termSpellingsM(nullptr),
      termPhonesM(nullptr),
      acceptNeverCountM(0),
      acceptNeverPatternsM(nullptr),
      sessionM(session),
      loadResultM(-1),
      nodeCountM(0),
      questionBytesM(0)
{}

// The file name is the one raw allocation. The other arrays built here are held by smart pointers,
// and the file tables were never owned by this class.
BsfTrans::~BsfTrans() { delete[] fileNameM; }

// Serves formats with exactly three text placeholders: log identity, routine and path. The
// arguments go as type and value pairs ended by 0, so a message that carries counts as well has to
// call Message itself.
void BsfTrans::report(int number, char const* text, char const* path)
{
    LoggerP->Message(number, text, LOG_ARG_TEXT, SessionLog::getLogId(sessionM), LOG_ARG_TEXT,
                     bsftrans_unit::kRoutineInitialize, LOG_ARG_TEXT,
                     LoggerP->filename_to_utf8(path ? path : ""), 0);
}

void BsfTrans::failedToLoad(char const* what)
{
    if (bsftrans_unit::engineOn()) LoggerP->LogAs(LOG_ENG, "    Failed to load %s\n", what);
}

void BsfTrans::badData(char const* path) { report(8, bsftrans_unit::kMsgBadData, path); }

int BsfTrans::Initialize(Session* session, char const* file, char const* suffix)
{
    // Neither a null file nor one that fails to open sets fileNameM, so a later call may try again
    // with the same or another name.
    if (!file) return NO_FILE;
    if (fileNameM) {
        if (std::strcmp(fileNameM, file) != 0) return LOADED_OTHER;
        // A failed load answers its failure again.
        return loadResultM;
    }
    if (resolverM.open(file, 0, suffix) != 0) return NO_FILE;
    // The overload copies the name and stores the result; the resolver is closed whether the load
    // succeeded or not.
    int result = Initialize(session, resolverM, file);
    resolverM.close();
    return result;
}

int BsfTrans::Initialize(Session* session, Resolve& resolver, char const* file)
{
    // Tested again because callers can enter here with a resolver of their own. A null file counts
    // as the empty name, both in this comparison and in the stored copy.
    if (fileNameM)
        return std::strcmp(fileNameM, file ? file : "") == 0 ? loadResultM : LOADED_OTHER;
    // A null session keeps the one given to the constructor.
    if (session) sessionM = session;
    size_t n = file ? std::strlen(file) : 0;
    // The name is stored before the load starts, so a load that fails is remembered too: the
    // object is then bound to that file and does not load a second time.
    fileNameM = new char[n + 1];
    if (n) std::memcpy(fileNameM, file, n);
    fileNameM[n] = '\0';
    loadResultM = load(sessionM, resolver);
    return loadResultM;
}

// A phone number is the word's index in the inherited list. The test against phoneTotalM makes the
// answer -1 until load has set the total, and the cast loses nothing because load refuses more
// than SHRT_MAX phones.
short BsfTrans::Phone(char const* name)
{
    if (!name) return -1;
    int found = Find(phoneIteratorM, name);
    return found >= 0 && found < phoneTotalM ? (short)found : (short)-1;
}

// Gives n null pointers that live as long as the transducer. The vector may move its owners when
// it grows, but the arrays themselves stay put, so pointers handed out earlier remain good.
char** BsfTrans::patternArray(size_t n)
{
    patternArraysM.emplace_back(new char*[n]());
    return patternArraysM.back().get();
}

// Reads one tag of the current stanza and splits it into an array sized beforehand, as n blanks
// separate at most n + 1 patterns: "A B C" has 2 blanks and gets 3 slots. A tag without a value is
// split as empty text. The caller must have selected the stanza.
char** BsfTrans::patterns(Resolve& resolver, char const* tag, int16_t* count, int raw)
{
    const char* value = nullptr;
    resolver.Parameter(tag, value, "", 0);
    if (!value) value = "";
    char** out = patternArray((size_t)Number_of_Blank(value) + 1);
    Load_Liaison(value, count, out, raw);
    return out;
}

// Returns at the first step that fails, without undoing the earlier ones, so after a refusal some
// public members may already be set. Readers have to go by the load result and not by a member
// being non-null.
int BsfTrans::load(Session*, Resolve& resolver)
{
    using namespace bsftrans_unit;
    // Alphabet tags.
    resolver.SetStanza("Prototypes");
    const char* language = nullptr;
    const char* alphabet = nullptr;
    const char* migratible = nullptr;
    resolver.Parameter("Language", language, "", 0);
    resolver.Parameter("Alphabet", alphabet, "R", 0);
    resolver.Parameter("Migratible-Alphabet", migratible, "", 0);
    std::string alpha = alphabet ? alphabet : "R";
    // The alphabet may have two parts. With "AB/C" the personal alphabet is "C" and "AB" is
    // appended to the language, so "En" gives "EnAB"; without a slash the whole text serves for
    // both. The pointer refers into alpha, which must not change before the offset is taken from
    // it.
    const char* slash = vt_strchr(alpha.c_str(), '/');
    std::string personal = slash ? std::string(slash + 1) : alpha;
    std::string appended = slash ? alpha.substr(0, (size_t)(slash - alpha.c_str())) : alpha;
    copyBoundedField(languageAlphabetM, std::string(language ? language : "") + appended);
    copyBoundedField(personalAlphabetM, personal);
    copyBoundedField(migratibleAlphabetM, migratible ? migratible : "");

    // Phone names and their order.
    resolver.SetStanza("Files");
    void* names = nullptr;
    int nameBytes = 0;
    // The path is copied because a further File call follows before the phone count message may
    // need it.
    std::string namesPath = keptPath(resolver.File("Phone-Spellings", 1, &names, &nameBytes, 0));
    if (namesPath.empty()) {
        failedToLoad("Phone-Spellings");
        return REFUSED;
    }
    void* map = nullptr;
    int mapBytes = 0;
    if (!resolver.File("Phone-SpellMap", 1, &map, &mapBytes, 0)) {
        failedToLoad("Phone-SpellMap");
        return REFUSED;
    }
    phoneNamesM = static_cast<const char*>(names);
    // The map file must be found, but an empty one counts as no map and the word list then gets a
    // null pointer with length 0.
    phoneOrderMapM = mapBytes > 0 ? static_cast<const int32_t*>(map) : nullptr;
    // The base class has to be named, since the Initialize overloads of this class hide the word
    // list's. Its answer is taken as the number of phones.
    int phones = _Word_List::Initialize(nameBytes, phoneNamesM, WL_SORTED, 0, nullptr,
                                        phoneOrderMapM ? mapBytes : 0, phoneOrderMapM, nullptr);
    // Phone numbers travel as short with -1 for none, hence the upper bound. Zero has to be
    // refused too, because loadTables takes a remainder by the phone total.
    if (phones <= 0 || phones > SHRT_MAX) {
        report(21, kMsgPhoneCount, namesPath.c_str());
        return REFUSED;
    }
    // Has to be set before the liaisons are loaded: Phone rejects whatever it finds while the
    // total is still 0.
    phoneTotalM = phones;

    int result = loadLiaisons(resolver);
    if (result != LOADED) return result;
    result = loadTables(resolver);
    if (result != LOADED) return result;

    // Special phones.
    resolver.SetStanza(resolver.Num_Tags("Special-Phones") > 0 ? "Special-Phones" : "Parameters");
    const char* silence = nullptr;
    const char* ddollar = nullptr;
    const char* boundary = nullptr;
    resolver.Parameter("Silence-Phone", silence, "X", 0);
    resolver.Parameter("DDollar-Phone", ddollar, "D$", 0);
    resolver.Parameter("Boundary-Phone", boundary, "|", 0);
    silencePhoneM = Phone(silence);
    ddollarPhoneM = Phone(ddollar);
    boundaryPhoneM = Phone(boundary);

    if (LoggerP->IsOn(LOG_VOC, 1)) {
        LoggerP->LogAs(LOG_VOC, "    %-23s = %d\n", "Num Phonetic Phones", phoneCountM);
        LoggerP->LogAs(LOG_VOC, "    %-23s = %d\n", "Num SubPhonetic Phones", arcCountM);
        LoggerP->LogAs(LOG_VOC, "    %-23s = %d\n", "Num Fenemic Phones", alloarcCountM);
    }
    // Leaves the resolver on "Parameters" whichever stanza the special phones were read from.
    resolver.SetStanza("Parameters");
    return LOADED;
}

// Must run after the phone list is loaded, since liaison and acceptor names are resolved through
// Phone.
int BsfTrans::loadLiaisons(Resolve& resolver)
{
    using namespace bsftrans_unit;
    resolver.SetStanza("Liaisons");
    short number = 0;
    resolver.Parameter("Number", number, 0, SHRT_MIN, SHRT_MAX, 0);
    // Without liaisons the acceptors and the "Generate" and "Accept" patterns are not read either:
    // their pointers stay null, their counts 0 and liaisonEnabledM 0.
    if (number == 0) return LOADED;
    if (number > kLiaisonClassLimit || number < 0) {
        LoggerP->Message(22, kMsgLiaisonLimit, LOG_ARG_TEXT, SessionLog::getLogId(sessionM),
                         LOG_ARG_TEXT, kRoutineInitialize, LOG_ARG_INT, kLiaisonClassLimit, 0);
        return REFUSED;
    }
    liaisonCountM = number;
    liaisonEnabledM = 1;
    for (int k = 1; k <= number; ++k) {
        std::string tag = "L" + std::to_string(k);
        const char* name = nullptr;
        resolver.Parameter(tag.c_str(), name, nullptr, 0);
        // A missing tag gives a null name, for which Phone answers -1, so it ends in BAD_LIAISON
        // with an empty name in the message.
        short phone = Phone(name);
        // The table keeps a phone in a byte: a phone past it is refused, not
        // cut to another one.
        if (phone < 0 || phone > UCHAR_MAX) {
            LoggerP->Message(23, kMsgLiaisonPhone, LOG_ARG_TEXT, SessionLog::getLogId(sessionM),
                             LOG_ARG_TEXT, kRoutineInitialize, LOG_ARG_TEXT,
                             LoggerP->text_to_utf8(name ? name : ""), 0);
            return BAD_LIAISON;
        }
        // Class L1 goes to slot 0. Where char is signed a phone above 127 is stored as a negative
        // value, so it must be read back as an unsigned char.
        liaisonPhonesM[k - 1] = (char)phone;
    }
    // Called while "Liaisons" is still the current stanza, because the acceptor count and list are
    // read from it. The call may switch to "Onset", so the stanza is selected anew afterwards.
    int result = loadAcceptors(resolver);
    if (result != LOADED) return result;

    resolver.SetStanza("Generate");
    neverPatternsM = patterns(resolver, "Never", &neverCountM, 0);
    // These arrays have one entry for each liaison class, with class k at index k - 1. The stores
    // own them and the public pointers are views for readers.
    alwaysCountStoreM.reset(new int16_t[(size_t)number]());
    alwaysStoreM.reset(new char**[(size_t)number]());
    alwaysCountsM = alwaysCountStoreM.get();
    alwaysPatternsM = alwaysStoreM.get();
    termCountStoreM.reset(new int16_t[(size_t)number]());
    termSpellingStoreM.reset(new char**[(size_t)number]());
    termPhoneStoreM.reset(new char**[(size_t)number]());
    termCountsM = termCountStoreM.get();
    termSpellingsM = termSpellingStoreM.get();
    termPhonesM = termPhoneStoreM.get();
    // For class 1 the tags are "Always_L1", "Terms__L1S" for the spellings and "Terms__L1P" for
    // the phones. Only the phones are split with raw set to 1.
    for (int k = 1; k <= number; ++k) {
        std::string always = "Always_L" + std::to_string(k);
        alwaysPatternsM[k - 1] = patterns(resolver, always.c_str(), &alwaysCountsM[k - 1], 0);
        int16_t spellings = 0;
        int16_t phoneNames = 0;
        std::string terms = "Terms__L" + std::to_string(k);
        termSpellingsM[k - 1] = patterns(resolver, (terms + "S").c_str(), &spellings, 0);
        termPhonesM[k - 1] = patterns(resolver, (terms + "P").c_str(), &phoneNames, 1);
        // The lists are read as pairs: a word without partner is left out.
        termCountsM[k - 1] = spellings < phoneNames ? spellings : phoneNames;
    }
    resolver.SetStanza("Accept");
    // The same tag as in "Generate", but read from "Accept" into its own array and count.
    acceptNeverPatternsM = patterns(resolver, "Never", &acceptNeverCountM, 0);
    return LOADED;
}

// A positive "Number of Acceptors" takes that many names from the "Acceptors" list, zero turns to
// the "Onset" stanza, and a negative count is refused. Both sources fill the same name vector, so
// the lookup and storage below are shared.
int BsfTrans::loadAcceptors(Resolve& resolver)
{
    using namespace bsftrans_unit;
    // One zeroed flag for each phone, indexed by phone number, so that membership can be tested
    // without searching acceptorsM.
    acceptorFlagStoreM.reset(new char[(size_t)phoneTotalM]());
    acceptorFlagsM = acceptorFlagStoreM.get();
    short count = 0;
    resolver.Parameter("Number of Acceptors", count, 0, SHRT_MIN, SHRT_MAX, 0);
    std::vector<std::string> names;
    bool bad = count < 0;
    if (count > 0) {
        const char* list = nullptr;
        resolver.Parameter("Acceptors", list, nullptr, 0);
        std::string text = list ? list : "";
        size_t pos = 0;
        for (int i = 0; i < count; ++i) {
            // Runs of blanks count as one separator: "A  B" with a count of 3 gives "A", "B" and
            // an empty name. A list that is too short thus yields empty names, which go through
            // the same lookup as the others, and names beyond the count are ignored.
            pos = text.find_first_not_of(' ', pos);
            if (pos == std::string::npos) pos = text.size();
            size_t end = text.find(' ', pos);
            if (end == std::string::npos) end = text.size();
            names.push_back(text.substr(pos, end - pos));
            pos = end;
        }
    } else if (count == 0) {
        // The acceptors of an onset language.
        resolver.SetStanza("Onset");
        // Reuses count, so from here on it is the number of onset names, O1 upwards. Zero is
        // accepted and leaves acceptorsM null with acceptorCountM 0.
        resolver.Parameter("Number", count, 0, SHRT_MIN, SHRT_MAX, 0);
        bad = count < 0;
        for (int i = 1; i <= count; ++i) {
            std::string tag = "O" + std::to_string(i);
            const char* name = nullptr;
            resolver.Parameter(tag.c_str(), name, nullptr, 0);
            names.push_back(name ? name : "");
        }
        onsetModeM = 1;
    }
    if (bad) {
        LoggerP->Message(24, kMsgAcceptorPhone, LOG_ARG_TEXT, SessionLog::getLogId(sessionM),
                         LOG_ARG_TEXT, kRoutineInitialize, LOG_ARG_TEXT, "", 0);
        return REFUSED;
    }
    acceptorCountM = count;
    if (count > 0) {
        acceptorStoreM.reset(new char[(size_t)count]());
        acceptorsM = acceptorStoreM.get();
    }
    for (int i = 0; i < count; ++i) {
        const std::string& name = names[(size_t)i];
        // An overlong name is refused without a lookup and is reported in the same way as an
        // unknown one.
        short phone = name.size() > (size_t)kAcceptorNameLimit ? -1 : Phone(name.c_str());
        if (phone < 0) {
            LoggerP->Message(24, kMsgAcceptorPhone, LOG_ARG_TEXT, SessionLog::getLogId(sessionM),
                             LOG_ARG_TEXT, kRoutineInitialize, LOG_ARG_TEXT,
                             LoggerP->text_to_utf8(name.c_str()), 0);
            return REFUSED;
        }
        acceptorsM[i] = (char)phone;
        // A name listed twice takes two slots in acceptorsM but sets the same flag again.
        acceptorFlagsM[phone] = 1;
    }
    return LOADED;
}

// The tables are read in order of dependence: the node check needs the alloarc count and question
// length, and the arc lists need the number of trees. In the File calls the second argument is the
// size of one element, and the length that comes back is used as a number of elements, not of
// bytes.
int BsfTrans::loadTables(Resolve& resolver)
{
    using namespace bsftrans_unit;
    resolver.SetStanza("Files");
    void* data = nullptr;
    int alloarcs = 0;
    std::string alloarcPath = keptPath(resolver.File("Alloarc->Arc", 2, &data, &alloarcs, 0));
    // Alloarc numbers are delivered as short, so at most 32768 of them, 0 to 32767, can be told
    // apart.
    if (alloarcPath.empty() || alloarcs > SHRT_MAX + 1) {
        failedToLoad("Alloarc->Arc");
        return REFUSED;
    }
    alloarcToArcM = static_cast<const int16_t*>(data);

    int questionBytes = 0;
    std::string questionPath = keptPath(resolver.File("Questions", 1, &data, &questionBytes, 0));
    if (questionPath.empty()) {
        failedToLoad("Questions");
        return REFUSED;
    }
    questionsM = static_cast<const char*>(data);
    questionBytesM = questionBytes;
    // The table holds one byte for each phone in each question. With 50 phones, 500 bytes make 10
    // questions, while 510 leave a remainder of 10 and are refused. Whether the number of
    // questions agrees with the tree header is tested after the tree is read.
    if (questionBytes % phoneTotalM != 0) {
        LoggerP->Message(25, kMsgQuestionMultiple, LOG_ARG_TEXT, SessionLog::getLogId(sessionM),
                         LOG_ARG_TEXT, kRoutineInitialize, LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(questionPath.c_str()), LOG_ARG_INT,
                         questionBytes, LOG_ARG_INT, (int)phoneTotalM, 0);
        if (engineOn())
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %d %s %d %s.\n", "BsfTrans::Initialize: Error!",
                           "Questions file length", questionBytes, "is not a multiple of",
                           (int)phoneTotalM, "(num phones)");
        return REFUSED;
    }

    int nodes = 0;
    std::string treePath = keptPath(resolver.File("Decision-Tree", 16, &data, &nodes, 0));
    if (treePath.empty()) {
        failedToLoad("Decision-Tree");
        return REFUSED;
    }
    nodesM = static_cast<const Kado::TreeNode*>(data);
    nodeCountM = nodes;
    // The first node doubles as the header: its iQuestionM holds the number of questions and its
    // iPositionM the number of trees. An empty file leaves the pointer null.
    treeHeaderM = nodes > 0 ? nodesM : nullptr;
    kado_baseform::BaseformTreeCheck check =
        kado_baseform::CheckTreeNodes(nodesM, nodes, phoneTotalM, questionBytes, alloarcs);
    // This case names the questions file and has its own message; the remaining node errors are
    // reported as bad data in the tree file, with the offending node traced where check.index
    // identifies it.
    if (check.fault == kado_baseform::kTreeQuestionProduct) {
        LoggerP->Message(26, kMsgQuestionProduct, LOG_ARG_TEXT, SessionLog::getLogId(sessionM),
                         LOG_ARG_TEXT, kRoutineInitialize, LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(questionPath.c_str()), LOG_ARG_INT,
                         questionBytes, LOG_ARG_INT, (int)phoneTotalM, LOG_ARG_INT,
                         (int)treeHeaderM->iQuestionM, 0);
        if (engineOn())
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %d %s %d %s %d %s.\n",
                           "BsfTrans::Initialize: Error!", "Questions file length", questionBytes,
                           "is not product of", (int)phoneTotalM, "(#phones) &",
                           (int)treeHeaderM->iQuestionM, "(#questions)");
        return REFUSED;
    }
    if (!check.ok()) {
        if (engineOn() && check.fault == kado_baseform::kTreeInnerNode) {
            const Kado::TreeNode& node = nodesM[check.index];
            LoggerP->LogAs(
                LOG_ENG, "BsfTrans::Initialize - Invalid Nodes[%d] (%d %d %d) limits (%d %d %d)\n",
                check.index, (int)node.iNoM, (int)node.iYesM, (int)node.iQuestionM, nodes, nodes,
                (int)treeHeaderM->iQuestionM);
        }
        // In a leaf iPositionM is an alloarc number, so the limit shown is the alloarc count.
        if (engineOn() && check.fault == kado_baseform::kTreeLeafAlloarc)
            LoggerP->LogAs(LOG_ENG, "BsfTrans::Initialize - Invalid Nodes[%d] (%d) limits (%d)\n",
                           check.index, (int)nodesM[check.index].iPositionM, alloarcs);
        badData(treePath.c_str());
        return REFUSED;
    }

    int trees = 0;
    std::string rootsPath = keptPath(resolver.File("Tree-Roots", 4, &data, &trees, 0));
    if (rootsPath.empty()) {
        failedToLoad("Tree-Roots");
        return REFUSED;
    }
    // The extra entry keeps the allocation non-empty when there are no trees. SetTreeRoots fills
    // the array with pointers to nodes, so the roots remain usable only as long as the node table
    // does.
    rootStoreM.reset(new const Kado::TreeNode*[(size_t)trees + 1]());
    check = kado_baseform::SetTreeRoots(nodesM, nodes, static_cast<const int32_t*>(data), trees,
                                        rootStoreM.get());
    // The number of roots in the file has to agree with the number of trees in the header; the
    // message names both files, since either could be the wrong one.
    if (check.fault == kado_baseform::kTreeRootCount) {
        LoggerP->Message(27, kMsgTreeCount, LOG_ARG_TEXT, SessionLog::getLogId(sessionM),
                         LOG_ARG_TEXT, kRoutineInitialize, LOG_ARG_INT, trees, LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(rootsPath.c_str()), LOG_ARG_INT,
                         (int)treeHeaderM->iPositionM, LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(treePath.c_str()), 0);
        if (engineOn()) {
            LoggerP->LogAs(LOG_ENG, "    %-24s %s %d %s %d.\n", "BsfTrans::Initialize: Error!",
                           "Number of trees doesn't match, nTrees=", trees,
                           "HdrP->nTrees=", (int)treeHeaderM->iPositionM);
            LoggerP->Flush();
        }
        return REFUSED;
    }
    // The number reported here is the node count.
    if (check.fault == kado_baseform::kTreeRootIndex) {
        LoggerP->Message(28, kMsgRootRange, LOG_ARG_TEXT, SessionLog::getLogId(sessionM),
                         LOG_ARG_TEXT, kRoutineInitialize, LOG_ARG_TEXT,
                         LoggerP->filename_to_utf8(rootsPath.c_str()), LOG_ARG_INT, nodes, 0);
        if (engineOn())
            LoggerP->LogAs(LOG_ENG, "    %-24s %s.\n", "BsfTrans::Initialize: Error!",
                           "Exceeded number of arcs");
        return REFUSED;
    }
    if (!check.ok()) {
        badData(treePath.c_str());
        return REFUSED;
    }
    // Published only once the roots have passed, so readers do not see a partly checked array.
    rootsM = rootStoreM.get();

    int phoneArcs = 0;
    std::string arcsPath = keptPath(resolver.File("Phone->Arcs", 2, &data, &phoneArcs, 0));
    if (arcsPath.empty()) {
        failedToLoad("Phone->Arcs");
        return REFUSED;
    }
    phoneToArcsM = static_cast<const int16_t*>(data);
    phoneArcStartStoreM.reset(new const int16_t*[(size_t)phoneTotalM + 1]());
    // Sized by the number of trees, as there is one tree for each arc. Unlike the neighbouring
    // arrays it is not zeroed, so its contents count only after ParseArcLists has succeeded.
    arcToPhoneStoreM.reset(new int16_t[(size_t)trees + 1]);
    check = kado_baseform::ParseArcLists(phoneToArcsM, (size_t)phoneArcs, alloarcToArcM,
                                         (size_t)alloarcs, phoneTotalM, trees,
                                         phoneArcStartStoreM.get(), arcToPhoneStoreM.get());
    // The alloarc table was read first but can be checked only now, because the number of arcs
    // became known with the tree roots. Its path was kept for this message, which must not blame
    // the phone-to-arc file.
    if (check.fault == kado_baseform::kTreeAlloarcArcRange) {
        report(29, kMsgArcRange, alloarcPath.c_str());
        return REFUSED;
    }
    if (check.fault == kado_baseform::kTreePhoneArcRange) {
        report(29, kMsgArcRange, arcsPath.c_str());
        return REFUSED;
    }
    if (!check.ok()) {
        badData(arcsPath.c_str());
        return REFUSED;
    }
    phoneArcStartM = phoneArcStartStoreM.get();
    arcToPhoneM = arcToPhoneStoreM.get();

    // Context phones by class: three or four rows of the phone total.
    int mapEntries = 0;
    // These maps are optional: without them contextTablesM stays null and the load goes on. The
    // path needs no copy, as no further resolver call comes before its use.
    const char* mapsPath = resolver.File("Phonology-Maps", 2, &data, &mapEntries, 1);
    if (mapsPath) {
        // With 50 phones, 200 entries make 4 rows and 150 make 3, which leaves the last table
        // pointer null. Other lengths are refused, because row starts are computed from the phone
        // total.
        int rows = mapEntries == 4 * phoneTotalM ? 4 : mapEntries == 3 * phoneTotalM ? 3 : 0;
        if (rows == 0) {
            badData(mapsPath);
            return REFUSED;
        }
        // Row r begins r times the phone total into the data: with 50 phones, row 2 starts at
        // entry 100.
        for (int row = 0; row < rows; ++row)
            contextTablesM[row] = static_cast<const int16_t*>(data) + (size_t)row * phoneTotalM;
    }

    // The public counts are set last, so they stay 0 when a table is refused.
    phoneCountM = phoneTotalM;
    arcCountM = trees;
    alloarcCountM = alloarcs;
    return LOADED;
}

// The gate matters because a failed load can leave some table pointers null or unchecked. The
// trees may look at phones before the first and after the last, so phones has to point into an
// array that is readable there.
int BsfTrans::Phones2Alloarcs(int n, short const* phones, short* out)
{
    if (loadResultM != LOADED) return -1;
    return kado_baseform::WalkBaseformTrees(n, phones, out, phoneArcStartM, rootsM, nodesM,
                                            questionsM, phoneTotalM);
}

// Works from the tree header alone and returns 0 whatever the load result, so the return value
// does not show that a tree is present.
int BsfTrans::ContextBounds(int& left, int& right)
{
    kado_baseform::BaseformContextBounds(treeHeaderM, left, right);
    return 0;
}

// The copies of the pattern texts go to patternTextsM and live until the transducer is destroyed,
// so repeated calls add to it. The array out must have room for the patterns; patterns() takes
// Number_of_Blank plus one.
int BsfTrans::Load_Liaison(char const* text, short* count, char** out, int raw)
{
    kado_baseform::SplitLiaisonPatterns(text, count, out, raw, patternTextsM);
    return 0;
}

int BsfTrans::Number_of_Blank(char const* text) { return kado_baseform::CountPatternBlanks(text); }
