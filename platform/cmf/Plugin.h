#pragma once
// The plug-in modules of the media framework. A module (the FFmpeg part, say) is a library that
// makes components (scalers, ...) available under names in the PluginFactory registries. Linked
// modules announce themselves at program load with a Module object; Initialize runs a module's
// set-up once, after which its components can be made:
//
//   if (!Cmf::Plugin::Instance().Initialize("ffmpeg")) ... no such module linked
//
// Thread rules: every call may come from any thread; Initialize runs a module's set-up once,
// while other callers for the same module wait.

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

namespace Cmf
{

class Plugin : private XP::CUncopyable
{
public:
    using SetUp_t = std::function<void()>;

    // Announces a linked module while the object lives (a static object of the module's library).
    class Module : private XP::CUncopyable
    {
    public:
        Module(std::string name, SetUp_t setUp);
        ~Module();

    private:
        std::string m_Name;
    };

    static Plugin& Instance();

    // Runs the module's set-up the first time; true afterwards. False (one log line) when no
    // module of that name is linked into the program.
    [[nodiscard]] bool Initialize(const std::string& name);

private:
    struct Entry_t
    {
        SetUp_t setUp;
        bool initialised = false;
    };

    Plugin();
    void Add(const std::string& name, SetUp_t setUp);
    void Remove(const std::string& name);

    log4cpp::Category& m_Log;
    std::mutex m_Mutex;  // guards m_Modules and serialises the set-ups
    std::map<std::string, Entry_t> m_Modules;
};

}  // namespace Cmf
