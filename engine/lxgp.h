// Grammar-process functions: compiled grammars of the older family opened
// from memory, by plain functions on an opaque handle.
#ifndef KADO_ENGINE_LXGP_H
#define KADO_ENGINE_LXGP_H

extern "C" {

// Opens the compiled grammar in `buffer`: a binary grammar marked "LBG1" or
// "LBG2" at byte 8, or a "PKG1" package with a "bgf" member.  0 and the
// grammar through `handle`; 1 when the buffer holds no compiled grammar;
// any other value is a failure.
int lxgpOpen(const void* buffer, int size, int options, void** handle);
// Releases an opened grammar; null is accepted.
void lxgpClose(void* handle);
}

#endif
