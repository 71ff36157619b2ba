// The package object builder: handles on the bytes of package components.
#include "package_object_builder_kado.h"

#include <cstring>

#include "printf_kado.h"

namespace Kado {

PackageObjectHandle::~PackageObjectHandle() = default;

PackageObjectBuilder::~PackageObjectBuilder() = default;

ObjectBuilderHandle* PackageObjectBuilder::create(std::string const& name, ParamSet const& params,
                                                  std::string const&, bool share)
{
    // A handle is returned on failure too, with the reason in its errorInfoM, so the caller must
    // release it in either case.
    PackageObjectHandle* handle = new PackageObjectHandle();
    handle->builderM = this;
    std::string const keyData = name + ".data";
    std::string const keyLength = name + ".length";
    if (!params.find(keyData) || !params.find(keyLength)) {
        handle->errorInfoM.set_error(
            (SPrintf("Missing package information %s or %s.") << keyData << keyLength).str(),
            errorMissingObjectE, KADO_HERE);
        return handle;
    }
    void* data = nullptr;
    int length = 0;
    // Both keys exist here, so a failure means a value of the wrong type; it is reported as bad
    // content, not as a missing object.
    if (!params.find(keyData, "void*", data, true) || !params.find(keyLength, length, true)) {
        handle->errorInfoM.set_error(
            (SPrintf("Invalid package information %s or %s.") << keyData << keyLength).str(),
            errorBadContentE, KADO_HERE);
        return handle;
    }
    if (length < 0) {
        handle->errorInfoM.set_error(
            (SPrintf("Invalid package object length %d under %s.") << length << keyLength).str(),
            errorBadContentE, KADO_HERE);
        return handle;
    }
    handle->iSizeM = length;
    handle->ppsPropertiesM = new ParamSet();
    handle->fSharedM = share;
    if (share) {
        // A shared handle points straight at the caller's bytes, which must stay in place as long
        // as the handle is used.
        handle->pchDataM = static_cast<char*>(data);
    } else {
        handle->pchDataM = new char[static_cast<size_t>(length)];
        // With length 0 the copy is skipped, so data may then be null.
        if (length > 0) std::memcpy(handle->pchDataM, data, static_cast<size_t>(length));
    }
    // Set last: release frees the data and properties only of a handle that got this far.
    handle->fValidM = true;
    return handle;
}

bool PackageObjectBuilder::release(ObjectBuilderHandle* handle)
{
    if (!handle) return true;
    PackageObjectHandle* own = dynamic_cast<PackageObjectHandle*>(handle);
    KADO_ASSERT(own);
    if (own->fValidM) {
        // Shared bytes belong to the caller and are only forgotten here, not deleted.
        if (!own->fSharedM) delete[] own->pchDataM;
        own->pchDataM = nullptr;
        delete own->ppsPropertiesM;
        own->ppsPropertiesM = nullptr;
        own->iSizeM = 0;
        own->fValidM = false;
    }
    delete own;
    return true;
}

}  // namespace Kado
