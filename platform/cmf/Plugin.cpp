/*
 * Keeps a process-wide map from module names to set-up functions. Module objects add and remove
 * their entry as they are built and destroyed; Initialize looks the name up and runs the set-up on
 * first request.
 */
#include "cmf/Plugin.h"

#include <utility>

#include <log4cpp/Category.hh>

namespace Cmf
{

Plugin::Module::Module(std::string name, SetUp_t setUp) : m_Name(std::move(name))
{
    // Calling Instance() inside this constructor completes the Plugin first, so it outlives a
    // static Module. The name is read from m_Name because the parameter has been moved from.
    Plugin::Instance().Add(m_Name, std::move(setUp));
}

Plugin::Module::~Module()
{
    Plugin::Instance().Remove(m_Name);
}

Plugin::Plugin() : m_Log(log4cpp::Category::getInstance("qvl.cmf.Plugin")) {}

Plugin& Plugin::Instance()
{
    static Plugin plugin;
    return plugin;
}

void Plugin::Add(const std::string& name, SetUp_t setUp)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Modules.emplace(name, Entry_t{std::move(setUp), false}).second)
    {
        m_Log.error("Add(): a module %s is linked twice, the first one stays", name.c_str());
    }
}

void Plugin::Remove(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Modules.erase(name);
}

bool Plugin::Initialize(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Modules.find(name);
    if (it == m_Modules.end())
    {
        m_Log.error("Initialize(): no plugin module %s is linked", name.c_str());
        return false;
    }
    if (!it->second.initialised)
    {
        // Runs with m_Mutex held, so a set-up must not call Initialize itself. If it throws, the
        // flag stays false and the next call tries again.
        it->second.setUp();
        it->second.initialised = true;
        m_Log.info("Initialize(): plugin module %s ready", name.c_str());
    }
    return true;
}

}  // namespace Cmf
