/*
 * Turns received RTP video into blocks of a ring in board memory. The engine's listener calls
 * OnPacket(), which checks the sequence and feeds the depacketiser; WriteUnit() cuts each NAL unit
 * it returns into pieces, and WriteBlockLocked() stores each piece behind a header. The ring's
 * place, size and indexes live in the registers and are read afresh for each block, while
 * OnConsume() moves the read index. A watch thread writes an end-of-stream block when packets stop
 * or the channel is disabled. m_Mutex serialises packets, strobes, requests and the watch.
 */
#include "sim/models/SimRxRingDepacketiser.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"

namespace
{
log4cpp::Category& RxRingDepacketiserLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimRxRingDepacketiser");
}

// Seconds from the NTP era (1900) to the Unix one (1970).
constexpr uint64_t RX_RING_NTP_UNIX_OFFSET = 2208988800ull;

void PutBigEndian32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// The end of a stream is noticed up to about this long after the timeout has passed.
constexpr auto WATCH_PERIOD = std::chrono::milliseconds(100);

const auto s_rxRingDepacketiserRegistration = RegisterSimModel<SimRxRingDepacketiser>("rxring");
}  // namespace

SimRxRingDepacketiser::SimRxRingDepacketiser(const std::string& name, const nlohmann::json& config)
    : SimModel(name), m_EngineName(TextOr(config, "engine", "ippacketengine"))
{
}

SimRxRingDepacketiser::~SimRxRingDepacketiser()
{
    // If Detach() has already run, this call finds no thread to join and no engine.
    Detach();
    m_Hooks.DetachAll();
}

void SimRxRingDepacketiser::Detach()
{
    {
        // Changed under the lock so that the watch cannot test its condition, miss the wake and
        // then sleep on.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Watching = false;
    }
    m_WatchWake.notify_all();
    if (m_Watch.joinable())
    {
        // Joined without m_Mutex, which the watch needs to leave its wait, and before m_Engine is
        // cleared, because the watch calls the engine.
        m_Watch.join();
    }
    if (m_Engine != nullptr)
    {
        m_Engine->ClearRxListener(VIDEO_CHANNEL);
        m_Engine = nullptr;
    }
}

bool SimRxRingDepacketiser::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Board = &board;
    m_Hooks.Bind(board.Fpga());
    if (!m_Hooks.Word(REG_CONSUME, nullptr, [this](uint64_t, uint32_t value) { OnConsume(value); }))
    {
        RxRingDepacketiserLog().error("Attach(): %s: consume strobe register taken", Name().c_str());
        return false;
    }
    // Without an engine of that name the model still attaches; blocks then come only through
    // WriteBlock() or a request.
    m_Engine = board.ModelAs<SimIpPacketEngine>(m_EngineName);
    if (m_Engine != nullptr)
    {
        m_Engine->SetRxListener(VIDEO_CHANNEL,
                                [this](unsigned, const uint8_t* data, size_t size) { OnPacket(data, size); });
        // Set before the thread starts, or its loop could end at once.
        m_Watching = true;
        m_Watch = std::thread([this] { WatchStream(); });
    }
    return true;
}

uint32_t SimRxRingDepacketiser::BlockCount() const
{
    return m_Hooks.Space()->Peek(REG_BLOCK_COUNT);
}

void SimRxRingDepacketiser::OnConsume(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    SimRegisterSpace& fpga = *m_Hooks.Space();
    // Only a change of bit 0 from 0 to 1 counts, so the reader must write 0 between two strobes.
    const bool rising = (value & 1U) != 0 && (m_LastStrobe & 1U) == 0;
    m_LastStrobe = value;
    const uint32_t count = BlockCount();
    if (!rising || count == 0)
    {
        return;
    }
    // The FPGA moves its read index on every strobe, also past a block it never wrote: the
    // reader's indexes are its own business.
    fpga.Poke(REG_READ_INDEX, (fpga.Peek(REG_READ_INDEX) + 1) % count);
    ++m_Consumed;
}

bool SimRxRingDepacketiser::WriteBlock(const Block_t& block)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return WriteBlockLocked(block);
}

bool SimRxRingDepacketiser::WriteBlockLocked(const Block_t& block)
{
    SimRegisterSpace& fpga = *m_Hooks.Space();
    const uint32_t count = BlockCount();
    const uint32_t blockSize = fpga.Peek(REG_BLOCK_SIZE);
    // A block no larger than its header would make the room for payload below zero or wrap.
    if ((fpga.Peek(REG_ENABLE) & 1U) == 0 || count == 0 || blockSize <= HEADER_SIZE)
    {
        return false;
    }
    // SetIndexes() stores values unchecked, so both are brought into the ring here.
    const uint32_t write = fpga.Peek(REG_WRITE_INDEX) % count;
    const uint32_t read = fpga.Peek(REG_READ_INDEX) % count;
    // One block stays free, since equal indexes mean empty: with 4 blocks, write 3 and read 0 is
    // full. A refused block leaves m_Continuity alone, so the next one written takes its number.
    if ((write + 1) % count == read)
    {
        return false;
    }
    const uint64_t base = uint64_t{fpga.Peek(REG_BASE_HIGH)} << 32 | fpga.Peek(REG_BASE_LOW);
    uint8_t* ring = m_Board->Memory(base, size_t{count} * blockSize);
    if (ring == nullptr)
    {
        RxRingDepacketiserLog().warn("WriteBlock(): %s: no memory at 0x%llx", Name().c_str(),
                                     static_cast<unsigned long long>(base));
        return false;
    }
    uint8_t* out = ring + size_t{write} * blockSize;
    // The clock is read once, so that the seconds and nanoseconds belong to the same instant.
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    PutBigEndian32(out, static_cast<uint32_t>(seconds.count() + RX_RING_NTP_UNIX_OFFSET));
    PutBigEndian32(out + 4,
                   static_cast<uint32_t>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count()));
    PutBigEndian32(out + 8, block.timestamp);
    const size_t room = blockSize - HEADER_SIZE;
    const size_t copied = std::min(block.payload.size(), room);
    // A size of zero or more goes into the header even where it differs from the bytes copied; a
    // negative one means the copied count.
    const uint32_t size = block.size >= 0
                              ? std::min<uint32_t>(static_cast<uint32_t>(block.size), SIZE_FIELD_MAX)
                              : static_cast<uint32_t>(copied);
    // A given number also restarts the running count: after a block with 10 the next one gets 11,
    // and after 63 comes 0.
    const uint8_t continuity =
        block.continuity >= 0 ? static_cast<uint8_t>(block.continuity & 0x3F) : m_Continuity;
    // An end-of-stream block carries no data and takes no count.
    if (!block.endOfStream)
    {
        m_Continuity = static_cast<uint8_t>((continuity + 1) & 0x3F);
    }
    // The 12-bit size spans two bytes: 1000 is 0x3E8, stored as 0x3E and 0x80, or 0x81 with the
    // end-of-stream bit.
    out[12] = static_cast<uint8_t>(size >> 4);
    out[13] = static_cast<uint8_t>((size & 0xF) << 4 | (block.endOfStream ? 1 : 0));
    // Payload type 96 with the marker gives 0xE0.
    out[14] = static_cast<uint8_t>((block.marker ? 0x80 : 0) | (block.payloadType & 0x7F));
    out[15] = static_cast<uint8_t>(continuity << 2 | (block.cut & 0x3));
    // Bytes after a short payload keep what the block held before.
    if (copied != 0)
    {
        std::memcpy(out + HEADER_SIZE, block.payload.data(), copied);
    }
    // Moved last, so a reader that follows the write index finds the header and payload already in
    // place.
    fpga.Poke(REG_WRITE_INDEX, (write + 1) % count);
    ++m_Written;
    return true;
}

void SimRxRingDepacketiser::OnPacket(const uint8_t* data, size_t size)
{
    Cmf::RtpNalDepacketiser::Packet_t packet;
    if (!Cmf::RtpNalDepacketiser::ParseRtp(data, size, packet))
    {
        return;
    }
    // The system's transmitters send even payload types for H.264, odd ones for H.265.
    const bool hevc = (packet.payloadType & 1) != 0;

    std::lock_guard<std::mutex> lock(m_Mutex);
    // The cast lets 0 follow 65535 without a gap; the first packet of a stream has nothing to
    // compare with.
    if (m_HaveSequence && packet.sequence != static_cast<uint16_t>(m_Sequence + 1))
    {
        // Last 10 and now 14 means three lost. The continuity count skips as many, which shows the
        // reader the gap, and the partly built unit is thrown away because its pieces no longer
        // join.
        const auto lost = static_cast<uint16_t>(packet.sequence - m_Sequence - 1);
        m_Continuity = static_cast<uint8_t>((m_Continuity + lost) & 0x3F);
        m_Depacketiser.Reset();
    }
    m_HaveSequence = true;
    m_Sequence = packet.sequence;
    if (!m_StreamActive)
    {
        // The watch sleeps while no stream comes.
        m_StreamActive = true;
        m_WatchWake.notify_all();
    }
    // A steady clock, so setting the system time cannot end a stream or keep it alive.
    m_LastPacket = std::chrono::steady_clock::now();
    // m_Mutex is held here, so WriteUnit() must use WriteBlockLocked(); WriteBlock() would lock it
    // a second time.
    m_Depacketiser.Push(packet, hevc,
                        [&](const std::vector<uint8_t>& nal, bool endsAccessUnit)
                        { WriteUnit(nal, endsAccessUnit, packet.payloadType, packet.timestamp); });
}

void SimRxRingDepacketiser::WriteUnit(const std::vector<uint8_t>& nal, bool marker, uint8_t payloadType,
                                      uint32_t timestamp)
{
    const uint32_t blockSize = m_Hooks.Space()->Peek(REG_BLOCK_SIZE);
    // With no room for payload the loop below would not advance.
    if (blockSize <= HEADER_SIZE)
    {
        return;
    }
    const size_t room = blockSize - HEADER_SIZE;
    // The start code of an H.264 or H.265 byte stream counts as payload: with room for 1000 bytes,
    // a NAL unit of 2496 becomes 2500 and is cut into 1000, 1000 and 500, with cut codes 1, 2 and
    // 3.
    std::vector<uint8_t> unit = {0, 0, 0, 1};
    unit.insert(unit.end(), nal.begin(), nal.end());
    for (size_t at = 0; at < unit.size(); at += room)
    {
        const size_t piece = std::min(room, unit.size() - at);
        const bool first = at == 0;
        const bool last = at + piece == unit.size();
        Block_t block;
        block.payload.assign(unit.begin() + static_cast<std::ptrdiff_t>(at),
                             unit.begin() + static_cast<std::ptrdiff_t>(at + piece));
        block.cut = first && last ? 0 : first ? 1 : last ? 3 : 2;
        // Only the last piece carries the marker, so an access unit is not ended early.
        block.marker = marker && last;
        block.payloadType = payloadType;
        block.timestamp = timestamp;
        // A full ring drops the block, as the FPGA does.
        (void)WriteBlockLocked(block);
    }
}

void SimRxRingDepacketiser::WatchStream()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (m_Watching)
    {
        if (!m_StreamActive)
        {
            // Nothing to watch until a packet starts a stream (or Detach ends the watch).
            m_WatchWake.wait(lock, [this] { return !m_Watching || m_StreamActive; });
            continue;
        }
        // May also wake early, so the time and the channel are tested afresh below.
        m_WatchWake.wait_for(lock, WATCH_PERIOD);
        if (!m_StreamActive)
        {
            continue;
        }
        const bool silent =
            std::chrono::steady_clock::now() - m_LastPacket > std::chrono::milliseconds(STREAM_TIMEOUT_MS);
        // The engine's entries under its own lock, which never waits for this one.
        lock.unlock();
        const bool enabled = m_Engine->HasEnabledRxChannel(VIDEO_CHANNEL);
        lock.lock();
        // A disabled channel ends the stream at the next check, without waiting for the timeout.
        if (m_StreamActive && (silent || !enabled))
        {
            Block_t end;
            end.endOfStream = true;
            (void)WriteBlockLocked(end);
            // Cleared even when the ring refused the block, so each stream gets one attempt.
            // Forgetting the sequence lets the next stream start at any number without counting a
            // loss.
            m_StreamActive = false;
            m_HaveSequence = false;
            m_Depacketiser.Reset();
        }
    }
}

void SimRxRingDepacketiser::SetIndexes(uint32_t read, uint32_t write)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Hooks.Space()->Poke(REG_READ_INDEX, read);
    m_Hooks.Space()->Poke(REG_WRITE_INDEX, write);
}

SimRxRingDepacketiser::Status_t SimRxRingDepacketiser::GetStatus() const
{
    // Held so that the indexes and totals come from the same moment, not from the middle of a
    // block.
    std::lock_guard<std::mutex> lock(m_Mutex);
    Status_t status;
    status.enabled = (m_Hooks.Space()->Peek(REG_ENABLE) & 1U) != 0;
    status.read = m_Hooks.Space()->Peek(REG_READ_INDEX);
    status.write = m_Hooks.Space()->Peek(REG_WRITE_INDEX);
    status.written = m_Written;
    status.consumed = m_Consumed;
    return status;
}

nlohmann::json SimRxRingDepacketiser::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", "");
    if (op == "write_block")
    {
        Block_t block;
        // More than a block holds is never copied.
        block.payload.assign(std::min<uint64_t>(NumberOr(request, "length"), SIZE_FIELD_MAX),
                             static_cast<uint8_t>(NumberOr(request, "fill")));
        uint64_t value = 0;
        // Set only when the request has the field, so that an explicit 0 differs from no size at
        // all.
        if (GetNumber(request, "size", value))
        {
            block.size = static_cast<int32_t>(std::min<uint64_t>(value, SIZE_FIELD_MAX));
        }
        if (GetNumber(request, "cc", value))
        {
            block.continuity = static_cast<int32_t>(value & 0x3F);
        }
        block.cut = static_cast<uint8_t>(NumberOr(request, "cut") & 0x3);
        block.payloadType = static_cast<uint8_t>(NumberOr(request, "pt", 96) & 0x7F);
        block.marker = FlagOr(request, "marker", false);
        block.timestamp = static_cast<uint32_t>(NumberOr(request, "ts"));
        block.endOfStream = FlagOr(request, "eos", false);
        nlohmann::json reply = Ok();
        // The reply is Ok even when the ring refuses the block; this field tells which.
        reply["written"] = WriteBlock(block);
        return reply;
    }
    if (op == "set_indexes")
    {
        SetIndexes(static_cast<uint32_t>(NumberOr(request, "read")),
                   static_cast<uint32_t>(NumberOr(request, "write")));
        return Ok();
    }
    if (op == "status")
    {
        const Status_t status = GetStatus();
        nlohmann::json reply = Ok();
        reply["enabled"] = status.enabled;
        reply["read"] = status.read;
        reply["write"] = status.write;
        reply["written"] = status.written;
        reply["consumed"] = status.consumed;
        return reply;
    }
    return SimModel::HandleControl(request);
}
