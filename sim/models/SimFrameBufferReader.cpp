#include "sim/models/SimFrameBufferReader.h"

#include <nlohmann/json.hpp>

#include "sim/SimModelRegistry.h"

namespace
{
constexpr uint64_t REG_OUTPUT_ENABLE = 0x54;
constexpr uint64_t READER_REG_TIME_STAMP_90K = 0x98;
constexpr uint64_t READER_REG_WIDTH = 0x10;
constexpr uint64_t READER_REG_HEIGHT = 0x18;
constexpr uint64_t READER_REG_STRIDE = 0x20;
constexpr uint64_t READER_REG_FORMAT = 0x28;

const auto s_frameBufferReaderRegistration = RegisterSimModel<SimFrameBufferReader>("framebufreader");
}  // namespace

SimFrameBufferReader::SimFrameBufferReader(const std::string& name, const nlohmann::json& config)
    : SimFrameBuffer(name, config, DEFAULT_BASE)
{
}

SimFrameBufferReader::~SimFrameBufferReader()
{
    DetachHooks();
}

bool SimFrameBufferReader::AttachSide()
{
    return true;
}

void SimFrameBufferReader::OnAddressesLoaded(uint64_t luma, uint64_t chroma)
{
    Shown_t shown;
    shown.luma = luma;
    shown.chroma = chroma;
    shown.pts90k = CompanionWord(READER_REG_TIME_STAMP_90K);
    shown.outputEnabled = (CompanionWord(REG_OUTPUT_ENABLE) & 1U) != 0;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Shown.push_back(shown);
    ++m_Strobes;
    if (m_Shown.size() > KEPT)
    {
        m_Shown.pop_front();
    }
}

std::vector<SimFrameBufferReader::Shown_t> SimFrameBufferReader::Shown() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return {m_Shown.begin(), m_Shown.end()};
}

bool SimFrameBufferReader::Scanout(Scanout_t& scanout) const
{
    if (!IsRunning())
    {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Shown.empty())
        {
            return false;
        }
        scanout.luma = m_Shown.back().luma;
        scanout.chroma = m_Shown.back().chroma;
    }
    scanout.width = CoreWord(READER_REG_WIDTH);
    scanout.height = CoreWord(READER_REG_HEIGHT);
    scanout.stride = CoreWord(READER_REG_STRIDE);
    scanout.format = CoreWord(READER_REG_FORMAT);
    scanout.outputEnabled = (CompanionWord(REG_OUTPUT_ENABLE) & 1U) != 0;
    return true;
}

nlohmann::json SimFrameBufferReader::HandleControl(const nlohmann::json& request)
{
    if (request.value("op", std::string()) == "shown")
    {
        nlohmann::json list = nlohmann::json::array();
        for (const Shown_t& shown : Shown())
        {
            list.push_back({{"luma", shown.luma},
                            {"chroma", shown.chroma},
                            {"pts90k", shown.pts90k},
                            {"output", shown.outputEnabled}});
        }
        nlohmann::json reply = Ok();
        reply["shown"] = list;
        std::lock_guard<std::mutex> lock(m_Mutex);
        reply["strobes"] = m_Strobes;
        return reply;
    }
    return SimFrameBuffer::HandleControl(request);
}
