// The engine-state package: vectors and matrices as named components,
// scalars and the language as parameter text.
#include "engine_state_package_kado.h"

#include <deque>
#include <memory>
#include <vector>

#include "matrix_kado.h"
#include "packagemngr_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// The blob of one packed object and the name it goes under; the package
// builder refers to both until the image is written.
struct Component {
    std::string name;
    std::unique_ptr<char[]> blob;
    int size = 0;
};

// Asks for the packed size first, allocates exactly that much and then writes; the assertion holds
// the two library functions to the same byte count.
template <class C>
void Pack(C& object, Component& component)
{
    component.size = size_memory_kado(object);
    component.blob.reset(new char[static_cast<size_t>(component.size)]);
    int const nb = pack_memory_kado(object, component.blob.get());
    KADO_ASSERT(nb == component.size);
}

}  // namespace

// Splits the key of a state entry at its last dot and lets the type after it choose the form: the
// pointer types become binary components, while int, float and char join one scalar set. On
// success data points into bufferM, which the next call refills, so the image must be used or
// copied before then. On a bad key the call returns false and leaves data and size untouched.
bool EngineStatePackage::create(ParamSet const& state, std::string const& language, char*& data,
                                int& size)
{
    PackageBuilder builder;
    PackageBuilder* root = builder._addComponent("AAAA", nullptr, 0, true, false);
    // One byte is added for the terminating zero, so "En_US" is stored as 6 bytes.
    root->_addComponent("INST", language.c_str(), static_cast<int>(language.size() + 1), false,
                        true);
    // A deque leaves its elements in place when it grows at the end. The builder holds raw
    // pointers to the blobs and names, and a growing vector would move the strings.
    std::deque<Component> components;
    ParamSet scalars;
    for (ParamIter it = state.begin(); it != state.end(); ++it) {
        std::string const& key = it.get_name();
        // A name may hold dots itself: "a.b.int" gives the name "a.b" and the type "int".
        size_t const dot = key.rfind('.');
        if (dot == std::string::npos) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("key (%s) cannot be parsed properly. No \".\" was found in the "
                                   "key string.")
                               << key,
                           errorGenericE);
            return false;
        }
        std::string const name = key.substr(0, dot);
        std::string const type = key.substr(dot + 1);
        char const* pointerType = nullptr;
        if (type == "vector_float_ptr")
            pointerType = "Kado::vector<float>*";
        else if (type == "vector_int_ptr")
            pointerType = "Kado::vector<int>*";
        else if (type == "matrix_float_ptr")
            pointerType = "Kado::Matrix<float>*";
        if (pointerType) {
            // The result is untyped, so the casts below rest on the type name passed here.
            void* pointer = state.find_ptr_must(key, pointerType);
            if (!pointer) {
                KADO_SET_ERROR(errorInfoM,
                               SPrintf("Key (%s) holds no pointer of type %s.")
                                   << key << pointerType,
                               errorGenericE);
                return false;
            }
            components.emplace_back();
            Component& component = components.back();
            component.name = name;
            if (type == "vector_float_ptr")
                Pack(*static_cast<KadoLx::vector<float>*>(pointer), component);
            else if (type == "vector_int_ptr")
                Pack(*static_cast<KadoLx::vector<int>*>(pointer), component);
            else
                Pack(*static_cast<Matrix<float>*>(pointer), component);
            root->addComponent("AAAA", component.blob.get(), component.size,
                               component.name.c_str());
        } else if (type == "int" || type == "float" || type == "char") {
            scalars.insert(name, it.get_value());
        } else {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Unknown key type (%s) for key (%s) and name (%s).")
                               << type << key << name,
                           errorGenericE);
            return false;
        }
    }
    scalars.insert("language", language);
    root->addParam(scalars, nullptr);

    // Taken once the components and the parameter text are all in, since it fixes the buffer that
    // dump() fills.
    int const bytes = builder.size();
    if (bufferM.resize(static_cast<size_t>(bytes), 0) != 0) throw std::bad_alloc();
    builder.dump(bufferM.data(), bytes);
    data = bufferM.data();
    size = bytes;
    return true;
}

}  // namespace Kado
