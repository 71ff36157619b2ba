// User and session locks, as far as the server core calls them.
#ifndef KADO_ENGINE_LOCKS_H
#define KADO_ENGINE_LOCKS_H

// 0 when this process holds the user lock of `directory`.
int QueryUseridLock(const char* directory, long handle);
int UnlockSession(const char* directory, long handle);
int UnlockUserid(const char* directory, long handle);

#endif
