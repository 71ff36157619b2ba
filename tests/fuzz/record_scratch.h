// What the fuzz targets of the record files share: a record tree in a
// scratch directory of this process, removed at exit, and the checks that
// end the run on a broken promise.
#ifndef KADO_TESTS_FUZZ_RECORD_SCRATCH_H
#define KADO_TESTS_FUZZ_RECORD_SCRATCH_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "record_tree.h"

namespace kado_fuzz {

inline void check(bool condition)
{
    if (!condition) __builtin_trap();
}

inline bool oneOf(int value, std::initializer_list<int> codes)
{
    for (int code : codes)
        if (value == code) return true;
    return false;
}

// A text answer: present and whole within `size` bytes.
inline void checkText(const char* text, size_t size)
{
    check(text != nullptr);
    check(strnlen(text, size) < size);
}

// A retry pause that does not wait.
inline void noPause(unsigned int) {}

// Never destroyed: the removal at exit still reads it.
inline kado_test::RecordTree*& scratchSlot()
{
    static kado_test::RecordTree* tree = nullptr;
    return tree;
}

inline int removeScratchEntry(const char* path, const struct stat*, int, struct FTW*)
{
    std::remove(path);
    return 0;
}

inline void removeScratch()
{
    nftw(scratchSlot()->root().c_str(), removeScratchEntry, 16, FTW_PHYS | FTW_DEPTH);
}

// The scratch tree "<TMPDIR>/kado-fuzz-<name>-<pid>", filled by `fill` when
// first asked for.
inline kado_test::RecordTree& scratchTree(const char* name, void (*fill)(kado_test::RecordTree&))
{
    kado_test::RecordTree*& tree = scratchSlot();
    if (tree == nullptr) {
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-" + name + "-" +
                          std::to_string(getpid());
        kado_test::RecordTree::makeDirectory(dir);
        tree = new kado_test::RecordTree(dir);
        fill(*tree);
        std::atexit(removeScratch);
    }
    return *tree;
}

}  // namespace kado_fuzz

#endif
