// The grammar parsers over arbitrary text: the first byte chooses the JSGF
// parser ('j') or the finite-state grammar parser (anything else); what
// they accept is turned into the grammar compiler's input over a small
// phone set whose dictionary knows every word of the grammar.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "grammar_front.h"
#include "phone_set_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16) return 0;
    std::string const text(reinterpret_cast<char const*>(data + 1), size - 1);
    kado_tools::WordGraph graph;
    std::string error;
    bool const ok = data[0] == 'j' ? kado_tools::ParseJsgf(text, graph, error)
                                   : kado_tools::ParseFsg(text, graph, error);
    if (!ok) {
        if (error.empty()) abort();
        return 0;
    }
    for (kado_tools::WordArc const& arc : graph.arcs)
        if (arc.from < 0 || arc.from >= graph.states || arc.to < 0 || arc.to >= graph.states)
            abort();
    if (graph.arcs.size() > 5000) return 0;
    static kado_tools::PhoneSet const phones = [] {
        kado_tools::PhoneSet p;
        std::string e;
        if (!p.read(kado_test::BuildPhoneSetFile(kado_test::PhoneSetLayout(), false), e)) abort();
        return p;
    }();
    std::string lexicon;
    for (std::string const& word : kado_tools::GraphWords(graph))
        lexicon += word + " A B\n";
    kado_tools::PronunciationDictionary dictionary;
    if (!dictionary.read(lexicon, error)) return 0;
    kado_tools::CompilerInput input;
    if (kado_tools::MakeCompilerInput(graph, phones, dictionary, input, error) &&
        input.grammar.empty())
        abort();
    return 0;
}
