/*
 * Models a block of audio registers with hooks on the register space. Read hooks supply the PCM
 * rate, the analogue input word and the analogue output status, while write hooks on two strobe
 * registers latch what neighbouring registers hold at that moment. A metadata strobe can also
 * append a piece of the Dante memory window to a capture file. Attach installs the hooks; control
 * requests and the setters change the values that reads return, and the latched state is guarded
 * by m_Mutex.
 */
#include "sim/models/SimAudioInterface.h"

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"

namespace
{
constexpr uint64_t REG_ANALOG_INPUT_STATUS = 0x90630;
constexpr uint64_t REG_ANALOG_OUTPUT_ENABLE = 0x90644;
constexpr uint64_t REG_ANALOG_OUTPUT_STATUS = 0x90678;
constexpr uint64_t REG_PCM_RATE = 0x906B4;
constexpr uint64_t REG_DANTE_METADATA_STROBE = 0x90750;
constexpr uint64_t REG_DANTE_METADATA = 0x90754;
constexpr uint64_t REG_DANTE_BLOCK = 0x90758;
constexpr uint64_t REG_DANTE_MCLK = 0x90770;
constexpr uint64_t REG_DANTE_MCLK_REFERENCE = 0x90774;
constexpr uint64_t REG_DANTE_MCLK_STROBE = 0x90778;
constexpr uint32_t ANALOG_OUTPUT_OPEN = 9;
// What the output status shows while the output plays.
constexpr uint32_t ANALOG_OUTPUT_ACTIVE = 0x1;

const auto s_audioInterfaceRegistration = RegisterSimModel<SimAudioInterface>("audiointerface");

log4cpp::Category& AudioInterfaceLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.sim.SimAudioInterface");
    return log;
}
}  // namespace

SimAudioInterface::SimAudioInterface(const std::string& name, const nlohmann::json& config) : SimModel(name)
{
    uint64_t value = 0;
    // Where GetNumber returns false, the member keeps its initial value.
    if (GetNumber(config, "pcmRate", value))
        m_PcmRate = static_cast<uint32_t>(value);
    if (GetNumber(config, "analogInput", value))
        m_AnalogInput = static_cast<uint32_t>(value);
}

SimAudioInterface::~SimAudioInterface() = default;

bool SimAudioInterface::Attach(SimBoard& board, const nlohmann::json&)
{
    // This may be null without making Attach fail. The registers then still work, and only the
    // Dante capture is refused.
    m_DanteWindow = board.Memory(DANTE_WINDOW_BASE, DANTE_WINDOW_SIZE);
    m_Hooks.Bind(board.Fpga());
    bool ok = m_Hooks.Word(
        REG_ANALOG_INPUT_STATUS,
        [this](uint64_t)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            return std::optional<uint32_t>(m_AnalogInput);
        },
        nullptr);
    // The earlier result stands last in the && so that each hook is still installed after a
    // failure; with ok in front, the first failure would skip the rest.
    ok = m_Hooks.Word(
             REG_ANALOG_OUTPUT_STATUS,
             [this](uint64_t)
             {
                 // Worked out from the enable register at each read, with no state of its own, so
                 // this handler needs no lock.
                 const bool open = m_Hooks.Space()->Peek(REG_ANALOG_OUTPUT_ENABLE) == ANALOG_OUTPUT_OPEN;
                 return std::optional<uint32_t>(open ? ANALOG_OUTPUT_ACTIVE : 0);
             },
             nullptr) &&
         ok;
    ok = m_Hooks.Word(
             REG_PCM_RATE,
             [this](uint64_t)
             {
                 std::lock_guard<std::mutex> lock(m_Mutex);
                 return std::optional<uint32_t>(m_PcmRate);
             },
             nullptr) &&
         ok;
    // The metadata and block registers have no hook here. Their words are simply stored, and the
    // strobe handler fetches them with Peek, so they must be written before the strobe.
    ok = m_Hooks.Word(REG_DANTE_METADATA_STROBE, nullptr,
                      [this](uint64_t, uint32_t v) { OnMetadataStrobe(v); }) &&
         ok;
    ok =
        m_Hooks.Word(REG_DANTE_MCLK_STROBE, nullptr, [this](uint64_t, uint32_t v) { OnMclkStrobe(v); }) && ok;
    return ok;
}

void SimAudioInterface::OnMetadataStrobe(uint32_t value)
{
    // Only a write of 1 latches; writing 0 to take the strobe back changes nothing.
    if (value != 1)
        return;
    const uint32_t word = m_Hooks.Space()->Peek(REG_DANTE_METADATA);
    const uint32_t block = m_Hooks.Space()->Peek(REG_DANTE_BLOCK);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The upper half of the block register is the offset and the lower half the length: 0x00400010
    // means 16 bytes at offset 64.
    m_LastBlock = {word, block >> 16, block & 0xFFFFU};
    ++m_Blocks;
    // The block has been recorded and counted by now, so a strobe without a capture, or with an
    // offset outside the window, still shows in the state.
    if (m_Capture && m_DanteWindow != nullptr && m_LastBlock.offset < DANTE_WINDOW_SIZE)
    {
        // Cuts a block that runs over the end of the window: a length of 64 starting 16 bytes
        // before the end gives 16. The offset test above keeps the subtraction from wrapping.
        const size_t length = std::min<size_t>(m_LastBlock.length, DANTE_WINDOW_SIZE - m_LastBlock.offset);
        // A short write and a negative result both count as failure. The error is logged and the
        // capture stays open for the next block.
        if (m_Capture->Write(m_DanteWindow + m_LastBlock.offset, length) != static_cast<ssize_t>(length))
            AudioInterfaceLog().error("OnMetadataStrobe(): cannot append to %s",
                                      m_Capture->GetPath().c_str());
    }
}

bool SimAudioInterface::SetDanteCapture(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The old capture ends before anything else is tried, so a failed call leaves none running. An
    // empty path is therefore the way to stop.
    m_Capture.reset();
    if (path.empty())
        return true;
    if (m_DanteWindow == nullptr)
        return false;
    auto file = std::make_unique<XP::CFile>(path, XP::CFile::MODE_WRITE, XP::CFile::ACCESS_CREATE_ALWAYS);
    if (!file->IsValid())
        return false;
    m_Capture = std::move(file);
    return true;
}

void SimAudioInterface::OnMclkStrobe(uint32_t value)
{
    if (value != 1)
        return;
    const uint32_t mclk = m_Hooks.Space()->Peek(REG_DANTE_MCLK);
    const uint32_t reference = m_Hooks.Space()->Peek(REG_DANTE_MCLK_REFERENCE);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Both values are stored under one lock, so a state reply never mixes the clock word of one
    // load with the reference of another.
    m_Mclk = mclk;
    m_MclkReference = reference;
    ++m_MclkLoads;
}

void SimAudioInterface::SetPcmRate(uint32_t hz)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Seen by the next read of the PCM rate register, whose hook fetches the member each time.
    m_PcmRate = hz;
}

void SimAudioInterface::SetAnalogInput(uint32_t word)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AnalogInput = word;
}

uint32_t SimAudioInterface::Mclk() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Mclk;
}

uint32_t SimAudioInterface::MclkLoads() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MclkLoads;
}

uint32_t SimAudioInterface::Blocks() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Blocks;
}

SimAudioInterface::Block SimAudioInterface::LastBlock() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Returned as a copy made under the lock, so word, offset and length belong to the same
    // strobe.
    return m_LastBlock;
}

nlohmann::json SimAudioInterface::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "audio.pcmRate" || op == "audio.analogInput")
    {
        uint64_t value = 0;
        // The range is checked before the casts below, which would turn 0x100000001 into 1.
        if (!GetNumber(request, "value", value) || value > 0xFFFFFFFFULL)
            return Error("a 32-bit \"value\" is needed");
        if (op == "audio.pcmRate")
            SetPcmRate(static_cast<uint32_t>(value));
        else
            SetAnalogInput(static_cast<uint32_t>(value));
        return Ok();
    }
    if (op == "audio.danteCapture")
    {
        // A request without "file" gives an empty path, which closes the current capture and
        // succeeds even on a board without the window.
        const std::string file = TextOr(request, "file", "");
        if (!SetDanteCapture(file))
            return Error(m_DanteWindow == nullptr ? "the board has no Dante window" : "cannot make " + file);
        return Ok();
    }
    if (op != "audio.state")
        return SimModel::HandleControl(request);
    // Uses the same comparison as the output status hook, so the reply and the register agree. The
    // Peek is done before m_Mutex is taken, as in the strobe handlers.
    const bool outputOpen = m_Hooks.Space()->Peek(REG_ANALOG_OUTPUT_ENABLE) == ANALOG_OUTPUT_OPEN;
    std::lock_guard<std::mutex> lock(m_Mutex);
    nlohmann::json reply = Ok();
    reply["pcmRate"] = m_PcmRate;
    reply["analogOutputOpen"] = outputOpen;
    reply["mclk"] = m_Mclk;
    reply["mclkReference"] = m_MclkReference;
    reply["mclkLoads"] = m_MclkLoads;
    reply["blocks"] = m_Blocks;
    reply["lastBlock"] = {
        {"word", m_LastBlock.word}, {"offset", m_LastBlock.offset}, {"length", m_LastBlock.length}};
    return reply;
}
