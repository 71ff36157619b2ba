// File utilities of the recognition library: one way to name and open what
// the library reads and writes (files, the console, live stream objects,
// shell pipes, compressed files through an external compressor), a line
// reader for lines of any length, resolution of file names written inside
// other files, the current directory and small directory operations.
//
// Names that are not plain files:
//   "-"                 standard input for reading, standard output for writing
//   "<stdin>"           standard input (reading only)
//   "<stdout>"          standard output (writing only)
//   "<stderr>"          standard error (writing only)
//   pointer text        a live std::istream / std::ostream of the caller
//   "cmd |"             read pipe: the output of the shell command cmd
//   "| cmd"             write pipe: the input of the shell command cmd
//   name.gz, name.bz2 … a compressed file, (de)compressed on the fly
#ifndef KADO_FILE_UTIL_KADO_H
#define KADO_FILE_UTIL_KADO_H

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <ostream>
#include <string>

#include "parameter_set_kado.h"

namespace Kado {

// Stream buffer over a FILE that is already open; closing it flushes
// pending output but never closes the FILE.
typedef __gnu_cxx::stdio_filebuf<char> stdio_filebuf;

// Input stream over the buffer of another stream, which it leaves untouched.
class istream_borrow : public std::istream {
public:
    explicit istream_borrow(std::streambuf* psb) : std::istream(psb) {}
    ~istream_borrow() override;
};

// Output stream over the buffer of another stream, which it leaves untouched.
class ostream_borrow : public std::ostream {
public:
    explicit ostream_borrow(std::streambuf* psb) : std::ostream(psb) {}
    ~ostream_borrow() override;
};

// Input stream reading a pipe opened with popen; closes it with pclose,
// which waits for the child process.
class ifdstream_base : public std::istream {
public:
    ifdstream_base(std::streambuf* psb, FILE* pfile) : std::istream(psb), pfileM(pfile) {}
    ~ifdstream_base() override;
    ifdstream_base(const ifdstream_base&) = delete;
    ifdstream_base& operator=(const ifdstream_base&) = delete;

protected:
    FILE* pfileM;
};

class ifdstream : public ifdstream_base {
public:
    explicit ifdstream(FILE* pfile);
    ~ifdstream() override;

private:
    stdio_filebuf* psbM;
};

// Output stream writing a pipe opened with popen; closes it with pclose,
// which waits for the child process.
class ofdstream_base : public std::ostream {
public:
    ofdstream_base(std::streambuf* psb, FILE* pfile) : std::ostream(psb), pfileM(pfile) {}
    ~ofdstream_base() override;
    ofdstream_base(const ofdstream_base&) = delete;
    ofdstream_base& operator=(const ofdstream_base&) = delete;

protected:
    FILE* pfileM;
};

// Destroying it flushes the data into the pipe and waits for the child: only
// then is a file written through a compressor complete on disk.
class ofdstream : public ofdstream_base {
public:
    explicit ofdstream(FILE* pfile);
    ~ofdstream() override;

private:
    stdio_filebuf* psbM;
};

// Opening. Each returns a new stream owned by the caller (hold it in a
// PtrAuto), or null on failure when raise is false; with raise set a failure
// throws std::invalid_argument ("Couldn't open file for reading: " …).
std::istream* OpenInputFileG(const std::string& name, bool raise);
std::ostream* OpenOutputFileG(const std::string& name, bool raise);
std::ostream* OpenAppendFileG(const std::string& name, bool raise);

// Reads the next line of any length into line. With strip the final newline
// is removed; with skip_blank lines of blanks, tabs and newlines are skipped;
// with a non-empty comment prefix, lines starting with it (after blanks and
// tabs) are skipped. False at the end of input.
bool ReadLineG(std::istream& is, std::string& line, bool strip, bool skip_blank,
               const std::string& comment);

// The name to open for a name written inside the file base: a relative name
// is put under the directory of base.
std::string NormalizeFileNameReadG(const std::string& name, const std::string& base);
// The name to record inside the file base for a name relative to the current
// directory.
std::string NormalizeFileNameWriteG(const std::string& name, const std::string& base);

// Current directory, ending in "/"; throws std::runtime_error when getcwd fails.
std::string GetCurDirG();
std::string GetAbsFileNameG(const std::string& name);

// True when the name is the pointer text of a stream ("istream",
// "std::istream", "ostream" or "std::ostream").
bool IsFileNameStreamG(const std::string& name);
// Pointer texts that name a live stream; the stream must outlive every
// stream opened on the name.
PointerToken GetIStreamFileNameG(std::istream& is);
PointerToken GetOStreamFileNameG(std::ostream& os);

// One directory level, no recursion. With raise set a failure throws
// std::runtime_error, else false is returned.
bool MakeDirG(const std::string& path, bool raise);
bool RemoveDirG(const std::string& path, bool raise);

bool ExistFileG(const std::string& path);
// Whether path opens as a regular file.  It is opened without waiting (a
// FIFO with no writer would block an ordinary open for ever) and its kind
// taken from the open descriptor, which is closed again.
bool IsRegularFileG(const std::string& path);
// Whether name has a ".." component (it may climb out of its directory).
bool ClimbsOutG(const std::string& name);
bool ExistDirG(const std::string& path);
bool ExistSymLinkG(const std::string& path);

}  // namespace Kado

#endif
