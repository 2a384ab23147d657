/*
 * Plays the FPGA side of a ring of 512-byte audio slots and turns them into whole ADTS frames for
 * a listener and a capture file. Enabling the ring latches its address and size; each later write
 * of the offset register walks the slots up to that offset on the writer's own thread. Join holds
 * the fragment rules and keeps its state in the caller's vector, so the live path (m_Frame) and
 * JoinSlots (a local) cut frames alike. One mutex covers register writes, requests and listener
 * calls.
 */
#include "sim/models/SimTxAudioRing.h"

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "cmf/RtpAacPayload.h"
#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"

namespace
{
log4cpp::Category& TxAudioRingLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimTxAudioRing");
}

constexpr size_t ADTS_HEADER = Cmf::RtpAacPayload::ADTS_HEADER_SIZE;

uint32_t AudioRingBigEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Joins one slot into `frame`; a complete frame is appended to `frames`. False for a bad slot.
bool Join(const uint8_t* slot, std::vector<uint8_t>& frame, std::vector<uint8_t>& frames)
{
    const uint8_t* payload = slot + SimTxAudioRing::HEADER;
    switch (slot[0] >> 6)
    {
        case 0:
        {
            // A whole slot drops any fragments still waiting for their last one.
            frame.clear();
            const size_t length = SimTxAudioRing::AdtsFrameLength(payload, SimTxAudioRing::PAYLOAD);
            // The length must cover the ADTS header and fit the 496 payload bytes; what follows
            // the frame in the slot is left out.
            if (length < ADTS_HEADER || length > SimTxAudioRing::PAYLOAD)
            {
                return false;
            }
            frames.insert(frames.end(), payload, payload + length);
            return true;
        }
        case 1:
            frame.assign(payload, payload + SimTxAudioRing::PAYLOAD);
            // A first fragment is good only if its header announces more than one payload. This
            // relies on ParseAdts reporting a length beyond the bytes it was given.
            return SimTxAudioRing::AdtsFrameLength(frame.data(), frame.size()) > SimTxAudioRing::PAYLOAD;
        case 2:
            if (frame.empty())
            {
                return false;
            }
            // Middle fragments are not measured here; the last one checks the total.
            frame.insert(frame.end(), payload, payload + SimTxAudioRing::PAYLOAD);
            return true;
        default:
        {
            const size_t length =
                frame.empty() ? 0 : SimTxAudioRing::AdtsFrameLength(frame.data(), frame.size());
            // The last slot must supply exactly what is missing, from 0 to 496 bytes. For a
            // 1200-byte frame, a first and one middle slot give 992, so 208 are taken here; with a
            // second middle slot the 1488 bytes exceed 1200 and the frame is dropped.
            if (length < frame.size() || length - frame.size() > SimTxAudioRing::PAYLOAD)
            {
                frame.clear();
                return false;
            }
            frame.insert(frame.end(), payload, payload + (length - frame.size()));
            frames.insert(frames.end(), frame.begin(), frame.end());
            frame.clear();
            return true;
        }
    }
}

const auto s_txAudioRingRegistration = RegisterSimModel<SimTxAudioRing>("txaudioring");
}  // namespace

SimTxAudioRing::SimTxAudioRing(const std::string& name) : SimModel(name) {}

SimTxAudioRing::~SimTxAudioRing()
{
    m_Hooks.DetachAll();
}

bool SimTxAudioRing::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Board = &board;
    m_Hooks.Bind(board.Fpga());
    if (!m_Hooks.Word(REG_ENABLE, nullptr, [this](uint64_t, uint32_t value) { OnEnable(value); }) ||
        !m_Hooks.Word(REG_WRITE_OFFSET, nullptr, [this](uint64_t, uint32_t value) { OnWriteOffset(value); }))
    {
        TxAudioRingLog().error("Attach(): %s: ring registers taken", Name().c_str());
        return false;
    }
    return true;
}

size_t SimTxAudioRing::AdtsFrameLength(const uint8_t* p, size_t available)
{
    Cmf::RtpAacPayload::Config_t config;
    size_t length = 0;
    return Cmf::RtpAacPayload::ParseAdts(p, available, config, length) ? length : 0;
}

void SimTxAudioRing::SetFrameListener(Frame_f listener)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_FrameListener = std::move(listener);
}

std::vector<uint8_t> SimTxAudioRing::JoinSlots(const uint8_t* slots, size_t count, size_t& bad)
{
    std::vector<uint8_t> frame;
    std::vector<uint8_t> frames;
    bad = 0;
    for (size_t i = 0; i < count; ++i)
    {
        // The slots must lie in one run, as nothing wraps here. A frame still unfinished after the
        // last slot is left out without counting as bad.
        bad += Join(slots + i * SLOT, frame, frames) ? 0 : 1;
    }
    return frames;
}

void SimTxAudioRing::OnEnable(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const bool enable = (value & 1U) != 0;
    // Only the change from off to on latches the registers; writing 1 again while enabled neither
    // moves the ring nor resets the read offset.
    if (enable && !m_Enabled)
    {
        SimRegisterSpace& fpga = *m_Hooks.Space();
        const uint64_t base = uint64_t{fpga.Peek(REG_BASE_HIGH)} << 32 | fpga.Peek(REG_BASE_LOW);
        const uint32_t size = fpga.Peek(REG_SIZE);
        m_Ring.reset();
        m_Size = 0;
        // With a size that is a multiple of the slot, m_Read steps through whole slots and wraps
        // exactly to 0. On failure m_Size stays 0, which makes OnWriteOffset ignore writes
        // although status reports the ring enabled.
        if (size != 0 && size % SLOT == 0 && fpga.Peek(REG_SLOT_SIZE) == SLOT)
        {
            m_Ring = m_Board->MapWindow("/dev/mem", base, size);
            m_Size = m_Ring && m_Ring->Data() != nullptr ? size : 0;
        }
        if (m_Size == 0)
        {
            TxAudioRingLog().warn("OnEnable(): %s: no ring at 0x%llx+0x%x", Name().c_str(),
                                  static_cast<unsigned long long>(base), size);
        }
        m_Read = 0;
        m_Frame.clear();
    }
    m_Enabled = enable;
}

void SimTxAudioRing::OnWriteOffset(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Enabled || m_Size == 0)
    {
        return;
    }
    const uint32_t write = value % m_Size;
    // With a 2048-byte ring, m_Read 1536 and write 512, this takes the slots at 1536 and 0, then
    // stops at 512. Equal offsets mean nothing new.
    while (m_Read != write)
    {
        TakeSlotLocked(m_Ring->Data() + m_Read);
        m_Read = (m_Read + SLOT) % m_Size;
    }
}

void SimTxAudioRing::TakeSlotLocked(const uint8_t* slot)
{
    // Counter and time stamps are noted before the join, so status shows them for bad slots too.
    ++m_Slots;
    m_Counter = slot[2];
    for (size_t i = 0; i < 3; ++i)
    {
        m_Words[i] = AudioRingBigEndian32(slot + 4 + 4 * i);
    }
    std::vector<uint8_t> frames;
    if (!Join(slot, m_Frame, frames))
    {
        ++m_BadSlots;
        return;
    }
    // First and middle fragments succeed without yielding a frame. One slot completes at most one,
    // hence the single count.
    if (!frames.empty())
    {
        ++m_Frames;
        if (m_FrameListener)
        {
            // m_Mutex is held and not recursive, so the listener must not call SetFrameListener or
            // HandleControl on this model.
            m_FrameListener(frames.data(), frames.size());
        }
        if (m_Capture)
        {
            m_Capture->write(reinterpret_cast<const char*>(frames.data()),
                             static_cast<std::streamsize>(frames.size()));
            // Flushed per frame so that a reader of the file finds it while the capture still
            // runs.
            m_Capture->flush();
        }
    }
}

nlohmann::json SimTxAudioRing::HandleControl(const nlohmann::json& request)
{
    const std::string op = TextOr(request, "op");
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (op == "capture")
    {
        nlohmann::json error;
        // A failed open also ends the capture that was running, since its stream is replaced by
        // null.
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
        reply["enabled"] = m_Enabled;
        reply["slots"] = m_Slots;
        reply["frames"] = m_Frames;
        reply["bad_slots"] = m_BadSlots;
        reply["counter"] = m_Counter;
        reply["words"] = {m_Words[0], m_Words[1], m_Words[2]};
        return reply;
    }
    return Error("unknown op " + op);
}
