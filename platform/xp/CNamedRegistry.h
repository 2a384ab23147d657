#pragma once
// A registry of factories by name, filled at program load by registration objects that live as
// long as the program (static objects in the sources that define the products):
//
//   using CWidgetRegistry = XP::CNamedRegistry<CWidget>;
//   const CWidgetRegistry::CRegistration s_Registration("widget.round",
//                                                       [] { return std::make_unique<CRoundWidget>(); });
//   std::unique_ptr<CWidget> widget = CWidgetRegistry::Create("widget.round");
//
// Product is the base class made; Args are what Create hands each factory. Each instantiation is
// one registry for the whole program, built on first use, so a registration in another
// translation unit's static initialiser never meets an unconstructed registry.
//
// Duplicate names: with KEEP_FIRST (the default) the first registration of a name wins and a
// later one is refused with one log line; with REPLACE a later registration takes the name over.
// Either way a registration, when destroyed, removes the name only while the entry is still its
// own, so a losing or replaced registration never takes the winner's entry with it.
//
// Thread rules: every call may come from any thread. Create copies the factory under the
// registry's lock and calls it without the lock, so a factory may itself use the registry.
// Create never throws: a factory that throws is logged and yields nullptr.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <log4cpp/Category.hh>

namespace XP
{

enum class RegistryRule_e
{
    KEEP_FIRST,
    REPLACE,
};

template <class Product, RegistryRule_e Rule, class... Args>
class CNamedRegistryOf
{
public:
    using Factory_t = std::function<std::unique_ptr<Product>(Args...)>;

    // Registers the factory under name while the object lives. Neither copied nor moved: the
    // registry knows the object by its address. Built as a function's return value it is
    // constructed in place (guaranteed copy elision), so helpers may return one.
    class CRegistration
    {
    public:
        CRegistration(std::string name, Factory_t factory) : m_Name(std::move(name))
        {
            CNamedRegistryOf::Add(m_Name, this, std::move(factory));
        }
        ~CRegistration() { CNamedRegistryOf::Remove(m_Name, this); }
        CRegistration(const CRegistration&) = delete;
        CRegistration& operator=(const CRegistration&) = delete;

        const std::string& Name() const { return m_Name; }

    private:
        std::string m_Name;
    };

    // A new product from the factory registered as name; nullptr (one log line) when none is,
    // or when the factory fails.
    static std::unique_ptr<Product> Create(const std::string& name, Args... args)
    {
        Factory_t factory;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            const auto it = State().entries.find(name);
            if (it != State().entries.end())
            {
                factory = it->second.factory;
            }
        }
        if (!factory)
        {
            Log().debug("Create(): nothing is registered as '%s'", name.c_str());
            return nullptr;
        }
        std::unique_ptr<Product> product;
        try
        {
            product = factory(std::forward<Args>(args)...);
        }
        catch (const std::exception& e)
        {
            Log().error("Create(): the factory of '%s' failed: %s", name.c_str(), e.what());
            return nullptr;
        }
        if (!product)
        {
            Log().error("Create(): the factory of '%s' made nothing", name.c_str());
        }
        return product;
    }

    static bool Has(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().entries.count(name) != 0;
    }

    // The registered names in order.
    static std::vector<std::string> Names()
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        std::vector<std::string> names;
        for (const auto& entry : State().entries)
        {
            names.push_back(entry.first);
        }
        return names;
    }

private:
    struct Entry_t
    {
        const CRegistration* owner;
        Factory_t factory;
    };
    struct State_t
    {
        std::mutex mutex;  // serialises every access to entries
        std::map<std::string, Entry_t> entries;
    };

    static State_t& State()
    {
        static State_t state;
        return state;
    }

    static log4cpp::Category& Log()
    {
        static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.xp.CNamedRegistry");
        return log;
    }

    static void Add(const std::string& name, const CRegistration* owner, Factory_t factory)
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        if (name.empty() || !factory)
        {
            Log().error("Add(): refused a registration without a name or a factory ('%s')", name.c_str());
            return;
        }
        auto& entries = State().entries;
        const auto it = entries.find(name);
        if (it == entries.end())
        {
            entries.emplace(name, Entry_t{owner, std::move(factory)});
        }
        else if (Rule == RegistryRule_e::REPLACE)
        {
            it->second = Entry_t{owner, std::move(factory)};
        }
        else
        {
            Log().error("Add(): '%s' is registered already; the first registration stays", name.c_str());
        }
    }

    static void Remove(const std::string& name, const CRegistration* owner)
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        auto& entries = State().entries;
        const auto it = entries.find(name);
        if (it != entries.end() && it->second.owner == owner)
        {
            entries.erase(it);
        }
    }
};

// The common case: the first registration of a name wins.
template <class Product, class... Args>
using CNamedRegistry = CNamedRegistryOf<Product, RegistryRule_e::KEEP_FIRST, Args...>;

}  // namespace XP
