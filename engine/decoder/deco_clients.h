// The decoder's table of the client applications that share the decoder
// session (one process-wide instance, Clients).
//
// Each entry keeps whether its client lets decoding run (halted), how much
// the client matters for that (flags: focused, navigator, global
// vocabularies; compared as a number with the threshold) and the enable
// states of the session's first vocabularies, saved when the client loses
// the focus and restored when it gets it back.  Decoding may go on (go)
// only while no relevant client (flags at or above the threshold) is
// halted.
#ifndef KADO_ENGINE_DECO_CLIENTS_H
#define KADO_ENGINE_DECO_CLIENTS_H

#include <cstdint>

#include "corvane.h"

const int DC_CLIENT_LIMIT = 64;

// Bits of DC_Clients::Entry::flags.
const int16_t DC_CLIENT_FOCUSED = 0x8;
const int16_t DC_CLIENT_NAVIGATOR = 0x4;
const int16_t DC_CLIENT_GLOBALS = 0x2;

class DC_Clients : public Corvane {
public:
    struct Entry {
        int32_t key = 0;            // application id; 0 marks a free entry
        int32_t* states = nullptr;  // `columns` saved enable states
        int16_t flags = 0;
        int16_t halted = 0;        // 1 while the client stops decoding
        int32_t global_count = 0;  // enabled global vocabularies
    };

    DC_Clients() = default;
    ~DC_Clients() override;
    DC_Clients(const DC_Clients&) = delete;
    DC_Clients& operator=(const DC_Clients&) = delete;

    // 0, or 94 when the key is in the table or the table is full.
    int Add(int key, int value);
    // 0, or 94 for a key not in the table.
    int Drop(int key);
    void DropAll();
    // A level >= 0 gives the client the focus (and chooses the threshold),
    // a negative one takes it away (below -1: navigator).  0, or 94.
    int Enable(int key, int level);
    // The new go flag.
    int Run(int key);
    // 1 when this call turned go from 1 to 0, else 0.
    int Stop(int key);
    void Save(int32_t* states);
    void Restore(int32_t* states, int key);
    void UpdateGlobals(int key, int enabled);
    // 1 focused, -1 relevant, 0 otherwise or unknown.
    int Is_Active(int key);
    int Iterate();
    int Next(int* above);
    void SetVocState(int column, int state);
    // "-1~<key in hex>~0" in the table's buffer (overwritten by the next
    // call).
    char* SessId(int key);
    // The application id of a request id ("%d~%x~%hd"): its hexadecimal
    // middle field; 0 when the text has no such field.
    static int AppId(const char* request_id);

    Entry entries[DC_CLIENT_LIMIT];
    int32_t count = 0;
    int32_t columns = -1;
    char sess_id[64] = {};
    int32_t cursor = -1;
    int32_t go = 1;
    int32_t threshold = 2;
    int32_t thresholds[4] = {2, 7, 3, 6};
    int32_t last_unknown = 0;
    int32_t registered_client = 0;
    int32_t registered_value = 0;

private:
    Entry* find(int key);
    // Applies the go rule to every entry in use (go is set to 1 before).
    void goRule();
    void freeStates();
};

extern DC_Clients Clients;

#endif
