// Kado::BsfTrans, the baseform transducer: turns pronunciations (strings of
// phone numbers) into the context-dependent units that the acoustic model
// scores, by walking one binary decision tree per unit slot; names the
// phones, maps units back to phones, and holds the language's special
// phones, its liaison tables and its alphabet tags.
//
// A phone is an entry of the phone list; an arc is one slot of a phone's
// acoustic realisation and owns one decision tree; an alloarc is a leaf of
// an arc's tree, the unit the acoustic model and the detailed match score.
//
// The transducer is loaded once from seven model objects (object builders,
// child view "BsfTrans_Files" of the parameters) and is read-only
// afterwards.  Its tables are copies of the objects' values, checked once
// at loading (a package file may change under its mapping afterwards); the
// object handles are kept until the transducer goes.  Other classes read
// the public members directly.
#ifndef KADO_BSFTRANS_KADO_H
#define KADO_BSFTRANS_KADO_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bsftrans_treenode_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"
#include "wordlst_kado.h"

namespace Kado {

// Selects one of the four context-phone tables of TPhone.
enum PhoneClass_t {
    phoneClassFirstE = 0,          // translation of a word's first phone
    phoneClassFirstFallbackE = 1,  // its fallback
    phoneClassLastE = 2,           // translation of a word's last phone
    phoneClassLiaisonEndE = 3,     // the liaison end
};

// The transducer as its users see it.
class BsfTransApi {
public:
    virtual ~BsfTransApi() = default;
    // Loads the transducer: 0; 4 refused; 5 a liaison phone is no phone.
    virtual int Initialize(ParamSet const& params) = 0;
    // Converts phones[0 .. n-1] into alloarcs written to out; the trees
    // read context phones phones[-left] .. phones[n + right - 1] (widths
    // from ContextBounds), which must all be phones.  The number written:
    // at most one per entry of the phones' arc lists.
    virtual int Phones2Alloarcs(int n, short const* phones, short* out) const = 0;
    // The context widths before the first and after the last phone; 0.
    virtual int ContextBounds(int& left, int& right) const = 0;
    // The number of a phone name; -1 when it names none.
    virtual short Phone(char const* name) = 0;
    // The name of a phone; null outside the phones.
    virtual char const* Phone(short phone) const = 0;
    // Arguments below are not checked: phones below the phone count, arcs
    // below the arc count, alloarcs below the alloarc count.
    virtual short PhoneofArc(short arc) const = 0;
    virtual short ArcofAlloarc(short alloarc) const = 0;
    virtual short PhoneofAlloarc(short alloarc) const = 0;
    // The phone's entry of the class's context table; 0 without the table.
    virtual short TPhone(PhoneClass_t cls, short phone) const = 0;
    // 1 when the class has a context table, else 0.
    virtual int TPhone(PhoneClass_t cls) const = 0;
    // As Phone(short).
    virtual char const* get_external_name(int phone) const = 0;
    virtual char* PersonalAlphabet() = 0;
    virtual char* LanguageAlphabet() = 0;
    // 1 when the tag's first character is one of the migratible alphabets
    // (or the tag is empty), else 0.
    virtual int MigratibleAlphabet(char const* tag) const = 0;
};

class BsfTrans : public BsfTransApi {
public:
    BsfTrans();
    ~BsfTrans() override;
    BsfTrans(BsfTrans const&) = delete;
    BsfTrans& operator=(BsfTrans const&) = delete;

    // Refused (4) on a transducer that has been initialised before.  After
    // a refusal the transducer must not convert; it is only destroyed.
    int Initialize(ParamSet const& params) override;
    int Phones2Alloarcs(int n, short const* phones, short* out) const override;
    int ContextBounds(int& left, int& right) const override;
    short Phone(char const* name) override;
    char const* Phone(short phone) const override;
    short PhoneofArc(short arc) const override;
    short ArcofAlloarc(short alloarc) const override;
    short PhoneofAlloarc(short alloarc) const override;
    short TPhone(PhoneClass_t cls, short phone) const override;
    int TPhone(PhoneClass_t cls) const override;
    char const* get_external_name(int phone) const override;
    char* PersonalAlphabet() override;
    char* LanguageAlphabet() override;
    int MigratibleAlphabet(char const* tag) const override;

    // Splits text at spaces (a run of spaces is one separator) into copies
    // of its words stored in out[0 ..], count receiving their number; out
    // has room for Number_of_Blank(text) + 1 entries.  Without raw, a final
    // '.' of a word is removed, else a space appended, and a leading '.'
    // removed, else a space put in front: a space asks for a word edge, a
    // '.' leaves that side open.  No word: out[0] null.  The copies belong
    // to the transducer.  0.
    int Load_Liaison(char const* text, short* count, char** out, int raw);
    // The number of spaces in text.
    static int Number_of_Blank(char const* text);

    // --- counts and special phones, set by Initialize
    int32_t phoneCountM;
    int32_t arcCountM;
    int32_t alloarcCountM;
    int16_t silencePhoneM;   // -1 when its name is no phone
    int16_t ddollarPhoneM;   // -1 when its name is no phone
    int16_t boundaryPhoneM;  // -1 when its name is no phone

    // --- liaisons ("BsfTrans_Liaisons"); tables null while disabled
    int32_t liaisonEnabledM;  // 1 with at least one liaison class
    int16_t onsetModeM;       // always 0 here
    int16_t acceptorCountM;
    char* acceptorsM;         // acceptor phone numbers, one byte each
    char* acceptorFlagsM;     // per phone, 1 for an acceptor
    int16_t liaisonCountM;    // liaison classes, 0 to 7
    char liaisonPhonesM[18];  // entry k-1: the phone of class k, an unsigned byte
    int16_t neverCountM;      // "Generate_Never"
    char** neverPatternsM;
    int16_t* alwaysCountsM;  // per class, "Generate_Always_L<k>"
    char*** alwaysPatternsM;
    int16_t* termCountsM;       // per class, term pairs
    char*** termSpellingsM;     // their spelling patterns
    char*** termPhonesM;        // their phone names
    int16_t acceptNeverCountM;  // "Accept_Never"
    char** acceptNeverPatternsM;

    // --- the tables
    TreeNode* treeHeaderM;            // node 0: lowest and highest position, questions, trees
    int32_t phoneTotalM;              // phones of the phone list
    KadoLx::vector<char> questionsM;  // question x phone, one byte each (own copy)
    KadoLx::vector<TreeNode> nodesM;  // header first (owned copy)
    TreeNode* nodeBaseM;
    TreeNode const** rootsM;              // per arc its root, null without tree
    KadoLx::vector<short> phoneToArcsM;   // per phone its arc list (own copy)
    short const** phoneArcStartM;         // per phone the start of its list, and the end
    KadoLx::vector<short> alloarcToArcM;  // own copy
    short* arcToPhoneM;                   // -1 for an arc no phone names
    short* contextTablesM[4];             // never loaded here: all null
    char migratibleAlphabetM[4];
    char personalAlphabetM[4];
    char languageAlphabetM[12];
    KadoLx::vector<char> spellingsM;             // the phone names (own copy)
    KadoLx::vector<int> spellMapM;               // their sort order (own copy), may be empty
    std::vector<ObjectBuilderHandle*> handlesM;  // in load order
    Word_List phonesM;                           // "Phones"
    Word_ListIterator phoneIteratorM;

    // --- what the stack decoder's search reads and writes beside the
    // tables above.  No model object holds them: they stay 0 and null, which
    // turns cross-word contexts and liaisons off in the search, unless a
    // user sets them (arrays the user's own, never freed here).
    int16_t crossWordM;         // submit words of flag bit 27 with the context class too
    int16_t crossWordContextM;  // collect left context phones
    int16_t contextClassCountM;
    unsigned char* contextClassPhonesM;  // one phone a context class
    int16_t leftContextCountM;           // left context phones of the current step
    unsigned char leftContextPhonesM[8];
    int32_t liaisonModeM;  // liaison bits for every lexeme, phone-class order
    int16_t liaisonFoldM;  // liaison scores in the target phones' rows
    int16_t liaisonTargetCountM;
    unsigned char* liaisonTargetsM;  // the target phones of a liaison
    unsigned char* phoneClassesM;    // per phone, nonzero when a liaison may join it
    int16_t blockingCountM;
    char** blockingStringsM;
    int16_t* classSpellingCountsM;  // per liaison class
    char*** classSpellingsM;
    int16_t* classPairCountsM;  // per liaison class: spelling and phone name pairs
    char*** classPairSpellingsM;
    char*** classPairPhonesM;
    int16_t exceptionCountM;
    char** exceptionStringsM;
    unsigned char* liaisonStartM;  // per phone, nonzero when a liaison starts with it

private:
    int load(ParamSet const& params);
    int load_liaisons(ParamSet const& liaisons);
    // Checks the node table against the questions and alloarcs.
    int load_tree();
    // Parses the phone-to-arcs table into per-phone lists.
    int load_arcs();
    // A model object of the view "BsfTrans_Files"; the handle joins
    // handlesM (null with the failure text when it failed).
    ObjectBuilderHandle* obtain(ParamSet const& files, char const* name, char const* type,
                                std::string& failure);
    // obtain, and a copy of the packed object; false after
    // logging message with the failure text at ERROR.
    template <class V>
    bool load_object(ParamSet const& files, char const* name, char const* type, V& view,
                     char const* message);
    // A pattern array of n entries, owned by the transducer.
    char** pattern_array(size_t n);

    bool initializedM;
    // The storage behind the public pointers.
    std::unique_ptr<char[]> acceptorStoreM, acceptorFlagStoreM;
    std::vector<std::unique_ptr<char[]>> patternTextsM;
    std::vector<std::unique_ptr<char*[]>> patternArraysM;
    std::unique_ptr<int16_t[]> alwaysCountStoreM, termCountStoreM;
    std::unique_ptr<char**[]> alwaysStoreM, termSpellingStoreM, termPhoneStoreM;
    std::unique_ptr<TreeNode const*[]> rootStoreM;
    std::unique_ptr<short const*[]> phoneArcStartStoreM;
    std::unique_ptr<short[]> arcToPhoneStoreM;
};

}  // namespace Kado

#endif
