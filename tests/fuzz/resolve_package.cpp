// Members of packed files through the resolver: arbitrary bytes as the
// packed file, its members named by number and by name, each member read
// whole; a member is also opened as the stanza text of a second resolver.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "resolve.h"
#include "shared_file_image.h"

namespace {

// A folder of its own, removed at exit.
struct Scratch {
    std::string dir;
    ~Scratch()
    {
        std::remove((dir + "/pkg").c_str());
        std::remove((dir + "/task.cfg").c_str());
        rmdir(dir.c_str());
    }
};

const std::string& scratchDir()
{
    static const Scratch scratch{[] {
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-resolve-XXXXXX";
        if (!mkdtemp(&dir[0])) abort();
        return dir;
    }()};
    return scratch.dir;
}

void writeFile(const std::string& path, const void* data, size_t size)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

const char kTags[] =
    "Parameters:\n"
    "  n0 = pkg[0]\n  n1 = pkg[1]\n  n2 = pkg[2]\n  n3 = pkg[3]\n  n9 = pkg[9]\n"
    "  big = pkg[4294967297]\n  bgf = pkg[bgf]\n  vid = [vid]\n  fsg = [fsg]\n"
    "  empty = []\n  other = other[1]\n";
const char* const kNames[] = {"n0",  "n1",  "n2",  "n3",    "n9",   "big",
                              "bgf", "vid", "fsg", "empty", "other"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    const std::string& dir = scratchDir();
    std::string pkg = dir + "/pkg";
    std::string cfg = dir + "/task.cfg";
    writeFile(pkg, data, size);
    writeFile(cfg, kTags, sizeof(kTags) - 1);

    int itemSize = size > 0 ? 1 + data[0] % 4 : 1;
    Resolve r("fuzz", 2, 1);
    if (r.open(cfg.c_str(), 0, nullptr) != 0) abort();
    for (const char* tag : kNames) {
        void* member = nullptr;
        int count = 0;
        if (!r.File(tag, itemSize, &member, &count, 1)) continue;
        // A member lies within the file.
        if (count < 0 || (size_t)count * itemSize > size) abort();
        const unsigned char* bytes = static_cast<const unsigned char*>(member);
        unsigned sum = 0;
        for (size_t i = 0; i < (size_t)count * itemSize; ++i)
            sum += bytes[i];
        if (sum == 0xffffffffu) abort();

        // The member as the stanza text of a resolver over the mapped file.
        Resolve inner("inner", 1, 1);
        auto* image = new SharedFileImage(count * itemSize, member);
        if (inner.open("member", image, count * itemSize, static_cast<const char*>(member)) != 0) {
            delete image;
            continue;
        }
        int value = 0;
        (void)inner.Parameter("v", value, 0, -5, 5, 0);
        (void)inner.File("v", 1);
    }
    return 0;
}
