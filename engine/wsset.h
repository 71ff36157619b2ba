// Set and query requests (SM_SET, SM_QUERY) and the item-name tables.
// Of the items, the notification items 12 to 18 are served; every other
// item is answered 1 (SM_RC_NOT_VALID_REQUEST).
#ifndef KADO_ENGINE_WSSET_H
#define KADO_ENGINE_WSSET_H

#include "spchacom.h"

// Handler of SM_SET: answers SM_SET_REPLY with the item and value.
int Set(_SPCH_MSG* message);
// Handler of SM_QUERY: answers SM_QUERY_REPLY.
int Query(_SPCH_MSG* message);

// Fills and frees set_names and setbinary_names (wsi.h).
void Build_Set_Names();
void Free_Set_Names();
// The name of an item for trace lines; "" for an item without one.
const char* Set_Item_Name(int item);

// Leaves reduced CPU mode when `appid` started it: its decoder session
// gets its exclusive-vocabulary setting back, the audio side the setting
// `item` = `value`, and the engine-state group state 2.  0.
int Exit_Reduced_CPU_Mode(int appid, short item, int value);

// The exclusive-vocabulary state: 0 when `enabled` is 0, else 1 for the
// navigator, 2 for another client; a change is stored in engine_state and
// announced to the engine-state group (6, 4, 5).  0.
int Notify_Exclusive_Vocabs(int appid, int enabled);

#endif
