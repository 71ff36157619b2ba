// The server's process-wide records.
#include "wsi.h"

WSI_Parms wsi_parms;
WSI_Current wsi_current;
WSI_Status wsi_status;
WSI_Notify wsi_notify;
WSI_Clients wsi_clients;
const char** set_names = nullptr;
const char** setbinary_names = nullptr;

void Set_Mic_Owner(int index)
{
    if (index < 0 || index >= WSI_MAX_CLIENTS) return;
    const WSI_Client& client = wsi_clients.client[index];
    wsi_current.mic_owner_appid = client.appid;
    wsi_current.mic_owner_number = client.session_number;
}

int Mic_Owner()
{
    // Any application id, 0 included, may be a client's; attach numbers
    // start at 1: only both at 0 mean that no client's request started one.
    if (wsi_current.mic_owner_appid == 0 && wsi_current.mic_owner_number == 0)
        return MIC_OWNER_NONE;
    for (int index = 0; index < WSI_MAX_CLIENTS; ++index) {
        const WSI_Client& client = wsi_clients.client[index];
        if (client.in_use && client.appid == wsi_current.mic_owner_appid &&
            client.session_number == wsi_current.mic_owner_number)
            return index;
    }
    return MIC_OWNER_GONE;
}

int Mic_Report_Slot()
{
    const int owner = Mic_Owner();
    if (owner == MIC_OWNER_NONE) return wsi_current.current_slot;
    return owner >= 0 ? wsi_clients.client[owner].slot : -1;
}
