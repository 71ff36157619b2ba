// The module pipeline: a front-end module type made of other front-end
// modules, registered as "pipeline" for float and int frames.
//
// Construction parameters (m a module name, k an extra input's name):
//   "modules"   module names separated by "+" (blanks around a name are
//               dropped, empty items too); the last module is the output.
//   m.type      the module's registered type; default m.
//   m.in        "IN" (the pipeline's input), "NONE" (no input) or an earlier
//               module; default the previous module (the first one: "IN").
//   m.in.k      an earlier module, handed to m as the pointer entry "in.k".
//   m.key, "*.key"  passed to module m (or to every module) as key.
//
// The running pipeline (FECtrlPipeline) is its last module to its consumer:
// every frame operation, the error record and the properties are the last
// module's.  open_segment opens the modules first to last, copies
// "frames_per_sec" down the chain to modules that publish none, and adds to
// each module's properties the "PREV." entries of the modules up to it;
// close_segment closes them last to first.
#ifndef KADO_FE_PIPELINE_KADO_H
#define KADO_FE_PIPELINE_KADO_H

#include <stdexcept>
#include <string>
#include <utility>

#include "array_kado.h"
#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "string_util_kado.h"

namespace Kado {

// Guards the construction of one configured pipeline against runaway
// nesting (wildcard entries can make every module a pipeline again) and
// against configurations of too many modules in all.  Exceeding either
// throws std::invalid_argument.
class PipelineBuildGuard {
public:
    static int const kMaxDepth = 32;
    static int const kMaxModules = 4096;

    PipelineBuildGuard();
    ~PipelineBuildGuard();
    PipelineBuildGuard(PipelineBuildGuard const&) = delete;
    PipelineBuildGuard& operator=(PipelineBuildGuard const&) = delete;

    // Counts one more module of the outermost pipeline being built.
    void count_module();
};

template <class T>
class FEPipeline : public FrontEnd<T> {
public:
    // Reads the configuration and makes every module's type; throws
    // std::invalid_argument on a bad configuration.
    explicit FEPipeline(ParamSet const& params);
    ~FEPipeline() override;

    // A new running pipeline reading from input (may be null); this
    // configured pipeline must outlive it.
    FrontEndCtrl<T>* new_front_end_ctrl(ParamSet const& params,
                                        FrontEndItf<T>* input) const override;

    int get_module_count() const { return static_cast<int>(rgszNameM.size()); }
    std::string const& get_module_name(int i) const { return rgszNameM[i]; }
    FrontEnd<T> const& get_module_type(int i) const { return *rgpfeTypeM[i]; }
    // The module whose output module i reads: -1 the pipeline's input, -2 none.
    int get_primary_input(int i) const { return rgiInputM[i]; }
    Array<std::string> const& get_extra_input_names(int i) const { return rgrgszExtraM[i]; }
    Array<int> const& get_extra_input_modules(int i) const { return rgrgiExtraM[i]; }

private:
    // The first module among 0..last named name, or -1.
    int find_module(std::string const& name, int last) const;

    ParamSet paramsM;
    Array<std::string> rgszNameM;
    Array<PtrAuto<FrontEnd<T>>> rgpfeTypeM;
    Array<int> rgiInputM;
    Array<Array<std::string>> rgrgszExtraM;
    Array<Array<int>> rgrgiExtraM;
};

template <class T>
class FECtrlPipeline : public FrontEndCtrl<T> {
public:
    // Makes the running modules in list order and wires them; a null parent
    // throws std::invalid_argument.
    FECtrlPipeline(ParamSet const& params, FEPipeline<T> const* parent, FrontEndItf<T>* input);
    // Deletes the running modules, last first, without closing them.
    ~FECtrlPipeline() override;

    int get_frame_count() const override { return last()->get_frame_count(); }
    int get_dim() const override { return last()->get_dim(); }
    int get_frame_index() const override { return last()->get_frame_index(); }
    int get_buffered_frame_count() override { return last()->get_buffered_frame_count(); }
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override
    {
        return last()->read_frame(out, blocking, status);
    }
    int read_n_frames(int count, T* out, bool blocking, DataStatus* status) override
    {
        return last()->read_n_frames(count, out, blocking, status);
    }
    bool is_data_always_valid() const override { return last()->is_data_always_valid(); }
    bool has_internal_buffer() const override { return last()->has_internal_buffer(); }
    int read_n_frames_internal(T*& out, int count, bool blocking, DataStatus** status) override
    {
        return last()->read_n_frames_internal(out, count, blocking, status);
    }
    int get_n_frames_internal(int frame, T*& out, int count, DataStatus** status) override
    {
        return last()->get_n_frames_internal(frame, out, count, status);
    }
    int get_free_internal_frame_count() const override
    {
        return last()->get_free_internal_frame_count();
    }
    void release_frames_internal(int count) override { last()->release_frames_internal(count); }
    bool set_frame_index(int frame) override { return last()->set_frame_index(frame); }
    StatusCode get_frame(int frame, T* out, DataStatus* status) override
    {
        return last()->get_frame(frame, out, status);
    }
    int get_n_frames(int frame, int count, T* out, DataStatus* status) override
    {
        return last()->get_n_frames(frame, count, out, status);
    }
    ErrorInfo& get_error_info() override { return last()->get_error_info(); }
    // Closes every module, then opens them first to last; false (with the
    // failing module's error in get_error_info()) when one fails.
    bool open_segment(ParamSet const& segment) override;
    // Closes the modules, last first.
    void close_segment() override;
    ParamSet* get_properties() override { return last()->get_properties(); }
    int get_seek_range() const override { return last()->get_seek_range(); }
    bool is_thread_safe() const override { return last()->is_thread_safe(); }

    int get_module_count() const { return static_cast<int>(rgpfecModuleM.size()); }
    FrontEndCtrl<T>* get_module(int i) const { return rgpfecModuleM[i].get(); }

private:
    FrontEndCtrl<T>* last() const { return rgpfecModuleM.back().get(); }
    // The primary input of module i as wired at construction.
    FrontEndItf<T>* input_of(int i) const;
    // Adds "frames_per_sec" from the input and the "PREV." entries to the
    // properties of module i after it opened.
    void publish_properties(int i, ParamSet& all, ParamSet& by_name, std::string const& joined);

    FEPipeline<T> const* pfepParentM;
    FrontEndItf<T>* pfeiInputM;
    Array<PtrAuto<FrontEndCtrl<T>>> rgpfecModuleM;
};

// ---------------------------------------------------------------------------
// Template definitions.

namespace fe_pipeline_detail {

template <class E, class V>
void Append(Array<E>& array, V&& value)
{
    array.set_size(array.size() + 1);
    array.back() = std::forward<V>(value);
}

}  // namespace fe_pipeline_detail

template <class T>
FEPipeline<T>::FEPipeline(ParamSet const& params) : paramsM(params)
{
    using fe_pipeline_detail::Append;
    PipelineBuildGuard guard;
    SplitStringBySpacesG(paramsM.find_string("modules", std::string()), rgszNameM, '+');
    if (rgszNameM.empty()) {
        KADO_THROW(std::invalid_argument("FEPipeline: Missing or empty 'modules' parameter."));
    }
    int const count = get_module_count();
    for (int i = 0; i < count; ++i) {
        guard.count_module();
        std::string const& name = rgszNameM[i];
        ParamSet slice(paramsM, name, true);
        if (!slice.find_sub("type", false, false)) slice.insert("type", name);
        Append(rgpfeTypeM, PtrAuto<FrontEnd<T>>(NewFrontEndG<T>(slice)));

        std::string const in = slice.find_string("in", std::string());
        int primary;
        if (in == "NONE") {
            primary = -2;
        } else if (in == "IN") {
            primary = -1;
        } else if (in.empty()) {
            primary = i - 1;
        } else {
            primary = find_module(in, i);
            if (primary < 0 || primary == i) {
                KADO_THROW(
                    std::invalid_argument("FEPipeline: invalid value for 'in' parameter: " + in));
            }
        }
        Append(rgiInputM, primary);

        Append(rgrgszExtraM, Array<std::string>());
        Append(rgrgiExtraM, Array<int>());
        for (ParamIter it = slice.begin(); it; ++it) {
            std::string const& key = it.get_name();
            if (key.size() < 4 || key.compare(0, 3, "in.") != 0) continue;
            if (key.find('*') != std::string::npos) continue;
            std::string const& value = it.get_value();
            int const from = find_module(value, i);
            if (from < 0 || from == i) {
                KADO_THROW(std::invalid_argument("FEPipeline: invalid input module: " + value));
            }
            Append(rgrgszExtraM.back(), key.substr(3));
            Append(rgrgiExtraM.back(), from);
        }
    }
}

template <class T>
FEPipeline<T>::~FEPipeline()
{
    for (int i = static_cast<int>(rgpfeTypeM.size()) - 1; i >= 0; --i)
        rgpfeTypeM[i].reset();
}

template <class T>
int FEPipeline<T>::find_module(std::string const& name, int last) const
{
    for (int j = 0; j <= last; ++j) {
        if (rgszNameM[j] == name) return j;
    }
    return -1;
}

template <class T>
FrontEndCtrl<T>* FEPipeline<T>::new_front_end_ctrl(ParamSet const& params,
                                                   FrontEndItf<T>* input) const
{
    return new FECtrlPipeline<T>(params, this, input);
}

template <class T>
FECtrlPipeline<T>::FECtrlPipeline(ParamSet const& params, FEPipeline<T> const* parent,
                                  FrontEndItf<T>* input)
    : pfepParentM(parent), pfeiInputM(input)
{
    if (!parent) {
        KADO_THROW(std::invalid_argument("FECtrlPipeline: parent front end not provided."));
    }
    int const count = parent->get_module_count();
    for (int i = 0; i < count; ++i) {
        ParamSet slice(params, parent->get_module_name(i), true);
        Array<std::string> const& names = parent->get_extra_input_names(i);
        Array<int> const& from = parent->get_extra_input_modules(i);
        for (size_t k = 0; k < names.size(); ++k) {
            FrontEndItf<T>* source = rgpfecModuleM[from[static_cast<int>(k)]].get();
            slice.insert("in." + names[static_cast<int>(k)], "Kado::FrontEndItfBase",
                         static_cast<FrontEndItfBase const*>(source));
        }
        fe_pipeline_detail::Append(
            rgpfecModuleM, PtrAuto<FrontEndCtrl<T>>(
                               parent->get_module_type(i).new_front_end_ctrl(slice, input_of(i))));
    }
}

template <class T>
FECtrlPipeline<T>::~FECtrlPipeline()
{
    for (int i = static_cast<int>(rgpfecModuleM.size()) - 1; i >= 0; --i)
        rgpfecModuleM[i].reset();
}

template <class T>
FrontEndItf<T>* FECtrlPipeline<T>::input_of(int i) const
{
    int const primary = pfepParentM->get_primary_input(i);
    if (primary >= 0) return rgpfecModuleM[primary].get();
    return primary == -1 ? pfeiInputM : nullptr;
}

template <class T>
void FECtrlPipeline<T>::close_segment()
{
    for (int i = static_cast<int>(rgpfecModuleM.size()) - 1; i >= 0; --i)
        rgpfecModuleM[i]->close_segment();
}

template <class T>
bool FECtrlPipeline<T>::open_segment(ParamSet const& segment)
{
    close_segment();
    ParamSet all;
    ParamSet by_name;
    std::string joined;
    int const count = get_module_count();
    for (int i = 0; i < count; ++i) {
        FrontEndCtrl<T>* module = rgpfecModuleM[i].get();
        std::string const& name = pfepParentM->get_module_name(i);
        if (ParamSet* props = module->get_properties()) {
            Array<std::string> stale;
            for (ParamIter it = props->begin(); it; ++it) {
                if (it.get_name().compare(0, 5, "PREV.") == 0)
                    fe_pipeline_detail::Append(stale, it.get_name());
            }
            for (std::string const& key : stale)
                props->erase(key);
        }
        ParamSet slice(segment, name, true);
        if (!module->open_segment(slice)) {
            if (module != last()) last()->get_error_info() = module->get_error_info();
            return false;
        }
        if (i > 0) joined += "+";
        joined += name;
        publish_properties(i, all, by_name, joined);
    }
    return true;
}

template <class T>
void FECtrlPipeline<T>::publish_properties(int i, ParamSet& all, ParamSet& by_name,
                                           std::string const& joined)
{
    ParamSet* props = rgpfecModuleM[i]->get_properties();
    if (!props) return;
    if (!props->find_sub("frames_per_sec", false, false)) {
        FrontEndCtrl<T> const* input = dynamic_cast<FrontEndCtrl<T> const*>(input_of(i));
        ParamSet const* given = input ? input->get_properties() : nullptr;
        double rate = 0.0;
        if (given && given->find("frames_per_sec", rate)) props->insert("frames_per_sec", rate);
    }
    // Entries that a module took over from its input's properties may carry
    // the pipeline's own "PREV." entries; they are not fed back.
    std::string const prefix = pfepParentM->get_module_name(i) + ".";
    for (ParamIter it = props->begin(); it; ++it) {
        if (it.get_name().compare(0, 5, "PREV.") == 0) continue;
        all.insert(it.get_name(), it.get_value(), it.get_file());
        by_name.insert(prefix + it.get_name(), it.get_value(), it.get_file());
    }
    props->insert(all, "PREV.ALL");
    props->insert(by_name, "PREV");
    props->insert("PREV.modules", joined);
}

}  // namespace Kado

#endif
