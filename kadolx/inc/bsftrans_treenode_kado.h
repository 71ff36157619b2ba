// Kado::TreeNode: one node of the baseform transducer's decision-tree
// table, as it lies in "vector_bsftrans_treenode" objects and packed blobs.
// The node and the tree walk are shared with the server's transducer.
#ifndef KADO_BSFTRANS_TREENODE_KADO_H
#define KADO_BSFTRANS_TREENODE_KADO_H

#include "baseform_tree.h"

#endif
