// The decoder facade towards the request handlers (one process-wide
// instance, DC_Dir): its session half (opening and closing the decoder side
// of a recognition session, the clients' shares of it), the decoder
// parameters, and its decoding half (deco_ctl: microphone on and off, next
// word, event synchronisation with audio time).
#ifndef KADO_ENGINE_DECO_SES_H
#define KADO_ENGINE_DECO_SES_H

#include "altmap.h"

struct _SM_WORD;
class Session;

class DC_Direct {
public:
    // Opens (share 0), joins (share > 0) or rejoins (share < 0) the decoder
    // session for the client of `request_id`; the low byte of `options` is
    // the client's value in the client table.  0; -1; for a join, the
    // client table's result (94 for a client it cannot add).
    int Initialize(const char* request_id, int share, int options);
    // Reads the task file and checks the enrollment file of the current
    // session, and initialises the engine for its language.  0 or -1.
    int InitTask(int unused);
    // Ends the decoder session and empties the client table.  0.
    int Close_Session();
    // Removes one client's share: its vocabularies that are not permanent,
    // then the client.  0.
    int Close_Session(int appid);
    // The client table's Enable: 0, or 94 for an unknown client.
    int Enable_Session(int appid, int level);
    // Ends the decoder state of the current session.
    void Clean_Up();
    // Gives the current session its pool cloud (made here when it has
    // none): the personal pool (number 0), the temporary pool when
    // temporary_pool is not 0 (its kind: the glue limits), and the pools of
    // the pool search path (SPCH_PATH) with "%L" standing for `path`, the
    // language.  0, or -1 without a session or when the personal pool does
    // not become pool 0.
    int InitPools(const char* path, int temporary_pool);

    // Decoder parameters (items 11, 35, 36, 39, 47 to 50): 0, or 1 for an
    // unknown item or a session without speaker record.
    int Query(int item, int* value);
    int Set(int item, int value);

    // Decoding control (deco_ctl).  Each returns 0.
    int Start_Decoding(const char* request_id, const char*, const char*, const char*,
                       int utterance);
    // Stops the decoding of the utterance of a request id ("-1~-1~0": of
    // nobody); null for none.
    int Stop_Decoding(const char* request_id);
    int Recognize_Word(const char* request_id);
    int Event_Notify(const char* request_id, int notify_id, int utterance, int time, int flags);
    int Halt_Recognizer(int appid);
    int Change_Context(int, const char*, int, int, int, const char**);
    int Stop_Saving();
    int Query_Nbest_Depth(int*);
    int Set_Nbest_Depth(int);
    // The alternatives of the words tagged `tags` (ascending, of one
    // utterance; at most the first 10 words are taken): AltMap::Get_List
    // over the utterance's alternates file, the window from the tag map's
    // word ranges widened by the speaker's alternate-word fuzziness.  0;
    // the outputs stay null and 0 when nothing could be looked up.
    int Query_Alternates(int count, int* tags, int* phrase_count, int** indices, int* word_count,
                         _SM_WORD** words);

    AltMap alternates;
};

// The decoder facade.
extern DC_Direct* DC_Dir;

// The session whose decoder session is in force: the current session when
// its decoder is open, else the first session of the pile whose decoder is
// open (a later recognition client may work in a session of its own, of
// another user, and share the decoder session another session opened);
// null when no decoder session is open.
Session* Decoder_Session_In_Force();

#endif
