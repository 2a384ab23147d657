#pragma once
// Device models by type name. A model's source registers its class once, at program load:
//
//   const auto s_lt8668sxRegistration = RegisterSimModel<SimLt8668sx>("lt8668sx");
//
// The board builds each model of its description as Model(name, entry), or Model(name) for a
// class that takes no settings; a model that needs more than that registers a factory of its
// own with SimModelRegistry::CRegistration. The first registration of a type wins.
//
// The registration object is the only reference to a model's object file, so a plain
// static-library link would drop it. The qvl_sim target therefore links its archive
// whole (WHOLE_ARCHIVE, see sim/CMakeLists.txt); link qvl_sim and nothing else.

#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "sim/SimModel.h"
#include "xp/CNamedRegistry.h"

using SimModelRegistry = XP::CNamedRegistry<SimModel, const std::string&, const nlohmann::json&>;

template <class Model>
SimModelRegistry::CRegistration RegisterSimModel(const std::string& type)
{
    return SimModelRegistry::CRegistration(
        type,
        [](const std::string& name, const nlohmann::json& config) -> std::unique_ptr<SimModel>
        {
            if constexpr (std::is_constructible_v<Model, const std::string&, const nlohmann::json&>)
                return std::make_unique<Model>(name, config);
            else
                return std::make_unique<Model>(name);
        });
}
