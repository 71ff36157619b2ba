// The decoder facade, as far as the server core calls it: the decoder
// session and its clients, and the stop of decoding.
#ifndef KADO_ENGINE_DECO_SES_H
#define KADO_ENGINE_DECO_SES_H

class DC_Direct {
public:
    // Closes the decoder session.
    int Close_Session();
    // Closes the decoder client of an application.
    int Close_Session(int appid);
    // Stops the decoding of the utterance of a request id ("-1~-1~0": of
    // nobody); null for none.
    int Stop_Decoding(const char* request_id);
};

// The decoder facade; null before the start-up builds it.
extern DC_Direct* DC_Dir;

#endif
