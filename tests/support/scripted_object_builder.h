// A scripted object builder for tests: serves objects from bytes given by
// the test (as a file builder would from files) and counts its handles.
#ifndef KADO_TESTS_SCRIPTED_OBJECT_BUILDER_H
#define KADO_TESTS_SCRIPTED_OBJECT_BUILDER_H

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "object_builder_itf_kado.h"

namespace kado_test {

class ScriptedObjectBuilder : public Kado::ObjectBuilderItf {
public:
    class Handle : public Kado::ObjectBuilderHandle {
    public:
        char* get_data() const override { return bytes.empty() ? nullptr : bytes.data(); }
        int get_size() const override { return static_cast<int>(bytes.size()); }
        bool fail() const override { return !valid; }
        Kado::ParamSet* get_properties() const override { return nullptr; }

        mutable std::vector<char> bytes;
        bool valid = false;
    };

    // The object served under name (any type).
    void set_object(std::string const& name, std::string const& bytes) { objects[name] = bytes; }

    Kado::ObjectBuilderHandle* create(std::string const& name, Kado::ParamSet const&,
                                      std::string const& type, bool share) override
    {
        Handle* handle = new Handle();
        handle->builderM = this;
        requests.push_back(name + ":" + type + (share ? ":share" : ":copy"));
        ++live;
        auto it = objects.find(name);
        if (it == objects.end()) {
            handle->errorInfoM.set_error("no object " + name, 11, __FILE__, __LINE__);
        } else {
            handle->bytes.assign(it->second.begin(), it->second.end());
            handle->valid = true;
        }
        return handle;
    }
    bool release(Kado::ObjectBuilderHandle* handle) override
    {
        if (!handle) return true;
        --live;
        delete handle;
        return true;
    }

    // The params entry that publishes this builder under key.
    void publish(Kado::ParameterSet& params, std::string const& key)
    {
        params.insert(key, Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(this)));
    }

    std::map<std::string, std::string> objects;
    std::vector<std::string> requests;  // "name:type:share" or "name:type:copy"
    int live = 0;                       // handles not yet released
};

}  // namespace kado_test

#endif
