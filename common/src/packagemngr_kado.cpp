// The package chunk tree: its builder and its reader.
#include "packagemngr_kado.h"

#include <cstring>
#include <sstream>

#include "printf_kado.h"

namespace Kado {

namespace {

// A NUL for the end of texts.
char const kNulS[1] = {'\0'};

// The length rounded up to a multiple of 4.
int64_t padded(int64_t length) { return (length + 3) & ~int64_t(3); }

// The id's first four bytes; shorter ids are filled with NULs.
void copy_id(char (&to)[4], char const* id)
{
    // All four bytes are cleared first, so "AB" becomes 'A', 'B', NUL, NUL and ids can be compared
    // with a plain four-byte memcmp. A null id ends up as four NULs.
    std::memset(to, 0, 4);
    for (int i = 0; id && i < 4 && id[i]; ++i)
        to[i] = id[i];
}

// Both sides are compared in padded form, so "AB" does not match a chunk "ABC". Characters of id
// behind the fourth take no part.
bool same_id(char const (&have)[4], char const* id)
{
    char want[4];
    copy_id(want, id);
    return std::memcmp(have, want, 4) == 0;
}

// Appends node to the list from first to last (linked by nextM).
template <class T>
void append_linked(T*& first, T*& last, T* node)
{
    // A null last means an empty list, so both pointers must start as null. The node's own nextM
    // is left as it is and has to be null already, or walks would run on behind the new end.
    if (last)
        last->nextM = node;
    else
        first = node;
    last = node;
}

// The size counts the 8-byte header, so 8 stands for an empty chunk. The upper limit is the
// largest 32-bit int, which keeps sizes within what size() can return.
uint32_t checked_word(int64_t size)
{
    KADO_ASSERT(size >= 8 && size <= 2147483647);
    return static_cast<uint32_t>(size);
}

// Whether the chunk has the id and, when name is given, a first child that
// is an "INST" leaf holding exactly the name and its NUL.
bool chunk_matches(PackageBuilder::PackageHeaderLinked const* chunk, char const* id,
                   char const* name)
{
    if (!same_id(chunk->idM, id)) return false;
    if (!name) return true;
    // The name is compared with the unpadded bytes of the leaf, so the NUL has to be counted on
    // both sides: "abc" matches four bytes, and a leaf holding "abcd" does not match it.
    PackageBuilder::PackageHeaderLinked const* first = chunk->first_child();
    return first && first->is_leaf() && same_id(first->idM, "INST") &&
           first->data_bytes() == std::string(name, std::strlen(name) + 1);
}

// The matching chunks among first, its siblings and their subtrees, counted
// up to limit.
int count_matches(PackageBuilder::PackageHeaderLinked const* first, char const* id,
                  char const* name, int limit)
{
    // The subtree gets only what is left of the limit. With limit 2 and one match so far, it is
    // searched with limit 1, and with 0 left its loop does not start. The caller can thus tell one
    // match from several without walking the whole tree.
    int count = 0;
    for (auto chunk = first; chunk && count < limit; chunk = chunk->nextM) {
        if (chunk_matches(chunk, id, name)) ++count;
        count += count_matches(chunk->first_child(), id, name, limit - count);
    }
    return count;
}

}  // namespace

// ---------------------------------------------------------------------------
// PackageBuilder: chunk records

PackageBuilder::PackageData::~PackageData()
{
    // Only bytes that makePrivateCopy() allocated are freed here. Other segments point into memory
    // of the caller.
    if (fOwnedM) delete[] pchDataM;
    // Segments are few; a long chain is freed without deep recursion.
    PackageData* next = nextM;
    while (next) {
        PackageData* after = next->nextM;
        // The segment is cut off from the chain before it is deleted. Otherwise its own destructor
        // would free the rest, and this loop would go on with a dangling pointer.
        next->nextM = nullptr;
        delete next;
        next = after;
    }
}

// A new chunk is an empty container: the size word is the bare header of 8 with bit 0 clear.
// _addComponent() sets that bit for leaves.
PackageBuilder::PackageHeaderLinked::PackageHeaderLinked()
    : idM{0, 0, 0, 0},
      uSizeM(8),
      nextM(nullptr),
      childBuilderM(nullptr),
      holderM(nullptr),
      firstDataM(nullptr),
      lastDataM(nullptr),
      iTotalM(0)
{}

// The child builder deletes its own chunks, so the whole subtree goes with this chunk. The
// siblings behind nextM are left to the destructor of the builder that lists them.
PackageBuilder::PackageHeaderLinked::~PackageHeaderLinked()
{
    delete childBuilderM;
    delete firstDataM;
}

// The data is borrowed, not copied: it must stay valid until makePrivateCopy() or the last dump().
void PackageBuilder::PackageHeaderLinked::addData(void const* data, int length)
{
    PackageData* segment = new PackageData();
    segment->pchDataM = static_cast<char const*>(data);
    segment->iLengthM = length;
    append_linked(firstDataM, lastDataM, segment);
    iTotalM += length;
    // Padding is worked out from the sum of all segments, so segments join without gaps. Five
    // bytes give 8 + 8 = 16, stored as 17 with the leaf bit; two more bytes make seven and the
    // size stays 16. The old bit 0 is carried over.
    uSizeM = checked_word(8 + padded(iTotalM)) | (uSizeM & 1u);
}

bool PackageBuilder::PackageHeaderLinked::makePrivateCopy()
{
    if (is_leaf()) {
        for (PackageData* segment = firstDataM; segment; segment = segment->nextM) {
            // Segments that are owned already are skipped, so a second call neither copies again
            // nor leaks the first copy.
            if (segment->fOwnedM || segment->iLengthM <= 0) continue;
            char* copy = new char[static_cast<size_t>(segment->iLengthM)];
            std::memcpy(copy, segment->pchDataM, static_cast<size_t>(segment->iLengthM));
            // Pointer and flag change together: the destructor deletes whatever pchDataM points at
            // once fOwnedM is set.
            segment->pchDataM = copy;
            segment->fOwnedM = true;
        }
    }
    for (PackageHeaderLinked* child = first_child(); child; child = child->nextM)
        child->makePrivateCopy();
    return true;
}

// Writes the chunk with its subtree and returns the position right behind it, where the next
// sibling goes. The output needs room for chunk_size() bytes. The size word is written as stored,
// so sizes must have been kept current by addData() and update().
char* PackageBuilder::PackageHeaderLinked::dump(char* output) const
{
    std::memcpy(output, idM, 4);
    std::memcpy(output + 4, &uSizeM, 4);
    char* out = output + 8;
    if (is_leaf()) {
        for (PackageData* segment = firstDataM; segment; segment = segment->nextM) {
            if (segment->iLengthM <= 0) continue;
            std::memcpy(out, segment->pchDataM, static_cast<size_t>(segment->iLengthM));
            out += segment->iLengthM;
        }
        // The gap between the last segment and the padded end is filled with NULs: five data bytes
        // are followed by three. Without this the output would keep whatever bytes it held there.
        char* end = output + chunk_size();
        std::memset(out, 0, static_cast<size_t>(end - out));
        return end;
    }
    // Containers need no padding of their own, because each child ends on a multiple of 4.
    for (PackageHeaderLinked* child = first_child(); child; child = child->nextM)
        out = child->dump(out);
    return out;
}

// Searches depth first, the chunk itself before its children, and returns the first match or null.
// The siblings of this chunk are not searched. skip_self holds for the starting chunk alone, since
// the recursion passes false.
PackageBuilder::PackageHeaderLinked* PackageBuilder::PackageHeaderLinked::find(char const* id,
                                                                               char const* name,
                                                                               bool skip_self)
{
    if (!skip_self && chunk_matches(this, id, name)) return this;
    for (PackageHeaderLinked* child = first_child(); child; child = child->nextM) {
        PackageHeaderLinked* found = child->find(id, name, false);
        if (found) return found;
    }
    return nullptr;
}

// Joins the segments in the order they were added, without header and padding, so the result can
// be shorter than the payload that dump() writes.
std::string PackageBuilder::PackageHeaderLinked::data_bytes() const
{
    std::string bytes;
    for (PackageData* segment = firstDataM; segment; segment = segment->nextM) {
        if (segment->iLengthM > 0)
            bytes.append(segment->pchDataM, static_cast<size_t>(segment->iLengthM));
    }
    return bytes;
}

PackageBuilder::PackageHeaderLinked* PackageBuilder::PackageHeaderLinked::first_child() const
{
    // Null for a leaf, which has no child builder, and also for a container that has not been
    // given a child yet.
    return childBuilderM ? childBuilderM->firstPackageM : nullptr;
}

// ---------------------------------------------------------------------------
// PackageBuilder

PackageBuilder::PackageBuilder()
    : firstPackageM(nullptr),
      lastPackageM(nullptr),
      parentM(nullptr),
      containerM(nullptr),
      currentDataM(nullptr)
{}

// Each chunk frees its own subtree, so this loop covers one level of siblings. The next pointer
// has to be read before the chunk is gone.
PackageBuilder::~PackageBuilder()
{
    PackageHeaderLinked* chunk = firstPackageM;
    while (chunk) {
        PackageHeaderLinked* next = chunk->nextM;
        delete chunk;
        chunk = next;
    }
}

// Appends one chunk to this builder's level. A leaf takes the data and the result is null; a
// container ignores data and length, and the result is the builder for its children, owned by the
// new chunk.
PackageBuilder* PackageBuilder::_addComponent(char const* id, void const* data, int length,
                                              bool container, bool copy)
{
    KADO_ASSERT(length >= 0);
    PackageHeaderLinked* chunk = new PackageHeaderLinked();
    copy_id(chunk->idM, id);
    // The leaf bit has to be set before makePrivateCopy() runs, because that copies segments of
    // leaves only. For a container it is taken away again below.
    chunk->uSizeM = 8 | 1u;
    if (length > 0 && !container) {
        chunk->addData(data, length);
        if (copy) chunk->makePrivateCopy();
    }
    if (container) chunk->uSizeM &= ~1u;
    chunk->holderM = containerM;
    append_linked(firstPackageM, lastPackageM, chunk);
    // update() adds up the linked chunks, so the new chunk must be in the list with its size set
    // by now. A new container counts as 8 until it gets children.
    update();
    if (!container) return nullptr;
    PackageBuilder* child = new PackageBuilder();
    child->parentM = this;
    child->containerM = chunk;
    chunk->childBuilderM = child;
    return child;
}

// Without a name the data goes straight into a leaf with the id. With a name the id becomes a
// container holding an "INST" leaf with the name and a "data" leaf. When copy is false the name is
// borrowed as well as the data, so both must outlive the use of the builder or a finalize().
PackageBuilder* PackageBuilder::add_named(char const* id, void const* data, int length,
                                          char const* name, bool copy)
{
    if (!name) {
        _addComponent(id, data, length, false, copy);
        currentDataM = nullptr;
        return this;
    }
    PackageBuilder* child = _addComponent(id, nullptr, 0, true, copy);
    // "INST" has to come first: chunk_matches() looks for the name in the first child, and
    // extractParamDump() takes the chunk behind it as the content.
    child->_addComponent("INST", name, static_cast<int>(std::strlen(name) + 1), false, copy);
    child->_addComponent("data", data, length, false, copy);
    // Remembers the "data" leaf, the last one added to the child, so that a following addData()
    // extends it and not the container around it.
    currentDataM = child->lastPackageM;
    return this;
}

PackageBuilder* PackageBuilder::addComponent(char const* id, void const* data, int length,
                                             char const* name)
{
    return add_named(id, data, length, name, false);
}

PackageBuilder* PackageBuilder::addComponent(uint32_t id, void const* data, int length,
                                             char const* name)
{
    // The integer holds the four characters in memory order, so its bytes are taken as they lie.
    // The fifth byte ends the text.
    char text[5] = {0, 0, 0, 0, 0};
    std::memcpy(text, &id, 4);
    return add_named(text, data, length, name, false);
}

PackageBuilder* PackageBuilder::copyComponent(uint32_t id, void const* data, int length,
                                              char const* name)
{
    char text[5] = {0, 0, 0, 0, 0};
    std::memcpy(text, &id, 4);
    return add_named(text, data, length, name, true);
}

PackageBuilder* PackageBuilder::copyComponent(char const* id, void const* data, int length,
                                              char const* name)
{
    return add_named(id, data, length, name, true);
}

// Adds a borrowed segment to the leaf added last. The result is the payload size before the call
// with its padding, so after a first segment of five bytes it is 8.
int PackageBuilder::addData(void const* data, int length)
{
    KADO_ASSERT(length);
    KADO_ASSERT(lastPackageM);
    KADO_ASSERT(length > 0);
    // A named component sets currentDataM to its inner leaf; otherwise the last chunk of this
    // level is meant. That chunk must be a leaf, so a call right after linkPackage() fails the
    // assertion below.
    PackageHeaderLinked* target = currentDataM ? currentDataM : lastPackageM;
    KADO_ASSERT(target->is_leaf());
    int before = static_cast<int>(target->chunk_size()) - 8;
    target->addData(data, length);
    update_above(target);
    return before;
}

void PackageBuilder::update_above(PackageHeaderLinked* target)
{
    // The chunk has already renewed its own size. What remains are the containers above it, and
    // the child builder of its holder is where that walk starts. A chunk at root level has no
    // holder and nothing above it to renew.
    if (target->holderM) target->holderM->childBuilderM->update();
}

PackageBuilder* PackageBuilder::addParamString(std::string const& text, char const* name)
{
    // The text is copied because addParam() passes a temporary string that is gone when the call
    // returns.
    copyComponent("PARS", text.data(), static_cast<int>(text.size()), name);
    // The NUL is added as a borrowed segment, which is fine for a constant with static storage.
    // "a=1" becomes four bytes and a chunk of 12; an empty text still gets its NUL and a payload
    // of 4.
    addData(kNulS, 1);
    return this;
}

PackageBuilder* PackageBuilder::addParam(ParamSet const& params, char const* name)
{
    std::ostringstream text;
    params.print(text, false);
    return addParamString(text.str(), name);
}

PackageBuilder* PackageBuilder::root()
{
    PackageBuilder* builder = this;
    while (builder->parentM)
        builder = builder->parentM;
    return builder;
}

// A link is a container that names its target by id and, if given, instance; no pointer is kept.
// The target must exist exactly once in the searched tree, by default the whole tree from the
// root. Otherwise the result is false and nothing is added.
bool PackageBuilder::linkPackage(char const* name, char const* id, char const* instance,
                                 PackageBuilder* search)
{
    PackageBuilder* tree = search ? search : root();
    // A limit of 2 is enough to tell a single match from none and from several.
    if (count_matches(tree->firstPackageM, id, instance, 2) != 1) return false;
    PackageBuilder* link = _addComponent(name, nullptr, 0, true, false);
    // "LINK" is the first child, so chunk_matches() with a name does not take the link for the
    // component it points to.
    link->_addComponent("LINK", id, static_cast<int>(std::strlen(id) + 1), false, true);
    if (instance)
        link->_addComponent("INST", instance, static_cast<int>(std::strlen(instance) + 1), false,
                            true);
    // Without this reset a later addData() would still extend the data of an earlier named
    // component.
    currentDataM = nullptr;
    return true;
}

// After this call the caller's buffers may be released, as each non-empty segment below this
// builder has its own copy. Data added later is borrowed again, so call it last, and on the root
// to cover the whole tree.
bool PackageBuilder::finalize()
{
    for (PackageHeaderLinked* chunk = firstPackageM; chunk; chunk = chunk->nextM)
        chunk->makePrivateCopy();
    return true;
}

int PackageBuilder::size() const
{
    int64_t total = 0;
    int count = 0;
    for (PackageHeaderLinked* chunk = firstPackageM; chunk; chunk = chunk->nextM, ++count)
        total += chunk->chunk_size();
    // Several chunks at the root are wrapped in an outer "FILE" header, which costs 8 bytes: two
    // chunks of 16 give 40. dump() decides by the same condition, and the two must stay in step.
    if (!parentM && count > 1) total += 8;
    KADO_ASSERT(total <= 2147483647);
    return static_cast<int>(total);
}

// The output must have room for size bytes, and size must be the result of size(): it is written
// as the size word of the "FILE" header. A single root chunk is written without that wrapper.
void PackageBuilder::dump(void* output, int size) const
{
    char* out = static_cast<char*>(output);
    if (!parentM && firstPackageM && firstPackageM->nextM) {
        std::memcpy(out, "FILE", 4);
        // The total is a multiple of 4, so bit 0 is clear and the header reads as a container.
        uint32_t word = static_cast<uint32_t>(size);
        std::memcpy(out + 4, &word, 4);
        out += 8;
    }
    for (PackageHeaderLinked* chunk = firstPackageM; chunk; chunk = chunk->nextM)
        out = chunk->dump(out);
}

void PackageBuilder::update()
{
    // Goes from the changed level up to the root, whose containerM is null. Inner containers must
    // be done first, because the outer sums use their sizes: a 16-byte leaf as the only child
    // gives its container 24 and the one around that 32.
    for (PackageBuilder* builder = this; builder && builder->containerM;
         builder = builder->parentM) {
        int64_t total = 8;
        for (PackageHeaderLinked* chunk = builder->firstPackageM; chunk; chunk = chunk->nextM)
            total += chunk->chunk_size();
        // The sum is a multiple of 4, so storing it also keeps the leaf bit clear.
        builder->containerM->uSizeM = checked_word(total);
    }
}

// ---------------------------------------------------------------------------
// Reading an image

uint32_t PackageHeader::size_word() const
{
    // Read in the byte order of the machine, just as dump() wrote it.
    uint32_t word;
    std::memcpy(&word, pchM + 4, 4);
    return word;
}

// Four bytes of id are read whatever its length, so callers must pass an id of four characters.
bool PackageHeader::has_id(char const* id) const { return std::memcmp(pchM, id, 4) == 0; }

PackageIterator& PackageIterator::operator++()
{
    if (!pchCurrentM) return *this;
    PackageHeader current(pchCurrentM);
    // An empty container has no first child: the walk goes on behind it.
    if (fDescendM && !current.is_leaf() && current.chunk_size() > 8) {
        // Stepping over the header alone lands on the first child.
        pchCurrentM += 8;
        return *this;
    }
    // Chunks lie back to back, so the position behind the last child of a nested container is that
    // container's next sibling. The walk climbs out by itself and needs no stack.
    char const* behind = pchCurrentM + current.chunk_size();
    // The end is that of the container the walk started in, also while it is inside a nested one.
    char const* end = pchContainerM + PackageHeader(pchContainerM).chunk_size();
    pchCurrentM = behind >= end ? nullptr : behind;
    return *this;
}

PackageMngr::PackageMngr(void const* image, size_t length) : pchRootM(nullptr), fFileM(false)
{
    char const* root = static_cast<char const*>(image);
    // With an aligned start and chunk sizes that are multiples of 4, each chunk header in the
    // image is aligned too.
    if (!root || reinterpret_cast<uintptr_t>(root) % 4 != 0) {
        KADO_SET_ERROR(errorInfoM, "Damaged package: the image is missing or not 4-byte aligned.",
                       errorBadContentE);
        return;
    }
    // check() works out its error offsets from pchRootM, so it is set before the check and taken
    // back when the check fails. A null root is what the readers below treat as an empty package.
    pchRootM = root;
    if (!check(root, length, 0)) {
        pchRootM = nullptr;
        return;
    }
    fFileM = PackageHeader(root).has_id("FILE") || PackageHeader(root).has_id("LIST");
}

// One chunk at offset of the image with room bytes left in its container,
// and its subtree.
bool PackageMngr::check(char const* chunk, uint64_t room, int depth)
{
    int64_t const offset = chunk - pchRootM;
    // Also catches a remainder of four bytes at the end of a container, which is too small for
    // another header.
    if (room < 8) {
        KADO_SET_ERROR(errorInfoM,
                       (SPrintf("Damaged package: no room for a chunk header at offset %d.")
                        << static_cast<int>(offset))
                           .str(),
                       errorBadContentE);
        return false;
    }
    PackageHeader header(chunk);
    uint32_t const size = header.chunk_size();
    // A size below 8 could keep the loop over the children from moving on, and one above room
    // would reach out of the container.
    if (size < 8 || size % 4 != 0 || size > room) {
        KADO_SET_ERROR(errorInfoM,
                       (SPrintf("Damaged package: chunk '%s' at offset %d has the bad size %d.")
                        << header.signatureName() << static_cast<int>(offset)
                        << static_cast<int>(header.size_word()))
                           .str(),
                       errorBadContentE);
        return false;
    }
    // Bounds the recursion here and in extractParam() and printParam(), which also go one call
    // deeper for each nested container.
    if (depth >= kMaxDepthM) {
        KADO_SET_ERROR(errorInfoM,
                       (SPrintf("Damaged package: chunk '%s' at offset %d nests deeper than %d.")
                        << header.signatureName() << static_cast<int>(offset) << kMaxDepthM)
                           .str(),
                       errorBadContentE);
        return false;
    }
    if (header.is_leaf()) {
        bool const text = header.has_id("INST") || header.has_id("PARS") || header.has_id("LINK");
        // extractParam() and printParam() use the payload of "INST" as a C string, so its NUL must
        // lie inside the chunk. An empty payload fails as well, since memchr finds nothing in zero
        // bytes.
        if (text && !std::memchr(header.payload(), 0, header.payload_length())) {
            KADO_SET_ERROR(errorInfoM,
                           (SPrintf("Damaged package: text chunk '%s' at offset %d has no NUL.")
                            << header.signatureName() << static_cast<int>(offset))
                               .str(),
                           errorBadContentE);
            return false;
        }
        return true;
    }
    // The size used for the step belongs to a child that has just passed check(), so it is at
    // least 8 and stays within this chunk.
    for (char const* child = header.payload(); child < chunk + size;
         child += PackageHeader(child).chunk_size()) {
        if (!check(child, uint64_t(chunk + size - child), depth + 1)) return false;
    }
    return true;
}

// Makes a reader for a chunk inside an image without checking it again. The chunk must belong to
// an image that check() has accepted, and the image must outlive the reader.
PackageMngr PackageMngr::over_checked(char const* chunk)
{
    PackageMngr manager;
    manager.pchRootM = chunk;
    PackageHeader header(chunk);
    manager.fFileM = header.has_id("FILE") || header.has_id("LIST");
    return manager;
}

PackageIterator PackageMngr::children() const
{
    if (!pchRootM) return PackageIterator();
    PackageHeader root(pchRootM);
    // An iterator on an empty container would point at the chunk behind it, so such a container
    // gets the end iterator, as a leaf does.
    if (root.is_leaf() || root.chunk_size() <= 8) return PackageIterator();
    return PackageIterator(root.payload(), pchRootM, false);
}

// Looks at direct children only and returns the first with the id that meets the conditions. Each
// condition asks for a child of the candidate with the given id and text. Without sub1 the id
// alone decides, and sub2 and sub3 are not looked at.
PackageIterator PackageMngr::find(char const* id, char const* sub1, char const* text1,
                                  char const* sub2, char const* text2, char const* sub3,
                                  char const* text3) const
{
    char const* const subs[3] = {sub1, sub2, sub3};
    char const* const texts[3] = {text1, text2, text3};
    // The whole id, padded with NULs as the builder writes it: a chunk
    // "AB\0X" is no answer to "AB".
    char want[4];
    copy_id(want, id);
    for (PackageIterator it = children(); it.get(); ++it) {
        PackageHeader candidate = *it;
        if (!id || std::memcmp(candidate.get(), want, 4) != 0) continue;
        if (!sub1) return it;
        bool all = true;
        // The conditions may be met by different children and in any order, but the first one that
        // fails rules the candidate out.
        for (int k = 0; k < 3 && all; ++k) {
            if (!subs[k]) continue;
            std::string const text = texts[k] ? texts[k] : "";
            bool found = false;
            PackageMngr inner = over_checked(candidate.get());
            for (PackageIterator child = inner.children(); child.get() && !found; ++child) {
                PackageHeader header = *child;
                // The payload must have the padded length of the text with its NUL: 4 for "abc", 8
                // for "abcd". This test has to come before memcmp, because it guarantees that the
                // payload holds as many bytes as are compared.
                found = header.signatureName() == std::string(subs[k]) &&
                        header.payload_length() == uint64_t(padded(int64_t(text.size()) + 1)) &&
                        std::memcmp(header.payload(), text.c_str(), text.size() + 1) == 0;
            }
            all = found;
        }
        if (all) return it;
    }
    return PackageIterator();
}

// The prefix is passed by value: an "INST" leaf extends it for the chunks that follow it in the
// same container and their subtrees, but not for the caller. With prefix "a" and instance "b", a
// following leaf "data" is stored as "a.b.data". Ids of containers do not appear in the names.
void PackageMngr::extractParam(ParamSet& params, std::string prefix) const
{
    for (PackageIterator it = children(); it.get(); ++it) {
        PackageHeader child = *it;
        if (!child.is_leaf()) {
            over_checked(child.get()).extractParam(params, prefix);
        } else if (child.has_id("INST")) {
            if (!prefix.empty()) prefix += ".";
            prefix += child.payload();
        } else {
            // The length includes the padding, so five data bytes are reported as 8.
            params.insert(prefix + ".length", static_cast<int>(child.payload_length()));
            std::string const name =
                prefix.empty() ? child.signatureName() : prefix + "." + child.signatureName();
            // The parameter points into the image, which must outlive its use.
            params.insert(name, "void*", static_cast<void const*>(child.payload()));
        }
    }
}

void PackageMngr::extractParamDump(ParamSet& params, std::string const& name,
                                   std::string const& prefix, std::string const& origin) const
{
    PackageHeader text(nullptr);
    if (name.empty()) {
        // The unnamed parameter text: the first "PARS" leaf of the root.
        for (PackageIterator it = children(); it.get() && !text.get(); ++it) {
            // A named parameter text is a "PARS" container, so the leaf test leaves those out. The
            // loop ends with the first hit.
            if ((*it).has_id("PARS") && (*it).is_leaf()) text = *it;
        }
    } else {
        // A named component: the chunk behind its "INST" leaf.
        PackageIterator found = find("PARS", "INST", name.c_str());
        if (!found.get()) return;
        PackageIterator second = over_checked(found.get()).children();
        // Steps over the "INST" leaf that add_named() writes first, to the leaf with the text.
        if (second.get()) ++second;
        if (second.get()) text = *second;
    }
    if (!text.get()) return;
    uint32_t const room = text.payload_length();
    // The text ends at its first NUL, which keeps the padding away from the parser. In a named
    // component the text lies in a "data" leaf, for which check() asks no NUL; then the whole
    // payload is taken.
    char const* end = static_cast<char const*>(std::memchr(text.payload(), 0, room));
    std::string const body(text.payload(), end ? size_t(end - text.payload()) : size_t(room));
    std::istringstream stream(body);
    ParamSet parsed(stream, origin, origin);
    params.insert(parsed, prefix);
}

namespace {

std::string chunk_line(PackageHeader const& header)
{
    std::ostringstream line;
    line << header.signatureName() << ' ' << header.payload_length() << '\n';
    return line.str();
}

}  // namespace

std::string PackageMngr::printTree() const
{
    if (!pchRootM) return std::string();
    std::string text = chunk_line(PackageHeader(pchRootM));
    PackageIterator it = children();
    // children() gives an iterator that stays on one level. With this flag the same walk enters
    // containers, so chunks appear in image order, parents before their children.
    it.fDescendM = true;
    for (; it.get(); ++it)
        text += chunk_line(*it);
    return text;
}

std::string PackageMngr::printChildren() const
{
    std::string text;
    for (PackageIterator it = children(); it.get(); ++it)
        text += chunk_line(*it);
    return text;
}

std::string PackageMngr::printParam(std::string const& prefix) const
{
    std::string text;
    std::string running = prefix;
    for (PackageIterator it = children(); it.get(); ++it) {
        PackageHeader child = *it;
        if (!child.is_leaf()) {
            // The nested call gets its own copy of the name so far, so instance names found inside
            // do not carry over to the chunks behind the container.
            text += over_checked(child.get()).printParam(running + "." + child.signatureName());
        } else if (child.has_id("INST")) {
            if (!running.empty()) running += ".";
            // "I:" sets instance names apart from chunk ids. With prefix "p" and instance "x", a
            // following leaf "data" with 8 bytes prints as "p.I:x.data: 8".
            running += "I:";
            running += child.payload();
        } else {
            std::ostringstream line;
            if (!running.empty()) line << running << '.';
            line << child.signatureName() << ": " << child.payload_length() << '\n';
            text += line.str();
        }
    }
    return text;
}

}  // namespace Kado
