// The audio root the audio library's fuzz targets play from: a folder below
// the temporary folder, removed when the process exits, with a raw file of
// ones and a playlist of it inside the root and a raw file of twos beside
// the root, which no text may reach.  KADO_AUDIO_ROOT names it.
#ifndef KADO_TESTS_FUZZ_AUDIO_ROOT_H
#define KADO_TESTS_FUZZ_AUDIO_ROOT_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "scratch_tree.h"

namespace kado_fuzz {

inline void put_file(const std::string& path, const std::string& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Makes the root's parent folder, named for `tag` and the process, and
// returns the audio root below it.
inline std::string make_audio_root(const char* tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string parent = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-" + tag + "-" +
                         std::to_string(getpid());
    mkdir(parent.c_str(), 0700);
    kado_test::remove_at_exit(parent);
    std::string root = parent + "/audio";
    mkdir(root.c_str(), 0700);
    put_file(root + "/a.raw", std::string(6400, '\1'));
    put_file(root + "/list", "a.raw\na.raw\n");
    put_file(parent + "/outside.raw", std::string(6400, '\2'));
    setenv("KADO_AUDIO_ROOT", root.c_str(), 1);
    return root;
}

}  // namespace kado_fuzz

#endif
