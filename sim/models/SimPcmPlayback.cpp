/*
 * Watches three registers for the driver's pulses and records what each one announces: a block of
 * samples, a clock setting or a FIFO clear. Attach maps the sample window and installs the write
 * hooks; the hooks fill the counters, the clock list and the capture file, and HandleControl opens
 * or closes that file and reports the rest. Hooks and requests share this state under m_Mutex.
 */
#include "sim/models/SimPcmPlayback.h"

#include <algorithm>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"

namespace
{
log4cpp::Category& PcmPlaybackLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimPcmPlayback");
}

const auto s_pcmPlaybackRegistration = RegisterSimModel<SimPcmPlayback>("pcmplayback");
}  // namespace

SimPcmPlayback::SimPcmPlayback(const std::string& name) : SimModel(name) {}

SimPcmPlayback::~SimPcmPlayback()
{
    m_Hooks.DetachAll();
}

bool SimPcmPlayback::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Window = board.MapWindow("/dev/mem", PCM_BASE, PCM_SIZE);
    m_Hooks.Bind(board.Fpga());
    // The null read handlers leave reads of these registers unhooked; only writes matter here.
    if (!m_Window || m_Window->Data() == nullptr ||
        !m_Hooks.Word(REG_BLOCK_READY, nullptr, [this](uint64_t, uint32_t value) { OnBlockReady(value); }) ||
        !m_Hooks.Word(REG_MCLK_STROBE, nullptr, [this](uint64_t, uint32_t value) { OnMclkStrobe(value); }) ||
        !m_Hooks.Word(REG_FIFO_CLEAR, nullptr, [this](uint64_t, uint32_t value) { OnFifoClear(value); }))
    {
        PcmPlaybackLog().error("Attach(): %s: needs the PCM window and the playback registers",
                               Name().c_str());
        return false;
    }
    return true;
}

void SimPcmPlayback::OnBlockReady(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    // The driver sets the size, so it is capped at the window's length to keep the write below
    // from reading past the mapping.
    const size_t bytes = std::min<size_t>(m_Hooks.Space()->Peek(REG_BLOCK_BYTES), PCM_SIZE);
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_Blocks;
    if (m_Capture)
    {
        m_Capture->write(reinterpret_cast<const char*>(m_Window->Data()),
                         static_cast<std::streamsize>(bytes));
        // Flushed per block, so the file can be read while the capture is still running.
        m_Capture->flush();
    }
}

void SimPcmPlayback::OnMclkStrobe(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    SimRegisterSpace& fpga = *m_Hooks.Space();
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Both values are taken at the strobe; later writes to the two registers do not change the
    // recorded pair.
    m_Mclk.emplace_back(fpga.Peek(REG_MCLK), fpga.Peek(REG_MCLK_REFERENCE));
}

void SimPcmPlayback::OnFifoClear(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_FifoClears;
}

nlohmann::json SimPcmPlayback::HandleControl(const nlohmann::json& request)
{
    const std::string op = TextOr(request, "op");
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (op == "capture")
    {
        nlohmann::json error;
        // The assignment closes any earlier capture, even when the new file cannot be opened.
        // OnBlockReady then goes on counting blocks without writing them.
        m_Capture = OpenCaptureFile(request, error);
        return m_Capture ? Ok() : error;
    }
    if (op == "stop")
    {
        m_Capture.reset();
        return Ok();
    }
    if (op == "status")
    {
        nlohmann::json reply = Ok();
        reply["blocks"] = m_Blocks;
        reply["fifo_clears"] = m_FifoClears;
        nlohmann::json mclk = nlohmann::json::array();
        for (const auto& [setting, reference] : m_Mclk)
        {
            // Two numbers in braces become one nested array, so each strobe stays a pair in the
            // reply.
            mclk.push_back({setting, reference});
        }
        reply["mclk"] = mclk;
        reply["timestamp"] = m_Hooks.Space()->Peek(REG_TIMESTAMP);
        return reply;
    }
    return Error("unknown op " + op);
}
