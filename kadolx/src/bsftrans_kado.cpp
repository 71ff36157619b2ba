// The baseform transducer: loading and checking the seven model objects,
// the liaison tables, conversion by tree walks, and the queries.
#include "bsftrans_kado.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// A record of the default logger, formatted only when the level is on.
#define BSF_LOG(level, text) KADO_TRACE(*getLogger(), level, (text))

// Copies text into a field of size bytes, cut to fit and NUL-terminated.
template <size_t N>
void CopyBounded(char (&field)[N], std::string const& text)
{
    // One byte is kept for the terminator: a field of 8 bytes takes at most 7 characters, and the
    // rest of a longer text is dropped.
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Reads the packed vector of a handle into a vector of its own: the tables
// are checked once, at loading, and read at every conversion, and a package
// file can change under its mapping in between.  The bytes it takes, or -1
// (and an empty vector) when the object is no packed vector of T inside its
// size.
template <class T>
int CopyOf(KadoLx::vector<T>& own, ObjectBuilderHandle const* handle)
{
    KadoLx::vector<T> view;
    int const bytes = unpack_memory_kado(view, handle->get_data(), handle->get_size());
    KadoLx::vector<T> copy(view);
    own.swap(copy);
    // The count may be smaller than the object's size. A caller that needs an exact fit has to
    // compare the two itself, as load does for the phone map.
    return bytes;
}

// The words of a text for the acceptor list: each runs up to the next space
// or the end, and the spaces after it are skipped; past the end, empty.
class Words {
public:
    explicit Words(std::string text) : textM(std::move(text)) {}
    // From "A  B" the calls give A, then B, then empty strings. A space at the very start gives an
    // empty first word, because spaces are skipped only after a word.
    std::string next()
    {
        if (posM >= textM.size()) return std::string();
        size_t end = textM.find(' ', posM);
        if (end == std::string::npos) end = textM.size();
        std::string word = textM.substr(posM, end - posM);
        posM = textM.find_first_not_of(' ', end);
        if (posM == std::string::npos) posM = textM.size();
        return word;
    }

private:
    std::string textM;
    size_t posM = 0;
};

}  // namespace

// Starts as an empty model: counts are zero, table pointers null and the special phones -1.
// Initialize has to succeed before the conversion and lookup methods have tables to read.
BsfTrans::BsfTrans()
    : phoneCountM(0),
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
      treeHeaderM(nullptr),
      phoneTotalM(0),
      nodeBaseM(nullptr),
      rootsM(nullptr),
      phoneArcStartM(nullptr),
      arcToPhoneM(nullptr),
      contextTablesM(),
      migratibleAlphabetM(),
      personalAlphabetM(),
      languageAlphabetM(),
      phonesM("Phones"),
      crossWordM(0),
      crossWordContextM(0),
      contextClassCountM(0),
      contextClassPhonesM(nullptr),
      leftContextCountM(0),
      leftContextPhonesM(),
      liaisonModeM(0),
      liaisonFoldM(0),
      liaisonTargetCountM(0),
      liaisonTargetsM(nullptr),
      phoneClassesM(nullptr),
      blockingCountM(0),
      blockingStringsM(nullptr),
      classSpellingCountsM(nullptr),
      classSpellingsM(nullptr),
      classPairCountsM(nullptr),
      classPairSpellingsM(nullptr),
      classPairPhonesM(nullptr),
      exceptionCountM(0),
      exceptionStringsM(nullptr),
      liaisonStartM(nullptr),
      initializedM(false)
{}

// The list also holds handles whose creation failed, since obtain records them before testing, so
// this one loop releases every handle the object asked for.
BsfTrans::~BsfTrans()
{
    // The views into the objects are not read again: only the phone list
    // and the owned tables go after this.
    for (ObjectBuilderHandle* handle : handlesM)
        ObjectBuilderReleaseG(handle);
    handlesM.clear();
}

// Returns 0 on success and otherwise 4, or 5 for a bad liaison phone. An object can be initialized
// once: a further call gives 4, even when the first one succeeded.
int BsfTrans::Initialize(ParamSet const& params)
{
    if (initializedM) return 4;
    // Set before the work starts, so a load that failed halfway is not run again over partly
    // filled tables.
    initializedM = true;
    try {
        return load(params);
    } catch (std::exception const& e) {
        // A parameter of the wrong type, a model file that ends early.
        BSF_LOG(ERROR, FormatStringG("BsfTrans::Initialize: %s", e.what()));
        return 4;
    }
}

// Gives back a handle that is ready to read, or null with the reason in failure. The caller never
// releases it.
ObjectBuilderHandle* BsfTrans::obtain(ParamSet const& files, char const* name, char const* type,
                                      std::string& failure)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG(name, files, type, true);
    // Listed before the test, so the destructor releases the handle whether or not it turned out
    // usable.
    handlesM.push_back(handle);
    if (handle->fail()) {
        failure = handle->get_error_info().get_message();
        return nullptr;
    }
    return handle;
}

// Obtains an object and copies its vector into view, so later reads do not depend on the mapped
// file. The message is a format with one %s, which receives the reason for a failure.
template <class V>
bool BsfTrans::load_object(ParamSet const& files, char const* name, char const* type, V& view,
                           char const* message)
{
    std::string failure;
    ObjectBuilderHandle* handle = obtain(files, name, type, failure);
    if (handle && CopyOf(view, handle) < 0) {
        failure = std::string("not a packed ") + type + " of its size";
        // Null merely marks the failure for the lines below; the handle itself stays in handlesM
        // and is released later.
        handle = nullptr;
    }
    if (!handle) BSF_LOG(ERROR, (SPrintf(message) << failure).str());
    return handle != nullptr;
}

// The array starts with null pointers and belongs to patternArraysM. The returned address stays
// valid when more arrays are added, because the owners may move but the arrays do not.
char** BsfTrans::pattern_array(size_t n)
{
    patternArraysM.emplace_back(new char*[n]());
    return patternArraysM.back().get();
}

// The order of the steps matters: liaisons look up phones by name, the tree is checked against
// phones, questions and alloarcs, and the arc lists need the number of trees. A step that fails
// ends the load with its code.
int BsfTrans::load(ParamSet const& params)
{
    // Alphabet tags.
    ParamSet const prototypes(params, "BsfTrans_Prototypes", true);
    std::string const language = prototypes.find_string("Language", "");
    std::string const alphabet = prototypes.find_string("Alphabet", "R");
    // An alphabet such as R/S carries two tags: R is appended to the language and S becomes the
    // personal alphabet. Without a slash the whole value serves as both.
    size_t const slash = alphabet.find('/');
    std::string const personal = slash == std::string::npos ? alphabet : alphabet.substr(slash + 1);
    std::string const appended = slash == std::string::npos ? alphabet : alphabet.substr(0, slash);
    CopyBounded(languageAlphabetM, language + appended);
    CopyBounded(personalAlphabetM, personal);
    CopyBounded(migratibleAlphabetM, prototypes.find_string("Migratible-Alphabet", ""));

    // Phone names and their order.
    ParamSet const files(params, "BsfTrans_Files", true);
    if (!load_object(files, "Phone_Spellings", "vector_char", spellingsM,
                     "Failed to initialize phone spellings: %s"))
        return 4;
    std::string failure;
    // The map is optional. When it is missing or does not fit, a warning is logged and the phone
    // list is built without it.
    ObjectBuilderHandle* handle = obtain(files, "Phone_SpellMap", "vector_int", failure);
    if (handle) {
        int const bytes = CopyOf(spellMapM, handle);
        if (bytes != handle->get_size()) {
            // The map must fill its object exactly.
            failure = FormatStringG("the map takes %d of the object's %d bytes", bytes,
                                    handle->get_size());
            // Emptied so that the phone list gets a zero length and a null pointer instead of a
            // map that was just rejected.
            spellMapM = KadoLx::vector<int>();
            handle = nullptr;
        }
    }
    if (!handle)
        BSF_LOG(WARNING, FormatStringG("Failed to initialize phone spellmap: %s", failure.c_str()));
    // The length of the map is passed in bytes, four for each entry, so 60 entries are passed as
    // 240.
    phoneTotalM = phonesM.Initialize(int(spellingsM.size()), spellingsM.data(), WL_SORTED, 0,
                                     nullptr, 4 * int(spellMapM.size()),
                                     spellMapM.empty() ? nullptr : spellMapM.data());
    // Phones are 16-bit numbers.
    if (phoneTotalM <= 0 || phoneTotalM > SHRT_MAX) {
        BSF_LOG(ERROR, "Unable to initialize Phone-Spellings file");
        return 4;
    }

    ParamSet const liaisons(params, "BsfTrans_Liaisons", true);
    // Has to follow the phone list, since the liaison and acceptor phones are given by name, and
    // phoneTotalM sizes the acceptor flags.
    int result = load_liaisons(liaisons);
    if (result != 0) return result;

    // Arc of each alloarc.  Alloarcs are 16-bit numbers.
    char const* const alloarcMessage = "Unable to load Alloarc-to-arc file: %s";
    if (!load_object(files, "Alloarc2Arc", "vector_short", alloarcToArcM, alloarcMessage)) return 4;
    // With 32768 entries the highest index is 32767, the last one that a 16-bit signed number can
    // hold.
    if (alloarcToArcM.size() > SHRT_MAX + 1u) {
        BSF_LOG(ERROR, (SPrintf(alloarcMessage) << "more than 32768 alloarcs").str());
        return 4;
    }
    int const alloarcs = int(alloarcToArcM.size());

    // Questions: one row of phone answers per question.
    if (!load_object(files, "Questions", "vector_char", questionsM,
                     "Unable to load Questions file: %s"))
        return 4;
    int const questionBytes = int(questionsM.size());
    // The total was found positive above, so the division is defined. With 50 phones, 2000 bytes
    // are 40 questions, while 2010 bytes leave an incomplete row and are refused.
    if (questionBytes % phoneTotalM != 0) {
        BSF_LOG(INFO,
                FormatStringG(">> Questions file length %d is not a multiple of %d (num phones)",
                              questionBytes, phoneTotalM));
        return 4;
    }

    if (!load_object(files, "Decision_Tree", "vector_bsftrans_treenode", nodesM,
                     "Unable to load Decision-Tree file: %s"))
        return 4;
    // Needs the phones, the questions and the alloarc table in place, because the nodes are
    // checked against all three. It also sets treeHeaderM, which the root count below relies on.
    result = load_tree();
    if (result != 0) return result;

    KadoLx::vector<int> roots;
    if (!load_object(files, "Tree_Roots", "vector_int", roots,
                     "Unable to load Tree-Roots file: %s"))
        return 4;
    int const trees = int(roots.size());
    // The header node holds the number of trees in iPositionM, and the root table has to agree
    // with it.
    if (trees != treeHeaderM->iPositionM) {
        BSF_LOG(INFO, FormatStringG("Number of trees doesn't match, nTrees=%d, HdrP->nTrees=%d",
                                    trees, treeHeaderM->iPositionM));
        return 4;
    }
    int const nodes = int(nodesM.size());
    rootStoreM.reset(new TreeNode const*[size_t(trees) + 1]());
    rootsM = rootStoreM.get();
    // Turns the root indexes into node pointers in rootsM, so conversion needs no lookup by index.
    // The local roots vector can then go.
    kado_baseform::BaseformTreeCheck const rootCheck =
        kado_baseform::SetTreeRoots(nodeBaseM, nodes, roots.data(), trees, rootsM);
    if (rootCheck.fault == kado_baseform::kTreeRootIndex) {
        BSF_LOG(INFO, FormatStringG(">> Exceeded number of arcs (>= %d)", nodes));
        return 4;
    }
    if (!rootCheck.ok()) {
        // Every walk from a root must reach a leaf.
        BSF_LOG(ERROR, "Error: Bad data in Decision-Tree file!");
        return 4;
    }

    if (!load_object(files, "Phone2Arcs", "vector_short", phoneToArcsM,
                     "Unable to load Phone->Arcs file: %s"))
        return 4;
    // There is one tree per arc. The count has to be set before load_arcs, which uses it to size
    // and check its tables, and it is taken back if that fails.
    arcCountM = trees;
    result = load_arcs();
    if (result != 0) {
        arcCountM = 0;
        return result;
    }

    // These counts are published after the last check, so they stay at zero when a load fails.
    phoneCountM = phoneTotalM;
    alloarcCountM = alloarcs;

    ParamSet const special(params, "BsfTrans.Special-Phones", true);
    // The special phones are found by name, with a default for a missing parameter. The results
    // are not tested here, so a name that is not in the list does not fail the load.
    silencePhoneM = Phone(special.find_string("Silence-Phone", "X").c_str());
    ddollarPhoneM = Phone(special.find_string("DDollar-Phone", "D$").c_str());
    boundaryPhoneM = Phone(special.find_string("Boundary-Phone", "|").c_str());

    BSF_LOG(INFO, FormatStringG("%-23s = %d", "Num Phonetic Phones", phoneCountM));
    BSF_LOG(INFO, FormatStringG("%-23s = %d", "Num SubPhonetic Phones", arcCountM));
    BSF_LOG(INFO, FormatStringG("%-23s = %d", "Num Fenemic Phones", alloarcCountM));
    return 0;
}

// Reads up to seven liaison phones, the acceptors and the pattern lists. Returns 0 on success, 5
// for a bad liaison phone and 4 for other errors.
int BsfTrans::load_liaisons(ParamSet const& liaisons)
{
    int const number = liaisons.find_int("Number", 0);
    // No liaisons is a normal case: the feature stays disabled and its tables stay null.
    if (number == 0) return 0;
    if (number > 7) {
        BSF_LOG(ERROR, "Error: Found more than 7 liaison clinkcounts.");
        return 4;
    }
    if (number < 0) {
        BSF_LOG(ERROR, FormatStringG("Error: Invalid number of liaison clinkcounts %d", number));
        return 4;
    }
    liaisonCountM = int16_t(number);
    liaisonEnabledM = 1;
    // The parameter names count from 1 and the tables from 0, so L1 goes into slot 0. The loops
    // further down do the same.
    for (int k = 1; k <= number; ++k) {
        std::string const name = liaisons.find_string(FormatStringG("L%d", k), "");
        short const phone = Phone(name.c_str());
        // The table keeps a phone in a byte: a phone past it is refused,
        // not cut to another one.
        if (phone < 0 || phone > UCHAR_MAX) {
            BSF_LOG(ERROR, FormatStringG("Error: Invalid liaison phone '%s'", name.c_str()));
            return 5;
        }
        // Where char is signed, a phone above 127 reads back as negative, so a reader has to
        // convert it to unsigned char first.
        liaisonPhonesM[k - 1] = char(phone);
    }

    // One flag per phone, all clear at first. The table is created even when there are no
    // acceptors, so with liaisons enabled it can be read for any valid phone.
    acceptorFlagStoreM.reset(new char[size_t(phoneTotalM)]());
    acceptorFlagsM = acceptorFlagStoreM.get();
    int const acceptors = liaisons.find_int("Number_of_Acceptors", 0);
    if (acceptors < 0 || acceptors > SHRT_MAX) {
        BSF_LOG(ERROR, FormatStringG("Error: Invalid number of acceptors %d", acceptors));
        return 4;
    }
    acceptorCountM = int16_t(acceptors);
    if (acceptors != 0) {
        acceptorStoreM.reset(new char[size_t(acceptors)]());
        acceptorsM = acceptorStoreM.get();
        Words words(liaisons.find_string("Acceptors", ""));
        // The declared number decides how many words are read. Surplus words are ignored, and when
        // the text runs out the lookup gets an empty name.
        for (int i = 0; i < acceptors; ++i) {
            std::string const word = words.next();
            short const phone = Phone(word.c_str());
            if (phone < 0) {
                BSF_LOG(ERROR, FormatStringG("Error: Invalid acceptor phone '%s'", word.c_str()));
                return 4;
            }
            acceptorsM[i] = char(phone);
            acceptorFlagsM[phone] = 1;
        }
    }

    // Splits a value into a new pattern array.
    auto split = [this](std::string const& value, int16_t* count, int raw) {
        // Splitting at blanks gives at most one word more than there are blanks: "a b c" has 2
        // blanks and needs 3 slots.
        char** patterns = pattern_array(size_t(Number_of_Blank(value.c_str())) + 1);
        Load_Liaison(value.c_str(), count, patterns, raw);
        return patterns;
    };
    neverPatternsM = split(liaisons.find_string("Generate_Never", ""), &neverCountM, 0);
    alwaysCountStoreM.reset(new int16_t[size_t(number)]());
    alwaysStoreM.reset(new char**[size_t(number)]());
    alwaysCountsM = alwaysCountStoreM.get();
    alwaysPatternsM = alwaysStoreM.get();
    for (int k = 1; k <= number; ++k)
        alwaysPatternsM[k - 1] =
            split(liaisons.find_string(FormatStringG("Generate_Always_L%d", k), ""),
                  &alwaysCountsM[k - 1], 0);
    termCountStoreM.reset(new int16_t[size_t(number)]());
    termSpellingStoreM.reset(new char**[size_t(number)]());
    termPhoneStoreM.reset(new char**[size_t(number)]());
    termCountsM = termCountStoreM.get();
    termSpellingsM = termSpellingStoreM.get();
    termPhonesM = termPhoneStoreM.get();
    for (int k = 1; k <= number; ++k) {
        int16_t spellings = 0;
        int16_t phones = 0;
        termSpellingsM[k - 1] = split(
            liaisons.find_string(FormatStringG("Generate_Terms__L%dS", k), ""), &spellings, 0);
        // The phone lists are the ones split with raw set to 1; the spellings and the other
        // patterns use 0.
        termPhonesM[k - 1] =
            split(liaisons.find_string(FormatStringG("Generate_Terms__L%dP", k), ""), &phones, 1);
        // The lists are read as pairs: a word without partner is left out.
        termCountsM[k - 1] = std::min(spellings, phones);
    }
    acceptNeverPatternsM = split(liaisons.find_string("Accept_Never", ""), &acceptNeverCountM, 0);
    return 0;
}

// Node 0 is the header, and treeHeaderM and nodeBaseM both point to it. The nodes are checked once
// here because the walks during conversion follow them through bare pointers.
int BsfTrans::load_tree()
{
    int const nodes = int(nodesM.size());
    nodeBaseM = nodes > 0 ? nodesM.data() : nullptr;
    treeHeaderM = nodeBaseM;
    int const alloarcs = int(alloarcToArcM.size());
    kado_baseform::BaseformTreeCheck const check = kado_baseform::CheckTreeNodes(
        nodeBaseM, nodes, phoneTotalM, (long long)questionsM.size(), alloarcs);
    // Two faults get a message with their numbers; the rest share a general one.
    switch (check.fault) {
        case kado_baseform::kTreeFine:
            return 0;
        // The header holds the number of questions in iQuestionM. With 50 phones and 40 questions
        // the answers have to take 2000 bytes.
        case kado_baseform::kTreeQuestionProduct:
            BSF_LOG(INFO,
                    FormatStringG(">> Questions file length %d is not product of %d (#phones) & "
                                  "%d (#questions)",
                                  int(questionsM.size()), phoneTotalM, treeHeaderM->iQuestionM));
            return 4;
        // In a leaf, iPositionM is the number of an alloarc, not a count as in the header, so it
        // has to lie inside the alloarc table.
        case kado_baseform::kTreeLeafAlloarc:
            BSF_LOG(ERROR, FormatStringG("Error: Bad data in Decision-Tree file, node.offset = "
                                         "%d but nAlloarcs = %d",
                                         nodeBaseM[check.index].iPositionM, alloarcs));
            return 4;
        default:
            BSF_LOG(ERROR, "Error: Bad data in Decision-Tree file!");
            return 4;
    }
}

// Builds the arc list of each phone and the reverse table from arc to phone in a single pass of
// the parser, which also checks the input.
int BsfTrans::load_arcs()
{
    phoneArcStartStoreM.reset(new short const*[size_t(phoneTotalM) + 1]());
    arcToPhoneStoreM.reset(new short[size_t(arcCountM) + 1]);
    kado_baseform::BaseformTreeCheck const check = kado_baseform::ParseArcLists(
        phoneToArcsM.data(), phoneToArcsM.size(), alloarcToArcM.data(), alloarcToArcM.size(),
        phoneTotalM, arcCountM, phoneArcStartStoreM.get(), arcToPhoneStoreM.get());
    if (!check.ok()) return 4;
    // The pointers that the queries read are set after the check has passed, so rejected lists are
    // never reachable through them.
    phoneArcStartM = phoneArcStartStoreM.get();
    arcToPhoneM = arcToPhoneStoreM.get();
    return 0;
}

// The split text is kept in patternTextsM, which has to live as long as the pointers in out. The
// caller provides room for Number_of_Blank(text) + 1 pointers.
int BsfTrans::Load_Liaison(char const* text, short* count, char** out, int raw)
{
    kado_baseform::SplitLiaisonPatterns(text, count, out, raw, patternTextsM);
    return 0;
}

int BsfTrans::Number_of_Blank(char const* text) { return kado_baseform::CountPatternBlanks(text); }

// --- conversion and queries --------------------------------------------------

int BsfTrans::Phones2Alloarcs(int n, short const* phones, short* out) const
{
    // Works on the tables through bare pointers, so it needs an object whose Initialize returned
    // 0. The phone total is the length of one row of answers.
    return kado_baseform::WalkBaseformTrees(n, phones, out, phoneArcStartM, rootsM, nodeBaseM,
                                            questionsM.data(), phoneTotalM);
}

int BsfTrans::ContextBounds(int& left, int& right) const
{
    kado_baseform::BaseformContextBounds(treeHeaderM, left, right);
    return 0;
}

short BsfTrans::Phone(char const* name)
{
    if (!name) return -1;
    // The search uses the member iterator, which is why this method is not const and why two
    // threads must not look up names on one object at once. The narrowing loses nothing, since
    // load limits the list to 32767 phones.
    return short(phonesM.Find(phoneIteratorM, name));
}

char const* BsfTrans::Phone(short phone) const { return phonesM.Get(phone); }

// There is no range check: arc has to lie between 0 and arcCountM - 1, and the load has to have
// succeeded.
short BsfTrans::PhoneofArc(short arc) const { return arcToPhoneM[arc]; }

// A negative alloarc would turn into a huge index, so the caller has to pass a number from 0 up to
// alloarcCountM - 1.
short BsfTrans::ArcofAlloarc(short alloarc) const { return alloarcToArcM[size_t(alloarc)]; }

// Goes through two tables: if alloarc 120 belongs to arc 14 and arc 14 to phone 3, the result is
// 3.
short BsfTrans::PhoneofAlloarc(short alloarc) const { return PhoneofArc(ArcofAlloarc(alloarc)); }

short BsfTrans::TPhone(PhoneClass_t cls, short phone) const
{
    // As an unsigned number a negative class becomes very large, so the one comparison with 4
    // rejects both ends. The phone itself is not checked.
    unsigned const c = unsigned(cls);
    return c < 4 && contextTablesM[c] ? contextTablesM[c][phone] : 0;
}

// Tells whether the class has a table, which the other TPhone cannot show: its 0 may be an entry
// or stand for a missing table.
int BsfTrans::TPhone(PhoneClass_t cls) const
{
    unsigned const c = unsigned(cls);
    return c < 4 && contextTablesM[c] ? 1 : 0;
}

char const* BsfTrans::get_external_name(int phone) const { return phonesM.Get(phone); }

// Hands out the member buffer itself, so writing through it changes the object, and the pointer is
// valid as long as the object is.
char* BsfTrans::PersonalAlphabet() { return personalAlphabetM; }

char* BsfTrans::LanguageAlphabet() { return languageAlphabetM; }

int BsfTrans::MigratibleAlphabet(char const* tag) const
{
    // No tag counts as migratible. Past this line the first character is not NUL, which strchr
    // would find at the end of any list.
    if (!tag || tag[0] == '\0') return 1;
    // Only the first character of the tag is compared: with the list RS, the tag Sx gives 1 and T
    // gives 0.
    return std::strchr(migratibleAlphabetM, tag[0]) ? 1 : 0;
}

}  // namespace Kado

#undef BSF_LOG
