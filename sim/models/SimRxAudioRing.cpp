/*
 * Feeds an audio ring in board memory from two sources: a file played at its own pace and frames
 * received from the network. An enable write maps the ring and zeroes its indexes; while m_Slots
 * is 0 neither source writes. Play() splits the file and starts the ticker, whose Tick() writes
 * the frames that are due, while ReceiveFrame() writes at once. Both cut a frame with
 * CutFrameLocked(), store its slots and only then publish the indexes. A release write moves the
 * read index, which makes room again.
 */
#include "sim/models/SimRxAudioRing.h"

#include <algorithm>
#include <cstring>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimTxAudioRing.h"

namespace
{
log4cpp::Category& RxAudioRingLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimRxAudioRing");
}

constexpr uint32_t CC_MODULO = 64;
constexpr size_t WORD_BYTE = 8;
constexpr size_t CC_BYTE = 15;

const auto s_rxAudioRingRegistration = RegisterSimModel<SimRxAudioRing>("rxaudioring");
}  // namespace

SimRxAudioRing::SimRxAudioRing(const std::string& name) : SimModel(name), m_Ticker([this] { Tick(); }) {}

SimRxAudioRing::~SimRxAudioRing()
{
    // Tick() publishes through m_Hooks.Space(), so the ticker ends before the hooks go.
    m_Ticker.Stop();
    m_Hooks.DetachAll();
}

bool SimRxAudioRing::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Board = &board;
    m_Hooks.Bind(board.Fpga());
    if (!m_Hooks.Word(REG_ENABLE, nullptr, [this](uint64_t, uint32_t value) { OnEnable(value); }) ||
        !m_Hooks.Word(REG_RELEASE, nullptr, [this](uint64_t, uint32_t value) { OnRelease(value); }))
    {
        RxAudioRingLog().error("Attach(): %s: ring registers taken", Name().c_str());
        return false;
    }
    return true;
}

void SimRxAudioRing::Detach()
{
    m_Ticker.Stop();
}

void SimRxAudioRing::OnEnable(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Disabling only zeroes m_Slots; the index registers and the mapping stay as they were until
    // the next enable.
    if ((value & 1U) == 0)
    {
        m_Slots = 0;
        return;
    }
    // Place and size are read here only, so the reader must set them before the enable; a later
    // change waits for the next one.
    SimRegisterSpace& fpga = *m_Hooks.Space();
    const uint64_t base = uint64_t{fpga.Peek(REG_BASE_HIGH)} << 32 | fpga.Peek(REG_BASE_LOW);
    const uint32_t count = fpga.Peek(REG_SLOT_COUNT);
    m_Ring.reset();
    m_Slots = 0;
    if (count != 0 && fpga.Peek(REG_SLOT_SIZE) == SLOT)
    {
        m_Ring = m_Board->MapWindow("/dev/mem", base, size_t{count} * SLOT);
        m_Slots = m_Ring && m_Ring->Data() != nullptr ? count : 0;
    }
    if (m_Slots == 0)
    {
        RxAudioRingLog().warn("OnEnable(): %s: no ring at 0x%llx, %u slots", Name().c_str(),
                              static_cast<unsigned long long>(base), count);
    }
    // Only these three start over. The continuity counter and the written and dropped totals run
    // on across enables.
    m_Read = 0;
    m_Write = 0;
    m_Released = 0;
    PublishLocked();
}

void SimRxAudioRing::OnRelease(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A release on an empty ring is ignored; otherwise the read index would pass the write index
    // and the ring would look almost full.
    if (value != 1 || m_Slots == 0 || m_Read == m_Write)
    {
        return;
    }
    m_Read = (m_Read + 1) % m_Slots;
    ++m_Released;
    PublishLocked();
}

uint32_t SimRxAudioRing::WaitingLocked() const
{
    // Adding m_Slots keeps the unsigned difference from wrapping: with 16 slots, read 14 and write
    // 2, (2 + 16 - 14) % 16 gives 4 waiting.
    return m_Slots == 0 ? 0 : (m_Write + m_Slots - m_Read) % m_Slots;
}

void SimRxAudioRing::PublishLocked()
{
    SimRegisterSpace& fpga = *m_Hooks.Space();
    fpga.Poke(REG_WRITE_INDEX, m_Write);
    fpga.Poke(REG_READ_INDEX, m_Read);
    fpga.Poke(REG_WATER_LINE, WaitingLocked());
}

void SimRxAudioRing::WriteSlotLocked(uint32_t index, const Slot_t& slot)
{
    std::memcpy(m_Ring->Data() + size_t{index} * SLOT, slot.data(), SLOT);
    ++m_SlotsWritten;
}

// Uses up continuity counters although nothing is written, so slots cut here and never put leave a
// gap before the next frame's.
std::vector<SimRxAudioRing::Slot_t> SimRxAudioRing::CutFrame(const uint8_t* frame, size_t size, uint32_t word)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return CutFrameLocked(frame, size, word);
}

std::vector<SimRxAudioRing::Slot_t> SimRxAudioRing::CutFrameLocked(const uint8_t* frame, size_t size,
                                                                   uint32_t word)
{
    std::vector<Slot_t> slots;
    // Rounds up, with at least one slot: an empty frame still gives a header. 1000 bytes give
    // three slots of 496, 496 and 8 bytes, with positions 1, 2 and 3.
    const size_t count = std::max<size_t>(1, (size + PAYLOAD - 1) / PAYLOAD);
    for (size_t i = 0; i < count; ++i)
    {
        Slot_t slot{};
        const uint8_t position = count == 1 ? 0 : (i == 0 ? 1 : (i + 1 == count ? 3 : 2));
        m_Counter = (m_Counter + 1) % CC_MODULO;
        slot[WORD_BYTE] = static_cast<uint8_t>(word >> 24);
        slot[WORD_BYTE + 1] = static_cast<uint8_t>(word >> 16);
        slot[WORD_BYTE + 2] = static_cast<uint8_t>(word >> 8);
        slot[WORD_BYTE + 3] = static_cast<uint8_t>(word);
        // Counter 5 on a last fragment gives 5 << 2 | 3 = 0x17.
        slot[CC_BYTE] = static_cast<uint8_t>(m_Counter << 2 | position);
        const size_t at = i * PAYLOAD;
        const size_t bytes = std::min<size_t>(PAYLOAD, size - std::min(size, at));
        if (bytes != 0)
        {
            std::memcpy(slot.data() + HEADER, frame + at, bytes);
        }
        slots.push_back(slot);
    }
    return slots;
}

bool SimRxAudioRing::PutSlots(uint32_t first, const std::vector<Slot_t>& slots)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // As many slots as the ring has would bring the write index back to the read index and read as
    // empty, so a ring of 16 takes at most 15.
    if (m_Slots == 0 || slots.size() >= m_Slots)
    {
        return false;
    }
    m_Read = first % m_Slots;
    m_Write = m_Read;
    for (const Slot_t& slot : slots)
    {
        WriteSlotLocked(m_Write, slot);
        m_Write = (m_Write + 1) % m_Slots;
    }
    PublishLocked();
    return true;
}

bool SimRxAudioRing::ReceiveFrame(const uint8_t* frame, size_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Must match the count in CutFrameLocked(), so that a refused frame writes nothing and uses no
    // continuity counter. With 16 slots and 13 waiting, a frame of two slots fits and one of three
    // does not.
    const size_t count = std::max<size_t>(1, (size + PAYLOAD - 1) / PAYLOAD);
    // One slot stays free: a full ring would read as an empty one.
    if (m_Slots == 0 || WaitingLocked() + count >= m_Slots)
    {
        // Only the first drop is logged; m_Dropped is not reset by an enable or a play.
        if (m_Dropped++ == 0)
        {
            RxAudioRingLog().warn("ReceiveFrame(): %s: no room for a frame of %zu bytes (%u slots waiting)",
                                  Name().c_str(), size, WaitingLocked());
        }
        return false;
    }
    for (const Slot_t& slot : CutFrameLocked(frame, size, static_cast<uint32_t>(m_FramesPlayed)))
    {
        WriteSlotLocked(m_Write, slot);
        m_Write = (m_Write + 1) % m_Slots;
    }
    ++m_FramesPlayed;
    PublishLocked();
    return true;
}

uint64_t SimRxAudioRing::Released()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Released;
}

nlohmann::json SimRxAudioRing::HandleControl(const nlohmann::json& request)
{
    const std::string op = TextOr(request, "op");
    if (op == "play")
    {
        return Play(request);
    }
    if (op == "stop")
    {
        // Tick() takes m_Mutex, so waiting for it with the lock held could deadlock.
        m_Ticker.Stop();
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Playing = false;
        return Ok();
    }
    if (op == "status")
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        nlohmann::json reply = Ok();
        reply["enabled"] = m_Slots != 0;
        reply["playing"] = m_Playing;
        reply["frames"] = m_FramesPlayed;
        reply["slots"] = m_SlotsWritten;
        reply["released"] = m_Released;
        reply["read"] = m_Read;
        reply["write"] = m_Write;
        reply["dropped"] = m_Dropped;
        return reply;
    }
    return Error("unknown op " + op);
}

nlohmann::json SimRxAudioRing::Play(const nlohmann::json& request)
{
    const uint64_t rate = NumberOr(request, "rate", 48000);
    if (rate == 0)
    {
        return Error("no rate");
    }
    std::vector<uint8_t> bytes;
    if (nlohmann::json error; !ReadUnitFile(request, bytes, error))
    {
        return error;
    }
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at < bytes.size();)
    {
        // An ADTS header is at least 7 bytes; the lower limit also makes each pass move forward. A
        // frame cut off by the end of the file fails the whole request.
        const size_t length = SimTxAudioRing::AdtsFrameLength(bytes.data() + at, bytes.size() - at);
        if (length < 7 || length > bytes.size() - at)
        {
            return Error("no ADTS frame at byte " + std::to_string(at));
        }
        frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    if (frames.empty())
    {
        return Error("no frame in the file");
    }

    // The file is fully checked by now, so a request that fails above leaves the current playback
    // running.
    m_Ticker.Stop();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Frames = std::move(frames);
        m_NextFrame = 0;
        m_FramesPlayed = 0;
        m_Ticks = 0;
        m_Rate = static_cast<uint32_t>(rate);
        m_Loop = FlagOr(request, "loop", false);
        m_Playing = true;
    }
    m_Ticker.Start(TICK_HZ);
    return Ok();
}

void SimRxAudioRing::Tick()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Ticks are not counted while the ring is disabled, so the file pauses instead of catching up
    // in a burst later.
    if (!m_Playing || m_Slots == 0)
    {
        return;
    }
    ++m_Ticks;
    // The total is computed afresh from all ticks, so rounding does not build up: at 48000, tick
    // 21 gives 0 frames, tick 22 gives 1 and tick 64 exactly 3. Received frames also raise
    // m_FramesPlayed and so put off the file's next frame.
    const uint64_t due = m_Ticks * m_Rate / (uint64_t{FRAME_SAMPLES} * TICK_HZ);
    while (m_Playing && m_FramesPlayed < due)
    {
        if (m_NextFrame == m_Frames.size())
        {
            if (!m_Loop)
            {
                m_Playing = false;
                RxAudioRingLog().info("Tick(): %s: the end of the file after %llu frames", Name().c_str(),
                                      static_cast<unsigned long long>(m_FramesPlayed));
                return;
            }
            m_NextFrame = 0;
        }
        const std::vector<uint8_t>& frame = m_Frames[m_NextFrame];
        const size_t count = std::max<size_t>(1, (frame.size() + PAYLOAD - 1) / PAYLOAD);
        // With 7 slots waiting a frame of one slot goes in and one of two waits. After 3 frames at
        // 48000 the tick count then returns to 64, and the fourth frame is tried again when it
        // comes due at tick 86.
        if (WaitingLocked() + count > MAX_AHEAD)
        {
            // The reader is behind: the file waits, and its pace starts over from here.
            m_Ticks = m_FramesPlayed * FRAME_SAMPLES * TICK_HZ / m_Rate;
            return;
        }
        const std::vector<Slot_t> slots =
            CutFrameLocked(frame.data(), frame.size(), static_cast<uint32_t>(m_FramesPlayed));
        for (const Slot_t& slot : slots)
        {
            WriteSlotLocked(m_Write, slot);
            m_Write = (m_Write + 1) % m_Slots;
        }
        ++m_NextFrame;
        ++m_FramesPlayed;
        // Published once per frame, after its last slot, so the reader does not see part of a
        // frame.
        PublishLocked();
    }
}
