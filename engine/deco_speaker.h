// Speaker parameters, as far as the server core calls them.
#ifndef KADO_ENGINE_DECO_SPEAKER_H
#define KADO_ENGINE_DECO_SPEAKER_H

// Frees the shared word buffer.
void sm_delete();

#endif
