/*
 * Supplies the defaults a device model inherits and the helpers it uses to parse control requests.
 * A model that overrides nothing attaches successfully, does nothing on Detach and answers control
 * requests with an error reply. The typed readers turn a missing or wrongly typed key into the
 * fallback or false rather than an exception. The two file helpers build on them: they take the
 * path from "file", resolve it through XP::CRootDir and, on failure, fill in a reply the caller
 * can return as it is.
 */
#include "sim/SimModel.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

#include "xp/CRootDir.h"

namespace
{
log4cpp::Category& ModelLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimModel");
}
}  // namespace

SimModel::SimModel(std::string name) : m_name(std::move(name)) {}

SimModel::~SimModel() = default;

// Succeeds by default, so a model with nothing to hook does not keep the board from starting.
bool SimModel::Attach(SimBoard&, const nlohmann::json&)
{
    return true;
}

void SimModel::Detach() {}

nlohmann::json SimModel::HandleControl(const nlohmann::json& request)
{
    // Throws when the request is not an object or "op" is not a string; a missing op becomes empty
    // text and is refused below.
    const std::string op = request.value("op", std::string());
    ModelLog().debug("HandleControl(): model %s has no op '%s'", m_name.c_str(), op.c_str());
    return Error("unknown op '" + op + "' for model " + m_name);
}

uint64_t SimModel::NumberOr(const nlohmann::json& object, const char* key, uint64_t fallback)
{
    uint64_t value = 0;
    // GetNumber may have changed value before failing, so its result alone decides.
    return GetNumber(object, key, value) ? value : fallback;
}

std::string SimModel::TextOr(const nlohmann::json& object, const char* key, const std::string& fallback)
{
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool SimModel::FlagOr(const nlohmann::json& object, const char* key, bool fallback)
{
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

bool SimModel::GetNumber(const nlohmann::json& object, const char* key, uint64_t& value)
{
    if (!object.is_object())
        return false;
    const auto it = object.find(key);
    if (it == object.end())
        return false;
    // Must precede the signed case: is_number_integer() is also true for unsigned numbers, and one
    // above INT64_MAX would turn negative there and be refused.
    if (it->is_number_unsigned())
    {
        value = it->get<uint64_t>();
        return true;
    }
    if (it->is_number_integer())
    {
        const int64_t signedValue = it->get<int64_t>();
        if (signedValue < 0)
            return false;
        value = static_cast<uint64_t>(signedValue);
        return true;
    }
    if (!it->is_string())
        return false;
    const std::string& text = it->get_ref<const std::string&>();
    // stoull accepts a minus sign and wraps, so "-1" would otherwise read as 2^64-1.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    // Hexadecimal with "0x", decimal otherwise: a leading zero does not make it octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t used = 0;
    try
    {
        value = std::stoull(hex ? text.substr(2) : text, &used, hex ? 16 : 10);
        used += hex ? 2 : 0;
    }
    catch (const std::exception&)
    {
        // stoull throws when it finds no digits or the number does not fit.
        return false;
    }
    // The whole text must be used up: "0x80000000" gives 8 digits plus 2 for the prefix, 10 of 10,
    // while "12ab" stops at 2 of 4 and fails with value already set to 12.
    return used == text.size();
}

nlohmann::json SimModel::Ok()
{
    return nlohmann::json{{"ok", true}};
}

nlohmann::json SimModel::Error(const std::string& text)
{
    return nlohmann::json{{"ok", false}, {"error", text}};
}

bool SimModel::ReadUnitFile(const nlohmann::json& request, std::vector<uint8_t>& bytes, nlohmann::json& error)
{
    std::string host;
    if (!XP::CRootDir::Resolve(TextOr(request, "file"), host))
    {
        error = Error("no file under the board root");
        return false;
    }
    std::ifstream in(host, std::ios::binary);
    if (!in)
    {
        error = Error("cannot read " + TextOr(request, "file"));
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::unique_ptr<std::ofstream> SimModel::OpenCaptureFile(const nlohmann::json& request, nlohmann::json& error)
{
    std::string host;
    if (!XP::CRootDir::Resolve(TextOr(request, "file"), host))
    {
        error = Error("no file under the board root");
        return nullptr;
    }
    auto file = std::make_unique<std::ofstream>(host, std::ios::binary | std::ios::trunc);
    if (!*file)
    {
        error = Error("cannot write " + TextOr(request, "file"));
        return nullptr;
    }
    return file;
}
