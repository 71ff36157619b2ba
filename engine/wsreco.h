// Recognition requests, as far as the server core calls them.
#ifndef KADO_ENGINE_WSRECO_H
#define KADO_ENGINE_WSRECO_H

// Ends recognition when its last client (record `index`) leaves.
int Terminate_Recognizer(int index);

#endif
