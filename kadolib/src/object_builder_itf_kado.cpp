// The base classes of the object builders, and the handle that stands in
// for an object when the parameters reach no builder.
#include "object_builder_itf_kado.h"

#include "printf_kado.h"

namespace Kado {

ObjectBuilderItf::~ObjectBuilderItf() = default;

ObjectBuilderHandle::~ObjectBuilderHandle() = default;

namespace {

// The handle of an object that no builder could be asked for.
class MissingBuilderHandle : public ObjectBuilderHandle {
public:
    ParamSet* get_properties() const override { return nullptr; }
};

// The builder of such handles: its release deletes them (and its create,
// never reached through parameters, makes one more).
class MissingObjectBuilder : public ObjectBuilderItf {
public:
    ObjectBuilderHandle* create(std::string const& name, ParamSet const&, std::string const&,
                                bool) override
    {
        return MissingObjectBuilderHandleG(name);
    }
    bool release(ObjectBuilderHandle* handle) override
    {
        delete handle;
        return true;
    }
};

}  // namespace

ObjectBuilderHandle* MissingObjectBuilderHandleG(std::string const& key)
{
    static MissingObjectBuilder builderS;
    MissingBuilderHandle* handle = new MissingBuilderHandle();
    handle->builderM = &builderS;
    handle->errorInfoM.set_error((SPrintf("No object builder found under %s.") << key).str(),
                                 errorMissingObjectE, KADO_HERE);
    return handle;
}

}  // namespace Kado
