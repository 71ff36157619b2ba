// The server's process-wide records.
#include "wsi.h"

WSI_Parms wsi_parms;
WSI_Current wsi_current;
WSI_Status wsi_status;
WSI_Notify wsi_notify;
WSI_Clients wsi_clients;
const char** set_names = nullptr;
const char** setbinary_names = nullptr;
