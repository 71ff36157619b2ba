/*
 * Turns phone strings into unit numbers by walking binary decision trees kept in one flat node
 * array, after checking that the arrays fit together. CheckTreeNodes has to succeed before
 * SetTreeRoots, which follows child indexes without testing them. SetTreeRoots and ParseArcLists
 * fill the pointer tables that WalkBaseformTrees reads; these point into the caller's arrays,
 * which must outlive them. A check stops at the first fault and returns it with an index, or a
 * default-constructed result on success. The remaining functions give the context widths and split
 * blank-separated pattern text.
 */
#include "baseform_tree.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace kado_baseform {

namespace {
namespace baseform_tree_unit {

// Node states of the cycle check.
enum WalkState : unsigned char { kUnvisited = 0, kOnPath = 1, kFinished = 2 };

BaseformTreeCheck failure(BaseformTreeFault fault, int index)
{
    BaseformTreeCheck check;
    check.fault = fault;
    check.index = index;
    return check;
}

}  // namespace baseform_tree_unit
}  // namespace

// Node 0 is a header with its own field meanings: iQuestionM is the question count, iNoM and iYesM
// the lowest and highest context offset, iPositionM the tree count.
BaseformTreeCheck CheckTreeNodes(const Kado::TreeNode* nodes, int nodeCount, int phoneTotal,
                                 long long questionBytes, int alloarcs)
{
    using baseform_tree_unit::failure;
    if (nodeCount < 1 || !nodes) return failure(kTreeNoHeader, 0);
    const Kado::TreeNode& header = nodes[0];
    const int questions = header.iQuestionM;
    if ((long long)phoneTotal * questions != questionBytes) return failure(kTreeQuestionProduct, 0);
    const int lowest = header.iNoM;
    const int highest = header.iYesM;
    // INT_MIN is refused because BaseformContextBounds negates this value, which would overflow an
    // int.
    if (lowest > 0 || lowest == INT_MIN || highest < 0) return failure(kTreeContextRange, 0);
    for (int i = 1; i < nodeCount; ++i) {
        const Kado::TreeNode& node = nodes[i];
        // A zero iNoM marks a leaf, since index 0 is the header and can't be a child; iPositionM
        // then holds the alloarc number.
        if (node.iNoM == 0) {
            if (node.iPositionM < 0 || node.iPositionM >= alloarcs)
                return failure(kTreeLeafAlloarc, i);
            continue;
        }
        bool inside = node.iNoM >= 1 && node.iNoM < nodeCount && node.iYesM >= 1 &&
                      node.iYesM < nodeCount && node.iQuestionM >= 0 &&
                      node.iQuestionM < questions && node.iPositionM >= lowest &&
                      node.iPositionM <= highest;
        if (!inside) return failure(kTreeInnerNode, i);
    }
    return BaseformTreeCheck();
}

// Cycles are rejected because WalkBaseformTrees would loop forever on one. The roots array needs
// trees + 1 slots for the closing null, and is already filled when a cycle is reported.
BaseformTreeCheck SetTreeRoots(const Kado::TreeNode* nodes, int nodeCount,
                               const int32_t* rootIndexes, int trees, const Kado::TreeNode** roots)
{
    using namespace baseform_tree_unit;
    if (trees != nodes[0].iPositionM) return failure(kTreeRootCount, trees);
    for (int a = 0; a < trees; ++a) {
        int r = rootIndexes[a];
        if (r >= nodeCount || r < 0) return failure(kTreeRootIndex, a);
        roots[a] = r == 0 ? nullptr : nodes + r;
    }
    roots[trees] = nullptr;
    // The explicit stack keeps deep trees off the call stack. Only a child on the current path
    // means a cycle; a finished one is a shared subtree and is accepted.
    std::vector<unsigned char> state((size_t)nodeCount, kUnvisited);
    std::vector<std::pair<int, int>> stack;  // node, children taken
    for (int a = 0; a < trees; ++a) {
        int r = rootIndexes[a];
        if (r == 0 || state[(size_t)r] != kUnvisited) continue;
        state[(size_t)r] = kOnPath;
        stack.assign(1, {r, 0});
        while (!stack.empty()) {
            std::pair<int, int>& top = stack.back();
            const Kado::TreeNode& node = nodes[top.first];
            if (node.iNoM == 0 || top.second == 2) {
                state[(size_t)top.first] = kFinished;
                stack.pop_back();
                continue;
            }
            // The count advances before the push below, since push_back may reallocate and leave
            // top dangling.
            int child = top.second++ == 0 ? node.iYesM : node.iNoM;
            if (state[(size_t)child] == kOnPath) return failure(kTreeCycle, child);
            if (state[(size_t)child] == kUnvisited) {
                state[(size_t)child] = kOnPath;
                stack.push_back({child, 0});
            }
        }
    }
    return BaseformTreeCheck();
}

// Gives each phone up to three groups, a group being one -1 or a run of equal arcs. With 5 5 -1 7
// 7 8, phone 0 takes the first five entries and phone 1 starts at 8. The starts array needs
// phoneTotal + 1 slots.
BaseformTreeCheck ParseArcLists(const int16_t* phoneToArcs, size_t phoneToArcsCount,
                                const int16_t* alloarcToArc, size_t alloarcCount, int phoneTotal,
                                int arcCount, const int16_t** starts, int16_t* arcToPhone)
{
    using baseform_tree_unit::failure;
    for (size_t i = 0; i < alloarcCount; ++i)
        if (alloarcToArc[i] < 0 || alloarcToArc[i] >= arcCount)
            return failure(kTreeAlloarcArcRange, (int)i);
    for (size_t i = 0; i < phoneToArcsCount; ++i)
        if (phoneToArcs[i] < -1 || phoneToArcs[i] >= arcCount)
            return failure(kTreePhoneArcRange, (int)i);

    std::fill(arcToPhone, arcToPhone + arcCount, int16_t(-1));
    const int16_t* cursor = phoneToArcs;
    const int16_t* const end = phoneToArcs + phoneToArcsCount;
    int k = 0;
    for (; k < phoneTotal && cursor < end; ++k) {
        starts[k] = cursor;
        for (int group = 0; group < 3 && cursor < end; ++group) {
            int16_t arc = *cursor;
            if (arc < 0) {
                ++cursor;
                continue;
            }
            // An arc listed under several phones keeps the last of them.
            arcToPhone[arc] = int16_t(k);
            while (cursor < end && *cursor == arc)
                ++cursor;
        }
    }
    // Closes the last phone's range, because the walk reads starts[phone + 1] as its end.
    starts[k] = cursor;
    if (k < phoneTotal || cursor != end) return failure(kTreeArcListShape, k);
    return BaseformTreeCheck();
}

// The caller must make phones readable beyond both ends of the n entries by the widths from
// BaseformContextBounds, with values from 0 to phoneTotal - 1. Repeated list entries each write a
// value, so out needs room for them too.
int WalkBaseformTrees(int n, const short* phones, short* out, const int16_t* const* starts,
                      const Kado::TreeNode* const* roots, const Kado::TreeNode* nodes,
                      const char* questions, int phoneTotal)
{
    if (!starts || !roots) return 0;
    int written = 0;
    for (int i = 0; i < n; ++i) {
        const int16_t* list = starts[phones[i]];
        const int16_t* const end = starts[phones[i] + 1];
        if (list == end || *list < 0 || !roots[*list]) continue;
        short previous = -1;
        short alloarc = 0;
        for (const int16_t* entry = list; entry < end; ++entry) {
            const short arc = *entry;
            // A slot without arc or tree gives no unit.
            if (arc < 0 || !roots[arc]) {
                previous = arc;
                continue;
            }
            // A run of the same arc shares one tree walk, as the context hasn't changed.
            if (entry == list || arc != previous) {
                const Kado::TreeNode* node = roots[arc];
                while (node->iNoM != 0) {
                    // Each question owns a row of phoneTotal bytes: with 50 phones, question 2
                    // about phone 7 reads byte 107.
                    const int asked = phones[i + node->iPositionM];
                    const bool yes =
                        questions[(size_t)((long long)phoneTotal * node->iQuestionM + asked)] != 0;
                    node = nodes + (yes ? node->iYesM : node->iNoM);
                }
                // Only the low 16 bits are kept, so 40000 comes out as -25536.
                alloarc = short(uint16_t(uint32_t(node->iPositionM) & 0xFFFFu));
            }
            out[written++] = alloarc;
            previous = arc;
        }
    }
    return written;
}

void BaseformContextBounds(const Kado::TreeNode* header, int& left, int& right)
{
    left = header ? -header->iNoM : 0;
    right = header ? header->iYesM : 0;
}

// One more than this count is enough slots for SplitLiaisonPatterns, however the blanks are
// placed.
int CountPatternBlanks(const char* text)
{
    int n = 0;
    for (const char* p = text; p && *p; ++p)
        if (*p == ' ') ++n;
    return n;
}

// The strings in out belong to storage and stay put when that vector grows. Even null text needs
// one slot in out.
void SplitLiaisonPatterns(const char* text, short* count, char** out, int raw,
                          std::vector<std::unique_ptr<char[]>>& storage)
{
    *count = 0;
    out[0] = nullptr;
    if (!text) return;
    int16_t n = 0;
    const char* p = text;
    while (n < SHRT_MAX) {
        while (*p == ' ')
            ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && *p != ' ')
            ++p;
        std::string word(start, (size_t)(p - start));
        if (!raw) {
            // A dot at either end suppresses the blank otherwise added there: "ab" becomes " ab ",
            // "ab." becomes " ab", and a lone "." becomes " ".
            if (!word.empty() && word.back() == '.')
                word.pop_back();
            else
                word.push_back(' ');
            if (!word.empty() && word.front() == '.')
                word.erase(0, 1);
            else
                word.insert(word.begin(), ' ');
        }
        storage.emplace_back(new char[word.size() + 1]);
        char* copy = storage.back().get();
        std::memcpy(copy, word.c_str(), word.size() + 1);
        out[n++] = copy;
    }
    *count = n;
}

}  // namespace kado_baseform
