#pragma once
// The maker of one plug-in component of type T, which a plug-in module registers under a name in
// PluginFactory<T> when the module is initialised (see Plugin). A registrar outlives its entry:
// the module unregisters it before destroying it.
//
// Thread rules: Create may be called from any thread, at the same time too.

#include <memory>

namespace Cmf
{

template <class T>
class IPluginRegistrar
{
public:
    virtual ~IPluginRegistrar() = default;
    // A new component; nullptr (with the component's own log line) when it cannot be made.
    virtual std::unique_ptr<T> Create() = 0;
};

}  // namespace Cmf
