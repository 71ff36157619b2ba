// Typed settings out of stanza files.
//
// A Resolve is a stanza file (the primary file) with:
//  - a current stanza name (SetStanza, initially "Parameters") extended by
//    the suffix given at open, so that one set of lookups serves several
//    variants of a stanza: a value under the stanza name followed by the
//    suffix hides one under the plain name;
//  - a secondary stanza file (the second open) that may override the
//    primary one;
//  - typed lookups (Parameter) with a default, a range and a required
//    mark, each value logged when it is read;
//  - file lookups (File) that turn a tag's value into a path relative to
//    the directory of the primary file, or load the named file, or a member
//    of a packed file ("name[member]"), into memory.
//
// A required tag is marked by its default: null for text, the smallest int
// for int and short, the smallest normal double for double and float.
// Parameter returns 0 when the value is in range, 1 when it was clamped or
// a required tag is missing.
//
// Values point into the stanza files and stay valid until close; the path
// results of File rotate through nbufs slots; loaded buffers, the packed
// file and the path results live until the destructor.
#ifndef KADO_ENGINE_RESOLVE_H
#define KADO_ENGINE_RESOLVE_H

#include "corvane.h"
#include "growable_array.h"
#include "shared_file_image.h"
#include "stanza.h"

// Longest path that File builds (characters, without the NUL).
const int RESOLVE_PATH_LIMIT = 4096;

class Resolve : public Stanza, public Corvane {
public:
    // name describes the resolver in the log (null: "resolve file"); nbufs
    // path results stay valid (0 or less counts as 1); nptrs is the initial
    // capacity of the owned buffers, 0 or less for a resolver that keeps no
    // buffers (loaded files then belong to the caller, who frees them with
    // delete[] on a char pointer).
    Resolve(const char* name, int nbufs, int nptrs);
    ~Resolve() override;

    // Stores the suffix (null: empty).  Opens the primary file with mode
    // when it is not open, else the secondary file read-only (replacing an
    // open one).  0, or the negative result of Stanza::open.
    int open(const char* path, int mode, const char* suffix);
    // Opens the primary file from the length bytes at text (read-only; name
    // names it) and takes ownership of image, the packed file they come
    // from.  Needs a resolver that keeps buffers and has no packed file yet
    // (else -1, and the image stays the caller's).  0 or a negative result.
    int open(const char* name, SharedFileImage* image, int length, const char* text);
    void SetStanza(const char* name);

    // The raw value of tag, or null.
    const char* Lookup(const char* tag, short secondaryFirst);

    int Parameter(const char* tag, const char*& out, const char* deflt, short secondaryFirst);
    int Parameter(const char* tag, int& out, int deflt, int min, int max, short secondaryFirst);
    // As the int form; the range is also held to the 16 bits.
    int Parameter(const char* tag, short& out, int deflt, int min, int max, short secondaryFirst);
    int Parameter(const char* tag, double& out, double deflt, double min, double max,
                  short secondaryFirst);
    int Parameter(const char* tag, float& out, double deflt, double min, double max,
                  short secondaryFirst);

    // The path named by the tag's value in the primary file, or null.
    const char* File(const char* tag, int optional);
    // Loads the file, or the packed member, named by the tag: *data and
    // *count give the items.  Returns the path; null on failure, with
    // *count -1 and *data the pointer value 1 after a failed load.
    const char* File(const char* tag, int itemSize, void** data, int* count, int optional);
    // Releases a buffer obtained from File and adopts replacement (may be
    // null) in its place.
    void Delete(void* buffer, void* replacement);

    // Closes both files (each written back when modified).  0.
    int close();

    // Whether the value of the last lookup came from the secondary file.
    int FoundInSecondary() const { return foundInSecondary_; }

private:
    void missingTag(const char* routine, const char* tag);
    void outOfRange(double value, const char* tag);
    // Holds out to [min, max], logging the value and reporting a clamp.  0
    // in range, 1 clamped.
    template <typename T>
    int numberParameter(const char* tag, T& out, T deflt, T required, T min, T max,
                        short secondaryFirst, T (*read)(const char*));
    template <typename T>
    int clampToRange(const char* tag, T& out, T min, T max);
    const char* loadFile(const char* path, int itemSize, void** data, int* count);
    const char* loadMember(const char* path, int itemSize, void** data, int* count);
    bool keepsBuffers() const { return keeps_ > 0; }
    bool insideImage(const void* p) const;

    Stanza secondary_;
    char stanzaName_[100];
    char combined_[100];
    char shortened_[100];
    char suffix_[12];
    int primaryDirLength_ = -1;
    int secondaryDirLength_ = -1;
    char* description_;
    char* paths_;  // nbufs_ slots of RESOLVE_PATH_LIMIT + 1 bytes
    int nbufs_;
    int current_ = 0;
    int foundInSecondary_ = 0;
    growable_array<char*> owned_;  // entry 0: name of the packed file
    int keeps_;
    SharedFileImage* image_ = nullptr;
};

// Writes quote, text with each quote character doubled, quote and a NUL into
// out (2 * length + 3 bytes).  Returns text when it is not empty, does not
// begin with quote and holds no blank; else out.
const char* strquote(const char* text, char* out, char quote);

#endif
