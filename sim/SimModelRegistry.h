#pragma once
// Factories of device models by type name, filled by static registration objects in the
// model sources (sim/models/*.cpp):
//
//   static SimModelRegistry::Registration s_registration(
//       "lt8668sx", [](const std::string& name, const nlohmann::json& config) {
//           return std::make_unique<CLt8668sxModel>(name, config);
//       });
//
// The registration object is the only reference to a model's object file, so a plain
// static-library link would drop it. The qvl_sim target therefore links its archive
// whole (WHOLE_ARCHIVE, see sim/CMakeLists.txt); link qvl_sim and nothing else.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class SimModel;

class SimModelRegistry
{
public:
    using Factory =
        std::function<std::unique_ptr<SimModel>(const std::string& name, const nlohmann::json& config)>;

    class Registration
    {
    public:
        Registration(const std::string& type, Factory factory);
    };

    static SimModelRegistry& Instance();

    // False (one log line) when the type is already registered.
    bool Register(const std::string& type, Factory factory);
    // nullptr (one log line) when the type is unknown or the factory fails.
    std::unique_ptr<SimModel> Create(const std::string& type, const std::string& name,
                                     const nlohmann::json& config) const;
    bool Has(const std::string& type) const;
    std::vector<std::string> Types() const;

private:
    SimModelRegistry() = default;

    mutable std::mutex m_mutex;
    std::map<std::string, Factory> m_factories;
};
