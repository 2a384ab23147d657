#include "sim/models/SimIpmxEngine.h"

#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"

namespace
{
constexpr uint64_t REG_RTCP_TX_STROBE = 0x91260;
constexpr uint64_t REG_RTCP_TX_INDEX = 0x91264;
constexpr uint64_t REG_RTCP_TX_DATA = 0x91268;
constexpr uint64_t REG_RTCP_TX_CHANNEL = 0x91270;
constexpr uint64_t REG_RTCP_LENGTH_STROBE = 0x91280;
constexpr uint64_t REG_RTCP_LENGTH = 0x91284;
constexpr uint64_t REG_HDR_TX_RESET = 0x91500;
constexpr uint64_t REG_HDR_TX_STROBE = 0x91510;
constexpr uint64_t REG_HDR_TX_INDEX = 0x91514;
constexpr uint64_t REG_HDR_TX_DATA = 0x91518;
constexpr uint64_t REG_HDR_RX_INDEX = 0x91D10;
constexpr uint64_t REG_HDR_RX_DATA = 0x91D14;
constexpr uint64_t REG_RTCP_STATUS_CHANNEL = 0x920D4;
constexpr uint64_t REG_RTCP_RX_CLOCK = 0x920F4;
constexpr uint64_t REG_RTCP_RX_VALID = 0x920F8;
constexpr uint64_t REG_RTCP_RX_CHANNEL = 0x92120;
constexpr uint64_t REG_RTCP_RX_INDEX = 0x92124;
constexpr uint64_t REG_RTCP_RX_DATA = 0x92128;
// A mailbox index beyond any packet the engine holds.
constexpr uint32_t MAX_WORDS = 256;

const auto s_registration = RegisterSimModel<SimIpmxEngine>("ipmxengine");

std::vector<uint32_t> WordsFrom(const nlohmann::json& array)
{
    std::vector<uint32_t> words;
    if (array.is_array())
    {
        for (const auto& w : array)
        {
            words.push_back(w.get<uint32_t>());
        }
    }
    return words;
}
}  // namespace

SimIpmxEngine::SimIpmxEngine(const std::string& name, const nlohmann::json&) : SimModel(name) {}

SimIpmxEngine::~SimIpmxEngine() = default;

bool SimIpmxEngine::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Hooks.Bind(board.Fpga());
    auto read = [this](uint32_t (SimIpmxEngine::*handler)() const) -> SimRegisterSpace::ReadHook
    { return [this, handler](uint64_t) { return std::optional<uint32_t>((this->*handler)()); }; };
    auto write = [this](void (SimIpmxEngine::*handler)(uint32_t)) -> SimRegisterSpace::WriteHook
    { return [this, handler](uint64_t, uint32_t value) { (this->*handler)(value); }; };
    bool ok = m_Hooks.Word(REG_RTCP_TX_STROBE, nullptr, write(&SimIpmxEngine::OnRtcpTxStrobe));
    ok = m_Hooks.Word(REG_RTCP_LENGTH_STROBE, nullptr, write(&SimIpmxEngine::OnRtcpLengthStrobe)) && ok;
    ok = m_Hooks.Word(REG_HDR_TX_RESET, nullptr, [this](uint64_t, uint32_t) { OnHdrReset(); }) && ok;
    ok = m_Hooks.Word(REG_HDR_TX_STROBE, nullptr, write(&SimIpmxEngine::OnHdrStrobe)) && ok;
    ok = m_Hooks.Word(REG_HDR_RX_DATA, read(&SimIpmxEngine::HdrRxWord), nullptr) && ok;
    ok = m_Hooks.Word(REG_RTCP_RX_CLOCK, read(&SimIpmxEngine::RtcpRxClock), nullptr) && ok;
    ok = m_Hooks.Word(REG_RTCP_RX_VALID, read(&SimIpmxEngine::RtcpRxValid), nullptr) && ok;
    ok = m_Hooks.Word(REG_RTCP_RX_DATA, read(&SimIpmxEngine::RtcpRxWord), nullptr) && ok;
    return ok;
}

void SimIpmxEngine::OnRtcpTxStrobe(uint32_t value)
{
    // The word is taken on the rising edge of the strobe (0, 1, 0).
    if (value != 1)
    {
        return;
    }
    const unsigned channel = m_Hooks.Space()->Peek(REG_RTCP_TX_CHANNEL);
    const uint32_t index = m_Hooks.Space()->Peek(REG_RTCP_TX_INDEX);
    const uint32_t data = m_Hooks.Space()->Peek(REG_RTCP_TX_DATA);
    if (index >= MAX_WORDS)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto& words = m_RtcpTx[channel];
    if (words.size() <= index)
    {
        words.resize(index + 1, 0);
    }
    words[index] = data;
}

void SimIpmxEngine::OnRtcpLengthStrobe(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    const unsigned channel = m_Hooks.Space()->Peek(REG_RTCP_TX_CHANNEL);
    const uint32_t length = m_Hooks.Space()->Peek(REG_RTCP_LENGTH);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_RtcpTxLength[channel] = length;
}

void SimIpmxEngine::OnHdrReset()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_HdrTx.empty())
    {
        m_HdrTxPackets.push_back(m_HdrTx);
    }
    m_HdrTx.clear();
}

void SimIpmxEngine::OnHdrStrobe(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    const uint32_t index = m_Hooks.Space()->Peek(REG_HDR_TX_INDEX);
    const uint32_t data = m_Hooks.Space()->Peek(REG_HDR_TX_DATA);
    if (index >= MAX_WORDS)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_HdrTx.size() <= index)
    {
        m_HdrTx.resize(index + 1, 0);
    }
    m_HdrTx[index] = data;
}

uint32_t SimIpmxEngine::RtcpRxWord() const
{
    const unsigned channel = m_Hooks.Space()->Peek(REG_RTCP_RX_CHANNEL);
    const uint32_t index = m_Hooks.Space()->Peek(REG_RTCP_RX_INDEX);
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_RtcpRx.find(channel);
    if (it == m_RtcpRx.end() || index >= it->second.words.size())
    {
        return 0;
    }
    return it->second.words[index];
}

uint32_t SimIpmxEngine::RtcpRxValid() const
{
    const unsigned channel = m_Hooks.Space()->Peek(REG_RTCP_STATUS_CHANNEL);
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_RtcpRx.find(channel);
    return it != m_RtcpRx.end() && it->second.valid ? 1U : 0U;
}

uint32_t SimIpmxEngine::RtcpRxClock() const
{
    const unsigned channel = m_Hooks.Space()->Peek(REG_RTCP_STATUS_CHANNEL);
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_RtcpRx.find(channel);
    // The engine reports the clock as a quarter, like the video path's four pixels per clock.
    return it != m_RtcpRx.end() ? it->second.videoClock * 4U : 0U;
}

uint32_t SimIpmxEngine::HdrRxWord() const
{
    const uint32_t index = m_Hooks.Space()->Peek(REG_HDR_RX_INDEX);
    std::lock_guard<std::mutex> lock(m_Mutex);
    return index < m_HdrRx.size() ? m_HdrRx[index] : 0U;
}

std::vector<uint32_t> SimIpmxEngine::GetRtcpTxWords(unsigned channel) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_RtcpTx.find(channel);
    return it != m_RtcpTx.end() ? it->second : std::vector<uint32_t>{};
}

uint32_t SimIpmxEngine::GetRtcpTxLength(unsigned channel) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_RtcpTxLength.find(channel);
    return it != m_RtcpTxLength.end() ? it->second : 0U;
}

void SimIpmxEngine::SetRtcpRx(unsigned channel, const std::vector<uint32_t>& words, uint32_t videoClock,
                              bool valid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_RtcpRx[channel] = RtcpRx{words, videoClock, valid};
}

std::vector<uint32_t> SimIpmxEngine::GetHdrTxWords() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_HdrTx;
}

std::vector<std::vector<uint32_t>> SimIpmxEngine::GetHdrTxPackets() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_HdrTxPackets;
}

void SimIpmxEngine::SetHdrRx(const std::vector<uint32_t>& words)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_HdrRx = words;
}

nlohmann::json SimIpmxEngine::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    const uint64_t channel = NumberOr(request, "channel");
    if (op == "rtcp_tx")
    {
        nlohmann::json reply = Ok();
        reply["words"] = GetRtcpTxWords(static_cast<unsigned>(channel));
        reply["length"] = GetRtcpTxLength(static_cast<unsigned>(channel));
        return reply;
    }
    if (op == "set_rtcp_rx")
    {
        const uint64_t clock = NumberOr(request, "clock");
        SetRtcpRx(static_cast<unsigned>(channel), WordsFrom(request.value("words", nlohmann::json::array())),
                  static_cast<uint32_t>(clock), request.value("valid", true));
        return Ok();
    }
    if (op == "hdr_tx")
    {
        nlohmann::json reply = Ok();
        reply["words"] = GetHdrTxWords();
        return reply;
    }
    if (op == "set_hdr_rx")
    {
        SetHdrRx(WordsFrom(request.value("words", nlohmann::json::array())));
        return Ok();
    }
    return SimModel::HandleControl(request);
}
