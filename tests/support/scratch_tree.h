// Folders of scratch files that tests and fuzz targets make below the
// temporary folder: removed with everything below them, at once or when the
// process that made them exits, so that a folder a program keeps to its end
// does not stay behind in the temporary folder.
#ifndef KADO_TESTS_SUPPORT_SCRATCH_TREE_H
#define KADO_TESTS_SUPPORT_SCRATCH_TREE_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kado_test {

// Removes `path` and everything below it; folders a test left read-only are
// opened up first.
inline void remove_tree(const std::string& path)
{
    auto open_up = [](const char* entry, const struct stat* info, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) chmod(entry, (info->st_mode & 07777) | S_IRWXU);
        return 0;
    };
    auto remove = [](const char* entry, const struct stat*, int, struct FTW*) {
        std::remove(entry);
        return 0;
    };
    nftw(path.c_str(), open_up, 16, FTW_PHYS);
    nftw(path.c_str(), remove, 16, FTW_PHYS | FTW_DEPTH);
}

// The folders to remove at exit, each with the process that made it: a
// child forked from that process leaves them to it.
struct ScratchTrees {
    std::mutex lock;
    std::vector<std::pair<std::string, pid_t>> trees;
};

inline ScratchTrees& scratch_trees()
{
    // Never destroyed: it is read at exit, after the statics have gone.
    static ScratchTrees* trees = [] {
        auto* made = new ScratchTrees;
        std::atexit([] {
            ScratchTrees& all = scratch_trees();
            std::lock_guard<std::mutex> guard(all.lock);
            for (const auto& tree : all.trees)
                if (tree.second == getpid()) remove_tree(tree.first);
            all.trees.clear();
        });
        return made;
    }();
    return *trees;
}

// `path` is removed when this process exits normally, unless it is taken
// back with forget_at_exit before.
inline void remove_at_exit(const std::string& path)
{
    ScratchTrees& all = scratch_trees();
    std::lock_guard<std::mutex> guard(all.lock);
    all.trees.emplace_back(path, getpid());
}

inline void forget_at_exit(const std::string& path)
{
    ScratchTrees& all = scratch_trees();
    std::lock_guard<std::mutex> guard(all.lock);
    all.trees.erase(std::remove_if(all.trees.begin(), all.trees.end(),
                                   [&](const std::pair<std::string, pid_t>& tree) {
                                       return tree.first == path;
                                   }),
                    all.trees.end());
}

}  // namespace kado_test

#endif
