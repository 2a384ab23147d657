/*
 * Models what the write and read sides of a frame-buffer core have in common: hooks on the control
 * word, the load strobe and the reset word turn a driver's register accesses into running, flush
 * and reset state. A control write updates that state and reports a change through OnRunning, a
 * strobe hands its address pair to OnAddressesLoaded, and a reset is counted and passed on to
 * OnReset. The word helpers go through m_Board, so Attach has to come before them.
 */
#include "sim/models/SimFrameBuffer.h"

#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"

namespace
{
constexpr uint64_t FRAME_BUFFER_REG_CONTROL = 0x00;
constexpr uint64_t FRAME_BUFFER_REG_RESET = 0x10;
constexpr uint64_t REG_NEXT_LUMA = 0x20;
constexpr uint64_t REG_NEXT_CHROMA = 0x28;
constexpr uint64_t REG_LOAD_STROBE = 0x50;
}  // namespace

SimFrameBuffer::SimFrameBuffer(const std::string& name, const nlohmann::json& config,
                               uint64_t defaultCoreBase)
    : SimModel(name), m_CoreBase(NumberOr(config, "base", defaultCoreBase))
{
    m_Answering = config.value("answer", true);
}

bool SimFrameBuffer::Attach(SimBoard& board, const nlohmann::json&)
{
    // Set before the first hook is bound: a hook may run on a driver thread at once, and CoreWord
    // dereferences this pointer.
    m_Board = &board;
    m_Hooks.Bind(board.Fpga());
    bool ok = m_Hooks.Word(
        m_CoreBase + FRAME_BUFFER_REG_CONTROL, [this](uint64_t) { return OnControlRead(); },
        [this](uint64_t, uint32_t value) { OnControlWrite(value); });
    // The call stands to the left of && ok so that this hook is attached even when the one before
    // it failed.
    ok = m_Hooks.Word(CompanionBase() + REG_LOAD_STROBE, nullptr,
                      [this](uint64_t, uint32_t value)
                      {
                          if (value == 1)
                          {
                              OnAddressesLoaded(AddressAt(CompanionBase() + REG_NEXT_LUMA),
                                                AddressAt(CompanionBase() + REG_NEXT_CHROMA));
                          }
                      }) &&
         ok;
    ok = m_Hooks.Word(CompanionBase() + FRAME_BUFFER_REG_RESET, nullptr,
                      [this](uint64_t, uint32_t value)
                      {
                          if (value == 1)
                          {
                              {
                                  // The lock ends before OnReset, because an override takes
                                  // m_Mutex again and std::mutex is not recursive.
                                  std::lock_guard<std::mutex> lock(m_Mutex);
                                  ++m_Resets;
                              }
                              OnReset();
                          }
                      }) &&
         ok;
    return ok && AttachSide();
}

void SimFrameBuffer::Detach()
{
    m_Hooks.DetachAll();
}

void SimFrameBuffer::SetAnswering(bool answering)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Answering = answering;
}

bool SimFrameBuffer::IsRunning() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Running;
}

uint64_t SimFrameBuffer::ControlReads() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ControlReads;
}

uint64_t SimFrameBuffer::Resets() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Resets;
}

void SimFrameBuffer::OnRunning(bool) {}

void SimFrameBuffer::OnReset() {}

std::optional<uint32_t> SimFrameBuffer::OnControlRead()
{
    // Idle and flush done come from the model's state, so whatever a driver stored in those bits
    // is masked out. With 0x20 stored after a flush the word reads 0x20 | 0x04 | 0x40 = 0x64.
    const uint32_t stored = CoreWord(FRAME_BUFFER_REG_CONTROL) & ~(CONTROL_IDLE | CONTROL_FLUSH_DONE);
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_ControlReads;
    if (!m_Answering)
    {
        return stored;
    }
    return stored | (m_Running ? 0 : CONTROL_IDLE) | (m_FlushDone ? CONTROL_FLUSH_DONE : 0);
}

void SimFrameBuffer::OnControlWrite(uint32_t value)
{
    bool changed = false;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const bool wasRunning = m_Running;
        // Flush is tested first, so a word with both flush and start set stops the core.
        if ((value & CONTROL_FLUSH) != 0)
        {
            // The core finishes the frame in progress, drops its requests and stops.
            m_Running = false;
            m_FlushDone = true;
        }
        else if ((value & CONTROL_START) != 0)
        {
            m_Running = true;
            m_FlushDone = false;
        }
        else
        {
            // A plain stop leaves m_FlushDone alone; only the next start clears it.
            m_Running = false;
        }
        changed = wasRunning != m_Running;
        running = m_Running;
    }
    // Writing start again while the core runs is no change, so the side does not restart its
    // frame.
    if (changed)
    {
        OnRunning(running);
    }
}

uint32_t SimFrameBuffer::CoreWord(uint64_t offset) const
{
    return m_Board->Fpga().Peek(m_CoreBase + offset);
}

uint32_t SimFrameBuffer::CompanionWord(uint64_t offset) const
{
    return m_Board->Fpga().Peek(CompanionBase() + offset);
}

void SimFrameBuffer::SetCompanionWord(uint64_t offset, uint32_t value)
{
    m_Board->Fpga().Poke(CompanionBase() + offset, value);
}

uint64_t SimFrameBuffer::AddressAt(uint64_t offset) const
{
    const SimRegisterSpace& fpga = m_Board->Fpga();
    // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. High word
    // 0x1 and low word 0x80000000 give 0x180000000.
    return static_cast<uint64_t>(fpga.Peek(offset + 4)) << 32 | fpga.Peek(offset);
}

nlohmann::json SimFrameBuffer::HandleControl(const nlohmann::json& request)
{
    if (request.value("op", std::string()) == "set_answer")
    {
        // Both checks come before the access: operator[] on a const object needs the key to exist,
        // and get<bool>() throws on another type.
        if (!request.contains("answer") || !request["answer"].is_boolean())
        {
            return Error("set_answer needs answer: true or false");
        }
        SetAnswering(request["answer"].get<bool>());
        return Ok();
    }
    return SimModel::HandleControl(request);
}
