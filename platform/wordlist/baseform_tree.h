// The baseform transducer's tables and tree walk, shared by the library's
// transducer and the server's: the 16-byte decision-tree node, the checks
// of the node table, the roots and the arc lists, the conversion of phones
// into alloarcs, and the splitting of liaison pattern texts.
//
// The checks say what failed (a BaseformTreeFault and the index concerned);
// each transducer reports that in its own way.
#ifndef KADO_PLATFORM_BASEFORM_TREE_H
#define KADO_PLATFORM_BASEFORM_TREE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kado {

// Four signed 32-bit fields in this order, also their order in files and
// blobs.  A value-initialised node is all zeros.  Node 0 is the header:
// lowest and highest context position, question count, tree count.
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

namespace kado_baseform {

enum BaseformTreeFault {
    kTreeFine = 0,
    kTreeNoHeader,         // no node at all
    kTreeQuestionProduct,  // phones x questions differs from the question bytes
    kTreeContextRange,     // header positions: lowest above 0 or highest below 0
    kTreeLeafAlloarc,      // a leaf's alloarc outside the alloarcs
    kTreeInnerNode,        // an inner node's children, question or position outside
    kTreeRootCount,        // roots differ from the header's tree count
    kTreeRootIndex,        // a root outside the nodes
    kTreeCycle,            // a walk from a root does not reach a leaf
    kTreeArcListShape,     // the phone-to-arcs table is not one list a phone
    kTreeAlloarcArcRange,  // an alloarc-to-arc entry outside the arcs
    kTreePhoneArcRange,    // a phone-to-arcs entry outside -1 .. arcs - 1
};

struct BaseformTreeCheck {
    BaseformTreeFault fault = kTreeFine;
    int index = 0;  // the node or root concerned
    bool ok() const { return fault == kTreeFine; }
};

// Checks the node table (header first) against the phone total, the
// question bytes and the alloarc count: nodes from 1 on, children inside
// the table, questions below the header's count, positions within the
// header's context.
BaseformTreeCheck CheckTreeNodes(const Kado::TreeNode* nodes, int nodeCount, int phoneTotal,
                                 long long questionBytes, int alloarcs);

// Sets roots[a] to the root node of tree a (null for root 0) after checking
// the count against the header, each index against the nodes and every
// walk for a cycle.  roots has room for trees + 1 entries.
BaseformTreeCheck SetTreeRoots(const Kado::TreeNode* nodes, int nodeCount,
                               const int32_t* rootIndexes, int trees, const Kado::TreeNode** roots);

// Checks both arc tables against the arc count and parses the phone-to-arcs
// table into one list a phone (up to three groups of one arc, or a -1):
// starts[k] .. starts[k + 1] is phone k's list (phoneTotal + 1 entries),
// arcToPhone[a] the last phone naming arc a, -1 for none.
BaseformTreeCheck ParseArcLists(const int16_t* phoneToArcs, size_t phoneToArcsCount,
                                const int16_t* alloarcToArc, size_t alloarcCount, int phoneTotal,
                                int arcCount, const int16_t** starts, int16_t* arcToPhone);

// The conversion: for each of the n phones, one alloarc an entry of its arc
// list, by the walk of the arc's tree over the context phones around it.
// The context phones must be phones.  Returns the number written.
int WalkBaseformTrees(int n, const short* phones, short* out, const int16_t* const* starts,
                      const Kado::TreeNode* const* roots, const Kado::TreeNode* nodes,
                      const char* questions, int phoneTotal);

// The context widths before the first and after the last phone.
void BaseformContextBounds(const Kado::TreeNode* header, int& left, int& right);

// The number of spaces in text.
int CountPatternBlanks(const char* text);

// Splits text at spaces into copies of its words in out[0 ..] (room for
// CountPatternBlanks(text) + 1), count receiving their number.  Without raw,
// a final '.' of a word is removed, else a space appended, and a leading
// '.' removed, else a space put in front.  No word: out[0] null.  The
// copies go to storage.
void SplitLiaisonPatterns(const char* text, short* count, char** out, int raw,
                          std::vector<std::unique_ptr<char[]>>& storage);

}  // namespace kado_baseform

#endif
