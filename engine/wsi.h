// The server's process-wide records, as far as the protocol library reads
// them: the services word and the saved recognition results of the server
// settings, the reply and mailbox connections of the request being served,
// and the item-name tables of the set requests.  These records start small
// and grow with the server object that fills them.
#ifndef KADO_ENGINE_WSI_H
#define KADO_ENGINE_WSI_H

#include <cstdint>
#include <vector>

#include "spchacom.h"

// Bits of the services word.
const uint32_t WSI_SERVICE_RECOGNIZE = 0x001;
const uint32_t WSI_SERVICE_ENROLL = 0x002;
// Keep every recognised phrase for the dummy result file.
const uint32_t WSI_SERVICE_DUMMY_DATA = 0x004;
// Replay stored results instead of recognising.
const uint32_t WSI_SERVICE_DUMMY = 0x008;
const uint32_t WSI_SERVICE_DATABASE = 0x200;

// The server settings.
struct WSI_Parms {
    uint32_t services = 0x203;
    // Recognised phrases kept with "dummy_data" on, in the order they were
    // sent; the list owns them until the server writes and frees them at
    // shut-down.
    std::vector<_SPCH_MSG*> dummy_results;
};

// The request being served.
struct WSI_Current {
    int32_t mailbox_slot = -1;  // the engine's internal connection
    int32_t current_slot = 0;   // the client the replies go to
};

extern WSI_Parms wsi_parms;
extern WSI_Current wsi_current;

// Item names of SM_SET (items 0 to 53) and SM_SET_BINARY (items 0 to 15);
// null until the server object fills them, null entries for items
// without a name.
const int SET_NAMES_COUNT = 54;
const int SETBINARY_NAMES_COUNT = 16;
extern const char** set_names;
extern const char** setbinary_names;

#endif
