// Registries of named factories, the generic module type FrontEndTrivial, the
// creators that make products by the "type" of a parameter set, and the
// conversions between a frame's status pair and its compact FrameStatus.
//
// Every product type P has one registry of its own: a list of the factories
// registered for P, in registration order.  A module's source file defines a
// file-static factory object; its construction during static initialisation
// registers its name, its destruction at exit removes it again.  A second
// factory under a name already registered is logged at WARNING and appended
// all the same; find_type keeps returning the first one.
//
// The registries are used from one thread: static initialisation registers,
// the thread that builds compositions looks up.  The registry guard locks
// pmtxObjectFactoryG, which the library's mutex factory never creates, so the
// guard is inert.
#ifndef KADO_OBJECT_FACTORY_KADO_H
#define KADO_OBJECT_FACTORY_KADO_H

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "obs_model_itf_kado.h"
#include "param_set_kado.h"
#include "thread_kado.h"
#include "types_kado.h"

namespace Kado {

// The registry guard's mutex; stays null (see above).
extern Mutex* pmtxObjectFactoryG;

// Counter object: every source file that includes this header holds one, so
// the registry guard is set up before any factory of that file registers.
class object_factory_kadoInit {
public:
    object_factory_kadoInit();
    ~object_factory_kadoInit();
    static int ctyInitM;
};

static object_factory_kadoInit object_factory_kadoInitS;

// Logs "ObjectFactoryBase: multiple types with same name: " and the name at
// WARNING through the default logger (when it logs WARNING).
void LogDuplicateFactoryNameG(std::string const& name);

// ---------------------------------------------------------------------------
// Registries.

// One registry entry: a named factory of products P.
template <class P, int I = 0>
class ObjectFactoryBase {
public:
    typedef std::vector<ObjectFactoryBase*> Registry;

    // Registers this factory under name (see the file comment).
    explicit ObjectFactoryBase(std::string const& name);
    // Removes this very factory from the registry, searching from the newest.
    virtual ~ObjectFactoryBase();

    ObjectFactoryBase(ObjectFactoryBase const&) = delete;
    ObjectFactoryBase& operator=(ObjectFactoryBase const&) = delete;

    std::string const& get_name() const { return szNameM; }

    // The first factory registered under exactly this name (byte for byte,
    // whole), or null.  Creates the registry empty when it does not exist.
    static ObjectFactoryBase* find_type(std::string const& name);

    // The registry; null until the first registration or lookup.  Never freed.
    static Registry* prgptytM;

private:
    std::string szNameM;
};

template <class P, int I>
typename ObjectFactoryBase<P, I>::Registry* ObjectFactoryBase<P, I>::prgptytM = nullptr;

// A factory that makes products from a parameter set.
template <class P, int I = 0>
class ObjectFactoryBasic : public ObjectFactoryBase<P, I> {
public:
    explicit ObjectFactoryBasic(std::string const& name) : ObjectFactoryBase<P, I>(name) {}
    ~ObjectFactoryBasic() override {}

    // A new product made from params; the caller owns it.
    virtual P* new_object(ParamSet const& params) const = 0;

    // The base's lookup; a factory found under the name must be a basic one.
    static ObjectFactoryBasic* find_type(std::string const& name);
};

// The factory of one class C of products P: new_object builds a C from params.
template <class C, class P, int I = 0>
class ObjectFactory : public ObjectFactoryBasic<P, I> {
public:
    explicit ObjectFactory(std::string const& name) : ObjectFactoryBasic<P, I>(name) {}
    ~ObjectFactory() override {}

    P* new_object(ParamSet const& params) const override { return new C(params); }
};

// An entry of the registry of alternative running controls for frames of T.
template <class T>
class FECtrlFactoryBase : public ObjectFactoryBase<FrontEndCtrl<T>, 0> {
public:
    explicit FECtrlFactoryBase(std::string const& name)
        : ObjectFactoryBase<FrontEndCtrl<T>, 0>(name)
    {}
    ~FECtrlFactoryBase() override {}

    // A new running control configured by params, made for the module type
    // that asks and reading from input; the caller owns it.
    virtual FrontEndCtrl<T>* new_object(ParamSet const& params, FrontEnd<T> const* type,
                                        FrontEndItf<T>* input) const = 0;
};

// The element type T of a running control class X (a FrontEndCtrl<T>).
template <class X>
struct FrontEndCtrlElement {
private:
    template <class T>
    static T deduce(FrontEndCtrl<T> const*);

public:
    typedef decltype(deduce(static_cast<X const*>(nullptr))) type;
};

// The control factory of one class X with a constructor
// X(ParamSet const&, FrontEnd<T> const*, FrontEndItf<T>*).
template <class X, class T = typename FrontEndCtrlElement<X>::type>
class FECtrlFactory : public FECtrlFactoryBase<T> {
public:
    explicit FECtrlFactory(std::string const& name) : FECtrlFactoryBase<T>(name) {}
    ~FECtrlFactory() override {}

    FrontEndCtrl<T>* new_object(ParamSet const& params, FrontEnd<T> const* type,
                                FrontEndItf<T>* input) const override
    {
        return new X(params, type, input);
    }
};

// ---------------------------------------------------------------------------
// Creators.

// A new running control of the type named by "type" in params, through the
// FrontEndCtrl<T> registry, made for the module type `type` and reading from
// input; the caller owns it.  An empty "type" throws std::invalid_argument
// "FrontEndCtrl: empty front end ctrl type: ", an unregistered one
// "FrontEndCtrl: invalid front end ctrl type: " followed by the type.
template <class T>
FrontEndCtrl<T>* NewFrontEndCtrlG(ParamSet const& params, FrontEnd<T> const* type,
                                  FrontEndItf<T>* input);

// A new module type named by "type" in params (default "pipeline"), made
// from the whole set; the caller owns it.  An unregistered name throws
// std::invalid_argument "FrontEnd: invalid front end type: " and the name.
template <class T>
FrontEnd<T>* NewFrontEndG(ParamSet const& params);

// A new observation-model type named by "type" (default "uniform"); an
// unregistered name throws std::invalid_argument
// "ObsModel: invalid observation model type: " and the name.
template <class T>
ObsModel<T>* NewObsModelG(ParamSet const& params);

// ---------------------------------------------------------------------------
// The generic module type: keeps a copy of its construction parameters and
// makes one running X per call of new_front_end_ctrl.

template <class X, class T = typename FrontEndCtrlElement<X>::type>
class FrontEndTrivial : public FrontEnd<T> {
public:
    explicit FrontEndTrivial(ParamSet const& params) : paramsM(params) {}
    ~FrontEndTrivial() override {}

    // With a non-empty runtime "type": the control of that type from the
    // FrontEndCtrl<T> registry (NewFrontEndCtrlG), given the construction
    // parameters under the prefix "const" and the runtime parameters under
    // their own names.  Otherwise a new X built from the construction
    // parameters with the runtime parameters inserted over them.
    FrontEndCtrl<T>* new_front_end_ctrl(ParamSet const& params,
                                        FrontEndItf<T>* input) const override;

    // The construction parameters.
    ParamSet const& get_params() const { return paramsM; }

private:
    ParamSet paramsM;
};

// ---------------------------------------------------------------------------
// Frame status of a buffered frame.

enum FrameStatus : int32_t {
    frameUndefinedE = -2,
    frameEofE = -1,
    frameSpeechE = 0,
    frameSilenceE = 1,
    frameInvalidE = 2
};

// The frame status of a frame read from a stream.  statusEofE gives frameEofE
// whatever data holds; statusOkE gives frameSpeechE when dataOkE is set, else
// frameSilenceE when dataSilenceE is set, else frameInvalidE when
// dataInvalidE is set, else frameUndefinedE.  Any other code has no frame
// status: false, and out is left as it was.
bool ConvertStatusCodeDataStatusToFrameStatusG(StatusCode status, DataStatus data,
                                               FrameStatus& out);

// The status pair of a buffered frame; data is updated in place and keeps
// every bit not named here.  frameSpeechE: statusOkE, dataOkE set, dataInvalidE
// and dataSilenceE cleared.  frameSilenceE: statusOkE, dataSilenceE set,
// dataInvalidE and dataOkE cleared.  frameEofE: statusEofE, dataInvalidE set.
// Any other value: false, and nothing changes.
bool ConvertFrameStatusToStatusCodeDataStatusG(FrameStatus status, StatusCode& code,
                                               DataStatus& data);

// ---------------------------------------------------------------------------
// Template definitions.

template <class P, int I>
ObjectFactoryBase<P, I>::ObjectFactoryBase(std::string const& name) : szNameM(name)
{
    if (find_type(name)) LogDuplicateFactoryNameG(name);
    MutexLock lock(pmtxObjectFactoryG);
    if (!prgptytM) prgptytM = new Registry();
    prgptytM->push_back(this);
}

template <class P, int I>
ObjectFactoryBase<P, I>::~ObjectFactoryBase()
{
    MutexLock lock(pmtxObjectFactoryG);
    KADO_ASSERT(prgptytM);
    typename Registry::reverse_iterator pptyt = prgptytM->rbegin();
    while (pptyt != prgptytM->rend() && *pptyt != this)
        ++pptyt;
    KADO_ASSERT(pptyt != prgptytM->rend());
    prgptytM->erase(std::next(pptyt).base());
}

template <class P, int I>
ObjectFactoryBase<P, I>* ObjectFactoryBase<P, I>::find_type(std::string const& name)
{
    MutexLock lock(pmtxObjectFactoryG);
    if (!prgptytM) {
        prgptytM = new Registry();
        return nullptr;
    }
    for (ObjectFactoryBase* pofBase : *prgptytM) {
        if (pofBase->szNameM == name) return pofBase;
    }
    return nullptr;
}

template <class P, int I>
ObjectFactoryBasic<P, I>* ObjectFactoryBasic<P, I>::find_type(std::string const& name)
{
    ObjectFactoryBase<P, I>* pofBase = ObjectFactoryBase<P, I>::find_type(name);
    ObjectFactoryBasic* pofBasic = dynamic_cast<ObjectFactoryBasic*>(pofBase);
    KADO_ASSERT(!pofBase || pofBasic);
    return pofBasic;
}

template <class T>
FrontEndCtrl<T>* NewFrontEndCtrlG(ParamSet const& params, FrontEnd<T> const* type,
                                  FrontEndItf<T>* input)
{
    std::string const name = params.find_string("type", std::string());
    if (name.empty()) {
        KADO_THROW(std::invalid_argument("FrontEndCtrl: empty front end ctrl type: " + name));
    }
    ObjectFactoryBase<FrontEndCtrl<T>, 0>* pofBase =
        ObjectFactoryBase<FrontEndCtrl<T>, 0>::find_type(name);
    FECtrlFactoryBase<T>* pofBasic = dynamic_cast<FECtrlFactoryBase<T>*>(pofBase);
    KADO_ASSERT(!pofBase || pofBasic);
    if (!pofBasic) {
        KADO_THROW(std::invalid_argument("FrontEndCtrl: invalid front end ctrl type: " + name));
    }
    return pofBasic->new_object(params, type, input);
}

template <class T>
FrontEnd<T>* NewFrontEndG(ParamSet const& params)
{
    std::string const name = params.find_string("type", "pipeline");
    ObjectFactoryBasic<FrontEnd<T>, 0>* pof = ObjectFactoryBasic<FrontEnd<T>, 0>::find_type(name);
    if (!pof) {
        KADO_THROW(std::invalid_argument("FrontEnd: invalid front end type: " + name));
    }
    return pof->new_object(params);
}

template <class T>
ObsModel<T>* NewObsModelG(ParamSet const& params)
{
    std::string const name = params.find_string("type", "uniform");
    ObjectFactoryBasic<ObsModel<T>, 0>* pof = ObjectFactoryBasic<ObsModel<T>, 0>::find_type(name);
    if (!pof) {
        KADO_THROW(std::invalid_argument("ObsModel: invalid observation model type: " + name));
    }
    return pof->new_object(params);
}

template <class X, class T>
FrontEndCtrl<T>* FrontEndTrivial<X, T>::new_front_end_ctrl(ParamSet const& params,
                                                           FrontEndItf<T>* input) const
{
    std::string const name = params.find_string("type", std::string());
    ParamSet merged;
    if (!name.empty()) {
        merged.insert(paramsM, "const");
        merged.insert(params, std::string());
        return NewFrontEndCtrlG<T>(merged, this, input);
    }
    merged.insert(paramsM, std::string());
    merged.insert(params, std::string());
    return new X(merged, this, input);
}

}  // namespace Kado

#endif
