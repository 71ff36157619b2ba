// The baseform cloud: pools and pool sets, lookups with gluing, copies with
// decorations and context, liaison flags.
#include "bsfcloud_kado.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Sends one text to the shared logger. The macro is undefined again at the end of the source.
#define CLOUD_LOG(level, text) KADO_TRACE(*getLogger(), level, (text))

// The language buffer given to pool loads.
constexpr int kLanguageBytes = 64;

}  // namespace

// The language is kept as a pointer, not as a copy, and is read on each pool load, so the string
// must outlive those calls.
TelBsfCloud::TelBsfCloud(char const* language)
    : liaisonContextM(0),
      copyBufferM(),
      contextBytesM(),
      specialLookupM(0),
      externalPhonesM(nullptr),
      externalLengthM(0),
      keySpellingsM(nullptr),
      keySlotsM(nullptr),
      keyCountM(0),
      languageM(language)
{}

TelBsfCloud::~TelBsfCloud() { reportInUse(); }

// The phones stay the caller's and must live as long as they are set here, since Copy_Baseform()
// hands out this same pointer. Null phones force the length to 0.
void TelBsfCloud::Set_External(short const* phones, int length)
{
    externalPhonesM = phones;
    externalLengthM = phones ? length : 0;
}

// The spellings must be in strcmp() order because Find_Baseform() searches them by bisection, and
// slots must have an entry for each spelling. Both arrays stay the caller's. If either is null the
// count becomes 0, which switches the table off.
void TelBsfCloud::Set_Key_Table(char const** spellings, int* slots, int count)
{
    keySpellingsM = spellings;
    keySlotsM = slots;
    keyCountM = spellings && slots ? count : 0;
}

// --- pools ---------------------------------------------------------------------

int TelBsfCloud::Add_Pool(ParamSet const& params, int kind, growable_array<short>* poolSet)
{
    std::string const prefix = params.find_string("BsfPool.Standard_Baseforms.File-Prefix", "");
    // Holds for a negative kind loaded into the default set, and silences just the message about a
    // bad alphabet (-6). The other failures are still logged.
    bool const quiet = !poolSet && kind < 0;
    growable_array<short>* list = poolSet ? poolSet : poolSetsM.items[0].pools;

    int freeSlot = -1;
    // A nonnegative answer is the number of a pool that can be shared, and the call ends before
    // anything is loaded. Otherwise freeSlot is carried on to placePool().
    int const shared = sharePool(prefix.c_str(), list, true, freeSlot);
    if (shared >= 0) return shared;
    // A positive kind makes a glue pool: it sets the glue limits, loads from an empty name instead
    // of the parameters, and is marked as glue when placed.
    if (kind > 0) setGlueLimits(kind);

    BsfPool* pool = new BsfPool(transM ? transM->phoneCountM : 256);
    char language[kLanguageBytes] = {};
    if (languageM) {
        // The buffer starts zeroed and its last byte is left alone, so the text stays terminated:
        // at most 63 of the 64 bytes are filled.
        std::strncpy(language, languageM, sizeof language - 1);
    }
    int rc = kind > 0 ? pool->Load("", 1, language, sizeof language)
                      : pool->Load(params, language, sizeof language);
    if (rc == 0) {
        // Once placed, the pool belongs to the cloud. A negative slot becomes the error code
        // instead, and the pool is deleted below like one that failed to load.
        int const slot = placePool(pool, freeSlot, list, kind > 0);
        if (slot >= 0) return slot;
        rc = slot;
    }

    char const* const name = prefix.c_str();
    switch (rc) {
        case -3:
            CLOUD_LOG(INFO, FormatStringG("%s: [DRQAE0004W] Failed to open file '%s'.",
                                          "BsfCloud::Add_Pool", name));
            break;
        case -5:
            // The buffer is read as a five-character language followed by the alphabet: "en_USxyz"
            // is reported as language "en_US" here and as alphabet "xyz" under -6.
            CLOUD_LOG(INFO, FormatStringG("%s: [DRQAE0008W] Bad value '%s' for tag '%s' in file "
                                          "'%s'.",
                                          "BsfCloud::Add_Pool", std::string(language, 5).c_str(),
                                          "Language", name));
            break;
        case -6:
            if (!quiet)
                CLOUD_LOG(INFO, FormatStringG("%s: [DRQAE0008W] Bad value '%s' for tag '%s' in "
                                              "file '%s'.",
                                              "BsfCloud::Add_Pool",
                                              std::strlen(language) > 5 ? language + 5 : "",
                                              "Alphabet", name));
            break;
        case -7:
            CLOUD_LOG(INFO, FormatStringG("%s: [DRQAE0010W] Exceeded limit of %d pools.",
                                          "BsfCloud::Add_Pool", kMaxBaseformPools));
            break;
        default:
            CLOUD_LOG(INFO, FormatStringG("%s: [DRQAE0009W] Bad data in file '%s'.",
                                          "BsfCloud::Add_Pool", name));
            break;
    }
    delete pool;
    return short(rc);
}

void TelBsfCloud::Remove_Pool(int pool) { dropPool(pool); }

// --- lookups -------------------------------------------------------------------

int TelBsfCloud::Find_Baseform(BsfCloudIterator& it, char const* spelling, int glue,
                               int glueAllowed, int poolSet, int)
{
    // A spelling starts a lookup in the iterator, and a null spelling goes on to its next baseform
    // until the answer is negative; copyUnder in HandleBlanks() loops this way. The last parameter
    // is ignored.
    return findInSet(it, spelling, glue, glueAllowed, poolSet);
}

// Looks a spelling up through the cloud's own iterator, so one such lookup can be in progress at a
// time. Silence and the boundary word get fixed ids without a search of the pools.
int TelBsfCloud::Find_Baseform(void const* text)
{
    char const* spelling = static_cast<char const*>(text);
    if (!spelling) {
        if (specialLookupM) {
            specialLookupM = 0;
            return kBaseformNone;
        }
        return Find_Baseform(ownIteratorM, nullptr, 1, 1, 0, 0);
    }
    if (std::strcmp(spelling, SilenceSpelling()) == 0) {
        specialLookupM = 1;
        return kBaseformSilence;
    }
    if (std::strcmp(spelling, BoundaryWordSpelling()) == 0) {
        specialLookupM = 1;
        return kBaseformBoundary;
    }
    int id = Find_Baseform(ownIteratorM, spelling, 1, 1, 0, 0);
    if (keyCountM > 0) {
        // The key is the spelling itself while an entry is a pointer to a spelling, hence the
        // extra dereference on one side. A match at the third entry writes keySlotsM[2]. The slot
        // gets the id as the pools gave it, so a miss stores kBaseformNone even if the caller is
        // then given kBaseformExternal.
        char const** found = static_cast<char const**>(
            std::bsearch(spelling, keySpellingsM, size_t(keyCountM), sizeof(char const*),
                         [](void const* key, void const* entry) {
                             return std::strcmp(static_cast<char const*>(key),
                                                *static_cast<char const* const*>(entry));
                         }));
        if (found) keySlotsM[found - keySpellingsM] = id;
    }
    // The external phones are a fallback for a spelling that the pools do not hold; a null
    // spelling never gets here.
    if (id == kBaseformNone && externalPhonesM) id = kBaseformExternal;
    return id;
}

// --- gluing --------------------------------------------------------------------

int TelBsfCloud::Glue_Baseform(char const* phrase, int pool) { return glueSegments(phrase, pool); }

// Gives spellings with outer blanks a pronunciation by copying the bare word's baseforms into the
// glue pool. " new york " in a mode other than 1 adds " new" with the phones of "new", and "york "
// with those of "york". Inner blanks alone add nothing, and without a glue pool the call has no
// effect.
void TelBsfCloud::HandleBlanks(char const* spelling, int mode)
{
    BsfPool* glue = Pool(gluePoolM);
    if (!glue || !spelling) return;
    // The scan stops at 200 characters, so a result of 200 means too long, and such a spelling is
    // left out rather than cut.
    size_t const length = strnlen(spelling, 200);
    if (length > 199 || length == 0) return;
    std::string const text(spelling, length);
    bool const leading = text.front() == ' ';
    bool const trailing = text.back() == ' ';
    if (!leading && !trailing) return;

    // Adds every baseform of word under form, with word as sounds-like.
    auto copyUnder = [&](std::string const& word, std::string const& form) {
        // A local iterator keeps a lookup in progress on ownIteratorM undisturbed. Gluing is
        // switched off, so the copies come from baseforms already in the pools.
        BsfCloudIterator it;
        for (int id = Find_Baseform(it, word.c_str(), 1, 0, 0, 0); id >= 0;
             id = Find_Baseform(it, nullptr, 1, 0, 0, 0)) {
            // Entry 0 holds the number of phones and the phones follow from entry 1, which is why
            // Add() gets phones + 1 and phones[0].
            unsigned char const* phones = PPhones(id);
            if (phones) glue->Add(form.c_str(), word.c_str(), phones + 1, 99, phones[0]);
        }
    };
    auto known = [&](std::string const& form) {
        BsfCloudIterator it;
        return Find_Baseform(it, form.c_str(), 1, 0, 0, 0) >= 0;
    };
    size_t const first = text.find_first_not_of(' ');
    // A spelling made of blanks alone has no word to copy.
    if (first == std::string::npos) return;
    size_t const last = text.find_last_not_of(' ');
    // With blanks on both sides, mode 1 makes one entry for the whole text: " new " is added as it
    // stands with the phones of "new". Other modes make the separate forms " new" and "new ".
    if (trailing && leading && mode == 1) {
        size_t const wordEnd = std::min(text.find(' ', first), last + 1);
        copyUnder(text.substr(first, wordEnd - first), text);
        return;
    }
    if (leading) {
        // find() answers npos, the largest size_t, when no blank follows the word, and min() then
        // picks the end of the text's last word. For " new" that is min(npos, 4), so the word is
        // characters 1 to 3.
        size_t const wordEnd = std::min(text.find(' ', first), last + 1);
        std::string const bare = text.substr(first, wordEnd - first);
        std::string const form = text.substr(0, wordEnd);
        // The form is looked up first so that calling again with the same spelling does not add
        // its baseforms twice.
        if (!known(form)) copyUnder(bare, form);
    }
    if (trailing) {
        // Searching back from the last nonblank finds the blank before the final word. In "new
        // york " last is 7 and the blank is at 3, so the word starts at 4; with no blank before
        // it, the word starts at 0.
        size_t wordStart = text.rfind(' ', last);
        wordStart = wordStart == std::string::npos ? 0 : wordStart + 1;
        std::string const bare = text.substr(wordStart, last + 1 - wordStart);
        std::string const form = text.substr(wordStart);
        if (!known(form)) copyUnder(bare, form);
    }
}

// --- phones ----------------------------------------------------------------------

unsigned char const* TelBsfCloud::PPhones(int id) const { return phonesOf(id); }

char const* TelBsfCloud::SoundsLike(int id) { return soundsLikeOf(id); }

char const* TelBsfCloud::PhoneString(int id)
{
    // The text is built in a member, so the returned pointer holds until the next call. An id
    // without phones, or a cloud without a translator, gives an empty string.
    phoneTextM.clear();
    unsigned char const* phones = PPhones(id);
    if (phones && transM) {
        for (int i = 1; i <= phones[0]; ++i) {
            char const* name = transM->Phone(short(phones[i]));
            phoneTextM += ' ';
            phoneTextM += name ? name : "";
        }
    }
    // Each name was added with a blank in front, so " a b" is returned from its second character
    // as "a b". An empty text is returned as it is, since one step further would pass its
    // terminator.
    return phoneTextM.empty() ? phoneTextM.c_str() : phoneTextM.c_str() + 1;
}

int TelBsfCloud::SameBaseform(int a, int b) const
{
    // Equal ids match without a look at the phones, negative ones included. Two different ids
    // cannot match if either is negative, except for kBaseformMumble, whose phones are compared
    // like those of an ordinary baseform.
    if (a == b) return 1;
    if (a < 0 && a != kBaseformMumble) return 0;
    if (b < 0 && b != kBaseformMumble) return 0;
    return samePhones(PPhones(a), PPhones(b));
}

// Both probabilities are a fixed 0.5 for a valid alloarc. On -1 the outputs are left untouched, so
// the caller must check the answer before reading them.
int TelBsfCloud::Trans_Probs(short alloarc, float& p1, float& p2)
{
    if (!transM || alloarc < 0 || alloarc >= transM->alloarcCountM) return -1;
    p1 = p2 = 0.5f;
    return 0;
}

int TelBsfCloud::PhoneofAlloarc(short alloarc)
{
    if (!transM || alloarc < 0 || alloarc >= transM->alloarcCountM) return -1;
    return transM->PhoneofAlloarc(alloarc);
}

// --- copies and context ------------------------------------------------------------

int TelBsfCloud::CopyBaseform(int id, short* out, PhoneType type, int liaisonClass)
{
    // LLONG_MAX amounts to no limit on the entries written, so out must have room for the whole
    // decorated copy. Copy_Baseform() passes the real size of its buffer instead.
    return copyInto(id, out, LLONG_MAX, type, liaisonClass);
}

// Hands out a pointer to a buffer shared by all calls, so the phones must be used or copied before
// the next one. Entry 0 is the boundary phone and counts in the answer: silence gives the boundary
// phone and the silence phone, answer 2.
int TelBsfCloud::Copy_Baseform(int id, short const** out, PhoneTypeA type, int liaisonClass)
{
    *out = copyBufferM;
    if (!transM) return 0;
    copyBufferM[0] = short(Boundary_Phone());
    if (id == kBaseformSilence || id == kBaseformBoundary) {
        copyBufferM[1] = id == kBaseformSilence ? transM->silencePhoneM : transM->ddollarPhoneM;
        return 2;
    }
    if (id == kBaseformExternal && externalPhonesM) {
        *out = externalPhonesM;
        // External phones go out exactly as they were set, without the boundary phone that the
        // other cases put in front.
        return externalLengthM;
    }
    // One entry is already taken by the boundary phone, so the copy starts at entry 1 with one
    // entry less to fill, and 1 is added to its count.
    return 1 + copyInto(id, copyBufferM + 1, kCopyEntries - 1, type, liaisonClass);
}

int TelBsfCloud::CopyBaseformX(int n, short const* phones, short* out, int flags)
{
    if (!phones || n <= 0 || !makeContext()) return 0;
    // The liaison class counts from 1 and its phone sits at k - 1: class 2 reads
    // liaisonPhonesM[1]. Class 0, a class beyond the table or a missing kLiaisonAccepts flag
    // passes -1, meaning no liaison phone.
    int const k = (liaisonContextM & kLiaisonClassMask) >> kLiaisonClassShift;
    bool const liaison = (flags & kLiaisonAccepts) && k >= 1 && k <= transM->liaisonCountM;
    // The table holds phone numbers 0..255 in bytes: read them unsigned.
    return copyX(n, phones, out, liaison ? int((unsigned char)transM->liaisonPhonesM[k - 1]) : -1);
}

int TelBsfCloud::Copy_BaseformX(short const* phones, int n, short const** out, int flags)
{
    *out = alloarcBufferM;
    if (!makeContext()) return 0;
    *out = alloarcBufferM;
    if (n - 1 > kWorkEntries) return 0;
    return CopyBaseformX(n, phones, alloarcBufferM, flags);
}

int TelBsfCloud::Set_Context(int position, long id)
{
    // Where long is wider than int, a plain cast could turn a foreign value into a valid id:
    // 4294967301 would become 5. Such a value counts as no baseform at position 0 and is ignored
    // with answer 0 at other positions.
    if (id < INT_MIN || id > INT_MAX) {
        if (!makeContext()) return setContext(position, kBaseformNone, false, "Set_Context");
        return position == 0 ? setContext(0, kBaseformNone, false, "Set_Context") : 0;
    }
    return setContext(position, int(id), false, "Set_Context");
}

int TelBsfCloud::Set_Context_X(int position, unsigned char const* phones, int n)
{
    return setContextX(position, phones, n, "Set_Context_X");
}

int TelBsfCloud::Set_ContextX(int position, short const* phones, int n)
{
    // The count is held between 0 and the size of contextBytesM, so a longer list is cut to what
    // fits and a negative count becomes 0.
    n = std::max(0, std::min(n, int(sizeof contextBytesM)));
    for (int i = 0; i < n; ++i)
        contextBytesM[i] = (unsigned char)phones[i];
    return Set_Context_X(position, contextBytesM, n);
}

// --- liaisons ----------------------------------------------------------------------

int TelBsfCloud::Get_Liaison_Flag(char const* spelling, int id)
{
    // A missing translator or disabled liaisons give flag 0 without looking at the spelling or the
    // id.
    if (!transM || !transM->liaisonEnabledM) return 0;
    return liaisonFlag(spelling, id);
}

// --- messages ------------------------------------------------------------------------

void TelBsfCloud::cloudNote(kado_baseform::CloudNote const& n)
{
    using kado_baseform::CloudEvent;
    // Words the events raised by the cloud's shared code. The meaning of number and second depends
    // on the event: for copy_bad_pool they are the pool and the baseform, for pool_in_use the pool
    // and its count of users.
    switch (n.what) {
        case CloudEvent::glue_segment_limit:
            CLOUD_LOG(WARNING, FormatStringG("    %-24s %s %d.\n", "BsfCloud::Add_Pool",
                                             "Maximum baseforms per glued segment", n.number));
            return;
        case CloudEvent::glue_phrase_limit:
            CLOUD_LOG(WARNING, FormatStringG("    %-24s %s %d.\n", "BsfCloud::Add_Pool",
                                             "Maximum glued baseforms per phrase", n.number));
            return;
        case CloudEvent::glued:
            // Logged at exactly the INFO level, so a more detailed level does not show this
            // message.
            if (GetLogLevelG() == INFO)
                CLOUD_LOG(INFO,
                          FormatStringG("    %-24s %s %d %s %d %s", "BsfCloud::Glue_Baseform",
                                        "Glued", n.number, "baseforms from", n.second, "chunks:"));
            return;
        case CloudEvent::pool_missing:
            CLOUD_LOG(ERROR, FormatStringG("    %-24s %s %d %s.\n",
                                           "BsfCloud::Remove_Pool: Error! [DRQAE0033W]", "Pool",
                                           n.number, "missing"));
            return;
        case CloudEvent::copy_bad_pool:
            CLOUD_LOG(ERROR,
                      FormatStringG("    %-24s %s %d %s %d.", "BsfCloud::CopyBaseform: Warning!",
                                    "Invalid pool number", n.number, "for baseform", n.second));
            return;
        case CloudEvent::no_translator:
            CLOUD_LOG(WARNING, FormatStringG("BsfCloud::%s: [DRQAE0015W] No baseform translator "
                                             "available.",
                                             n.text));
            return;
        case CloudEvent::set_in_use:
            CLOUD_LOG(WARNING, FormatStringG(">> BsfCloud::~BsfCloud: Error! [DRQAE0012W] Pool set "
                                             "%d has %d users when deleting cloud?",
                                             n.number, n.second));
            return;
        case CloudEvent::pool_in_use:
            CLOUD_LOG(WARNING, FormatStringG(">> BsfCloud::~BsfCloud: Error! [DRQAE0013W] Deleting "
                                             "pool %d but has %d users when deleting cloud?",
                                             n.number, n.second));
            return;
    }
}

}  // namespace Kado

#undef CLOUD_LOG
