// Stanza files: the configuration and record files of the engine server.
//
// A stanza file is a list of stanzas, each a header line ("Info:") followed
// by tag lines ("    Version = 10.0").  Stanza reads a file (or a text in
// memory) into an ordered tree, answers lookups by name (first match,
// case-sensitive) and by position (from 0; a negative position counts as 0),
// applies changes, and writes the whole file back when it is closed.  Blank
// and comment lines are kept in front of the header or tag line that follows
// them, and so is a comment block after the last tag.  A file whose first
// byte has bit 7 set is stored scrambled: it is unscrambled on read and
// scrambled again on write.  A UTF-8 byte-order mark marks a plain file and
// is kept on rewrite.  A file taken for scrambled whose unscrambled text is
// not stanza text is read as it stands, read-only, with an error logged:
// nothing is ever rewritten from content that could not be parsed.
//
// A writable file is always rewritten through a temporary file beside it
// (the path followed by "~", created new, never written through whatever
// stood there) that is then renamed over the path, so a failed write leaves
// the file as it was.  A record path that is a symbolic link rewrites the
// link's target in the target's folder when the target lies in the link's
// own folder or below it; a writable open of a link that leads elsewhere or
// to nothing is refused (-1, errno ELOOP), a read-only one reads through
// it.  A writable open holds an exclusive
// lock on the record until close, a read-only open takes a shared one while
// it reads, so no update is lost between processes using this class.  An
// open waits only milliseconds for a lock another holds: a read then goes
// on without it (a rewrite replaces the file whole), a writable open is
// refused (-1, errno EWOULDBLOCK), so that whoever can lock a record never
// holds up the server.
//
// Texts handed out point into the object's storage and stay valid until
// close.  Refusals are small negative results; nothing is thrown.
#ifndef KADO_ENGINE_STANZA_H
#define KADO_ENGINE_STANZA_H

#include <cstdio>
#include <memory>
#include <vector>

// Bits of the open mode beyond the Linux open flags in the low 16 bits.
const int STANZA_MODE_TEMPFILE = 0x40000000;     // write back through "path~"
const int STANZA_MODE_PLAIN = (int)0x80000000u;  // never take it for scrambled

// Refusals of the writers.
enum StanzaRefusal {
    STANZA_WRITE_FAILED = -2,  // the file cannot be written back
    STANZA_READ_ONLY = -3,
    STANZA_NO_NAME = -4,  // a null (or, for Set, empty) stanza or tag name
    STANZA_NO_MEMORY = -5,
    STANZA_NOT_STORABLE = -6,  // a name or value the file could not read back
};

class Stanza {
public:
    explicit Stanza(const char* label = nullptr);
    ~Stanza();
    Stanza(const Stanza&) = delete;
    Stanza& operator=(const Stanza&) = delete;

    // The most bytes of a stanza file read: thousands of times any record,
    // so that a file grown or planted huge is refused instead of read whole.
    static constexpr size_t kMostFileBytes = 4u << 20;

    // With a null buffer reads the file path with mode (Linux open flags;
    // O_WRONLY or O_APPEND count as O_RDWR; read-only unless O_RDWR).  With a
    // buffer, mode is its length; the text is read-only and path only names
    // it.  Closes (and writes back) an open file first.  0, or -1 when the
    // file cannot be opened or read: only a regular file of at most
    // kMostFileBytes is read (a pipe or device is refused without waiting).
    int open(const char* path, int mode, const char* buffer = nullptr);
    // The error number of the last open that failed to open or read its
    // file (EINVAL: not a regular file; EWOULDBLOCK: another holds its
    // lock; ELOOP: a link that a writable open does not follow); 0 after
    // one that succeeded.
    int OpenError() const { return openError_; }

    const char* Get(const char* stanza, const char* tag);
    const char* Get(const char* stanza, int i);
    const char* Get(int n, const char* tag);
    const char* Get(int n, int i);
    const char* Tag_Name(const char* stanza, int i);
    // Tags of the stanza; -1 when it is missing or the name null or empty.
    int Num_Tags(const char* stanza);
    const char* Stanza_Name(int n);
    int Num_Stanzas();

    // Sets a value, creating stanza and tag when missing; a null value
    // deletes the tag.  0, STANZA_READ_ONLY, STANZA_NO_NAME,
    // STANZA_NOT_STORABLE (a line end in a name or value, an "=" in a tag's
    // name, or in a scrambled file a control byte other than a blank) or
    // STANZA_NO_MEMORY.
    int Set(const char* stanza, const char* tag, const char* value);
    // 0 (also when nothing matches), STANZA_READ_ONLY or STANZA_NO_NAME.
    int Delete_Stanza(const char* stanza);
    int Delete_Tag(const char* stanza, const char* tag);

    // Writes the tree back when modified.  0, or STANZA_WRITE_FAILED.
    int flush();
    // flush, then frees everything.  Returns the result of flush.
    int close();

    // Writes n strings and a line feed, scrambled when the file is.
    void writeLine(FILE* file, int n, ...);

    // The file name given to the last open (null when closed).
    const char* Path() const { return path_.get(); }

private:
    struct Node {
        Node* next;
        char* name;
        char* comment;  // comment block written before the line; null: none
        Node* tags;     // stanza: its first tag
        char* value;    // tag: its value
    };

    Node* newNode();
    char* copyText(const char* text);
    bool parse(char* text, size_t length);
    Node** findStanza(const char* name);
    Node** findTag(Node* stanza, const char* name);
    Node* stanzaAt(int n);
    Node* tagAt(Node* stanza, int i);
    int readFile(int mode);
    int openLocked(const char* path, int flags, bool exclusive);
    void clearTree();
    bool writeTemp(const char* target, const char* temp);
    const char* leadText() const;

    std::unique_ptr<char[]> text_;  // the text read, cut in place
    std::unique_ptr<char[]> path_;
    std::unique_ptr<char[]> tempPath_;  // target "~" while writable
    std::unique_ptr<char[]> target_;    // the file rewritten (a link's target)
    char* trailing_ = nullptr;          // comment block after the last tag
    int trailingLeads_ = 0;             // the file held no header: the block goes first
    int lockFd_ = -1;                   // holds the exclusive lock while writable
    int openError_ = 0;                 // of the last failed open
    int bom_ = 0;                       // plain text behind a byte-order mark
    unsigned ownerUid_ = (unsigned)-1;
    unsigned ownerGid_ = (unsigned)-1;
    Node* first_ = nullptr;
    std::vector<std::unique_ptr<Node[]>> nodeBlocks_;
    size_t nodesLeft_ = 0;
    std::vector<std::unique_ptr<char[]>> textBlocks_;
    size_t textLeft_ = 0;
    char* textNext_ = nullptr;
    int modified_ = 0;
    int scrambled_ = 0;
    int readOnly_ = 1;
    unsigned fileMode_ = 0644;  // permissions kept on rewrite
    Node** stanzaLink_ = &first_;
    Node** tagLink_ = nullptr;
};

#endif
