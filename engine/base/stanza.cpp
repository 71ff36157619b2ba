// Stanza files: reader, tree and writer.
#include "stanza.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "corvane.h"
#include "krypt.h"
#include "logfile.h"
#include "server_text.h"
#include "session_log.h"
#include "shared_file_image.h"

namespace {

// --- engine log ------------------------------------------------------------

// Whether the ENG log type is at level or above.

// One text of the engine log under the ENG tag.
void engLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void engLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LoggerP->LogAsVA(LOG_ENG, format, args);
    va_end(args);
}

// Operator message about a file: catalogue number, default text, routine
// and file name.
void fileMessage(int number, const char* text, const char* routine, const char* file)
{
    LoggerP->Message(number, text, LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_TEXT,
                     routine, LOG_ARG_TEXT, LoggerP->filename_to_utf8(file), 0);
}

// ---------------------------------------------------------------------------

const size_t kFirstNodeBlock = 20;
const size_t kNodeBlock = kFirstNodeBlock / 2 + 216;
const size_t kFirstTextBlock = 200;
const unsigned char kCtrlZ = 0x1A;
const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
// Text blocks of at least this size; a larger text gets a block of its own.
const size_t kTextBlock = 4096;
// Warnings about invalid lines written at one open; the rest are counted.
const int kMostLineWarnings = 20;
// How long an open waits for the lock of a record another open holds: the
// server's one thread serves every client meanwhile, so never longer than
// a rewrite of a record by another process takes.
const int kWriteLockWaitMs = 100;
const int kReadLockWaitMs = 10;

// Takes the lock (LOCK_EX or LOCK_SH) on fd, waiting at most ms
// milliseconds.
bool lockWithin(int fd, int operation, int ms)
{
    for (int waited = 0;; waited += 2) {
        if (flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (waited >= ms) return false;
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
}

// The file a writable open of path rewrites: path itself, or the real path
// of the file a symbolic link at path leads to when that lies in the
// link's own folder or below it.  Others may write into a record's folder:
// a link planted there must not turn a rewrite into a write elsewhere.
// Empty for a link that leads out of its folder or to nothing (a create
// would make the file wherever it points).
std::string rewriteTarget(const char* path)
{
    struct stat link;
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    std::string folder = path;
    size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    char* realFolder = realpath(folder.c_str(), nullptr);
    char* realTarget = realpath(path, nullptr);
    std::string target;
    if (realFolder != nullptr && realTarget != nullptr) {
        std::string inside = realFolder;
        if (inside.empty() || inside.back() != '/') inside += '/';
        if (std::strncmp(realTarget, inside.c_str(), inside.size()) == 0 &&
            realTarget[inside.size()] != '\0')
            target = realTarget;
    }
    std::free(realFolder);
    std::free(realTarget);
    return target;
}

// A write past the file-size limit must fail with EFBIG, not end the
// process: the signal is ignored unless someone handles it.
void ignoreFileSizeSignal()
{
    struct sigaction current;
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, nullptr);
    }
}

// Whether a byte can stand in the text of a scrambled file: no control
// byte but the blanks and line ends.
inline bool scrambledTextByte(unsigned char c)
{
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether unscrambled bytes can be stanza text: no control bytes but the
// blanks and line ends (a cntl-Z may end it).
bool looksLikeText(const unsigned char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = bytes[i];
        if (scrambledTextByte(c)) continue;
        if (c == kCtrlZ && i + 1 == n) continue;
        return false;
    }
    return true;
}

// Whether a name or value that Set takes reads back from the file as it
// was set: a line end would start a line of its own (a tag or stanza the
// text makes up), and a control byte in a scrambled file would keep the
// whole file from reading as scrambled text again.
bool storable(const char* text, bool scrambled)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p == '\n' || *p == '\r') return false;
        if (scrambled && !scrambledTextByte(*p)) return false;
    }
    return true;
}

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

inline bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

std::unique_ptr<char[]> ownedCopy(const char* text)
{
    size_t n = std::strlen(text);
    std::unique_ptr<char[]> copy(new char[n + 1]);
    std::memcpy(copy.get(), text, n + 1);
    return copy;
}

// A name is written with a "\" in front when it begins with "#" or "\",
// or with a blank that the reader would skip.
inline const char* escapeOf(const char* name)
{
    return (name[0] == '#' || name[0] == '\\' || isBlank(name[0])) ? "\\" : "";
}

}  // namespace

Stanza::Stanza(const char* /*label*/) {}

Stanza::~Stanza() { close(); }

Stanza::Node* Stanza::newNode()
{
    if (nodesLeft_ == 0) {
        size_t count = nodeBlocks_.empty() ? kFirstNodeBlock : kNodeBlock;
        std::unique_ptr<Node[]> block(new (std::nothrow) Node[count]);
        if (!block) return nullptr;
        try {
            nodeBlocks_.push_back(std::move(block));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        nodesLeft_ = count;
    }
    Node* node = &nodeBlocks_.back()[--nodesLeft_];
    *node = Node{nullptr, nullptr, nullptr, nullptr, nullptr};
    return node;
}

char* Stanza::copyText(const char* text)
{
    size_t need = std::strlen(text) + 1;
    if (need > textLeft_) {
        size_t size = textBlocks_.empty() ? kFirstTextBlock : kTextBlock;
        if (size < need) size = need;
        std::unique_ptr<char[]> block(new (std::nothrow) char[size]);
        if (!block) return nullptr;
        try {
            textBlocks_.push_back(std::move(block));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        textNext_ = textBlocks_.back().get();
        textLeft_ = size;
    }
    char* copy = textNext_;
    std::memcpy(copy, text, need);
    textNext_ += need;
    textLeft_ -= need;
    return copy;
}

int Stanza::open(const char* path, int mode, const char* buffer)
{
    if (path == nullptr) path = "";
    if (engOn(3))
        engLog("    %-24s %s '%s' %s 0x%x.\n", "Stanza::open: Debug", "Opening file",
               escape_log_controls(path).c_str(), "in mode", (unsigned)mode);
    close();
    path_ = ownedCopy(path);
    openError_ = 0;

    if (buffer != nullptr) {
        size_t n = mode > 0 ? (size_t)mode : 0;
        text_.reset(new char[n + 2]);
        std::memcpy(text_.get(), buffer, n);
        readOnly_ = 1;
        if (n > 0) {
            if ((unsigned char)text_[n - 1] == kCtrlZ)
                text_[n - 1] = '\n';
            else if (text_[n - 1] != '\n')
                text_[n++] = '\n';
        }
        text_[n] = '\0';
        parse(text_.get(), n);
        return 0;
    }

    if (*path == '\0') {
        if (engOn(1))
            engLog("    %-24s %s: %d.\n", "Stanza::readfile: Error!",
                   "Missing filename (\"\"), mode", mode);
        readOnly_ = 1;
        return -1;
    }
    return readFile(mode);
}

// Opens path and takes its lock.  A writer that waited for the lock may find
// the path replaced by the holder's rewrite: it then opens the new file.
int Stanza::openLocked(const char* path, int flags, bool exclusive)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // A record is a regular file: a pipe or device named by one (or
        // by a link) is refused without waiting for a writer.
        int fd = open_regular_file(path, flags, 0644);
        if (fd < 0) return -1;
        if (!lockWithin(fd, exclusive ? LOCK_EX : LOCK_SH,
                        exclusive ? kWriteLockWaitMs : kReadLockWaitMs)) {
            if (!exclusive) return fd;  // a rewrite is atomic: read without the lock
            ::close(fd);
            errno = EWOULDBLOCK;
            return -1;
        }
        struct stat held, named;
        if (fstat(fd, &held) != 0 || stat(path, &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino) {
            ::close(fd);
            if (flags & O_CREAT) continue;
            if (stat(path, &named) != 0) {
                errno = ENOENT;
                return -1;
            }
            continue;
        }
        return fd;
    }
    errno = EBUSY;
    return -1;
}

void Stanza::clearTree()
{
    nodeBlocks_.clear();
    nodesLeft_ = 0;
    textBlocks_.clear();
    textLeft_ = 0;
    textNext_ = nullptr;
    first_ = nullptr;
    trailing_ = nullptr;
    trailingLeads_ = 0;
    stanzaLink_ = &first_;
    tagLink_ = nullptr;
}

int Stanza::readFile(int mode)
{
    const char* path = path_.get();
    int flags = mode & 0xffff;
    if (flags & (O_WRONLY | O_APPEND)) {
        flags &= ~(O_WRONLY | O_APPEND);
        flags |= O_RDWR;
    }
    readOnly_ = (flags & O_RDWR) ? 0 : 1;
    // Truncation is done by the write-back at close, so that the old file
    // stays whole until its replacement is complete.
    bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;

    // A writable open locks and rewrites the file the link leads to, opened
    // by its real path without following a link put there meanwhile.
    const char* opened = path;
    int openFlags = flags;
    int fd = -1;
    if (!readOnly_) {
        std::string target = rewriteTarget(path);
        if (target.empty()) {
            errno = ELOOP;
        } else {
            target_ = ownedCopy(target.c_str());
            opened = target_.get();
            openFlags |= O_NOFOLLOW;
        }
    }
    if (readOnly_ || target_) fd = openLocked(opened, openFlags, !readOnly_);
    if (fd < 0) {
        int err = errno;
        openError_ = err;
        target_.reset();
        errno = err;
    }
    if (fd < 0 && errno == EINVAL) {
        // There, but not a regular file (a folder, a pipe, a device): it
        // is not read.
        fileMessage(53, kMsgRead, "Stanza::readfile", path);
        if (engOn(1))
            engLog("    %-24s %s %s, %s: %d.\n", "Stanza::readfile: Error!", "Unable to read",
                   escape_log_controls(path).c_str(), "errno", EINVAL);
        readOnly_ = 1;
        return -1;
    }
    if (fd < 0) {
        int err = errno;
        if (!(readOnly_ && err == ENOENT)) {
            fileMessage(4, kMsgOpen, "Stanza::readfile", path);
            if (engOn(1))
                engLog("    %-24s %s %s, %s 0x%x, %s: %d.\n", "Stanza::readfile: Error!",
                       "Unable to open", escape_log_controls(path).c_str(), "in mode",
                       (unsigned)flags, "errno", err);
        }
        readOnly_ = 1;
        return -1;
    }

    struct stat st;
    bool statOk = fstat(fd, &st) == 0;
    size_t size = statOk ? (size_t)st.st_size : 0;
    if (statOk) {
        fileMode_ = st.st_mode & 07777;
        ownerUid_ = st.st_uid;
        ownerGid_ = st.st_gid;
    }
    if (!readOnly_) {
        // A link is rewritten at its target, in the target's folder.
        size_t n = std::strlen(target_.get());
        tempPath_.reset(new char[n + 2]);
        std::memcpy(tempPath_.get(), target_.get(), n);
        tempPath_[n] = '~';
        tempPath_[n + 1] = '\0';
        if (truncate && size > 0) {
            size = 0;
            modified_ = 1;  // written back empty at close
        }
    }

    if (statOk && size == 0) {
        if (readOnly_)
            ::close(fd);
        else
            lockFd_ = fd;
        text_.reset(new char[2]());
        parse(text_.get(), 0);
        return 0;
    }

    ssize_t got = -1;
    int err = 0;
    if (statOk && size > kMostFileBytes) {
        err = EFBIG;  // far more than any record: refused unread
        if (engOn(1))
            engLog("    %-24s %s %s %s %zu %s %zu.\n", "Stanza::readfile: Error!", "File",
                   escape_log_controls(path).c_str(), "of", size,
                   "bytes is larger than the most read,", kMostFileBytes);
    } else if (statOk) {
        text_.reset(new (std::nothrow) char[size + 2]);
        if (text_) {
            size_t total = 0;
            while (total < size) {
                ssize_t r = ::read(fd, text_.get() + total, size - total);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    if (r < 0) err = errno;
                    break;
                }
                total += (size_t)r;
            }
            got = (ssize_t)total;
        } else {
            err = ENOMEM;
        }
    } else {
        err = errno;
    }
    if (got <= 0 || readOnly_) {
        ::close(fd);
    } else {
        lockFd_ = fd;
    }
    if (got <= 0) {
        openError_ = err != 0 ? err : EIO;
        fileMessage(53, kMsgRead, "Stanza::readfile", path);
        if (engOn(1))
            engLog("    %-24s %s %s, %s: %d.\n", "Stanza::readfile: Error!", "Unable to read",
                   escape_log_controls(path).c_str(), "errno", err);
        text_.reset();
        tempPath_.reset();
        target_.reset();
        modified_ = 0;
        readOnly_ = 1;
        return -1;
    }

    size_t n = (size_t)got;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(text_.get());
    size_t skip = 0;
    if (n >= 3 && std::memcmp(bytes, kBom, 3) == 0) {
        bom_ = 1;
        skip = 3;
    } else if (!(mode & STANZA_MODE_PLAIN) && (bytes[0] & 0x80)) {
        // Unscrambled into a copy: text that is not stanza text is kept as
        // it stands and never rewritten.
        std::unique_ptr<char[]> plain(new (std::nothrow) char[n + 2]);
        bool text = false;
        if (plain) {
            std::memcpy(plain.get(), bytes, n);
            unsigned char* p = reinterpret_cast<unsigned char*>(plain.get());
            krypt(KRYPT_STANZA_SEED);
            kryptoff(p, (int)n);
            text = looksLikeText(p, n);
        }
        if (text) {
            text_ = std::move(plain);
            bytes = reinterpret_cast<unsigned char*>(text_.get());
            scrambled_ = 1;
        } else {
            if (engOn(1))
                engLog("    %-24s %s %s %s.\n", "Stanza::readfile: Error!", "File",
                       escape_log_controls(path).c_str(),
                       "is neither plain nor scrambled stanza text; opened read-only");
            readOnly_ = 1;
            modified_ = 0;
            tempPath_.reset();
            target_.reset();
            if (lockFd_ >= 0) {
                ::close(lockFd_);
                lockFd_ = -1;
            }
        }
    }
    if (bytes[n - 1] == kCtrlZ)
        bytes[n - 1] = '\n';
    else if (bytes[n - 1] != '\n')
        bytes[n++] = '\n';
    bytes[n] = '\0';
    if (!parse(text_.get() + skip, n - skip)) {
        fileMessage(53, kMsgRead, "Stanza::readfile", path);
        if (engOn(1))
            engLog("    %-24s %s %s, %s: %d.\n", "Stanza::readfile: Error!", "Unable to read",
                   escape_log_controls(path).c_str(), "errno", ENOMEM);
        modified_ = 0;
        close();
        return -1;
    }
    return 0;
}

bool Stanza::parse(char* text, size_t length)
{
    char* const end = text + length;  // text[length] is a NUL
    stanzaLink_ = &first_;
    tagLink_ = nullptr;
    bool haveHeader = false;
    char* blockStart = nullptr;  // pending comment block
    char* blockEnd = nullptr;    // line end of its last line
    int lineNumber = 1;
    // The warnings about lines are bounded: a file (or a package member) of
    // millions of invalid lines would otherwise write a log many times its
    // size at each open.
    int warnings = 0;
    long long unshown = 0;

    for (char* line = text; line < end; ++lineNumber) {
        char* s = line;
        while (s < end && isBlank(*s))
            ++s;
        char* lineEnd = s;
        while (lineEnd < end && !isLineEnd(*lineEnd))
            ++lineEnd;
        bool indented = s != line;

        char* delim = nullptr;
        bool delimIsEqual = false;
        if (s < lineEnd && *s != '#') {
            for (char* q = s; q < lineEnd; ++q) {
                if (*q == ':') {
                    if (!delimIsEqual || !indented) {
                        delim = q;
                        delimIsEqual = false;
                    }
                } else if (*q == '=') {
                    if (haveHeader && !delimIsEqual && (delim == nullptr || indented)) {
                        delim = q;
                        delimIsEqual = true;
                    }
                }
            }
        }

        char* next = lineEnd < end ? lineEnd + 1 : end;
        bool crlf = lineEnd < end && *lineEnd == '\r' && next < end && *next == '\n';
        if (delim == nullptr) {
            bool warn = s < lineEnd && *s != '#' && engOn(1);
            if (warn && ++warnings > kMostLineWarnings) {
                warn = false;
                ++unshown;
            }
            if (s < lineEnd && *s != '#' && (unsigned char)*s == kCtrlZ) {
                if (warn)
                    engLog("    %-24s %s %s %s %d %s.\n", "Stanza::open: Warning!", "File",
                           escape_log_controls(path_.get()).c_str(),
                           "has premature cntl-Z followed by", (int)(end - s - 1), "bytes");
            } else {
                if (warn)
                    engLog("    %-24s %s %s %s %d: %s.\n", "Stanza::open: Warning!", "File",
                           escape_log_controls(path_.get()).c_str(), "has invalid line", lineNumber,
                           escape_log_controls(std::string(line, lineEnd).c_str()).c_str());
                if (blockStart == nullptr) blockStart = line;
                blockEnd = lineEnd;
            }
            line = next;
            continue;
        }

        // A header or a tag line: cut the name out in place.
        // A name ends at a NUL byte in it as it is read: its blanks before
        // that byte are cut as before the delimiter, so that the name
        // written back reads back the same.
        char* nameEnd = static_cast<char*>(std::memchr(s, '\0', (size_t)(delim - s)));
        if (nameEnd == nullptr) nameEnd = delim;
        while (nameEnd > s && isBlank(nameEnd[-1]))
            --nameEnd;
        char* value = nullptr;
        if (delimIsEqual) {
            value = delim + 1;
            while (value < lineEnd && isBlank(*value))
                ++value;
            *lineEnd = '\0';
        }
        *nameEnd = '\0';
        char* name = (*s == '\\') ? s + 1 : s;

        Node* node = newNode();
        if (node == nullptr) return false;
        node->name = name;
        if (blockStart != nullptr) {
            *blockEnd = '\0';
            node->comment = blockStart;
            blockStart = nullptr;
        }
        if (delimIsEqual && tagLink_ != nullptr) {
            node->value = value;
            *tagLink_ = node;
            tagLink_ = &node->next;
        } else {
            *stanzaLink_ = node;
            stanzaLink_ = &node->next;
            tagLink_ = &node->tags;
            haveHeader = true;
        }
        // The LF of a CR LF pair ends the same line.
        if (crlf) ++next;
        line = next;
    }
    if (unshown > 0)
        engLog("    %-24s %s %s %s %lld %s.\n", "Stanza::open: Warning!", "File",
               escape_log_controls(path_.get()).c_str(), "has", unshown,
               "more invalid lines, not shown");
    if (blockStart != nullptr) {
        *blockEnd = '\0';
        trailing_ = blockStart;
        // Lines of a file without a header ("name = value" among them) are
        // read before any header: they are written back before the
        // stanzas added since, which would take them for tags.
        trailingLeads_ = haveHeader ? 0 : 1;
    }
    return true;
}

Stanza::Node** Stanza::findStanza(const char* name)
{
    Node** link = &first_;
    while (*link != nullptr && std::strcmp((*link)->name, name) != 0)
        link = &(*link)->next;
    stanzaLink_ = link;
    return link;
}

Stanza::Node** Stanza::findTag(Node* stanza, const char* name)
{
    Node** link = &stanza->tags;
    while (*link != nullptr && std::strcmp((*link)->name, name) != 0)
        link = &(*link)->next;
    tagLink_ = link;
    return link;
}

Stanza::Node* Stanza::stanzaAt(int n)
{
    if (n < 0) n = 0;
    Node* node = first_;
    while (node != nullptr && n-- > 0)
        node = node->next;
    return node;
}

Stanza::Node* Stanza::tagAt(Node* stanza, int i)
{
    if (stanza == nullptr) return nullptr;
    if (i < 0) i = 0;
    Node* node = stanza->tags;
    while (node != nullptr && i-- > 0)
        node = node->next;
    return node;
}

const char* Stanza::Get(const char* stanza, const char* tag)
{
    const char* value = nullptr;
    if (stanza != nullptr && *stanza != '\0' && tag != nullptr && *tag != '\0') {
        Node* st = *findStanza(stanza);
        if (st != nullptr) {
            Node* tg = *findTag(st, tag);
            if (tg != nullptr) value = tg->value;
        }
    }
    if (engOn(3))
        engLog("    %-24s %s %s: %s = %s.\n", "Stanza::Get: Debug!", "Getting value from stanza",
               stanza ? escape_log_controls(stanza).c_str() : "(null)",
               tag ? escape_log_controls(tag).c_str() : "(null)",
               value ? escape_log_controls(value).c_str() : "(failed)");
    return value;
}

const char* Stanza::Get(const char* stanza, int i)
{
    if (stanza == nullptr || *stanza == '\0') return nullptr;
    Node* tg = tagAt(*findStanza(stanza), i);
    return tg ? tg->value : nullptr;
}

const char* Stanza::Get(int n, const char* tag)
{
    if (tag == nullptr || *tag == '\0') return nullptr;
    Node* st = stanzaAt(n);
    if (st == nullptr) return nullptr;
    Node* tg = *findTag(st, tag);
    return tg ? tg->value : nullptr;
}

const char* Stanza::Get(int n, int i)
{
    Node* tg = tagAt(stanzaAt(n), i);
    return tg ? tg->value : nullptr;
}

const char* Stanza::Tag_Name(const char* stanza, int i)
{
    if (stanza == nullptr || *stanza == '\0') return nullptr;
    Node* tg = tagAt(*findStanza(stanza), i);
    return tg ? tg->name : nullptr;
}

int Stanza::Num_Tags(const char* stanza)
{
    if (stanza == nullptr || *stanza == '\0') return -1;
    Node* st = *findStanza(stanza);
    if (st == nullptr) return -1;
    int count = 0;
    for (Node* tg = st->tags; tg != nullptr; tg = tg->next)
        ++count;
    return count;
}

const char* Stanza::Stanza_Name(int n)
{
    Node* st = stanzaAt(n);
    return st ? st->name : nullptr;
}

int Stanza::Num_Stanzas()
{
    int count = 0;
    for (Node* st = first_; st != nullptr; st = st->next)
        ++count;
    return count;
}

int Stanza::Set(const char* stanza, const char* tag, const char* value)
{
    if (readOnly_) return STANZA_READ_ONLY;
    if (stanza == nullptr || *stanza == '\0' || tag == nullptr || *tag == '\0')
        return STANZA_NO_NAME;
    // A tag line is cut at its first "=": one in a tag's name would move the
    // rest of the name into the value.
    if (!storable(stanza, scrambled_) || !storable(tag, scrambled_) ||
        std::strchr(tag, '=') != nullptr || (value != nullptr && !storable(value, scrambled_))) {
        if (engOn(1))
            engLog("    %-24s %s %s: %s = %s.\n", "Stanza::Set: Error!",
                   "Name or value it could not read back refused in stanza",
                   escape_log_controls(stanza).c_str(), escape_log_controls(tag).c_str(),
                   value ? escape_log_controls(value).c_str() : "(null)");
        return STANZA_NOT_STORABLE;
    }
    if (value == nullptr) {
        Node* st = *findStanza(stanza);
        if (st != nullptr) {
            Node** link = findTag(st, tag);
            if (*link != nullptr) {
                *link = (*link)->next;
                modified_ = 1;
            }
        }
        return 0;
    }
    if (engOn(3))
        engLog("    %-24s %s %s: %s = %s.\n", "Stanza::Set: Debug!", "Setting value in stanza",
               escape_log_controls(stanza).c_str(), escape_log_controls(tag).c_str(),
               escape_log_controls(value).c_str());
    // Everything is allocated before the tree changes.
    Node** link = findStanza(stanza);
    Node* st = *link;
    if (st == nullptr) {
        st = newNode();
        if (st == nullptr || (st->name = copyText(stanza)) == nullptr ||
            (st->comment = copyText("")) == nullptr)  // a blank line before a new stanza
            return STANZA_NO_MEMORY;
    }
    Node** tagLink = findTag(st, tag);
    Node* tg = *tagLink;
    if (tg == nullptr) {
        tg = newNode();
        if (tg == nullptr || (tg->name = copyText(tag)) == nullptr) return STANZA_NO_MEMORY;
    }
    char* copy = copyText(value);
    if (copy == nullptr) return STANZA_NO_MEMORY;
    tg->value = copy;
    *tagLink = tg;
    *link = st;
    modified_ = 1;
    return 0;
}

int Stanza::Delete_Stanza(const char* stanza)
{
    if (readOnly_) return STANZA_READ_ONLY;
    if (stanza == nullptr) return STANZA_NO_NAME;
    if (*stanza == '\0') return 0;
    Node** link = findStanza(stanza);
    if (*link != nullptr) {
        *link = (*link)->next;
        modified_ = 1;
    }
    return 0;
}

int Stanza::Delete_Tag(const char* stanza, const char* tag)
{
    if (readOnly_) return STANZA_READ_ONLY;
    if (stanza == nullptr || tag == nullptr) return STANZA_NO_NAME;
    if (*stanza == '\0' || *tag == '\0') return 0;
    Node* st = *findStanza(stanza);
    if (st == nullptr) return 0;
    Node** link = findTag(st, tag);
    if (*link != nullptr) {
        *link = (*link)->next;
        modified_ = 1;
    }
    return 0;
}

void Stanza::writeLine(FILE* file, int n, ...)
{
    va_list args;
    va_start(args, n);
    for (int i = 0; i <= n; ++i) {
        const char* text = i < n ? va_arg(args, const char*) : "\n";
        size_t length = std::strlen(text);
        if (!scrambled_) {
            std::fwrite(text, 1, length, file);
            continue;
        }
        unsigned char chunk[256];
        while (length > 0) {
            size_t m = length < sizeof chunk ? length : sizeof chunk;
            std::memcpy(chunk, text, m);
            krypton(chunk, (int)m);
            std::fwrite(chunk, 1, m, file);
            text += m;
            length -= m;
        }
    }
    va_end(args);
}

// The text that a write-back starts with.
const char* Stanza::leadText() const
{
    if (trailing_ != nullptr && (trailingLeads_ || first_ == nullptr)) return trailing_;
    if (first_ == nullptr) return nullptr;
    return first_->comment != nullptr ? first_->comment : first_->name;
}

int Stanza::flush()
{
    if (!modified_) return 0;
    const char* path = target_ ? target_.get() : path_.get();
    const char* target = tempPath_ ? tempPath_.get() : path;

    // The temporary file is made new: whatever stood at its name (a stale
    // temporary, a planted link) is removed, never written through.
    ignoreFileSizeSignal();
    FILE* file = nullptr;
    int fd = -1;
    if (tempPath_) ::unlink(target);
    fd = ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)fileMode_);
    if (fd >= 0) {
        if (fchmod(fd, (mode_t)fileMode_) != 0) { /* keep the default permissions */
        }
        if (fchown(fd, (uid_t)ownerUid_, (gid_t)ownerGid_) != 0) { /* keep our own owner */
        }
        // The new file is locked before it takes the record's name, so the
        // lock of this open moves with the rewrite.
        (void)flock(fd, LOCK_EX | LOCK_NB);
        int copy = dup(fd);
        if (copy >= 0) {
            file = fdopen(copy, "wb");
            if (file == nullptr) ::close(copy);
        }
        if (file == nullptr) {
            int err = errno;
            ::close(fd);
            ::unlink(target);
            errno = err;
        }
    }
    if (file == nullptr) {
        int err = errno;
        fileMessage(4, kMsgOpen, "Stanza::flush", target);
        if (engOn(1))
            engLog("    %-24s %s %s, %s: %d.\n", "Stanza::flush: Error!",
                   "Unable to open for write file", escape_log_controls(target).c_str(), "errno",
                   err);
        return STANZA_WRITE_FAILED;
    }

    if (scrambled_) {
        // The first stored byte must keep bit 7 set to read back scrambled:
        // a blank line goes first where it would not.
        unsigned char key = 0;
        krypt(KRYPT_STANZA_SEED);
        krypton(&key, 1);
        krypt(KRYPT_STANZA_SEED);
        const char* lead = leadText();
        if (lead != nullptr && (((unsigned char)lead[0] ^ key) & 0x80) == 0) writeLine(file, 0);
    } else {
        const char* lead = leadText();
        // Plain text whose first byte has bit 7 set is marked plain.
        if (bom_ || (lead != nullptr && ((unsigned char)lead[0] & 0x80)))
            std::fwrite(kBom, 1, sizeof kBom, file);
    }
    if (trailing_ != nullptr && trailingLeads_) writeLine(file, 1, trailing_);
    for (Node* st = first_; st != nullptr; st = st->next) {
        if (st->comment != nullptr) writeLine(file, 1, st->comment);
        writeLine(file, 3, escapeOf(st->name), st->name, ":");
        for (Node* tg = st->tags; tg != nullptr; tg = tg->next) {
            if (tg->comment != nullptr) writeLine(file, 1, tg->comment);
            writeLine(file, 6, "\t", escapeOf(tg->name), tg->name, "\t", "= ", tg->value);
        }
    }
    if (trailing_ != nullptr && !trailingLeads_) writeLine(file, 1, trailing_);

    // A write error shows up as a stream error, at the flush of the buffer,
    // when the data reaches the disk, or at close.
    bool failed = std::ferror(file) != 0 || std::fflush(file) != 0 || fsync(fileno(file)) != 0;
    int err = failed ? errno : 0;
    if (std::fclose(file) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    if (failed) {
        fileMessage(18, kMsgWrite, "Stanza::flush", target);
        if (engOn(1))
            engLog("    %-24s %s %s, %s: %d.\n", "Stanza::flush: Error!", "Unable to write file",
                   escape_log_controls(target).c_str(), "errno", err);
        ::close(fd);
        if (tempPath_) ::unlink(target);  // the file itself is untouched
        return STANZA_WRITE_FAILED;
    }

    if (tempPath_ && std::rename(target, path) != 0) {
        err = errno;
        ::close(fd);
        fileMessage(54, kMsgRename, "Stanza::flush", target);
        if (engOn(1))
            engLog("    %-24s %s %s %s %s, %s: %d.\n", "Stanza::flush: Error!",
                   "Unable to rename file", escape_log_controls(target).c_str(), "to",
                   escape_log_controls(path).c_str(), "errno", err);
        return STANZA_WRITE_FAILED;
    }
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = fd;
    modified_ = 0;
    return 0;
}

int Stanza::close()
{
    if (engOn(3) && path_)
        engLog("    %-24s %s %s.\n", "Stanza::close: Debug", "Closing file",
               escape_log_controls(path_.get()).c_str());
    int rc = flush();
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    text_.reset();
    path_.reset();
    tempPath_.reset();
    target_.reset();
    clearTree();
    modified_ = 0;
    bom_ = 0;
    ownerUid_ = (unsigned)-1;
    ownerGid_ = (unsigned)-1;
    scrambled_ = 0;
    readOnly_ = 1;
    fileMode_ = 0644;
    return rc;
}
