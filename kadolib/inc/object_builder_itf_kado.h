// Object builders: the modules' one way to model objects.  A module asks
// ObjectBuilderCreateG for an object by name and type; the builder named by
// its parameters (default "package") hands out a handle on the object's
// packed bytes, and the module gives the handle back with
// ObjectBuilderReleaseG once it no longer uses views of them.
#ifndef KADO_OBJECT_BUILDER_ITF_KADO_H
#define KADO_OBJECT_BUILDER_ITF_KADO_H

#include <string>

#include "error_kado.h"
#include "param_set_kado.h"

namespace Kado {

class ObjectBuilderHandle;

// A source of model objects.  Builders make and delete their handles; a
// caller never deletes one.
class ObjectBuilderItf {
public:
    virtual ~ObjectBuilderItf();
    // A handle on the object name of the given type, resolved in params;
    // also when the object cannot be made (then fail() is true and the
    // handle's error record says why).  With share set the bytes may be seen
    // by other holders too; otherwise they are the caller's own copy.
    virtual ObjectBuilderHandle* create(std::string const& name, ParamSet const& params,
                                        std::string const& type, bool share) = 0;
    // Ends the caller's hold on the handle.
    virtual bool release(ObjectBuilderHandle* handle) = 0;
};

// The base of every handle.  While fail() is false, get_data() points to
// get_size() bytes of one packed object that stay valid until the handle is
// released.
class ObjectBuilderHandle {
public:
    ObjectBuilderHandle() : builderM(nullptr) {}
    ObjectBuilderHandle(ObjectBuilderHandle const&) = delete;
    ObjectBuilderHandle& operator=(ObjectBuilderHandle const&) = delete;
    virtual ~ObjectBuilderHandle();

    virtual char* get_data() const { return nullptr; }
    virtual int get_size() const { return 0; }
    virtual bool fail() const { return true; }
    // A parameter set that describes the object (may be null).
    virtual ParamSet* get_properties() const = 0;

    ErrorInfo const& get_error_info() const { return errorInfoM; }

    // The builder that made the handle (not owned).
    ObjectBuilderItf* builderM;
    // Why the object was not made.
    ErrorInfo errorInfoM;
};

// The type text of the builder entries in parameter sets.
constexpr char const* kObjectBuilderTypeKado = "Kado::ObjectBuilderItf*";

// A failed handle for a parameter set that reaches no builder under key;
// its error (code 3) names the key.  It is released like any other handle.
ObjectBuilderHandle* MissingObjectBuilderHandleG(std::string const& key);

// The object name of the given type from the builder that params select:
// "builder_type" (default "package") followed by ".object_builder" names a
// pointer entry of type "Kado::ObjectBuilderItf*".  Returns a handle also
// when the object cannot be made; the caller tests fail().
inline ObjectBuilderHandle* ObjectBuilderCreateG(std::string const& name, ParamSet const& params,
                                                 std::string const& type, bool share)
{
    std::string const key = params.find_string("builder_type", "package") + ".object_builder";
    ObjectBuilderItf* builder =
        static_cast<ObjectBuilderItf*>(params.find_ptr(key, kObjectBuilderTypeKado, nullptr));
    if (!builder) {
        // An ERROR record of the default logger.
        LogExceptionSubG("We have a problem.", KADO_HERE);
        return MissingObjectBuilderHandleG(key);
    }
    ObjectBuilderHandle* handle = builder->create(name, params, type, share);
    KADO_ASSERT(handle);
    KADO_ASSERT(handle->builderM == builder);
    return handle;
}

// Gives a handle back to its builder.  A null handle: true.  A handle
// without builder: logged, false, and the handle stays alive.
inline bool ObjectBuilderReleaseG(ObjectBuilderHandle* handle)
{
    if (!handle) return true;
    if (!handle->builderM) {
        LogExceptionSubG("Invalid value of ObjectBuilder in the handle", KADO_HERE);
        return false;
    }
    return handle->builderM->release(handle);
}

}  // namespace Kado

#endif
