// Test double of the grammar-process open and close (lxgp.h).
#ifndef KADO_TESTS_LXGP_DOUBLE_H
#define KADO_TESTS_LXGP_DOUBLE_H

namespace kado_test {

// Grammars opened and closed through the double so far.
int grammar_opens();
int grammar_closes();

}  // namespace kado_test

#endif
