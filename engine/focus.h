// Audio focus, as far as the decoder calls it.
#ifndef KADO_ENGINE_FOCUS_H
#define KADO_ENGINE_FOCUS_H

// Performs the pending focus switch for client `appid`: 1 when it did,
// else 0.
int Switch_Focus(int appid);

#endif
