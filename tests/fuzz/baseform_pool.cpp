// Baseform pools over arbitrary bytes: pool files through the file load,
// package pools through the package load.  When a load accepts, every
// index's phone string lies inside the pool, every live baseform is found
// by its spelling and visited by the walk; the baseforms are then written
// to a pool file in a temporary directory (the file pool itself, or a
// writable copy of a package pool), which must reload equal.
//
// Input: byte 0: bit 0 package form, bit 1 old format, bit 2 without
// spellings, bit 3 phone limit 40 (else 256), bit 4 code page 850.  File
// form: the rest is the file.  Package form: records of a tag byte (0
// "Spellings", 1 "Prints_like_Offsets", 2 "Sounds_like_Offsets", 3
// "Baseforms", 4 "Offsets"), a little-endian 16-bit length and that many
// bytes (cut at the end of the input); an object without a record is
// missing.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "baseform_pool_writer.h"
#include "bsfpool_kado.h"
#include "nlsfunc.h"
#include "quiet_master_logger.h"
#include "scratch_tree.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

char const* const kObjects[] = {"Spellings", "Prints_like_Offsets", "Sounds_like_Offsets",
                                "Baseforms", "Offsets"};
char const* const kTypes[] = {"vector_char", "vector_int", "vector_int", "vector_char",
                              "vector_int"};

std::string const& Directory()
{
    static std::string const dir = [] {
        char const* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-XXXXXX";
        Check(mkdtemp(&pattern[0]) != nullptr);
        kado_test::remove_at_exit(pattern);
        return pattern;
    }();
    return dir;
}

void WriteFile(std::string const& path, uint8_t const* data, size_t size)
{
    FILE* file = fopen(path.c_str(), "wb");
    Check(file != nullptr);
    if (size > 0) Check(fwrite(data, 1, size, file) == size);
    fclose(file);
}

// Every index, lookup and the walk; the live baseforms, sorted, as
// "spelling 0 sounds-like 0 phones".
std::vector<std::string> Visit(Kado::BsfPool& pool)
{
    for (int i = -1; i <= pool.capacityM; ++i) {
        unsigned char const* phones = pool.Phones(i);
        if (!phones) continue;
        std::vector<short> out(256);
        Check(pool.Copy(i, out.data()) == phones[0]);
    }
    std::vector<std::string> seen;
    int const count = pool.Iterate();
    for (int i = pool.Next(); i >= 0; i = pool.Next()) {
        Check(i < pool.capacityM && pool.Phones(i) != nullptr);
        char const* spelling = pool.Spelling(i);
        if (!spelling) continue;  // a package pool without spellings
        std::string entry = std::string(spelling) + '\0';
        if (char const* sounds = pool.SoundsLike(i)) entry += sounds;
        entry += '\0';
        unsigned char const* phones = pool.Phones(i);
        entry.append(reinterpret_cast<char const*>(phones + 1), phones[0]);
        seen.push_back(entry);
        // Found by its spelling, exact case.
        Word_ListIterator it;
        bool found = false;
        for (int j = pool.Find(it, spelling, 1); j >= 0 && !found; j = pool.Find(it, nullptr, 1))
            found = j == i;
        Check(found);
    }
    Check(int(seen.size()) <= count);
    std::sort(seen.begin(), seen.end());
    return seen;
}

// Writes the pool's baseforms through a writable pool file and reloads it.
void RoundTrip(Kado::BsfPool& source, int limit)
{
    std::string const path = Directory() + "/copy.ppl";
    unlink(path.c_str());
    Kado::BsfPool copy(limit);
    char language[16] = "En_USR";
    Check(copy.Load(path.c_str(), 1, language, sizeof language) == 0);
    source.Iterate();
    for (int i = source.Next(); i >= 0; i = source.Next()) {
        char const* spelling = source.Spelling(i);
        unsigned char const* phones = source.Phones(i);
        if (!spelling || !phones) continue;
        // Phone code 0 ends a record in a file: such baseforms stay out.
        if (std::memchr(phones + 1, 0, phones[0]) != nullptr) continue;
        copy.Add(spelling, source.SoundsLike(i), phones + 1, 0x7fff, phones[0]);
    }
    Check(copy.Flush(-1) == 0);
    std::vector<std::string> const written = Visit(copy);
    Kado::BsfPool reread(limit);
    char again[16] = "En_USR";
    Check(reread.Load(path.c_str(), 0, again, sizeof again) == 0);
    Check(Visit(reread) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > (1 << 16)) return 0;
    kado_test::quiet_master_logger();
    uint8_t const form = data[0];
    vt_set_cp((form & 0x10) ? 850 : 1252);
    int const limit = (form & 0x08) ? 40 : 256;
    char language[16] = "En_USR";

    if ((form & 0x01) == 0) {
        Kado::BsfPool pool(limit);
        std::string const path = Directory() + "/input.ppl";
        WriteFile(path, data + 1, size - 1);
        int const result = pool.Load(path.c_str(), 1, language, sizeof language);
        Check(result == 0 || result == -4 || result == -5 || result == -6);
        if (result != 0) return 0;
        std::vector<std::string> const before = Visit(pool);
        Check(pool.Flush(-1) == 0);
        Kado::BsfPool reread(limit);
        char again[16] = "En_USR";
        Check(reread.Load(path.c_str(), 0, again, sizeof again) == 0);
        Check(Visit(reread) == before);
        return 0;
    }

    kado_tools::PoolPackageOptions options;
    options.old_format = (form & 0x02) != 0;
    options.from_package = (form & 0x04) != 0;
    options.codepage = (form & 0x10) ? 850 : 0;
    std::vector<kado_tools::PackedObject> objects;
    size_t at = 1;
    while (at + 3 <= size) {
        int const tag = data[at] % 5;
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        objects.push_back({kObjects[tag], kTypes[tag],
                           std::string(reinterpret_cast<char const*>(data + at), length)});
        at += length;
    }
    // The package's builder outlives the pool's handles.
    kado_tools::PoolPackage package;
    package.load(objects, options);
    Kado::BsfPool pool(limit);
    int const result = pool.Load(package.params, language, sizeof language);
    Check(result == 0 || result == -4 || result == -6);
    if (result != 0) return 0;
    Visit(pool);
    RoundTrip(pool, limit);
    return 0;
}
