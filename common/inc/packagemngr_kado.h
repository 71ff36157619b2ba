// Packages: a tree of chunks in one contiguous image.  A chunk is a
// four-character id, a 32-bit size word (the chunk's whole size, header
// included; bit 0 set for a leaf) and its payload: bytes padded with zeros
// to a multiple of 4 for a leaf, child chunks back to back for a container.
// "FILE" wraps several top-level chunks; a named component is a container
// holding an "INST" leaf (the name and its NUL) and a "data" leaf; "PARS"
// leaves hold parameter text and "LINK" leaves the id of a linked chunk,
// both NUL-terminated.
//
// PackageBuilder assembles such a tree in memory and writes its image;
// PackageMngr reads an image in place.
#ifndef KADO_PACKAGEMNGR_KADO_H
#define KADO_PACKAGEMNGR_KADO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "error_kado.h"
#include "param_set_kado.h"

namespace Kado {

// Builds a chunk tree.  A builder lists chunks: the top-level ones (the root
// builder) or the children of one container (a child builder, owned by
// that container).  Sizes are kept up to date by every addition.  Bytes
// added without copy stay the caller's until dump or finalize.
class PackageBuilder {
public:
    // One data segment of a leaf.
    struct PackageData {
        PackageData() : fOwnedM(false), pchDataM(nullptr), iLengthM(0), nextM(nullptr) {}
        ~PackageData();
        PackageData(PackageData const&) = delete;
        PackageData& operator=(PackageData const&) = delete;

        bool fOwnedM;          // pchDataM is this segment's own array
        char const* pchDataM;  // the bytes
        int iLengthM;          // bytes at pchDataM
        PackageData* nextM;    // the next segment (owned)
    };

    // One chunk under construction.
    class PackageHeaderLinked {
    public:
        PackageHeaderLinked();
        ~PackageHeaderLinked();
        PackageHeaderLinked(PackageHeaderLinked const&) = delete;
        PackageHeaderLinked& operator=(PackageHeaderLinked const&) = delete;

        // Appends a segment of the caller's bytes (not copied); the size
        // word becomes 8 plus the total rounded up to 4, keeping bit 0.
        void addData(void const* data, int length);
        // Copies the bytes of every segment not owned yet, its own (a leaf)
        // and those of its children (a container).  True.
        bool makePrivateCopy();
        // Writes the chunk; returns the position behind it.
        char* dump(char* output) const;
        // The first chunk, depth first from this one (itself unless
        // skip_self), with the id and, when name is given, a first child
        // that is an "INST" leaf holding exactly that name; null when none.
        PackageHeaderLinked* find(char const* id, char const* name, bool skip_self);

        bool is_leaf() const { return (uSizeM & 1u) != 0; }
        // The whole chunk's size in bytes (bit 0 cleared).
        uint32_t chunk_size() const { return uSizeM & ~1u; }
        // The payload of a leaf as one string (exact, not padded).
        std::string data_bytes() const;
        PackageHeaderLinked* first_child() const;

        char idM[4];
        uint32_t uSizeM;                // the size word, as in the image
        PackageHeaderLinked* nextM;     // the next sibling (owned by the builder)
        PackageBuilder* childBuilderM;  // lists the children (containers; owned)
        PackageHeaderLinked* holderM;   // the container holding it; null at the top
        PackageData* firstDataM;        // the first data segment (owned)
        PackageData* lastDataM;         // the last data segment
        int64_t iTotalM;                // exact data length
    };

    PackageBuilder();
    ~PackageBuilder();
    PackageBuilder(PackageBuilder const&) = delete;
    PackageBuilder& operator=(PackageBuilder const&) = delete;

    // Appends one chunk with the first four bytes of id (shorter ids are
    // filled with NULs) and length bytes at data (copied when copy is set).
    // A container gets no data; its child builder is returned (null for a
    // leaf).
    PackageBuilder* _addComponent(char const* id, void const* data, int length, bool container,
                                  bool copy);
    // Without a name: one leaf holding the bytes.  With a name: a container
    // with the id holding an "INST" leaf (name and NUL) and a "data" leaf
    // (the bytes), which addData then extends.  Returns this builder.
    PackageBuilder* addComponent(char const* id, void const* data, int length, char const* name);
    // The same with the four characters of the id held in an integer, in
    // memory order.
    PackageBuilder* addComponent(uint32_t id, void const* data, int length, char const* name);
    // As addComponent, every leaf holding a copy of its bytes.
    PackageBuilder* copyComponent(uint32_t id, void const* data, int length, char const* name);
    PackageBuilder* copyComponent(char const* id, void const* data, int length, char const* name);
    // Appends bytes (not copied) to the data leaf of the last named
    // component added here, else to the last chunk, which must be a leaf.
    // Returns the target's padded payload length before the append.
    int addData(void const* data, int length);
    // A "PARS" component holding the text and its NUL.
    PackageBuilder* addParamString(std::string const& text, char const* name);
    // The same for the set written as parameter text.
    PackageBuilder* addParam(ParamSet const& params, char const* name);
    // Adds a container with the id name holding a "LINK" leaf (id and NUL)
    // and, with an instance name, an "INST" leaf, when the tree of search
    // (of the root builder when null) holds exactly one chunk with the id
    // whose first child is an "INST" leaf holding the instance name (any
    // chunk with the id when no instance name is given).  False otherwise,
    // and nothing is added.
    bool linkPackage(char const* name, char const* id, char const* instance,
                     PackageBuilder* search);
    // Copies every byte of the tree that the builder does not own yet.
    bool finalize();
    // The image's size in bytes.
    int size() const;
    // Writes the image to output, which holds size() bytes and is 4-byte
    // aligned; size is what size() gave.
    void dump(void* output, int size) const;
    // Recomputes the sizes of this builder's container and of every
    // container above it.
    void update();

    PackageHeaderLinked* firstPackageM;  // the first chunk listed (owned, with its siblings)
    PackageHeaderLinked* lastPackageM;   // the last chunk listed
    PackageBuilder* parentM;             // null for the root builder
    PackageHeaderLinked* containerM;     // whose children this builder lists; null at the root
    PackageHeaderLinked* currentDataM;   // the target of addData; null when none

private:
    // Applies a segment appended to target to the sizes of the containers
    // above it.
    static void update_above(PackageHeaderLinked* target);
    PackageBuilder* add_named(char const* id, void const* data, int length, char const* name,
                              bool copy);
    PackageBuilder* root();
};

// A chunk in an image (not owned).
class PackageHeader {
public:
    explicit PackageHeader(char const* chunk = nullptr) : pchM(chunk) {}

    // The id as a four-character string.
    std::string signatureName() const { return std::string(pchM, 4); }
    // The size word; the chunk's size with bit 0 cleared.
    uint32_t size_word() const;
    uint32_t chunk_size() const { return size_word() & ~1u; }
    bool is_leaf() const { return (size_word() & 1u) != 0; }
    // The payload and its (padded) length.
    char const* payload() const { return pchM + 8; }
    uint32_t payload_length() const { return chunk_size() - 8; }
    bool has_id(char const* id) const;
    char const* get() const { return pchM; }

private:
    char const* pchM;
};

// A walk over the chunks of a container: its direct children, or, when
// descending, its whole subtree in document order.  Finished when the
// current chunk is null.
class PackageIterator {
public:
    PackageIterator() : pchCurrentM(nullptr), pchContainerM(nullptr), fDescendM(false) {}
    PackageIterator(char const* current, char const* container, bool descend)
        : pchCurrentM(current), pchContainerM(container), fDescendM(descend)
    {}

    PackageIterator& operator++();
    bool operator!=(PackageIterator const& other) const { return pchCurrentM != other.pchCurrentM; }
    bool operator==(PackageIterator const& other) const { return !(*this != other); }
    PackageHeader operator*() const { return PackageHeader(pchCurrentM); }
    char const* get() const { return pchCurrentM; }

    char const* pchCurrentM;    // the current chunk; null at the end
    char const* pchContainerM;  // the container walked
    bool fDescendM;
};

// Reads a package image in place.  The image is checked once, when the
// manager is made: every size word at least 8, a multiple of 4 and inside
// its container (the root inside the length), every "INST", "PARS" and
// "LINK" payload holding a NUL, nesting within kMaxDepthM levels, the image
// 4-byte aligned.  A damaged image gives a manager without root: nothing is
// found or extracted, and get_error_info() says why (code 6; logged).
// The image must outlive the manager and every entry made from it.
class PackageMngr {
public:
    static constexpr int kMaxDepthM = 64;

    PackageMngr(void const* image, size_t length);

    bool is_valid() const { return pchRootM != nullptr; }
    ErrorInfo const& get_error_info() const { return errorInfoM; }
    // Whether the root's id is "FILE" or "LIST".
    bool is_file() const { return fFileM; }

    // The first direct child of the root with the id and, for each pair with
    // a sub-id, a direct child with that id whose payload is the text and
    // its NUL, padded to 4.  The end iterator when none.
    PackageIterator find(char const* id, char const* sub1 = nullptr, char const* text1 = nullptr,
                         char const* sub2 = nullptr, char const* text2 = nullptr,
                         char const* sub3 = nullptr, char const* text3 = nullptr) const;
    // For every data leaf: prefix + ".length" (its padded length) and
    // prefix + "." + its id (a "void*" pointer to its payload), the prefix
    // extended by the "INST" names met on the way.
    void extractParam(ParamSet& params, std::string prefix) const;
    // The parameter text of the "PARS" component named name (the first
    // unnamed "PARS" leaf when name is empty), inserted into params under
    // prefix; nothing when there is none.  The text is read as text of
    // unknown origin, defined by the file origin (the package's own file
    // when known): its relative file names resolve beside that file.  A
    // text that does not parse raises std::invalid_argument.
    void extractParamDump(ParamSet& params, std::string const& name, std::string const& prefix,
                          std::string const& origin = std::string()) const;
    // One line "id payload-length" for the root and every chunk below it.
    std::string printTree() const;
    // The same line for each direct child of the root.
    std::string printChildren() const;
    // One line per data leaf: its entry name, ": " and its payload length.
    std::string printParam(std::string const& prefix) const;

private:
    PackageMngr() : pchRootM(nullptr), fFileM(false) {}
    // A manager over a chunk of an image already checked.
    static PackageMngr over_checked(char const* chunk);
    bool check(char const* chunk, uint64_t room, int depth);
    PackageIterator children() const;

    char const* pchRootM;  // the root chunk; null when the image is damaged
    bool fFileM;
    ErrorInfo errorInfoM;
};

}  // namespace Kado

#endif
