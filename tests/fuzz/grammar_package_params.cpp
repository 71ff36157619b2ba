// Arbitrary bytes as a grammar package read by the bridge
// (get_params_from_old_package), in a block of their exact size: nothing may
// be read outside it.  Odd first bytes edit a valid package of each kind
// (graph, stack vocabulary, finite-state grammar) instead.  The same bytes
// as a file go through Define_Grammar of a bridge over the scripted engine,
// which is destroyed after each input: nothing may leak or be released
// twice, and the language handed back fits its buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine_package.h"
#include "grammar_package.h"
#include "kado_log_capture.h"
#include "kadolx_bridge.h"
#include "lxgp.h"
#include "param_set_kado.h"
#include "resolve.h"
#include "scripted_asr_engine.h"
#include "shared_file_image.h"

namespace {

std::string bgf()
{
    std::string image, error;
    if (!kado_tools::WriteBinaryGrammar("language EnUs;\n<r> = alpha | beta;\n", true, image,
                                        error))
        std::abort();
    return image;
}

std::string package(const std::vector<kado_tools::PackageMember>& members)
{
    std::string image, error;
    if (!kado_tools::WritePackage(members, image, error)) std::abort();
    return image;
}

std::vector<std::string> bases()
{
    const std::string vid =
        "Vocabulary:\n    Word-Nums = [wn]\n    Baseform-Nums = [bn]\n    Word-Flags = [bn]\n"
        "    Word-Spellings = [sp]\n    Number-Language-Models = 1\n    Language-Models = M\n"
        "M:\n    Language-Model-Type = n\n    LM-nGram-Index = [sp]\n    LM-nGram-Data = [sp]\n"
        "    LM-Class-of-Word = [wn]\n    LM-Class-Size = [cs]\n    LM-Lambdas = [la]\n"
        "Default-Externals:\n    e = [ext]\n";
    const std::string fsg = package({{"bgf", bgf()},
                                     {"fsg", "F"},
                                     {"bof", ""},
                                     {"pbc", ""},
                                     {"fmc", ""},
                                     {"l2w", ""},
                                     {"tlb", ""}});
    return {
        package({{"bgf", bgf()}, {"fsm", "GRAPH"}}),
        package({{"bgf", bgf()},
                 {"vid", vid},
                 {"bof", "OF"},
                 {"pbc", "BC"},
                 {"fmc", ""},
                 {"wn", std::string("\x01\x00\x02\x00", 4)},
                 {"bn", std::string(8, '\0')},
                 {"sp", "a\0b\0"},
                 {"cs", std::string("\x00\x00\xfe\xff", 4)},
                 {"la", std::string(12, '\x01')},
                 {"ext", fsg}}),
        fsg,
    };
}

KadoLxEngineMade makeScripted(Kado::AsrEngine::Callbacks* callbacks)
{
    auto* engine = new kado_test::ScriptedAsrEngine(callbacks);
    KadoLxEngineMade made;
    made.engine = engine;
    made.error = &engine->errorInfo;
    return made;
}

// A folder of this process with the task package and the grammar file.
struct Files {
    std::string dir, task, grammar;
    Files()
    {
        char pattern[] = "/tmp/fuzz_grammar_package_XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        task = dir + "/task.pkg";
        grammar = dir + "/g.pkg";
        Kado::ParamSet description;
        description.insert("language", "EnUs");
        kado_test::PackageImage image = kado_test::PackageImage::Make(description, false);
        write(task, std::string(image.data(), image.size()));
    }
    ~Files()
    {
        std::remove(task.c_str());
        std::remove(grammar.c_str());
        rmdir(dir.c_str());
    }
    static void write(const std::string& path, const std::string& bytes)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
};

void defineThroughBridge(const std::string& bytes)
{
    static Files files;
    Files::write(files.grammar, bytes);
    kadolxEngineFactory = makeScripted;
    {
        KadoLxEngineWrapper bridge;
        if (!bridge.initialize(files.task.c_str(), "", "EnUs", nullptr, "")) std::abort();
        char language[KADOLX_LANGUAGE_SIZE] = "";
        bridge.Define_Grammar("g", files.grammar.c_str(), 1, language, 0);
        if (std::strlen(language) >= size_t(KADOLX_LANGUAGE_SIZE)) std::abort();
    }
    kadolxEngineFactory = MakeKadoLxEngine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<std::string> kBases = bases();
    static const bool kLogger = (kado_test::ensure_master_logger(), true);
    (void)kLogger;
    std::string bytes;
    if (size > 0 && (data[0] & 1)) {
        bytes = kBases[(size > 1 ? data[1] : 0) % kBases.size()];
        for (size_t i = 2; i + 2 < size && !bytes.empty(); i += 3)
            bytes[(size_t(data[i]) << 8 | data[i + 1]) % bytes.size()] = char(data[i + 2]);
    } else {
        bytes.assign(reinterpret_cast<const char*>(data), size);
    }
    // The exact size, so that a read past the end is seen.
    std::unique_ptr<char[]> block(new char[bytes.size() ? bytes.size() : 1]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    SharedFileImage image(static_cast<int>(bytes.size()), block.get());
    Kado::ParamSet params;
    std::unique_ptr<Resolve> vid;
    get_params_from_old_package(&image, params, "/nonexistent/g.pkg", "g", vid);
    std::vector<void*> handles;
    for (Kado::ParamIter it(params); it; ++it)
        if (it.get_name().compare(0, 13, "parse_handle.") == 0)
            handles.push_back(params.find_ptr(it.get_name(), "void*", nullptr));
    for (void* h : handles)
        lxgpClose(h);
    defineThroughBridge(bytes);
    return 0;
}
