// The library file header: building, writing and reading it.
#include "file_header_kado.h"

#include <exception>
#include <sstream>

#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Counts the characters without the closing NUL. The same limit serves build and read, so a type
// of 256 characters that build accepts can also be read back.
int const kTypeMax = 256;

}  // namespace

// Zero in chEndianM and cbSizeM marks a header not yet built or read. The host's byte order is
// determined once here and used when build is asked for endianDefaultE.
FileHeader::FileHeader()
    : ucMagicExpectedM(0x9A),
      ucAlignmentM(8),
      cchTypeMaxM(kTypeMax),
      endianDefaultM(EvalEndian()),
      ucMagicM(0x9A),
      chEndianM(0),
      cbSizeM(0),
      ucVersionM(0)
{}

// Both build and read start here, so nothing from an earlier header survives into the next one.
// The stored error is not reset.
bool FileHeader::clear()
{
    ucMagicM = ucMagicExpectedM;
    chEndianM = 0;
    cbSizeM = 0;
    szTypeM.clear();
    ucVersionM = 0;
    szParamsM.clear();
    rgPaddingM.resize(0, 0);
    return true;
}

// The 5 covers the fixed bytes: magic, endian tag, two size bytes and version. The type and
// parameter strings are counted with their stored NUL. The result has 16 bits, like the size field
// it is compared with in read.
uint16_t FileHeader::size() const
{
    return static_cast<uint16_t>(rgPaddingM.size() + szTypeM.size() + szParamsM.size() + 5);
}

// The stored string ends with the NUL that goes to the file; it is dropped here. An empty string
// means that no type has been built or read.
std::string FileHeader::get_type() const
{
    return szTypeM.empty() ? std::string() : szTypeM.substr(0, szTypeM.size() - 1);
}

std::string FileHeader::get_param_text() const
{
    return szParamsM.empty() ? std::string() : szParamsM.substr(0, szParamsM.size() - 1);
}

// Parses the text anew on each call, so a caller that needs the set repeatedly should keep the
// result. Text from a file may fail to parse, which read_header catches as an exception.
ParamSet FileHeader::get_paramSet() const
{
    std::istringstream is(get_param_text());
    return ParamSet(is, "", "");
}

// Fills the fields without writing anything. Type, version, text, padding and size are stored only
// after the last check has passed, so a refused build never leaves a partial set of them. On the
// stream their order is magic, endian tag, size, type, version, parameter text, padding.
bool FileHeader::build(std::string const& type, unsigned char version, EndianType endian,
                       ParamSet const& params)
{
    clear();
    switch (endian) {
        case endianBigE:
            chEndianM = '0';
            break;
        case endianLittleE:
            chEndianM = '1';
            break;
        case endianDefaultE:
            // The default is resolved to a concrete tag here, because a reader must be told which
            // order was used.
            chEndianM = endianDefaultM == endianLittleE ? '1' : '0';
            break;
        default:
            KADO_SET_ERROR(
                errorM,
                "Error: File endianness specified by user is neither big endian nor little endian.",
                errorGenericE);
            return false;
    }
    if (type.size() > static_cast<size_t>(cchTypeMaxM)) {
        KADO_SET_ERROR(
            errorM,
            (SPrintf("Error: Object Type and Format string (%s) is too long: (%d) instead of (%d) "
                     "character max. ")
             << type << static_cast<int>(type.size()) << cchTypeMaxM)
                .str(),
            errorGenericE);
        return false;
    }
    if (type.empty()) {
        KADO_SET_ERROR(errorM, "Error: Object Type and Format string is empty.", errorGenericE);
        return false;
    }
    std::ostringstream text;
    params.print(text, false);
    std::string const printed = text.str();
    if (printed.find('\0') != std::string::npos) {
        // The NUL would end the text early and the rest would pass for padding.
        KADO_SET_ERROR(errorM, "Error: ParamSet string of file header contains a null character.",
                       errorGenericE);
        return false;
    }
    // The header is padded to a multiple of ucAlignmentM. Type "abc" with an empty parameter text
    // takes 4 + 1 + 5 = 10 bytes; 10 % 8 is 2, so 6 bytes of padding bring it to 16. A total that
    // is already a multiple gets none.
    size_t const t = (type.size() + 1) + (printed.size() + 1) + 5;
    size_t const padding = (t % ucAlignmentM) ? ucAlignmentM - t % ucAlignmentM : 0;
    // With an alignment of 8 the largest total that passes is 65528 (0xFFF8): an unpadded 65529
    // would grow to 65536, one more than the field can hold.
    if (t + padding > 0xFFFFu) {
        // The size field has 16 bits: a longer header cannot be described.
        KADO_SET_ERROR(
            errorM,
            (SPrintf("Error: File header is too long: (%d) bytes instead of (%d) bytes max.")
             << static_cast<int>(t + padding) << 0xFFF8)
                .str(),
            errorGenericE);
        chEndianM = 0;
        return false;
    }
    szTypeM = type;
    szTypeM.push_back('\0');
    ucVersionM = version;
    szParamsM = printed;
    szParamsM.push_back('\0');
    rgPaddingM.resize(padding, 0);
    cbSizeM = static_cast<uint16_t>(t + padding);
    return true;
}

bool FileHeader::write(std::ostream& os, std::string const& type, unsigned char version,
                       bool little, ParamSet const& params)
{
    return write(os, type, version, little ? endianLittleE : endianBigE, params);
}

// The header is built completely before the first byte goes out, so one that cannot be described
// leaves the stream unchanged. A failure after that point can leave part of a header on the
// stream.
bool FileHeader::write(std::ostream& os, std::string const& type, unsigned char version,
                       EndianType endian, ParamSet const& params)
{
    if (!os.good()) {
        KADO_SET_ERROR(errorM, "Output stream status is not \".good()\".", errorGenericE);
        return false;
    }
    if (!build(type, version, endian, params)) return false;
    // Taken from the tag rather than from the endian argument, which may still be endianDefaultE.
    bool const little = chEndianM == '1';
    // The tag goes out ahead of the size because the reader needs it to interpret the two size
    // bytes. Byte order matters only for the size; the other items are single bytes.
    if (!WriteCharG(os, static_cast<char>(ucMagicM), false, little) ||
        !WriteCharG(os, chEndianM, false, little) ||
        !WriteShortG(os, static_cast<short>(cbSizeM), false, little)) {
        KADO_SET_ERROR(errorM, "Error while writing first 4 bytes to file header.", errorGenericE);
        return false;
    }
    os.write(szTypeM.data(), static_cast<std::streamsize>(szTypeM.size()));
    if (!os.good()) {
        KADO_SET_ERROR(errorM, "Error while writing object type and format string.", errorGenericE);
        return false;
    }
    if (!WriteCharG(os, static_cast<char>(ucVersionM), false, little)) {
        KADO_SET_ERROR(errorM, "Error while writing version number.", errorGenericE);
        return false;
    }
    os.write(szParamsM.data(), static_cast<std::streamsize>(szParamsM.size()));
    if (!os.good()) {
        KADO_SET_ERROR(errorM, "Error while writing ParamSet string.", errorGenericE);
        return false;
    }
    for (size_t i = 0; i < rgPaddingM.size(); ++i) {
        if (!WriteCharG(os, static_cast<char>(rgPaddingM[i]), false, little)) {
            KADO_SET_ERROR(errorM, "Error while writing null character padding.", errorGenericE);
            return false;
        }
    }
    // Buffered bytes may reach the device only now, so a failure such as a full disk can first
    // show up here, after every write seemed to succeed.
    os.flush();
    if (!os.good()) {
        KADO_SET_ERROR(errorM, "Error while writing header in stream (flush.()).", errorGenericE);
        return false;
    }
    return true;
}

namespace {

// Reads at most max characters ended by a NUL, which is consumed (also
// after max characters).  Returns 1 when the NUL was found, 0 when the
// stream ended after at least one character (a header cut short: the read
// of the version byte after the type throws, a parameter text is refused),
// -1 when another byte stood where the NUL must be or nothing could be read.
int ReadTerminated(std::istream& is, size_t max, std::string& out)
{
    out.clear();
    // The loop makes one pass more than max to leave room for the NUL. With max 3, "abc" plus NUL
    // returns 1 on the fourth byte, while "abcd" returns -1 there, with the "d" already consumed.
    for (size_t i = 0; i <= max; ++i) {
        int const c = is.get();
        if (c == std::char_traits<char>::eof()) return i > 0 ? 0 : -1;
        if (c == 0) return 1;
        if (i == max) return -1;
        out.push_back(static_cast<char>(c));
    }
    return -1;
}

}  // namespace

// Takes the fields in the order write puts them out and checks each stage before relying on it.
// The size field bounds how far the parameter text and padding may reach. On success the stream
// stands just after the padding.
bool FileHeader::read(std::istream& is)
{
    if (!is.good()) {
        KADO_SET_ERROR(errorM, "Error: Input stream status is not \"good()\".", errorGenericE);
        return false;
    }
    clear();
    // Peeking leaves the byte in the stream, so data with a different magic number is refused
    // without being consumed.
    int const first = is.peek();
    // Peeking at the end of an empty stream sets eofbit, so this also catches a stream that was
    // still good when read began.
    if (!is.good()) {
        KADO_SET_ERROR(errorM, "Error: Input stream cannot be read from.", errorGenericE);
        return false;
    }
    if (first != ucMagicExpectedM) {
        KADO_SET_ERROR(
            errorM,
            (SPrintf(
                 "Error: Current stream is not a Kado formated stream. Magic number (%d) instead "
                 "of (%d).")
             << static_cast<unsigned int>(static_cast<unsigned char>(first))
             << static_cast<unsigned int>(ucMagicExpectedM))
                .str(),
            errorGenericE);
        return false;
    }
    ucMagicM = static_cast<unsigned char>(ReadCharG(is, nullptr, false));
    chEndianM = ReadCharG(is, nullptr, false);
    if (chEndianM != '0' && chEndianM != '1') {
        KADO_SET_ERROR(
            errorM,
            (SPrintf("Error: Endian tag should be \"0\" or \"1\" and not (\"%c\").") << chEndianM)
                .str(),
            errorGenericE);
        return false;
    }
    // Must be known before the size is read: 16 stored as 0x0010 would come out as 0x1000, or
    // 4096, in the wrong order.
    bool const little = chEndianM == '1';
    // The size is written through a signed short, so the cast is needed to recover large values:
    // 40000 goes out as -25536 and becomes 40000 again here.
    cbSizeM = static_cast<uint16_t>(ReadShortG(is, nullptr, little));

    std::string text;
    if (ReadTerminated(is, static_cast<size_t>(cchTypeMaxM), text) < 0) {
        KADO_SET_ERROR(
            errorM,
            (SPrintf(
                 "Read error: String for Object Type and Format cannot be read properly. The \\0 "
                 "character has not occured in the first (%d) characters read.")
             << cchTypeMaxM)
                .str(),
            errorGenericE);
        return false;
    }
    szTypeM = text;
    szTypeM.push_back('\0');
    ucVersionM = static_cast<unsigned char>(ReadCharG(is, nullptr, false));

    // These are the bytes accounted for once the type and version have been read. For a 16-byte
    // header of type "abc" that is 4 + 5 = 9, which leaves 7 for the parameter text, its NUL and
    // the padding.
    int const cbFixed = static_cast<int>(szTypeM.size()) + 5;
    int const room = static_cast<int>(cbSizeM) - cbFixed;
    // A negative room has to be refused before the cast to size_t below, which would turn it into
    // an enormous limit.
    if (room < 0) {
        KADO_SET_ERROR(
            errorM,
            (SPrintf(
                 "Read error: the number of character read (%d) is greater than header size (%d) "
                 "from file header.")
             << cbFixed << static_cast<int>(cbSizeM))
                .str(),
            errorGenericE);
        return false;
    }
    int const ended = ReadTerminated(is, static_cast<size_t>(room), text);
    if (ended < 0) {
        KADO_SET_ERROR(
            errorM,
            (SPrintf(
                 "Error: String for ParamSet cannot be read properly. The \\0 character was not "
                 "found in the first (%d) characters read.")
             << room)
                .str(),
            errorGenericE);
        return false;
    }
    if (ended == 0) {
        // The stream ended inside the text: the header is not all there,
        // whatever its size field says.
        KADO_SET_ERROR(errorM,
                       "Error: String for ParamSet cannot be read properly. The stream ended "
                       "before its \\0 character.",
                       errorGenericE);
        return false;
    }
    szParamsM = text;
    szParamsM.push_back('\0');

    int const cbRead = static_cast<int>(szTypeM.size() + szParamsM.size()) + 5;
    // In the 16-byte example an empty text makes cbRead 10, leaving 6 bytes of padding to consume.
    int const cbPadding = static_cast<int>(cbSizeM) - cbRead;
    // room limits the text without its NUL, so a text of exactly room characters ends one byte
    // past the stated size and gives -1 here.
    if (cbPadding < 0) {
        // Recorded, then refused by the size check below.
        KADO_SET_ERROR(
            errorM,
            (SPrintf(
                 "Read error: the number of character read (%d) is greater than header size (%d) "
                 "from file header.")
             << cbRead << static_cast<int>(cbSizeM))
                .str(),
            errorGenericE);
    } else if (cbPadding > 0) {
        // The padding bytes are kept as read and need not be zero; only their number matters to
        // the size check. They have to be consumed so that the caller's next read starts at the
        // data.
        rgPaddingM.resize(static_cast<size_t>(cbPadding), 0);
        for (int i = 0; i < cbPadding; ++i) {
            int const c = is.get();
            if (c == std::char_traits<char>::eof()) {
                KADO_SET_ERROR(
                    errorM,
                    (SPrintf(
                         "Error while removing null character padding (%d) out of a total of (%d).")
                     << i << cbPadding)
                        .str(),
                    errorGenericE);
                return false;
            }
            rgPaddingM[i] = static_cast<unsigned char>(c);
        }
    }
    // Once padding has been read, the sum matches by construction. What this refuses is the text
    // that ran one byte over: with size 16 and type "abc", seven characters of text give 4 + 8 + 5
    // = 17.
    uint16_t const total = size();
    if (total != cbSizeM) {
        KADO_SET_ERROR(
            errorM,
            (SPrintf(
                 "Error: Mismatch between size of header read (%d) and size of header from header "
                 "file (%d).")
             << static_cast<int>(total) << static_cast<int>(cbSizeM))
                .str(),
            errorGenericE);
        return false;
    }
    return true;
}

// One-call form of FileHeader::write. Null params are written as an empty set, and err may be null
// when only the result matters. The FileHeader is local, so its message and code are copied to err
// before it goes away.
bool write_header(std::ostream& os, std::string const& type, unsigned char version, bool little,
                  ParamSet const* params, ErrorInfo* err)
{
    if (!os.good()) {
        if (err)
            KADO_SET_ERROR(*err, "Error: Status of output stream is not \".good()\"",
                           errorGenericE);
        return false;
    }
    FileHeader header;
    ParamSet const empty;
    if (header.write(os, type, version, little, params ? *params : empty)) return true;
    if (err)
        KADO_SET_ERROR(*err, header.get_error_info().get_message(),
                       header.get_error_info().get_code());
    return false;
}

// One-call form of FileHeader::read. type and little are assigned only at the very end, so they
// keep their old values on failure. With null params the text is not parsed, and a header whose
// text would not parse is still accepted. Exceptions thrown while the bytes are being read are not
// caught here; the try covers only the parsing.
bool read_header(std::istream& is, std::string& type, bool& little, ParamSet* params,
                 ErrorInfo* err)
{
    if (!is.good()) {
        if (err)
            KADO_SET_ERROR(*err, "Error: Status of input stream is not \".good()\"", errorGenericE);
        return false;
    }
    FileHeader header;
    if (!header.read(is)) {
        if (err)
            KADO_SET_ERROR(*err, header.get_error_info().get_message(),
                           header.get_error_info().get_code());
        return false;
    }
    if (params) {
        // The text comes from the file: one that does not parse is a bad
        // header, reported like the others.
        try {
            *params = header.get_paramSet();
        } catch (std::exception const& e) {
            if (err)
                KADO_SET_ERROR(
                    *err,
                    std::string("Error: ParamSet string of file header cannot be parsed: ") +
                        e.what(),
                    errorGenericE);
            return false;
        }
    }
    type = header.get_type();
    little = header.is_little_endian();
    return true;
}

// Binary mode keeps newline translation, on platforms that do it, from altering the size bytes or
// shifting the count. The stream is local, so the file is closed on return and a caller wanting
// the data must open it again.
bool read_file_header_kado(std::string const& name, std::string& type, bool& little,
                           ParamSet& params, ErrorInfo* err)
{
    std::ifstream is(name.c_str(), std::ios::in | std::ios::binary);
    if (!is.good()) {
        if (err)
            KADO_SET_ERROR(
                *err,
                (SPrintf("Error: Status of input stream after opening (%s) is not \".good()\"")
                 << name)
                    .str(),
                errorGenericE);
        return false;
    }
    return read_header(is, type, little, &params, err);
}

// The stream belongs to the caller and stays open on success. Opening one that is already open
// fails, since the standard stream then sets failbit.
bool OpenFileG(std::fstream& fs, std::string const& name, std::ios_base::openmode mode,
               ErrorInfo* err)
{
    fs.open(name.c_str(), mode);
    if (!fs.bad() && !fs.fail()) return true;
    std::string const text = (SPrintf("Failed to open file: %s") << name).str();
    // With an err the caller gets the message and the file access code; without one the message
    // goes to the log, if its level admits errors.
    if (err) {
        KADO_SET_ERROR(*err, text, errorFileAccessE);
    } else {
        Logger* logger = getLogger();
        if (logger && logger->iflog(ERROR)) {
            TraceTextG(*logger, ERROR, KADO_HERE, text);
        }
    }
    return false;
}

}  // namespace Kado
