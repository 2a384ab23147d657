/*
 * Answers the FPGA's MIPI status and format words through register hooks instead of stored values.
 * Reset writes update shared flags, and reads combine those flags with the enable registers and,
 * for the receive ports, with the picture of the HDMI receiver model. A value forced by the
 * description, a setter or a control op wins over the computed one. The mutex is not recursive, so
 * the methods release it before they call one another.
 */
#include "sim/models/SimMipiBridge.h"

#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimLt8668sx.h"

namespace
{
constexpr uint64_t REG_PORT0_FORMAT = 0x90180;
constexpr uint64_t REG_PORT1_FORMAT = 0x90184;
constexpr uint64_t REG_RESET_A = 0x90194;
constexpr uint64_t BRIDGE_REG_CONTROL = 0x90198;
constexpr uint64_t REG_RESET_B = 0x9019C;
constexpr uint64_t REG_RX_ENABLE = 0x901AC;
constexpr uint64_t REG_TX_ENABLE = 0x901B0;
constexpr uint64_t REG_TX_BLANKING = 0x901C0;
constexpr uint64_t REG_TX_STATUS_0 = 0x901C4;
constexpr uint64_t REG_TX_STATUS_1 = 0x901C8;
constexpr uint64_t REG_DATA_TYPE = 0x901CC;
constexpr uint64_t REG_TX_ACTIVE_SIZE = 0x901D0;
constexpr uint32_t BLOCK_OPEN = 3;
constexpr uint32_t RESET_ASSERTED = 3;
// What a running transmit port reports: lanes up and frames moving.
constexpr uint32_t TX_PORT_RUNNING = 0x1;

const auto s_mipiBridgeRegistration = RegisterSimModel<SimMipiBridge>("mipibridge");
}  // namespace

SimMipiBridge::SimMipiBridge(const std::string& name, const nlohmann::json& config)
    : SimModel(name),
      m_InputName(TextOr(config, "input"))
{
    uint64_t word = 0;
    if (GetNumber(config, "port0", word))
        m_PortFormat[0] = static_cast<uint32_t>(word);
    if (GetNumber(config, "port1", word))
        m_PortFormat[1] = static_cast<uint32_t>(word);
}

SimMipiBridge::~SimMipiBridge() = default;

bool SimMipiBridge::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Board = &board;
    m_Hooks.Bind(board.Fpga());
    // Builds one read hook per port; the port number is captured by value because the hook
    // outlives this call.
    auto format = [this](unsigned port) { return [this, port](uint64_t) { return std::optional(PortFormat(port)); }; };
    auto status = [this](uint64_t)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // The inner scope ends the lock before TransmitterRunning() takes the same mutex;
            // holding it would deadlock. Both returns must be the same optional type, since the
            // lambda's return type is deduced from them.
            if (m_TransmitStatus)
                return m_TransmitStatus;
        }
        return std::optional<uint32_t>(TransmitterRunning() ? TX_PORT_RUNNING : 0);
    };
    bool ok = m_Hooks.Word(REG_PORT0_FORMAT, format(0), nullptr);
    // The hook call stands left of && so that it still runs after an earlier failure, while ok
    // keeps that failure.
    ok = m_Hooks.Word(REG_PORT1_FORMAT, format(1), nullptr) && ok;
    ok = m_Hooks.Word(REG_RESET_A, nullptr, [this](uint64_t, uint32_t v) { OnReset(0, v); }) && ok;
    ok = m_Hooks.Word(REG_RESET_B, nullptr, [this](uint64_t, uint32_t v) { OnReset(1, v); }) && ok;
    ok = m_Hooks.Word(REG_TX_STATUS_0, status, nullptr) && ok;
    ok = m_Hooks.Word(REG_TX_STATUS_1, status, nullptr) && ok;
    return ok;
}

// Counts a pulse when the last asserted reset is released, so overlapping resets count once: A=3,
// B=3, A=0, B=0 adds one, at the final write. A value other than 3 counts as released, and a
// release without an earlier assertion adds nothing.
void SimMipiBridge::OnReset(unsigned which, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const bool asserted = value == RESET_ASSERTED;
    const bool wasAny = m_InReset[0] || m_InReset[1];
    m_InReset[which] = asserted;
    if (wasAny && !m_InReset[0] && !m_InReset[1])
        ++m_ResetPulses;
}

uint32_t SimMipiBridge::PortFormat(unsigned port)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Tests whether a word was given, not whether it is non-zero, so a forced 0 holds the port
        // at "no picture".
        if (m_PortFormat[port])
            return *m_PortFormat[port];
    }
    return ReceivedFormat();
}

uint32_t SimMipiBridge::ReceivedFormat()
{
    if (m_InputName.empty() || m_Board == nullptr)
        return 0;
    // Looked up on each read: the chip may come after this model in the description.
    const SimLt8668sx* chip = m_Board->ModelAs<SimLt8668sx>(m_InputName);
    const bool open = m_Hooks.Space() && m_Hooks.Space()->Peek(REG_RX_ENABLE) == BLOCK_OPEN;
    if (chip == nullptr || !open)
        return 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Either reset blocks reception, just as it stops the transmitter. The lock ends with this
        // scope, before the other model is asked for its picture.
        if (m_InReset[0] || m_InReset[1])
            return 0;
    }
    const SimLt8668sx::Timing picture = chip->Input();
    // A timing whose frame rate comes out as 0 counts as no picture, even if its size is set.
    if (SimLt8668sx::FrameRate(picture) == 0)
        return 0;
    // 1920x1080 gives 0x0780 << 16 | 0x0438 = 0x07800438.
    return (picture.width & 0xFFFFu) << 16 | (picture.height & 0xFFFFu);
}

bool SimMipiBridge::TransmitterRunning() const
{
    const bool open = m_Hooks.Space() && m_Hooks.Space()->Peek(REG_TX_ENABLE) == BLOCK_OPEN;
    std::lock_guard<std::mutex> lock(m_Mutex);
    return open && !m_InReset[0] && !m_InReset[1];
}

void SimMipiBridge::SetPortFormat(unsigned port, uint32_t word)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Other port numbers are ignored without a report; the control op checks the range itself so
    // that it can answer with an error.
    if (port < m_PortFormat.size())
        m_PortFormat[port] = word;
}

void SimMipiBridge::SetTransmitStatus(std::optional<uint32_t> word)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TransmitStatus = word;
}

unsigned SimMipiBridge::ResetPulses() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ResetPulses;
}

nlohmann::json SimMipiBridge::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "mipi.format")
    {
        uint64_t port = 0;
        uint64_t value = 0;
        // The range checks come before the casts to 32 bits, which would otherwise drop high bits
        // and accept a different value. The "port" test is first, so a bad port is refused before
        // "value" is looked at.
        if (!GetNumber(request, "port", port) || port > 1 || !GetNumber(request, "value", value) ||
            value > 0xFFFFFFFFULL)
            return Error("\"port\" (0 or 1) and a 32-bit \"value\" are needed");
        SetPortFormat(static_cast<unsigned>(port), static_cast<uint32_t>(value));
        return Ok();
    }
    if (op == "mipi.txstatus")
    {
        uint64_t value = 0;
        // Null is handled before the number check, and it drops the forced word so that the status
        // follows the transmitter again.
        if (request.contains("value") && request["value"].is_null())
        {
            SetTransmitStatus(std::nullopt);
            return Ok();
        }
        if (!GetNumber(request, "value", value) || value > 0xFFFFFFFFULL)
            return Error("\"value\" must be a 32-bit word or null");
        SetTransmitStatus(static_cast<uint32_t>(value));
        return Ok();
    }
    if (op != "mipi.state")
        return SimModel::HandleControl(request);
    const uint32_t control = m_Hooks.Space()->Peek(BRIDGE_REG_CONTROL);
    nlohmann::json reply = Ok();
    reply["rxOpen"] = m_Hooks.Space()->Peek(REG_RX_ENABLE) == BLOCK_OPEN;
    reply["txOpen"] = m_Hooks.Space()->Peek(REG_TX_ENABLE) == BLOCK_OPEN;
    reply["bypass"] = (control & 1U) != 0;
    // Bit 1 wins when both black frame bits are set: a control word of 6 reports 1, and 4 reports
    // 2.
    reply["blackFrame"] = (control & 2U) ? 1 : (control & 4U) ? 2 : 0;
    reply["dataType"] = m_Hooks.Space()->Peek(REG_DATA_TYPE);
    reply["blanking"] = m_Hooks.Space()->Peek(REG_TX_BLANKING);
    reply["activeSize"] = m_Hooks.Space()->Peek(REG_TX_ACTIVE_SIZE);
    reply["resets"] = ResetPulses();
    return reply;
}
