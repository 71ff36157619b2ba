// Kado::TreeNode: one node of the baseform transducer's decision-tree
// table, as it lies in "vector_bsftrans_treenode" objects and packed blobs.
#ifndef KADO_BSFTRANS_TREENODE_KADO_H
#define KADO_BSFTRANS_TREENODE_KADO_H

#include <cstdint>

namespace Kado {

// Four signed 32-bit fields in this order, also their order in files and
// blobs.  A value-initialised node is all zeros.
struct TreeNode {
    // Index in the node table of the child taken when the question is
    // answered no; 0 marks a leaf.
    int32_t iNoM;
    // Index of the child taken when the answer is yes.
    int32_t iYesM;
    // Number of the question asked at this node.
    int32_t iQuestionM;
    // Relative position of the phone the question looks at (negative: to
    // the left, positive: to the right); in a leaf its low 16 bits hold the
    // alloarc number.
    int32_t iPositionM;
};

static_assert(sizeof(TreeNode) == 16, "a tree node is four 32-bit words");

}  // namespace Kado

#endif
