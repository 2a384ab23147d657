/*
 * Maps model type names to factories and builds models from them. Registration objects add their
 * factory to the one shared registry while static initialisers run; later Create looks the type up
 * and calls its factory. The mutex guards the map alone and is not held while a factory runs.
 */
#include "sim/SimModelRegistry.h"

#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

#include "sim/SimModel.h"

namespace
{
log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qvl.sim.modelregistry");
}
}  // namespace

SimModelRegistry::Registration::Registration(const std::string& type, Factory factory)
{
    SimModelRegistry::Instance().Register(type, std::move(factory));
}

SimModelRegistry& SimModelRegistry::Instance()
{
    // Built on first use, so registrations from other translation units' static
    // initialisers never meet an unconstructed registry.
    static SimModelRegistry registry;
    return registry;
}

bool SimModelRegistry::Register(const std::string& type, Factory factory)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Refusing a known type here keeps the first factory in place; the later one is dropped with a
    // log line.
    if (type.empty() || !factory || m_factories.count(type) != 0)
    {
        Log().error("Register: model type '%s' is empty, has no factory or is registered twice",
                    type.c_str());
        return false;
    }
    m_factories.emplace(type, std::move(factory));
    return true;
}

std::unique_ptr<SimModel> SimModelRegistry::Create(const std::string& type, const std::string& name,
                                                   const nlohmann::json& config) const
{
    // The factory is copied out under the lock and called after it is released, so a factory may
    // itself use the registry without deadlock. It stays empty when the type is unknown.
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_factories.find(type);
        if (it != m_factories.end())
            factory = it->second;
    }
    if (!factory)
    {
        Log().error("Create: unknown model type '%s' for '%s'", type.c_str(), name.c_str());
        return nullptr;
    }
    std::unique_ptr<SimModel> model;
    // A factory may throw on a bad config entry; an exception derived from std::exception becomes
    // a log line and a null result.
    try
    {
        model = factory(name, config);
    }
    catch (const std::exception& e)
    {
        Log().error("Create: model '%s' of type '%s' failed: %s", name.c_str(), type.c_str(), e.what());
        return nullptr;
    }
    if (!model)
        Log().error("Create: model '%s' of type '%s' was not built", name.c_str(), type.c_str());
    // Null here means the factory returned nothing, so callers have to test the result.
    return model;
}

bool SimModelRegistry::Has(const std::string& type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_factories.count(type) != 0;
}

std::vector<std::string> SimModelRegistry::Types() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> types;
    for (const auto& entry : m_factories)
        types.push_back(entry.first);
    return types;
}
