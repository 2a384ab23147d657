#include "sim/models/SimJpegXsEncoder.h"

#include <nlohmann/json.hpp>

#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"

namespace
{
constexpr uint64_t DEFAULT_BASE = 0x93000;
constexpr uint32_t CORE_ID = 0x49505845;
constexpr uint64_t REG_CONFIG = 0x080;
constexpr uint64_t REG_HEADER_LENGTH = 0x0C0;
constexpr uint64_t REG_HEADER_SETTINGS = 0x0C4;
constexpr uint64_t REG_HEADER_WORDS = 0x100;
constexpr uint32_t MAX_HEADER_BYTES = 256;
constexpr uint64_t REG_RESET[] = {0x91030, 0x91034, 0x91038};
constexpr uint64_t REG_INPUT_RATE = 0x91050;
constexpr uint64_t REG_OUTPUT_RATE = 0x91054;
constexpr uint64_t INPUT_RATE_UNIT = 144;
constexpr uint64_t OUTPUT_RATE_UNIT = 64;

const auto s_registration = RegisterSimModel<SimJpegXsEncoder>("jpegxsencoder");
}  // namespace

SimJpegXsEncoder::SimJpegXsEncoder(const std::string& name, const nlohmann::json& config)
    : SimJpegXsCore(name, config, DEFAULT_BASE, CORE_ID)
{
    m_FrameRate = NumberOr(config, "frameRate", m_FrameRate);
}

SimJpegXsEncoder::~SimJpegXsEncoder() = default;

bool SimJpegXsEncoder::TakeLoad(uint32_t command)
{
    switch (command)
    {
        case COMMAND_LOAD_CONFIG:
        {
            uint32_t words[9];
            for (uint64_t i = 0; i < 9; ++i)
            {
                words[i] = CoreWord(REG_CONFIG + 4 * i);
            }
            m_Config = {words[0], words[1], words[2], words[3], words[4],
                        words[5], words[6], words[7], words[8]};
            m_Configured = true;
            return true;
        }
        case COMMAND_LOAD_HEADER:
        {
            const uint32_t length = CoreWord(REG_HEADER_LENGTH);
            if (length > MAX_HEADER_BYTES || length % 4 != 0)
            {
                return false;
            }
            m_HeaderLength = length;
            m_HeaderSettings[0] = CoreWord(REG_HEADER_SETTINGS);
            m_HeaderSettings[1] = CoreWord(REG_HEADER_SETTINGS + 4);
            m_Header.clear();
            for (uint64_t i = 0; i < length / 4; ++i)
            {
                m_Header.push_back(CoreWord(REG_HEADER_WORDS + 4 * i));
            }
            m_HeaderLoaded = true;
            return true;
        }
        default:
            return false;
    }
}

bool SimJpegXsEncoder::AttachWrapper()
{
    bool ok = true;
    for (const uint64_t reg : REG_RESET)
    {
        ok = m_Hooks.Word(reg, nullptr, [this](uint64_t, uint32_t) { OnReset(); }) && ok;
    }
    ok =
        m_Hooks.Word(
            REG_INPUT_RATE, [this](uint64_t) { return std::optional<uint32_t>(InputRateWord()); }, nullptr) &&
        ok;
    ok = m_Hooks.Word(
             REG_OUTPUT_RATE, [this](uint64_t) { return std::optional<uint32_t>(OutputRateWord()); },
             nullptr) &&
         ok;
    return ok;
}

void SimJpegXsEncoder::OnReset()
{
    const bool held = AnyHeld({REG_RESET[0], REG_RESET[1], REG_RESET[2]});
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (held && !m_InReset)
    {
        ++m_Resets;
        m_Running = false;
        m_Configured = false;
        m_HeaderLoaded = false;
    }
    m_InReset = held;
}

uint64_t SimJpegXsEncoder::BitsPerPixelTimes2() const
{
    switch (m_Config.colorMode)
    {
        case 1:  // 4:2:2
            return 4 * m_Config.colorDepth;
        case 2:  // 4:2:0
            return 3 * m_Config.colorDepth;
        default:  // RGB, 4:4:4
            return 6 * m_Config.colorDepth;
    }
}

uint32_t SimJpegXsEncoder::InputRateWord() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Running || m_InReset)
    {
        return 0;
    }
    const uint64_t rate =
        m_FixedRates ? m_InputRate
                     : uint64_t{m_Config.width} * m_Config.height * m_FrameRate * BitsPerPixelTimes2() / 2;
    return Clamp32(rate / INPUT_RATE_UNIT);
}

uint32_t SimJpegXsEncoder::OutputRateWord() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Running || m_InReset)
    {
        return 0;
    }
    const uint64_t rate = m_FixedRates ? m_OutputRate : uint64_t{m_Config.budget} * 8 * m_FrameRate;
    return Clamp32(rate / OUTPUT_RATE_UNIT);
}

nlohmann::json SimJpegXsEncoder::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "jpegxs.frameRate")
    {
        uint64_t value = 0;
        if (!GetNumber(request, "value", value) || value == 0 || value > 240)
            return Error("a frame rate from 1 to 240 is needed");
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_FrameRate = value;
        return Ok();
    }
    if (op != "jpegxs.state")
        return SimJpegXsCore::HandleControl(request);
    std::lock_guard<std::mutex> lock(m_Mutex);
    nlohmann::json reply = Ok();
    reply["configured"] = m_Configured;
    reply["running"] = m_Running;
    reply["headerLoaded"] = m_HeaderLoaded;
    reply["width"] = m_Config.width;
    reply["height"] = m_Config.height;
    reply["colorMode"] = m_Config.colorMode;
    reply["colorDepth"] = m_Config.colorDepth;
    reply["budget"] = m_Config.budget;
    reply["weightType"] = m_Config.weightType;
    reply["csProfile"] = m_Config.csProfile;
    reply["profile"] = m_Config.profile;
    reply["level"] = m_Config.level;
    reply["headerLength"] = m_HeaderLength;
    reply["headerSettings"] = {m_HeaderSettings[0], m_HeaderSettings[1]};
    reply["header"] = m_Header;
    reply["resets"] = m_Resets;
    return reply;
}
