/*
 * Renders a grammar image as text by two routes, so that a test can compare the results as plain
 * strings. python_dump hands the bytes to a Python script, while reader_dump walks a graph already
 * laid over the same image and writes one line per item. The two texts must agree in line order,
 * field order and number format, so a change to one needs the same change in the other.
 * image_layout works on the raw bytes instead and derives where each section starts.
 */
#include "grammar_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "test_util.h"

namespace kado_test {

namespace {

// Nine significant digits are enough to tell distinct float values apart, so a difference in the
// last bit still shows in the text.
std::string g9(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

}  // namespace

// The script takes a path, so the image goes through a file whose temporary directory has to last
// until the script has run. A non-zero exit adds a non-fatal failure, and the calling test goes on
// with an empty string.
std::string python_dump(std::string const& image)
{
    TempDir dir;
    write_file(dir.file("image"), image);
    std::string dump;
    if (run_python("tools/grammar_image_dump.py", {dir.file("image")}, dump) != 0) {
        ADD_FAILURE() << "the Python decoder refused the image";
        return "";
    }
    return dump;
}

std::string reader_dump(Kado::ArcGraph& g, std::string const& image)
{
    std::string out = "magic " + image.substr(0, 8) + "\n";
    out += "header " + std::to_string(g.nstates()) + " " + std::to_string(g.nnull()) + " " +
           std::to_string(g.narcs()) + " " + std::to_string(g.narcbytes()) + " " +
           std::to_string(g.nfinals()) + " " + std::to_string(g.start_state()) + " " +
           std::to_string(g.reserved_word()) + " " + std::to_string(g.flex_bytes()) + "\n";
    int32_t const n = g.state_count();
    // The bound is inclusive because the table holds one entry more than there are states.
    for (int32_t s = 0; s <= n; ++s)
        out += "offset " + std::to_string(s) + " " + std::to_string(g.state_offset(s)) + "\n";
    for (int32_t s = 0; s < n; ++s) {
        // The do loop fetches an arc before it tests for the end, so a state for which first_arc
        // returns false must be skipped here.
        if (!g.first_arc(s)) continue;
        Kado::ArcGraphArc a;
        bool last;
        do {
            last = g.next_arc(a);
            uint32_t const w = static_cast<uint32_t>(a.arc);
            out += "arc " + std::to_string(s) + " " +
                   std::to_string(w & Kado::ArcGraph::kTargetMask) + " " +
                   std::to_string((w & Kado::ArcGraph::kWordExit) ? 1 : 0) + " " +
                   std::to_string(last ? 1 : 0) + " " + g9(a.weight) + " " +
                   std::to_string(a.label) + "\n";
        } while (!last);
    }
    for (int32_t i = 0; i < g.nfinals(); ++i)
        out += "final " + std::to_string(i) + " " + std::to_string(g.final_state(i)) + " " +
               g9(g.final_cost(i)) + "\n";
    for (int32_t k = 0; k < g.nnull(); ++k)
        out += "flexrun " + std::to_string(k) + " " + std::to_string(g.flex_count(k)) + " " +
               std::to_string(g.flex_start(k)) + "\n";
    for (int32_t i = 0; i < g.flex_record_count(); ++i) {
        Kado::FLexArc const f = g.flex_record(i);
        // word0 packs two fields, the low 24 bits and the high 8: 0x03000005 prints as 5, then 3.
        out += "flex " + std::to_string(i) + " " + std::to_string(f.word0 & 0xFFFFFF) + " " +
               std::to_string(f.word0 >> 24) + " " + std::to_string(f.target) + "\n";
    }
    LexVocabAPI const& v = *g.lexvocab();
    int32_t words[16];
    std::memcpy(words, &v.header(), sizeof words);
    out += "vocab";
    for (int32_t w : words)
        out += " " + std::to_string(w);
    out += "\n";
    for (int32_t j = 0; j < v.lexeme_count(); ++j) {
        int32_t const index = v.baseform_index(j);
        int32_t const phones = v.baseform_length(index);
        out += "lexeme " + std::to_string(j) + " " + std::to_string(v.is_transparent(j) ? 1 : 0) +
               " " + std::to_string(v.spelling_offset(j)) + " " + std::to_string(index) + " " +
               std::to_string(phones);
        for (int32_t p = 0; p < phones; ++p)
            out += " " + std::to_string(v.baseform_phone(index, p));
        out += std::string(" ") + v.spelling_of(j) + "\n";
    }
    if (image.compare(0, 8, "VITIMGM0") == 0) {
        for (int32_t i = 0; i < g.reentry_state_count(); ++i)
            out += "reentry_state " + std::to_string(i) + " " + std::to_string(g.reentry_state(i)) +
                   "\n";
        for (int32_t i = 0; i < g.reentry_offset_count(); ++i)
            out += "reentry_offset " + std::to_string(i) + " " +
                   std::to_string(g.reentry_offset(i)) + "\n";
        out += "garbage_lexeme " + std::to_string(g.garbage_lexeme()) + "\n";
    }
    return out;
}

// Each position builds on the one before, and the counts m and k are read at positions just
// computed, so the order of the statements matters. With n = 4, a = 40, f = 1, m = 2 and k = 1,
// offsets is 1104, finals 1128, costs 1136, flexCount 1140, counts 1164, starts 1172 and vocab
// 1180.
ImageLayout image_layout(std::string const& image)
{
    ImageLayout l;
    l.nstates = image_i32(image, 1024);
    l.n = l.nstates + image_i32(image, 1028);
    int32_t const a = image_i32(image, 1036);
    int32_t const f = image_i32(image, 1040);
    l.offsets = 1064 + static_cast<size_t>(a);
    l.finals = l.offsets + 4 * (static_cast<size_t>(l.n) + 1) + 4;
    l.costs = l.finals + 4 * static_cast<size_t>(f) + 4;
    l.flexCount = l.costs + 4 * static_cast<size_t>(f);
    l.flexArcs = l.flexCount + 4;
    size_t const m = static_cast<size_t>(image_i32(image, l.flexCount));
    l.counts = l.flexArcs + 8 * m + 4;
    size_t const k = static_cast<size_t>(image_i32(image, l.counts - 4));
    l.starts = l.counts + 4 * k + 4;
    l.vocabLength = l.starts + 4 * k;
    l.vocab = l.vocabLength + 4;
    l.garbage = l.vocab + static_cast<size_t>(image_i32(image, l.vocabLength));
    return l;
}

}  // namespace kado_test
