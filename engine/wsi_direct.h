// The server's delivery facade (WSI_Dir), as far as the decoder calls it.
#ifndef KADO_ENGINE_WSI_DIRECT_H
#define KADO_ENGINE_WSI_DIRECT_H

class WSI_Direct {
public:
    // Tells the client of `request_id` that decoding of `utterance` could
    // not start, with `code`.  0.
    int Decoding_Failed(const char* request_id, int utterance, int code);
};

extern WSI_Direct WSI_Dir;

#endif
