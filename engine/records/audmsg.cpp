// Audio message maps.
#include "audmsg.h"

#include <cstring>

// Looks up one message's recording name in a map file, which stays open only for the lookup.
void AudMsg::Log(int) {}

void AudMsg::Display(int) {}

int AudMsg::Get_PcmFile(const char* message, const char* map, char*& out)
{
    pcm_[0] = '\0';
    out = pcm_;
    if (message == nullptr || map == nullptr || file_.open(map, 0) != 0) return -1;
    const char* value = file_.Get(message, "pcm");
    // The strict comparison keeps room for the terminator: 4096 characters fit, 4097 count as
    // absent.
    bool found = value != nullptr && std::strlen(value) < sizeof(pcm_);
    if (found) std::strcpy(pcm_, value);
    file_.close();
    return found ? 0 : -1;
}
