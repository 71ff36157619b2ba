// Audio message maps.
//
// An audio message map is a stanza file with one stanza per message name
// whose tag "pcm" names the recorded PCM file to be played for it.  AudMsg
// looks one message up.  The map is data anyone with access to it may have
// written: a value that does not fit the result buffer (4096 characters) is
// taken as absent, never cut to a name of another file.
#ifndef KADO_ENGINE_AUDMSG_H
#define KADO_ENGINE_AUDMSG_H

#include "corvane.h"
#include "stanza.h"

class AudMsg : public Corvane {
public:
    AudMsg() : file_("Audio Message Mapper's Stanza File") { pcm_[0] = '\0'; }
    ~AudMsg() override = default;
    AudMsg(const AudMsg&) = delete;
    AudMsg& operator=(const AudMsg&) = delete;

    // The PCM file of `message` in the map file `map`: 0 with its name in
    // `out`, or -1 with `out` empty when the map cannot be opened or has no
    // "pcm" for the message.  The result stays valid until the next call on
    // this object.
    int Get_PcmFile(const char* message, const char* map, char*& out);

    void Log(int level) override;
    void Display(int level);

private:
    Stanza file_;
    char pcm_[4097];
};

#endif
