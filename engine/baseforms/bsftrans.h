// The server's baseform transducer: phone strings into context-dependent
// units (alloarcs) by one decision tree an arc, with the library
// transducer's tables, tree walk and liaison patterns (baseform_tree.h),
// but read through a stanza resolver from files or package members, and
// reporting through the engine log with numbered messages.
//
// The class is its own phone list (the word list "Phones": phone numbers
// are word indexes).  The server's baseform cloud reads the public tables
// directly.  The tables stay in the resolver's buffers (a plain file read
// whole, or a member inside the mapped package); the transducer owns only
// the arrays it builds.
//
// Resolve file stanzas: "Prototypes" (alphabet tags), "Files" (the
// tables), "Liaisons", "Onset", "Generate", "Accept", and "Special-Phones"
// or else "Parameters" (the special phones).
#ifndef KADO_ENGINE_BSFTRANS_H
#define KADO_ENGINE_BSFTRANS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "baseform_tree.h"
#include "resolve.h"
#include "wordlst.h"

class Session;

class BsfTrans : public _Word_List {
public:
    // Longest acceptor or onset phone name.
    static const int kAcceptorNameLimit = 27;

    explicit BsfTrans(Session* session);
    ~BsfTrans() override;

    // The results of Initialize.
    enum LoadResult {
        LOADED = 0,
        LOADED_OTHER = 1,  // initialised before from another file
        NO_FILE = 2,       // no file, or one the resolver cannot open
        REFUSED = 4,       // missing or invalid data
        BAD_LIAISON = 5,   // a liaison phone is not a phone
    };
    // A LoadResult.  null file: NO_FILE.  Initialised before: LOADED when
    // file is the same file (the result of that load when it failed),
    // LOADED_OTHER when it differs; nothing is loaded.  Otherwise opens the
    // resolver on file with the stanza suffix and loads.
    int Initialize(Session* session, char const* file, char const* suffix);
    // The load through an open resolver.
    int Initialize(Session* session, Resolve& resolver, char const* file);
    // The alloarcs of phones[0 .. n-1] (context phones around them read by
    // the trees); -1 unless a load succeeded.
    int Phones2Alloarcs(int n, short const* phones, short* out);
    int ContextBounds(int& left, int& right);
    // As the library's: patterns split at spaces into out, copies owned by
    // the transducer.  0.
    int Load_Liaison(char const* text, short* count, char** out, int raw);
    static int Number_of_Blank(char const* text);

    // The number of a phone name; -1 for none.
    short Phone(char const* name);

    // --- members read by the cloud
    Resolve resolverM;
    char* fileNameM;
    Kado::TreeNode const* treeHeaderM;
    int32_t phoneTotalM;
    char const* questionsM;
    Kado::TreeNode const* nodesM;
    Kado::TreeNode const** rootsM;
    int16_t const* phoneToArcsM;
    int16_t const** phoneArcStartM;
    int16_t const* alloarcToArcM;
    int16_t* arcToPhoneM;
    int16_t const* contextTablesM[4];
    char migratibleAlphabetM[4];
    char personalAlphabetM[4];
    char languageAlphabetM[12];
    char const* phoneNamesM;
    int32_t const* phoneOrderMapM;
    int32_t phoneCountM;
    int32_t arcCountM;
    int32_t alloarcCountM;
    int16_t silencePhoneM;
    int16_t ddollarPhoneM;
    int16_t boundaryPhoneM;
    int32_t liaisonEnabledM;
    int16_t onsetModeM;
    int16_t acceptorCountM;
    char* acceptorsM;
    char* acceptorFlagsM;
    int16_t liaisonCountM;
    char liaisonPhonesM[18];
    int16_t neverCountM;
    char** neverPatternsM;
    int16_t* alwaysCountsM;
    char*** alwaysPatternsM;
    int16_t* termCountsM;
    char*** termSpellingsM;
    char*** termPhonesM;
    int16_t acceptNeverCountM;
    char** acceptNeverPatternsM;
    Word_ListIterator phoneIteratorM;

private:
    int load(Session* session, Resolve& resolver);
    int loadLiaisons(Resolve& resolver);
    int loadAcceptors(Resolve& resolver);
    int loadTables(Resolve& resolver);
    char** patternArray(size_t n);
    char** patterns(Resolve& resolver, char const* tag, int16_t* count, int raw);
    void report(int number, char const* text, char const* path);
    void failedToLoad(char const* what);
    void badData(char const* path);

    Session* sessionM;
    int loadResultM;  // the result of the load of fileNameM; -1 before
    int nodeCountM;
    int64_t questionBytesM;
    std::unique_ptr<Kado::TreeNode const*[]> rootStoreM;
    std::unique_ptr<int16_t const*[]> phoneArcStartStoreM;
    std::unique_ptr<int16_t[]> arcToPhoneStoreM;
    std::unique_ptr<char[]> acceptorStoreM, acceptorFlagStoreM;
    std::vector<std::unique_ptr<char[]>> patternTextsM;
    std::vector<std::unique_ptr<char*[]>> patternArraysM;
    std::unique_ptr<int16_t[]> alwaysCountStoreM, termCountStoreM;
    std::unique_ptr<char**[]> alwaysStoreM, termSpellingStoreM, termPhoneStoreM;
};

#endif
