// Vocabulary files with annotation data for the tests, fuzz targets and
// benchmarks of the annotation chain (smannot.h): the int32 header offset
// 16, the flag word, padding, the 24-byte header (version mark, D = 24, S)
// and the area right after it.
#ifndef KADO_TESTS_ANNOTATION_FILE_H
#define KADO_TESTS_ANNOTATION_FILE_H

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "smannot.h"

namespace kado_test {

inline std::string annotation_file(const char* mark, const std::string& area, int32_t flag = 1)
{
    int32_t h = 16, d = 24, s = static_cast<int32_t>(area.size());
    std::string bytes(40, '\0');
    std::memcpy(&bytes[0], &h, 4);
    std::memcpy(&bytes[4], &flag, 4);
    std::memcpy(&bytes[16], mark, 8);
    std::memcpy(&bytes[24], &d, 4);
    std::memcpy(&bytes[28], &s, 4);
    return bytes + area;
}

// Loads the bytes into the chain through a temporary file (mode 0); the
// chain's answer, or -1 when the file cannot be written.
inline int load_annotation_bytes(_annot_struct** chain, const char* name, const std::string& bytes)
{
    char path[] = "/tmp/kado_annotations_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    int rc = written ? SmAddVocabToChain(chain, name, path, 0) : -1;
    unlink(path);
    return rc;
}

}  // namespace kado_test

#endif
