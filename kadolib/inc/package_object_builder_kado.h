// The package object builder: serves model objects out of a package image
// in memory, through the entries name + ".data" (a "void*" pointer) and
// name + ".length" (the byte count) that the package manager's extractParam
// made for each component of the image.
#ifndef KADO_PACKAGE_OBJECT_BUILDER_KADO_H
#define KADO_PACKAGE_OBJECT_BUILDER_KADO_H

#include <string>

#include "object_builder_itf_kado.h"

namespace Kado {

// A handle on the bytes of one package component: inside the image when
// shared, else the handle's own copy.
class PackageObjectHandle : public ObjectBuilderHandle {
public:
    PackageObjectHandle()
        : pchDataM(nullptr), iSizeM(0), fSharedM(false), fValidM(false), ppsPropertiesM(nullptr)
    {}
    // Frees only the base's error record: the copy and the properties go
    // with release.
    ~PackageObjectHandle() override;

    char* get_data() const override { return pchDataM; }
    int get_size() const override { return iSizeM; }
    bool fail() const override { return !fValidM; }
    ParamSet* get_properties() const override { return ppsPropertiesM; }

    char* pchDataM;
    int iSizeM;
    bool fSharedM;             // pchDataM points into the image (not owned)
    bool fValidM;              // the object was found
    ParamSet* ppsPropertiesM;  // owned; an empty set
};

class PackageObjectBuilder : public ObjectBuilderItf {
public:
    ~PackageObjectBuilder() override;
    // The type is not looked at: the caller's unpacking decides whether the
    // bytes fit.  Missing entries give a failed handle (code 3); entries of
    // the wrong type or a negative length a failed handle (code 6).
    ObjectBuilderHandle* create(std::string const& name, ParamSet const& params,
                                std::string const& type, bool share) override;
    // Frees the handle's copy and properties and deletes it; true.
    bool release(ObjectBuilderHandle* handle) override;
};

}  // namespace Kado

#endif
