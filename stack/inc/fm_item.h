// FM_Item, the phonetic prefix tree of one stack-decoder vocabulary: every
// pronunciation (lexeme) is a path of phone nodes ending in a leaf, and
// pronunciations with a common beginning share their nodes.  The fast match
// walks it against the label window; grammar models switch its words on
// and off through the activity bitmap.
//
// Tree word (32 bits), depth-first pre-order:
//   phone node (bit 8 clear): phone in bits 0-7, subtree size (words after
//     the node that belong to it) in bits 9-25, penalty units in bits 26-31;
//   leaf (bit 8 set): resume level in bits 0-5, lexeme in bits 9-31.
// A node is followed by the leaves of the pronunciations ending in it, then
// its children in ascending phone order (phones compared as unsigned
// bytes, in the build and in the merge alike).  A guard word 1 stands
// before the array (position -1), an end word 0 after it.
//
// A tree comes from the vocabulary's package ("fmc.data", used in place and
// checked against "fmc.length" before use), is built from baseforms, or is
// merged from other trees (a state-zero tree).
#ifndef KADO_STACK_FM_ITEM_H
#define KADO_STACK_FM_ITEM_H

#include <cstdint>
#include <vector>

#include "bsfcloud_kado.h"
#include "bsftrans_kado.h"
#include "param_set_kado.h"

// One pronunciation while a tree is built: its phones (count bytes in the
// build's arena) and its lexeme.  The liaison variant orders by the phone
// class of the first phone first.
struct lexMapStruct {
    unsigned char const* phones;
    int16_t count;
    int32_t lexeme;
};
struct liaisonMapStruct {
    unsigned char const* phones;
    int16_t count;
    int32_t lexeme;
    int32_t phoneClass;
};

class FM_Item {
public:
    // Tree words and fields.
    static constexpr uint32_t kLeafBit = 0x100;
    static constexpr int kSizeShift = 9;
    static constexpr uint32_t kSizeMask = 0x1FFFF;
    static constexpr int kLexemeShift = 9;
    static constexpr int kPenaltyShift = 26;
    static constexpr int kMaxPhones = 62;
    // Largest subtree a build lets a top-level node span before splitting,
    // and the merge's limit.
    static constexpr int kBuildSplit = 131070;
    static constexpr int kMergeSplit = 65535;
    // Header of a package tree, in words.
    static constexpr int kHeaderWords = 8;
    static constexpr int kCurrentVersion = 5;

    static bool IsLeaf(uint32_t w) { return (w & kLeafBit) != 0; }
    static int PhoneOf(uint32_t w) { return int(w & 0xFF); }
    static int SizeOf(uint32_t w) { return int((w >> kSizeShift) & kSizeMask); }
    static int LexemeOf(uint32_t w) { return int(w >> kLexemeShift); }
    static int ResumeOf(uint32_t w) { return int(w & 0x3F); }

    FM_Item(int vocab, const char* name);
    ~FM_Item();
    FM_Item(FM_Item const&) = delete;
    FM_Item& operator=(FM_Item const&) = delete;

    // Adopts the package tree: 0; 7 old format (version 1); 10 no
    // "fmc.data"; 11 a bad header or tree.
    int Define_Vocab(Kado::ParamSet const& parms, Kado::BsfTrans* trans);
    // Builds the tree from count baseform ids; entry i gives lexeme
    // first + i, and with first 0 entry 0 is skipped.  0, or 8 for a phone
    // outside the phone set (no tree is left then).
    int Define_Vocab(int count, int const* bsfs, int first, Kado::TelBsfCloud* cloud);
    // The phones of a baseform without boundary phones: their count (at
    // most 62), 0 for none, -1 for a phone outside the phone set.
    int getPhones(int id, unsigned char* out, Kado::TelBsfCloud* cloud);

    // Makes this an empty state-zero tree for slots vocabularies.
    void Init_Merge(int slots, Kado::BsfTrans* trans);
    // Merges the active words of other as vocabulary vocab: 0, or -1 when
    // every slot is used.
    int Merge_Tree(FM_Item const& other, int vocab, Kado::BsfTrans* trans);

    // Makes the activation maps from the lexeme-to-word table (one entry
    // per lexeme, num_lexemes entries) and switches every word off: 0.
    int initActive(int const* word_of_lexeme);
    // A state-zero lexeme to its vocabulary and own lexeme; vocab -1 when it
    // lies in no merged vocabulary.
    void Convert_StateZero_Lex(int& lexeme, int& vocab) const;
    // Writes the tree to the log at VERBOSE.
    void dumpTree(char const* const* words, Kado::BsfTransApi* trans) const;

    // Switches word w on or off (the activation protocol); nothing before
    // initActive or for a word outside the map.
    void setWord(int w, bool on);
    bool bit(int p) const { return (active[p >> 5] >> (p & 31)) & 1u; }

    int32_t tree_kind;
    int32_t num_lexemes;
    int32_t num_nodes;
    int32_t num_phones;
    int32_t silence_phone;
    int32_t liaisonBoundary;
    int32_t reserved;
    int32_t version;
    uint32_t const* tree;  // position -1 (guard) to num_nodes (end word)
    uint32_t* active;      // position -1 to num_nodes
    int32_t* word_first_lexeme;
    int32_t num_silence;
    int32_t silence_lexemes[2];
    char name[32];
    int32_t* lexeme_bit;
    int32_t complete;
    int32_t has_empty;
    int32_t vocab;
    int32_t spare_nodes;
    int32_t state_zero_slots;
    uint32_t* state_zero_offsets;
    int32_t state_zero_count;
    int32_t* state_zero_vocabs;
    int32_t const* package_tree;

private:
    struct Pron {
        uint32_t offset;  // into the arena
        int16_t count;
        int16_t part;  // the liaison part (merge) or the phone class (build)
        int32_t lexeme;
        int32_t order;  // tie breaker: input order
    };
    void release();
    // Releases what a refused adoption made and returns code.
    int fail(int code);
    void setBit(int p) { active[p >> 5] |= 1u << (p & 31); }
    void clearBit(int p) { active[p >> 5] &= ~(1u << (p & 31)); }
    // Allocates tree and bitmap storage for words positions (guard and end
    // word besides).
    void allocate(int words);
    // Writes the ordered pronunciations as the tree; split is the span
    // after which a top-level subtree is split.  Returns the words written.
    int writeTree(std::vector<Pron> const& prons, std::vector<unsigned char> const& arena,
                  int split, bool mergeLog);
    void compact();
    void findSilence(int ddollar, int silence);
    // Every leaf in tree order: f(path phones, depth, position, position
    // of its top-level node, whether it is active).
    template <class F>
    void walkLeaves(F f) const;
    int findLiaisonBoundary(Kado::BsfTrans const* trans) const;
    // Checks a package tree's words; false at the first violation.
    bool checkTree(int32_t const* words, int n) const;

    std::vector<uint32_t> treeStore_;
    std::vector<uint32_t> activeStore_;
    std::vector<int32_t> firstStore_;
    std::vector<int32_t> bitStore_;
    std::vector<uint32_t> offsetStore_;
    std::vector<int32_t> vocabStore_;
    Kado::BsfTrans const* trans_;  // for names in dumps, borrowed
};

#endif
