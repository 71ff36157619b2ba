// File utilities: opening files, console streams, live streams, pipes and
// compressed files; line reading; file-name resolution; directories.
#include "file_util_kado.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "error_kado.h"
#include "parameter_set_kado.h"
#include "string_util_kado.h"

namespace Kado {

namespace {

// Compression suffixes, tried in this order; the first match wins.
const char* const rgszSuffixS[] = {".gz", "-gz",  ".z",   "-z",   "_z",
                                   ".Z",  ".tgz", ".taz", ".bz2", nullptr};

// Buffer size in bytes handed to the stream buffers of both pipe streams.
const int cchStreamBufferS = 8192;

// Tests the half-open range from ich to ichEnd. An empty range counts as blank, which is what lets
// a command name end or begin directly with its bar.
bool FAllSpaceS(const std::string& text, size_t ich, size_t ichEnd)
{
    for (; ich < ichEnd; ++ich)
        if (!IsSpaceG(text[ich])) return false;
    return true;
}

// The compression suffix the name ends in (the name strictly longer than
// it), or null.
const char* SzCompressSuffixS(const std::string& name)
{
    for (const char* const* psz = rgszSuffixS; *psz != nullptr; ++psz) {
        const size_t cch = std::strlen(*psz);
        if (name.size() > cch && name.compare(name.size() - cch, cch, *psz) == 0) return *psz;
    }
    return nullptr;
}

// The compressor program for a suffix: bzip2 for ".bz2", gzip otherwise, or
// the program named by KADO_BZIP2 / KADO_GZIP when that file exists.
std::string SzCompressBinS(const char* szSuffix)
{
    // Only the ".bz2" suffix selects bzip2; the other suffixes in the table go to gzip.
    const bool fBzip2 = std::strcmp(szSuffix, ".bz2") == 0;
    const char* szEnv = std::getenv(fBzip2 ? "KADO_BZIP2" : "KADO_GZIP");
    // The variable must name a path that stat can find. No PATH search is made for it, so a bare
    // program name is normally ignored here, while the defaults below are left to the shell to
    // look up.
    if (szEnv != nullptr && ExistFileG(szEnv)) return szEnv;
    return fBzip2 ? "bzip2" : "gzip";
}

// The text as one shell word: in single quotes, each embedded single quote
// written as '\''.
std::string QuoteForShellS(const std::string& text)
{
    // For example, it's becomes 'it'\''s': the quote is closed, an escaped quote is added, and
    // quoting starts again.
    std::string result = "'";
    for (char ch : text) {
        if (ch == '\'')
            result += "'\\''";
        else
            result += ch;
    }
    result += "'";
    return result;
}

// The stream named by a pointer text of one of the given type names; sets
// fPtr when the name is such a pointer text.
void* PvStreamPointerS(const std::string& name, const char* szType1, const char* szType2,
                       bool& fPtr)
{
    void* pv = nullptr;
    std::string type;
    // A null return has two meanings and fPtr separates them. False sends the caller on to its
    // next naming rule; true with a null pointer is a failed open, and the name must not be tried
    // as a plain file.
    fPtr = false;
    if (!ParameterSet::parse_ptr_string(name, pv, type)) return nullptr;
    if (type != szType1 && type != szType2) return nullptr;
    fPtr = true;
    return pv;
}

// Takes ownership of ps. A stream that did not come up good is deleted here, so the open functions
// report failure by null alone.
template <class S>
S* PsCheckedS(S* ps)
{
    if (ps != nullptr && !ps->good()) {
        delete ps;
        return nullptr;
    }
    return ps;
}

// The tests run from the most special form to the plain file: console, live stream, command,
// compressed file, then path. A name that fits one form is not retried as a later one. The caller
// owns the stream returned.
std::istream* PisOpenReadS(const std::string& name)
{
    // A new stream on cin's buffer, not cin itself, so the caller can delete the result like any
    // other opened stream.
    if (name == "<stdin>" || name == "-") return new istream_borrow(std::cin.rdbuf());

    bool fPtr = false;
    void* pv = PvStreamPointerS(name, "istream", "std::istream", fPtr);
    if (fPtr) {
        if (pv == nullptr) return nullptr;
        return new istream_borrow(static_cast<std::istream*>(pv)->rdbuf());
    }

    // The last bar decides, and only blanks may follow it. With "cat a | sort |" the command run
    // is "cat a | sort ", its inner bar left to the shell.
    const size_t ichBar = name.rfind('|');
    if (ichBar != std::string::npos && FAllSpaceS(name, ichBar + 1, name.size())) {
        FILE* pfile = ::popen(name.substr(0, ichBar).c_str(), "r");
        if (pfile == nullptr) return nullptr;
        return PsCheckedS<std::istream>(new ifdstream(pfile));
    }

    if (const char* szSuffix = SzCompressSuffixS(name)) {
        const std::string szBin = SzCompressBinS(szSuffix);
        // popen succeeds as soon as the shell starts, so a missing file has to be detected before
        // the command is launched.
        if (!ExistFileG(name)) return nullptr;
        // The file arrives on the program's standard input, so its name is never parsed as an
        // option and its suffix does not matter to the program.
        const std::string cmd = QuoteForShellS(szBin) + " -cd < " + QuoteForShellS(name);
        FILE* pfile = ::popen(cmd.c_str(), "r");
        if (pfile == nullptr) return nullptr;
        return PsCheckedS<std::istream>(new ifdstream(pfile));
    }

    return PsCheckedS<std::istream>(
        new std::ifstream(name.c_str(), std::ios::in | std::ios::binary));
}

// Mirrors PisOpenReadS for output, with the bar in front of the command instead of behind it. The
// caller owns the stream returned, and deleting it is what flushes and closes it.
std::ostream* PosOpenWriteS(const std::string& name, bool fAppend)
{
    if (name == "<stdout>" || name == "-") return new ostream_borrow(std::cout.rdbuf());
    if (name == "<stderr>") return new ostream_borrow(std::cerr.rdbuf());

    bool fPtr = false;
    void* pv = PvStreamPointerS(name, "ostream", "std::ostream", fPtr);
    if (fPtr) {
        if (pv == nullptr) return nullptr;
        return new ostream_borrow(static_cast<std::ostream*>(pv)->rdbuf());
    }

    // Here the first bar decides and only blanks may precede it, so later bars in " | sort | uniq"
    // belong to the command.
    const size_t ichBar = name.find('|');
    if (ichBar != std::string::npos && FAllSpaceS(name, 0, ichBar)) {
        FILE* pfile = ::popen(name.substr(ichBar + 1).c_str(), "w");
        if (pfile == nullptr) return nullptr;
        return PsCheckedS<std::ostream>(new ofdstream(pfile));
    }

    if (const char* szSuffix = SzCompressSuffixS(name)) {
        // The shell opens the file for the compressor. When it cannot, the
        // compressor never runs and a write into its pipe would raise
        // SIGPIPE: find out first, as opening a plain file would.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | (fAppend ? O_APPEND : 0), 0666);
        if (fd < 0) return nullptr;
        ::close(fd);
        // The probe above opens without truncating; replacing old content is left to the shell's
        // ">". Appending with ">>" adds a further compressed member, which gzip and bzip2 both
        // read back as one continuous text.
        const std::string cmd = QuoteForShellS(SzCompressBinS(szSuffix)) +
                                (fAppend ? " >> " : " > ") + QuoteForShellS(name);
        FILE* pfile = ::popen(cmd.c_str(), "w");
        if (pfile == nullptr) return nullptr;
        return PsCheckedS<std::ostream>(new ofdstream(pfile));
    }

    std::ios::openmode mode = std::ios::out | std::ios::binary;
    if (fAppend) mode |= std::ios::app;
    return PsCheckedS<std::ostream>(new std::ofstream(name.c_str(), mode));
}

// Names that must not be joined to a directory: empty, console or angle-bracket names, commands
// and absolute paths. The empty test has to come before name[0] is examined. A base of "/dev/null"
// has no meaningful directory either.
bool FSpecialNameS(const std::string& name, const std::string& base)
{
    return name.empty() || name == "-" || name[0] == '<' || name.find('|') != std::string::npos ||
           name[0] == '/' || base == "/dev/null";
}

// Hands back the stream opened for name; a failure to open raises when asked to.
template <class Stream>
Stream* RaiseIfNotOpenS(Stream* ps, bool raise, const char* purpose, const std::string& name)
{
    // With raise false the null is passed through, and the caller has to test for it.
    if (ps == nullptr && raise)
        KADO_THROW(
            std::invalid_argument(std::string("Couldn't open file for ") + purpose + ": " + name));
    return ps;
}

}  // namespace

istream_borrow::~istream_borrow() = default;
ostream_borrow::~ostream_borrow() = default;

ifdstream_base::~ifdstream_base()
{
    // The derived destructor has already closed its buffer by now. pclose then closes the pipe and
    // waits for the command to end.
    if (pfileM != nullptr) ::pclose(pfileM);
}

// The new buffer travels through the base class and is fetched back with rdbuf(), since psbM can
// only be set after the base has been built.
ifdstream::ifdstream(FILE* pfile)
    : ifdstream_base(new stdio_filebuf(pfile, std::ios::in | std::ios::binary, cchStreamBufferS),
                     pfile),
      psbM(static_cast<stdio_filebuf*>(rdbuf()))
{
    // The failbit is what PsCheckedS looks at to reject and delete the stream.
    if (!psbM->is_open()) setstate(std::ios::failbit);
}

// The order matters: close the buffer while the pipe is still open, detach it so that the base
// does not refer to freed memory, then delete it. The pipe itself is closed last, in the base
// destructor.
ifdstream::~ifdstream()
{
    psbM->close();
    rdbuf(nullptr);
    delete psbM;
}

ofdstream_base::~ofdstream_base()
{
    // Waiting for the command here means that a compressor has finished writing its file once the
    // stream's deletion returns.
    if (pfileM != nullptr) ::pclose(pfileM);
}

ofdstream::ofdstream(FILE* pfile)
    : ofdstream_base(new stdio_filebuf(pfile, std::ios::out | std::ios::binary, cchStreamBufferS),
                     pfile),
      psbM(static_cast<stdio_filebuf*>(rdbuf()))
{
    if (!psbM->is_open()) setstate(std::ios::failbit);
}

ofdstream::~ofdstream()
{
    // Closing pushes the buffered bytes into the pipe, so it must come before the base
    // destructor's pclose.
    psbM->close();
    rdbuf(nullptr);
    delete psbM;
}

std::istream* OpenInputFileG(const std::string& name, bool raise)
{
    return RaiseIfNotOpenS(PisOpenReadS(name), raise, "reading", name);
}

std::ostream* OpenOutputFileG(const std::string& name, bool raise)
{
    return RaiseIfNotOpenS(PosOpenWriteS(name, false), raise, "writing", name);
}

std::ostream* OpenAppendFileG(const std::string& name, bool raise)
{
    return RaiseIfNotOpenS(PosOpenWriteS(name, true), raise, "appending", name);
}

// Returns the next line that is not skipped, with its newline kept unless strip is set. False
// means end of input or a failed stream.
bool ReadLineG(std::istream& is, std::string& line, bool strip, bool skip_blank,
               const std::string& comment)
{
    for (;;) {
        line.clear();
        std::string part;
        if (std::getline(is, part)) {
            line = part;
            // getline sets eof only when the last line had no newline, so one is added back just
            // where one was read. A blank line thus becomes "\n", and an empty string is left to
            // mean that nothing was read.
            if (!is.eof()) line += '\n';
        }
        if (line.empty()) return false;
        const size_t ichFirst = line.find_first_not_of(" \t\n");
        if (skip_blank && ichFirst == std::string::npos) continue;
        // The marker is looked for after leading blanks, so with "#" as comment the line "  # x"
        // is skipped too. An empty marker turns the test off.
        if (!comment.empty() && ichFirst != std::string::npos &&
            line.compare(ichFirst, comment.size(), comment) == 0)
            continue;
        if (strip && line.back() == '\n') line.pop_back();
        return true;
    }
}

// Reads name relative to the directory of the file base. For example "b.txt" with base "dir/a.txt"
// gives "dir/b.txt"; a base without a slash leaves the name as it is.
std::string NormalizeFileNameReadG(const std::string& name, const std::string& base)
{
    if (FSpecialNameS(name, base)) return name;
    const size_t ichSlash = base.rfind('/');
    if (ichSlash == std::string::npos) return name;
    return base.substr(0, ichSlash + 1) + name;
}

// The counterpart of NormalizeFileNameReadG: gives a name which, read relative to base, leads back
// to the same file. For example "a/b/x" with base "a/c/y" shares "a/", leaves one directory in the
// base, and gives "../b/x".
std::string NormalizeFileNameWriteG(const std::string& name, const std::string& base)
{
    if (FSpecialNameS(name, base)) return name;
    if (!base.empty() && base[0] == '/') return GetAbsFileNameG(name);

    // Drop the leading directories the two names share.
    size_t ichName = 0, ichBase = 0;
    for (;;) {
        const size_t ichNameSlash = name.find('/', ichName);
        const size_t ichBaseSlash = base.find('/', ichBase);
        if (ichNameSlash == std::string::npos || ichBaseSlash == std::string::npos) break;
        // Lengths are compared before text, so only whole directory names match and "ab/" is not
        // taken to share "a/".
        if (ichNameSlash - ichName != ichBaseSlash - ichBase ||
            name.compare(ichName, ichNameSlash - ichName, base, ichBase, ichBaseSlash - ichBase) !=
                0)
            break;
        ichName = ichNameSlash + 1;
        ichBase = ichBaseSlash + 1;
    }

    // Every directory left in the base must be a real one, not a link.
    int cDirs = 0;
    for (size_t ich = base.find('/', ichBase); ich != std::string::npos;
         ich = base.find('/', ich + 1)) {
        ++cDirs;
        // A ".." after a linked directory leads to the parent of the link's target, so a relative
        // name would miss the file. The path is cut before its slash so that lstat sees the link
        // itself.
        if (ExistSymLinkG(base.substr(0, ich))) return GetAbsFileNameG(name);
    }
    // Beyond three steps up, an absolute name is used instead of a long run of "../".
    if (cDirs > 3) return GetAbsFileNameG(name);

    std::string result;
    for (int i = 0; i < cDirs; ++i)
        result += "../";
    return result + name.substr(ichName);
}

// The result ends in a slash, which GetAbsFileNameG relies on when it appends a name.
std::string GetCurDirG()
{
    char szBuf[4096];
    if (::getcwd(szBuf, sizeof szBuf) == nullptr) {
        // errno is saved first, as building the message could change it.
        const int err = errno;
        KADO_THROW(std::runtime_error(std::string("getcwd() failed: ") + std::strerror(err)));
    }
    std::string dir = szBuf;
    const char* szPwd = std::getenv("PWD");
    if (szPwd != nullptr && szPwd[0] == '/') {
        struct stat stCwd, stPwd;
        // PWD keeps the path as the user reached it, links included, but it can be stale. It is
        // used only when inode and device show that it is the same directory as getcwd's.
        if (::stat(szBuf, &stCwd) == 0 && ::stat(szPwd, &stPwd) == 0 &&
            stCwd.st_ino == stPwd.st_ino && stCwd.st_dev == stPwd.st_dev)
            dir = szPwd;
    }
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string GetAbsFileNameG(const std::string& name)
{
    if (!name.empty() && name[0] == '/') return name;
    return GetCurDirG() + name;
}

// True for streams of either direction, whereas the open functions accept only the types that fit
// their own.
bool IsFileNameStreamG(const std::string& name)
{
    void* pv = nullptr;
    std::string type;
    if (!ParameterSet::parse_ptr_string(name, pv, type)) return false;
    return type == "istream" || type == "std::istream" || type == "ostream" ||
           type == "std::ostream";
}

PointerToken GetIStreamFileNameG(std::istream& is)
{
    // The type name must stay one of the two that PisOpenReadS asks for, or the published name
    // would no longer open.
    return ParameterSet::publish_ptr("std::istream", &is);
}

PointerToken GetOStreamFileNameG(std::ostream& os)
{
    return ParameterSet::publish_ptr("std::ostream", &os);
}

// Creates the last path component only. A directory that already exists counts as a failure, and
// the mode is reduced by the process umask.
bool MakeDirG(const std::string& path, bool raise)
{
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    const int err = errno;
    if (raise)
        KADO_THROW(std::runtime_error("Couldn't create directory: " + path + " (" +
                                      std::strerror(err) + ")"));
    return false;
}

bool RemoveDirG(const std::string& path, bool raise)
{
    // rmdir removes empty directories only; one with content takes the failure path.
    if (::rmdir(path.c_str()) == 0) return true;
    const int err = errno;
    if (raise)
        KADO_THROW(std::runtime_error("Couldn't remove directory: " + path + " (" +
                                      std::strerror(err) + ")"));
    return false;
}

// True for anything stat can reach, directories and devices included. Links are followed, so a
// dangling link does not exist here.
bool ExistFileG(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IsRegularFileG(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then read
    // from the open descriptor, so it describes the very object that was opened.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool const regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// Looks for a component that is exactly "..": "a/../b" is reported although it ends up inside,
// while "a..b" is not.
bool ClimbsOutG(const std::string& name)
{
    size_t begin = 0;
    for (;;) {
        size_t const end = name.find('/', begin);
        size_t const length = (end == std::string::npos ? name.size() : end) - begin;
        if (length == 2 && name.compare(begin, 2, "..") == 0) return true;
        if (end == std::string::npos) return false;
        begin = end + 1;
    }
}

bool ExistDirG(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ExistSymLinkG(const std::string& path)
{
    // lstat describes the link itself; stat would follow it and never report one.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace Kado
