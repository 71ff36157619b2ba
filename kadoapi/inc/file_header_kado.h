// The header at the start of every binary file of the library:
//
//   offset 0      magic byte 0x9A
//   offset 1      byte order: "0" big endian, "1" little endian
//   offset 2      header size, unsigned 16-bit in that byte order, counting
//                 the whole header including its padding
//   offset 4      type string, 1 to 256 characters, then a NUL
//   then          version byte
//   then          parameter text of the object, then a NUL
//   then          0 to 7 zero bytes, so that the size is a multiple of 8
//
// The body of the object follows, in the byte order the header names.
#ifndef KADO_FILE_HEADER_KADO_H
#define KADO_FILE_HEADER_KADO_H

#include <cstdint>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>

#include "binary_io_kado.h"
#include "error_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class FileHeader {
public:
    // Empty header; the default byte order is the host's.
    FileHeader();

    // Fills every field from the arguments, or records an error: a byte
    // order other than 0, 1 or 2 (2: the default order), an empty type or one
    // longer than 256 characters, a header longer than 65535 bytes.
    bool build(std::string const& type, unsigned char version, EndianType endian,
               ParamSet const& params);
    // Builds the header and writes it to os.
    bool write(std::ostream& os, std::string const& type, unsigned char version, EndianType endian,
               ParamSet const& params);
    bool write(std::ostream& os, std::string const& type, unsigned char version, bool little,
               ParamSet const& params);
    // Reads and checks a header; afterwards the stream stands at the body.
    // A stream that ends inside the byte-order character, the size or the
    // version byte throws "Stream read failed"; one that ends inside the
    // parameter text or the padding is refused.  A first byte other than the
    // magic is refused without consuming it.
    bool read(std::istream& is);

    // The parameters of the parameter text (throws std::invalid_argument
    // when the text does not parse).
    ParamSet get_paramSet() const;
    // Padding + type string + parameter text (each with their NULs) + 5.
    uint16_t size() const;
    // Back to the empty header; returns true.
    bool clear();

    // The type string without its NUL.
    std::string get_type() const;
    // The parameter text without its NUL.
    std::string get_param_text() const;
    unsigned char get_version() const { return ucVersionM; }
    unsigned char get_magic() const { return ucMagicM; }
    char get_endian_char() const { return chEndianM; }
    bool is_little_endian() const { return chEndianM == '1'; }
    uint16_t get_size_field() const { return cbSizeM; }
    KadoLx::vector<unsigned char> const& get_padding() const { return rgPaddingM; }
    ErrorInfo const& get_error_info() const { return errorM; }

private:
    unsigned char const ucMagicExpectedM;
    unsigned char const ucAlignmentM;
    int const cchTypeMaxM;
    EndianType const endianDefaultM;

    unsigned char ucMagicM;
    char chEndianM;
    uint16_t cbSizeM;
    std::string szTypeM;  // with its NUL as last character
    unsigned char ucVersionM;
    std::string szParamsM;  // with its NUL as last character
    KadoLx::vector<unsigned char> rgPaddingM;
    ErrorInfo errorM;
};

// Writes a header (an empty parameter set when params is null); a failure
// is copied into err when it is given.
bool write_header(std::ostream& os, std::string const& type, unsigned char version, bool little,
                  ParamSet const* params, ErrorInfo* err);
// Reads a header: the type string, the byte order (true: little endian)
// and, when params is given, its content replaced by the header's
// parameters.  A failure is copied into err when it is given.
bool read_header(std::istream& is, std::string& type, bool& little, ParamSet* params,
                 ErrorInfo* err);
// read_header on the named plain file.
bool read_file_header_kado(std::string const& name, std::string& type, bool& little,
                           ParamSet& params, ErrorInfo* err);
// Opens fs on the name; a failure is recorded in err (code 11) or, without
// one, logged at ERROR.
bool OpenFileG(std::fstream& fs, std::string const& name, std::ios_base::openmode mode,
               ErrorInfo* err);

}  // namespace Kado

#endif
