// Writer of compiled grammar buffers and grammar vocabulary packages.
#include "grammar_package_writer.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "vocabulary_package_writer.h"

namespace kado_tools {

namespace {

// Overwrites four bytes in the machine's byte order; they must already exist, as the buffer is not
// grown here.
void PutI32(std::vector<unsigned char>& b, size_t at, int32_t v)
{
    std::memcpy(b.data() + at, &v, 4);
}
void AddI32(std::vector<unsigned char>& b, int32_t v)
{
    b.resize(b.size() + 4);
    PutI32(b, b.size() - 4, v);
}
void AddI16(std::vector<unsigned char>& b, int16_t v)
{
    b.resize(b.size() + 2);
    std::memcpy(b.data() + b.size() - 2, &v, 2);
}

}  // namespace

// Word ids are 0 for the empty word, 1 to n for the spellings in byte order and n + 1 for silence.
// With "no" and "yes" these are 1 and 2, and silence is 3; an unknown word gives -1.
int GrammarBuffer::word(std::string const& spelling) const
{
    if (spelling.empty()) return 0;
    if (spelling == "<silence>") return int(spellings.size()) + 1;
    for (size_t k = 0; k < spellings.size(); ++k)
        if (spellings[k] == spelling) return int(k) + 1;
    return -1;
}

// Builds the sections apart, joins them behind a 64-byte header and applies the flaw last, to a
// finished buffer. The flaws in arcs patch the first arc after sorting, so the shape needs at
// least one; state_index_out needs a state.
GrammarBuffer WriteGrammarBuffer(GrammarShape const& shape, GrammarFlaw flaw)
{
    GrammarBuffer out;
    std::set<std::string> names(shape.extra_words.begin(), shape.extra_words.end());
    for (GrammarArc const& a : shape.arcs)
        names.insert(a.word);
    // These two have fixed ids outside the spelling list, so they must not take a place in it.
    names.erase("");
    names.erase("<silence>");
    out.spellings.assign(names.begin(), names.end());  // byte order
    int const n = int(out.spellings.size());

    std::vector<GrammarArc> arcs = shape.arcs;
    // The state index needs the arcs grouped by source state. Within a state they follow word id,
    // the empty word first and silence last, and equal arcs keep their given order.
    std::stable_sort(arcs.begin(), arcs.end(), [&](GrammarArc const& a, GrammarArc const& b) {
        if (a.from != b.from) return a.from < b.from;
        return out.word(a.word) < out.word(b.word);
    });

    // Section A.
    std::vector<unsigned char> a;
    if (shape.has_option) AddI32(a, shape.option_word);
    // Section B.
    std::vector<unsigned char> b;
    AddI32(b, shape.states);
    size_t at = 0;
    // Each state stores the index of its first arc, and the arc total closes the list. Three
    // states with arcs from 0, 0 and 2 give 0 2 2 and then 3: state 1 has no arcs, so it starts
    // where state 2 does.
    for (int s = 0; s < shape.states; ++s) {
        while (at < arcs.size() && arcs[at].from < s)
            ++at;
        AddI32(b, int32_t(at));
    }
    AddI32(b, int32_t(arcs.size()));
    std::string const version = shape.version.size() == 2 ? shape.version
                                : shape.wide              ? "03"
                                                          : "02";
    // A server shape has narrow arcs even when wide is set; there the version text, not the width,
    // decides on the tag table.
    bool const wideArcs = shape.wide && !shape.server;
    bool const tagTable = shape.server ? version != "03" : !shape.wide;
    size_t const firstArc = b.size();
    for (GrammarArc const& arc : arcs) {
        int const w = out.word(arc.word);
        // A wide arc takes 16 bytes and a narrow one 8, and the order differs too: the narrow form
        // puts the score before the tag.
        if (wideArcs) {
            AddI32(b, w);
            AddI32(b, arc.next);
            AddI32(b, arc.tag);
            AddI16(b, 0);
            AddI16(b, int16_t(arc.score));
        } else {
            AddI16(b, int16_t(uint16_t(w)));
            AddI16(b, int16_t(uint16_t(arc.next)));
            AddI16(b, int16_t(arc.score));
            AddI16(b, int16_t(uint16_t(arc.tag)));
        }
    }
    if (tagTable) {
        AddI32(b, int32_t(shape.tags.size()));
        for (int32_t t : shape.tags)
            AddI32(b, t);
    }
    // Section D.
    std::vector<unsigned char> d;
    for (std::string const& s : out.spellings) {
        d.insert(d.end(), s.begin(), s.end());
        d.push_back(0);
    }

    int const header = 64;
    std::vector<unsigned char>& bytes = out.bytes;
    bytes.assign(size_t(header), 0);
    // These offsets must follow the order in which the sections are appended below.
    out.section_b = size_t(header) + a.size();
    out.section_d = out.section_b + b.size();
    int32_t const total = int32_t(out.section_d + d.size());
    PutI32(bytes, 0, total);
    std::memcpy(bytes.data() + 8, "SACOVR", 6);
    std::memcpy(bytes.data() + 14, version.data(), 2);
    PutI32(bytes, 16, header);
    PutI32(bytes, 24, int32_t(a.size()));
    PutI32(bytes, 28, shape.has_option ? 1 : 0);
    PutI32(bytes, 32, int32_t(b.size()));
    PutI32(bytes, 48, int32_t(d.size()));
    PutI32(bytes, 52, n);
    bytes.insert(bytes.end(), a.begin(), a.end());
    bytes.insert(bytes.end(), b.begin(), b.end());
    bytes.insert(bytes.end(), d.begin(), d.end());

    size_t const arc0 = out.section_b + firstArc;
    switch (flaw) {
        case GrammarFlaw::none:
            break;
        case GrammarFlaw::header_63:
            PutI32(bytes, 16, 63);
            break;
        case GrammarFlaw::bad_magic:
            // Byte 13 is the last letter of the magic that starts at byte 8.
            bytes[13] = 'X';
            break;
        case GrammarFlaw::section_c_entries:
            PutI32(bytes, 44, 1);
            break;
        case GrammarFlaw::next_state_out:
            // States count from 0, so the number of states is the first value out of range.
            if (wideArcs)
                PutI32(bytes, arc0 + 4, shape.states);
            else
                std::memcpy(bytes.data() + arc0 + 2, &shape.states, 2);
            break;
        case GrammarFlaw::word_out: {
            // Silence has the highest id, n + 1, so this is the first id past it.
            int32_t const w = n + 2;
            if (wideArcs)
                PutI32(bytes, arc0, w);
            else
                std::memcpy(bytes.data() + arc0, &w, 2);
            break;
        }
        case GrammarFlaw::state_index_out:
            // Skips the state count to reach the last state's first-arc index, and sets it one
            // past the closing arc total.
            PutI32(bytes, out.section_b + 4 + 4 * size_t(shape.states - 1),
                   int32_t(arcs.size()) + 1);
            break;
        case GrammarFlaw::negative_section:
            PutI32(bytes, 56, -4);
            break;
        case GrammarFlaw::spelling_off:
            PutI32(bytes, 52, n + 1);
            break;
    }
    return out;
}

// Numbers the lexemes, one per pronunciation, in word order with silence last. l2w maps a lexeme
// to its word and tlb to its pronunciation; both grow together and start with a placeholder for
// lexeme 0. If "no" has one pronunciation, "yes" two and silence none, l2w becomes 0 1 2 2 3.
void GrammarPackage::load(
    GrammarShape const& shape,
    std::map<std::string, std::vector<std::vector<unsigned char>>> const& pronunciations, int pool,
    int phoneCount, int silencePhone, std::string const& fileName, GrammarFlaw flaw)
{
    buffer = WriteGrammarBuffer(shape, flaw);
    int const n = int(buffer.spellings.size());
    tlb = {-1};
    l2w = {0};
    std::vector<Pronunciation> prons;
    std::vector<TreeEntry> entries;
    for (int w = 1; w <= n + 1; ++w) {
        std::string const spelling = w <= n ? buffer.spellings[size_t(w - 1)] : "<silence>";
        auto found = pronunciations.find(spelling);
        if (found == pronunciations.end()) continue;
        for (auto const& phones : found->second) {
            int const lexeme = int(l2w.size());
            l2w.push_back(w);
            // The low 20 bits hold the pronunciation's index in the pool, the bits above them the
            // pool number: index 2 in pool 1 is 1048578.
            tlb.push_back(int32_t((pool << 20) | int(prons.size())));
            prons.push_back({spelling, "", phones});
            // A pronunciation without phones keeps its lexeme but gets no path in the tree.
            if (!phones.empty()) entries.push_back({lexeme, phones});
        }
    }
    // Silence gets a closing lexeme even without a pronunciation, with -1 in tlb. This comes
    // before the tree is built, as the tree is given the lexeme count.
    if (l2w.back() != n + 1) {
        l2w.push_back(n + 1);
        tlb.push_back(-1);
    }
    tree = FmTreeWords(entries, int(l2w.size()), phoneCount, silencePhone);

    PoolPackageOptions poolOptions;
    poolOptions.file_prefix = fileName;
    pool_package.load(prons, poolOptions);
    params = pool_package.params;
    params.insert("package_type", "fsg_stack");
    params.insert("file_name", fileName);
    // The set is given bare addresses, with lengths in bytes under separate keys, so the vectors
    // must be complete by now and must not be resized while params is in use.
    params.insert("fsg.data", "void*", static_cast<void const*>(buffer.bytes.data()));
    params.insert("fsg.length", int(buffer.bytes.size()));
    params.insert("tlb.data", "int*", tlb.data());
    params.insert("tlb.length", int(tlb.size() * 4));
    params.insert("l2w.data", "int*", l2w.data());
    params.insert("l2w.length", int(l2w.size() * 4));
    if (!tree.empty()) {
        params.insert("fmc.data", "int*", tree.data());
        params.insert("fmc.length", int(tree.size() * 4));
    }
}

}  // namespace kado_tools
