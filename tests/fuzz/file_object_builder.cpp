// Model object files come from configuration the server does not check: the
// file builder must refuse a damaged file or pack it into a blob that its
// consumers' bounded unpacking reads exactly.  The input is written to a
// file, which is asked for as every object type whose file has a body of
// its own kind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bsftrans_treenode_kado.h"
#include "file_object_builder_kado.h"
#include "matrix_kado.h"
#include "param_set_kado.h"
#include "scratch_tree.h"
#include "vector_kadolx.h"

namespace {

void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

// The file the inputs are written to; removed at exit.
std::string const& InputFile()
{
    static std::string const name = [] {
        char const* dir = std::getenv("TMPDIR");
        std::string n = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_file_object_builder." +
                        std::to_string(getpid());
        kado_test::remove_at_exit(n);
        return n;
    }();
    return name;
}

// Unpacks the parts in order with the bounded form; every part must be
// read and the parts must cover the blob exactly.
class Walk {
public:
    explicit Walk(Kado::ObjectBuilderHandle const* h)
        : pM(h->get_data()), leftM(h->get_size()), okM(h->get_size() >= 0)
    {}

    template <class C>
    Walk& part()
    {
        C container;
        int const used = okM ? Kado::unpack_memory_kado(container, pM, leftM) : -1;
        okM = used > 0 && used <= leftM;
        if (okM) {
            pM += used;
            leftM -= used;
        }
        return *this;
    }
    Walk& scalar()
    {
        okM = okM && leftM >= 4;
        if (okM) {
            pM += 4;
            leftM -= 4;
        }
        return *this;
    }
    bool exact() const { return okM && leftM == 0; }

private:
    char const* pM;
    int64_t leftM;
    bool okM;
};

bool Consumed(char const* type, Kado::ObjectBuilderHandle const* h)
{
    std::string const t = type;
    Walk w(h);
    if (t == "vector_bsftrans_treenode") return w.part<KadoLx::vector<Kado::TreeNode>>().exact();
    if (t == "FmllrPrior")
        return w.scalar()
            .part<KadoLx::vector<float>>()
            .part<KadoLx::vector<float>>()
            .part<KadoLx::vector<float>>()
            .exact();
    if (t == "FmllrStats")
        return w.scalar().part<Kado::Matrix<float>>().part<Kado::Matrix<float>>().exact();
    if (t == "ExpModel") return w.part<KadoLx::vector<int>>().part<Kado::Matrix<float>>().exact();
    return w.part<Kado::Matrix<float>>().exact();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream os(InputFile().c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
        os.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
        if (!os.good()) return 0;
    }
    static Kado::FileObjectBuilder builder;
    Kado::ParamSet params;
    params.insert("model_file", InputFile());
    for (char const* type :
         {"vector_bsftrans_treenode", "FmllrPrior", "FmllrStats", "ExpModel", "matrix_float"}) {
        for (bool share : {true, false}) {
            Kado::ObjectBuilderHandle* h = nullptr;
            try {
                h = builder.create("model_file", params, type, share);
            } catch (std::runtime_error const&) {
                // A file that ends inside a count or inside values read one
                // by one: nothing may be cached.
                Check(builder.cache_size() == 0);
                continue;
            }
            Check(h != nullptr);
            if (!h->fail()) {
                Check(h->get_data() != nullptr && h->get_properties() != nullptr);
                Check(Consumed(type, h));
            } else {
                Check(h->get_data() == nullptr && h->get_error_info().is_error());
            }
            builder.release(h);
            Check(builder.cache_size() == 0);
        }
    }
    return 0;
}
