#pragma once
// The process-wide registry of the plug-in components of type T (PictureScaler, ...): a map from
// a name to the IPluginRegistrar that makes the component. Plug-in modules fill it when they are
// initialised (Plugin::Initialize); users make components by name:
//
//   Cmf::Plugin::Instance().Initialize("ffmpeg");
//   std::unique_ptr<Cmf::PictureScaler> scaler =
//       Cmf::PluginFactory<Cmf::PictureScaler>::Instance().Create("ffmpeg");
//
// One registry per T for the whole program, built on first use.
// Thread rules: every call may come from any thread. Create finds the registrar under the
// registry's lock and calls it without, so a registrar may itself use the registry.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <log4cpp/Category.hh>

#include "cmf/IPluginRegistrar.h"
#include "xp/CUncopyable.h"

namespace Cmf
{

template <class T>
class PluginFactory : private XP::CUncopyable
{
public:
    static PluginFactory& Instance()
    {
        static PluginFactory factory;
        return factory;
    }

    // Registers registrar under name; the registrar must stay alive until it is unregistered.
    // False (one log line) when the name is taken.
    [[nodiscard]] bool Register(const std::string& name, IPluginRegistrar<T>& registrar)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Registrars.emplace(name, &registrar).second)
        {
            m_Log.error("Register(): a plugin is registered as %s already", name.c_str());
            return false;
        }
        return true;
    }

    // Removes the entry of name while it is registrar's.
    void Unregister(const std::string& name, const IPluginRegistrar<T>& registrar)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_Registrars.find(name);
        if (it != m_Registrars.end() && it->second == &registrar)
        {
            m_Registrars.erase(it);
        }
    }

    bool Has(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Registrars.count(name) != 0;
    }

    // A new component from the registrar of name; nullptr (one log line) when none is registered
    // or it made nothing.
    std::unique_ptr<T> Create(const std::string& name)
    {
        IPluginRegistrar<T>* registrar = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            const auto it = m_Registrars.find(name);
            if (it != m_Registrars.end())
            {
                registrar = it->second;
            }
        }
        if (registrar == nullptr)
        {
            m_Log.error("Create(): No plugin found for %s", name.c_str());
            return nullptr;
        }
        return registrar->Create();
    }

private:
    PluginFactory() : m_Log(log4cpp::Category::getInstance("qvl.cmf.PluginFactory")) {}

    log4cpp::Category& m_Log;
    mutable std::mutex m_Mutex;  // guards m_Registrars
    std::map<std::string, IPluginRegistrar<T>*> m_Registrars;
};

}  // namespace Cmf
