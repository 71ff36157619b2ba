// Stanza parser and writer on arbitrary bytes: as a text in memory, and as a
// file (plain or scrambled) that is changed, written back and read again
// whole: the tree after the changes is the tree the file reads back as.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "stanza.h"

namespace {

// Walks the whole tree through every lookup.
void walk(Stanza& s)
{
    int stanzas = s.Num_Stanzas();
    for (int n = -1; n <= stanzas; ++n) {
        const char* name = s.Stanza_Name(n);
        int tags = name ? s.Num_Tags(name) : -1;
        for (int i = -1; i <= tags + 1; ++i) {
            const char* tag = name ? s.Tag_Name(name, i) : nullptr;
            if (name && tag) (void)s.Get(name, tag);
            (void)s.Get(n, i);
            if (tag) (void)s.Get(n, tag);
            if (name) (void)s.Get(name, i);
        }
    }
}

// The tree by position: each stanza's name and its tags' names and values.
// A tag's name is read through its stanza's name, so only for the first
// stanza of a name; the others keep their values alone.
struct Tree {
    struct Node {
        std::string name;
        std::vector<std::pair<std::string, std::string>> tags;
    };
    std::vector<Node> stanzas;
};

Tree treeOf(Stanza& s)
{
    Tree tree;
    for (int n = 0;; ++n) {
        const char* name = s.Stanza_Name(n);
        if (!name) break;
        Tree::Node node;
        node.name = name;
        bool first = *name != '\0';
        for (int earlier = 0; first && earlier < n; ++earlier)
            if (std::strcmp(s.Stanza_Name(earlier), name) == 0) first = false;
        for (int i = 0;; ++i) {
            const char* value = s.Get(n, i);
            if (!value) break;
            const char* tag = first ? s.Tag_Name(name, i) : nullptr;
            node.tags.emplace_back(tag ? tag : "", value);
        }
        tree.stanzas.push_back(std::move(node));
    }
    return tree;
}

bool operator==(const Tree::Node& a, const Tree::Node& b)
{
    return a.name == b.name && a.tags == b.tags;
}

const std::string& scratchFile()
{
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        return std::string(base && *base ? base : "/tmp") + "/kado-fuzz-stanza-" +
               std::to_string(getpid());
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    {
        Stanza s("fuzz");
        s.open("buffer", (int)size, text);
        walk(s);
    }

    const std::string& path = scratchFile();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        bool written = false;
        Tree expected;
        {
            Stanza s("fuzz");
            if (s.open(path.c_str(), O_RDWR) == 0) {
                walk(s);
                expected = treeOf(s);
                const char* first = s.Stanza_Name(0);
                const char* tag = first ? s.Tag_Name(first, 0) : nullptr;
                if (first && tag) s.Set(first, tag, "x:y = z");
                if (first) s.Delete_Stanza(first);
                // A name and a value from the input's first bytes: taken
                // only when the file reads them back.  The blanks after a
                // name and before a value are dropped on reading (callers
                // line the signs up with them), so they are not given.
                const char* const blanks = " \t\v\f";
                std::string raw(text, size < 24 ? size : 24);
                std::string name = raw.c_str();
                while (!name.empty() && std::strchr(blanks, name.back()))
                    name.pop_back();
                const char* value = raw.c_str() + (raw.size() > 8 ? 8 : 0);
                value += std::strspn(value, blanks);
                (void)s.Set("Fuzz", name.c_str(), value);
                written = s.Set("Fuzz", "Tag", "value") == 0;
                // What the tree holds after the changes reads back whole.
                if (written) expected = treeOf(s);
                written = s.close() == 0 && written;
            }
        }
        {
            // What was written reads back.
            Stanza s("fuzz");
            if (s.open(path.c_str(), 0) == 0) walk(s);
            if (written) {
                const char* value = s.Get("Fuzz", "Tag");
                if (value == nullptr || std::strcmp(value, "value") != 0) __builtin_trap();
                Tree again = treeOf(s);
                if (again.stanzas.size() != expected.stanzas.size()) __builtin_trap();
                for (size_t n = 0; n < again.stanzas.size(); ++n)
                    if (!(again.stanzas[n] == expected.stanzas[n])) __builtin_trap();
            }
        }
        std::remove(path.c_str());
        std::remove((path + "~").c_str());
    }
    return 0;
}
