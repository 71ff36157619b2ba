// The server's baseform pool through its three loads over arbitrary bytes.
// The first byte picks the load:
//   0: the rest is a package image, loaded from its "bof" and "pbc"
//      members;
//   1: the rest is a pool file (bit 7 of the first byte: opened for
//      update, then a baseform added and its spelling deleted);
//   2: stanza text up to the first NUL, added to a stanza that names the
//      member files, then the members "Spellings", "Prints-like Offsets",
//      "Sounds-like Offsets", "Offsets" and "Baseforms", each a 2-byte
//      little-endian length and its bytes.
// A pool that loads must serve a phone string of its own length for every
// index below its capacity (or none for a hole) and none beyond it, and
// find what it lists.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bsfpool.h"
#include "lxgp.h"

namespace {

const char* const kPoolMembers[] = {"spell.bin", "prints.bin", "sounds.bin", "offs.bin",
                                    "bsfs.bin"};

const char kPoolStanza[] =
    "Pool:\n"
    "  Spellings = spell.bin\n"
    "  Prints-like Offsets = prints.bin\n"
    "  Sounds-like Offsets = sounds.bin\n"
    "  Offsets = offs.bin\n"
    "  Baseforms = bsfs.bin\n";

struct PoolScratch {
    std::string dir;
    ~PoolScratch()
    {
        for (const char* name : kPoolMembers)
            std::remove((dir + "/" + name).c_str());
        std::remove((dir + "/p.res").c_str());
        std::remove((dir + "/p.ppl").c_str());
        std::remove((dir + "/p.pp$").c_str());
        rmdir(dir.c_str());
    }
};

const std::string& poolDir()
{
    static const PoolScratch scratch{[] {
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-pool-XXXXXX";
        if (!mkdtemp(&dir[0])) abort();
        return dir;
    }()};
    return scratch.dir;
}

void writePoolFile(const std::string& path, const void* data, size_t size)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

// What every loaded pool must keep.
void checkPool(BsfPool& pool)
{
    if (pool.capacityM < 0 || pool.countM < 0) abort();
    for (int i = 0; i < pool.capacityM && i < 4096; ++i) {
        const unsigned char* phones = pool.Phones(i);
        if (!phones) continue;
        volatile unsigned char last = phones[phones[0]];
        (void)last;
        for (int k = 1; k <= phones[0]; ++k)
            if (pool.phoneTableM && phones[k] >= pool.phoneLimitM) abort();
    }
    if (pool.Phones(pool.capacityM) || pool.Phones(-1)) abort();
    pool.Iterate();
    int walked = 0;
    for (int i = pool.Next(); i >= 0 && walked < 4096; i = pool.Next(), ++walked) {
        const char* spelling = pool.Spelling(i);
        if (!spelling) abort();
        Word_ListIterator it;
        if (pool.Find(it, spelling, 1) < 0) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 18) return 0;
    const std::string& dir = poolDir();
    const uint8_t form = data[0];
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    char language[BsfPool::kLanguageBytes] = "En_USR";
    BsfPool pool(40, nullptr);
    int result;
    switch (form & 3) {
        case 0: {
            FilePKG package(p, (int)(end - p), "f.pkg");
            result = pool.Load(&package, language);
            break;
        }
        case 1: {
            std::string path = dir + "/p.ppl";
            writePoolFile(path, p, (size_t)(end - p));
            result = pool.Load(path.c_str(), (form & 0x80) ? 1 : 0, language);
            if (result == 0 && (form & 0x80)) {
                const unsigned char phones[] = {1, 2, 3};
                pool.Add("fuzz", "like", phones, 2, 3);
                pool.Delete("fuzz", nullptr, 1);
            }
            break;
        }
        default: {
            const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, (size_t)(end - p)));
            std::string text = kPoolStanza + std::string(reinterpret_cast<const char*>(p),
                                                         (size_t)((nul ? nul : end) - p));
            p = nul ? nul + 1 : end;
            for (const char* name : kPoolMembers) {
                size_t length = 0;
                if (end - p >= 2) {
                    length = (size_t)p[0] | (size_t)p[1] << 8;
                    p += 2;
                }
                if (length > (size_t)(end - p)) length = (size_t)(end - p);
                writePoolFile(dir + "/" + name, p, length);
                p += length;
            }
            std::string path = dir + "/p.res";
            writePoolFile(path, text.data(), text.size());
            result = pool.Load(path.c_str(), language, "fuzz");
            break;
        }
    }
    if (std::memchr(language, 0, sizeof language) == nullptr) abort();
    if (result == 0) checkPool(pool);
    return 0;
}
