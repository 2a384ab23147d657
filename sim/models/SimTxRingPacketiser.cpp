/*
 * Plays the FPGA's video sender: it copies blocks of an encoded byte stream out of a ring in board
 * memory, cuts them into units at the start codes and sends these as RTP packets through the IP
 * packet engine. Drains come from the ticker or from a control request, and both run DrainLocked,
 * which parses what it copied; a filler unit then releases the collected units as one access unit.
 * m_DrainMutex guards the ring and parse state, m_Mutex the counters and rate meter. Where both
 * are needed, m_DrainMutex is taken first.
 */
#include "sim/models/SimTxRingPacketiser.h"

#include <algorithm>
#include <iterator>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "xp/CClock.h"

namespace
{
log4cpp::Category& TxRingPacketiserLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimTxRingPacketiser");
}

// Filler units are not sent on; here one marks the end of an access unit.
constexpr uint8_t AVC_FILLER = 12;
constexpr uint8_t AVC_FU_A = 28;
constexpr uint8_t HEVC_FILLER = 38;
constexpr uint8_t HEVC_FU = 49;
// The timestamp record after its start code: 0x0C, 0xAB 0xCD 0xEF 0x80, then nanoseconds,
// seconds and the 90 kHz stamp, big-endian.
constexpr uint8_t RECORD_MAGIC[] = {0x0C, 0xAB, 0xCD, 0xEF, 0x80};
// 5 magic bytes, 4 of nanoseconds and 4 of seconds come before the 90 kHz stamp: 5 + 4 + 4 = 13.
constexpr size_t RECORD_STAMP_OFFSET = 13;
constexpr size_t RECORD_LENGTH = 29;  // 32 bytes less the start code

uint32_t PacketiserBigEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

const auto s_txRingPacketiserRegistration = RegisterSimModel<SimTxRingPacketiser>("txring");
}  // namespace

SimTxRingPacketiser::SimTxRingPacketiser(const std::string& name, const nlohmann::json& config)
    : SimModel(name),
      m_EngineName(TextOr(config, "engine", "ippacketengine")),
      m_Rate(static_cast<uint32_t>(NumberOr(config, "rate"))),
      m_LinkBitsPerSecond(NumberOr(config, "linkMbps") * 1000000),
      m_Ticker(SimTicker::PARKS, [this] { return TimedDrain(); })
{
}

SimTxRingPacketiser::~SimTxRingPacketiser()
{
    // Drains reach the registers through m_Hooks, so the ticker stops before the hooks go.
    m_Ticker.Stop();
    m_Hooks.DetachAll();
}

bool SimTxRingPacketiser::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Board = &board;
    m_Hooks.Bind(board.Fpga());
    if (!m_Hooks.Word(REG_ENABLE, nullptr, [this](uint64_t, uint32_t value) { OnEnable(value); }))
    {
        TxRingPacketiserLog().error("Attach(): %s: ring enable register taken", Name().c_str());
        return false;
    }
    if (!m_Hooks.Word(
            REG_OUT_RATE, [this](uint64_t) { return OnOutRateRead(); }, nullptr))
    {
        TxRingPacketiserLog().error("Attach(): %s: output rate register taken", Name().c_str());
        return false;
    }
    // The CPU's doorbell: a moved write pointer wakes the parked drains.
    if (!m_Hooks.Word(REG_WRITE_POINTER, nullptr, [this](uint64_t, uint32_t) { m_Ticker.Wake(); }))
    {
        TxRingPacketiserLog().error("Attach(): %s: write pointer register taken", Name().c_str());
        return false;
    }
    // Set before SetRate, because UpdateTicker asks for rate 0 while the model is not attached.
    m_Attached = true;
    SetRate(m_Rate);
    return true;
}

void SimTxRingPacketiser::Detach()
{
    // Cleared before the stop: the enable hook stays bound until destruction, and an UpdateTicker
    // it causes from here on asks for rate 0.
    m_Attached = false;
    m_Ticker.Stop();
}

void SimTxRingPacketiser::OnEnable(uint32_t value)
{
    {
        std::lock_guard<std::mutex> lock(m_DrainMutex);
        const bool enable = (value & 1U) != 0;
        // Only the change from off to on starts over. Leftover bytes and units go, so that nothing
        // from the previous run is joined to the new stream; m_Timestamp keeps its value until the
        // next record.
        if (enable && !m_Enabled)
        {
            // The FPGA starts over from offset 0 with an empty parse state.
            m_ReadPointer = 0;
            m_Hooks.Space()->Poke(REG_READ_POINTER, 0);
            m_Pending.clear();
            m_Units.clear();
        }
        m_Enabled = enable;
    }
    // Called after the lock's scope ends, since the rate function in UpdateTicker takes
    // m_DrainMutex itself and the mutex is not recursive.
    UpdateTicker();
}

void SimTxRingPacketiser::UpdateTicker()
{
    // Follow gets a function instead of a number, so attachment, enable and rate are read together
    // under the lock when it asks.
    m_Ticker.Follow(
        [this]
        {
            std::lock_guard<std::mutex> lock(m_DrainMutex);
            return m_Attached && m_Enabled ? m_DrainHz : 0;
        });
}

// Returns the bytes taken by this call. The link limit in DrainLocked holds here too, so one call
// may leave blocks in the ring.
uint64_t SimTxRingPacketiser::Drain()
{
    std::lock_guard<std::mutex> lock(m_DrainMutex);
    bool left = false;
    const uint64_t read = DrainLocked(left);
    if (left)
    {
        // What this drain left is the timed drains' again.
        m_Ticker.Wake();
    }
    return read;
}

bool SimTxRingPacketiser::TimedDrain()
{
    std::lock_guard<std::mutex> lock(m_DrainMutex);
    bool left = false;
    static_cast<void>(DrainLocked(left));
    // Tells the ticker whether whole blocks are still waiting, so that it need not park with work
    // left.
    return left;
}

uint64_t SimTxRingPacketiser::DrainLocked(bool& left)
{
    SimRegisterSpace& fpga = *m_Hooks.Space();
    left = false;
    if (!m_Enabled)
    {
        return 0;
    }
    // Counts drains of an enabled ring, including those that then find no usable ring or no new
    // block.
    ++m_Drains;
    const uint64_t base = uint64_t{fpga.Peek(REG_BASE_HIGH)} << 32 | fpga.Peek(REG_BASE_LOW);
    const uint32_t size = fpga.Peek(REG_SIZE);
    // A size in whole blocks lets each copy below run BLOCK bytes from m_ReadPointer without
    // crossing the ring's end.
    if (size == 0 || size % BLOCK != 0)
    {
        return 0;
    }
    const uint8_t* ring = m_Board->Memory(base, size);
    if (ring == nullptr)
    {
        TxRingPacketiserLog().warn("Drain(): %s: no memory at 0x%llx+0x%x", Name().c_str(),
                                   static_cast<unsigned long long>(base), size);
        return 0;
    }
    const uint32_t write = fpga.Peek(REG_WRITE_POINTER) % size;
    // A timed drain takes what the link carries in its share of a second, at least one block.
    uint64_t limit = UINT64_MAX;
    if (m_LinkBitsPerSecond != 0 && m_DrainHz != 0)
    {
        // For example, 100 Mbit/s at 100 drains a second gives 100000000 / 8 / 100 = 125000 bytes,
        // rounded down to whole blocks by the loop. The lower bound of one block keeps a slow link
        // from stalling the ring. Without a link speed or a drain rate there is no limit.
        limit = std::max<uint64_t>(m_LinkBitsPerSecond / 8 / m_DrainHz, BLOCK);
    }
    // Equal pointers mean an empty ring. Past the wrap, with size 4096, read 3072 and write 1024,
    // the count is 4096 - 3072 + 1024 = 2048.
    uint64_t read = 0;
    const auto available = [&]
    { return write >= m_ReadPointer ? write - m_ReadPointer : size - m_ReadPointer + write; };
    // Whole blocks only: the rest of a unit still being written waits for the next drain.
    while (read + BLOCK <= limit && available() >= BLOCK)
    {
        m_Pending.insert(m_Pending.end(), ring + m_ReadPointer, ring + m_ReadPointer + BLOCK);
        m_ReadPointer = (m_ReadPointer + BLOCK) % size;
        read += BLOCK;
    }
    // True only when the link limit ended the loop; a part block does not count as left.
    left = available() >= BLOCK;
    // The bytes are already copied to m_Pending, so the ring space can be given back before they
    // are parsed.
    fpga.Poke(REG_READ_POINTER, m_ReadPointer);
    ParseUnits();
    return read;
}

void SimTxRingPacketiser::ParseUnits()
{
    // A unit runs from its start code to the next start code or to three zero bytes (padding):
    // a unit's own bytes never hold either. The timestamp record is the exception, its words are
    // raw, so it is taken by its fixed length.
    const std::vector<uint8_t>& bytes = m_Pending;
    // Matches 00 00 00 and 00 00 01. It reads three bytes, so callers check i + 2 against the size
    // first.
    auto marker = [&](size_t i) { return bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] <= 1; };
    size_t consumed = 0;
    size_t i = 0;
    for (;;)
    {
        while (i + 2 < bytes.size() && !(marker(i) && bytes[i + 2] == 1))
        {
            ++i;
        }
        if (i + 2 >= bytes.size())
        {
            // Keep what could be the first bytes of a start code.
            consumed = std::max(consumed, bytes.size() > 2 ? bytes.size() - 2 : size_t{0});
            break;
        }
        const size_t begin = i + 3;
        // With fewer than five bytes after the start code the magic can't be tested yet. The scan
        // below then finds no end in a partial magic and leaves it for the next drain.
        if (bytes.size() - begin >= std::size(RECORD_MAGIC) &&
            std::equal(std::begin(RECORD_MAGIC), std::end(RECORD_MAGIC), bytes.begin() + begin))
        {
            if (bytes.size() - begin < RECORD_LENGTH)
            {
                // Kept from its start code on, so the next drain finds the record again and can
                // read it whole.
                consumed = i;
                break;
            }
            HandleUnit(bytes.data() + begin, RECORD_LENGTH);
            i = consumed = begin + RECORD_LENGTH;
            continue;
        }
        size_t end = begin;
        // Before a four-byte start code 00 00 00 01 the scan stops at the first zero, so the extra
        // zero does not end up in the unit.
        while (end + 2 < bytes.size() && !marker(end))
        {
            ++end;
        }
        if (end + 2 >= bytes.size())
        {
            // No end seen yet: the whole unit stays pending and is scanned again with the next
            // blocks. The last unit in the ring therefore goes out only once a start code or
            // padding follows it.
            consumed = i;
            break;
        }
        size_t last = end;
        while (last > begin && bytes[last - 1] == 0)
        {
            --last;
        }
        HandleUnit(bytes.data() + begin, last - begin);
        // Resumes at the marker itself; the search at the top of the loop steps over padding zeros
        // to the next start code.
        i = consumed = end;
    }
    // Erased only at the end, because HandleUnit was given pointers into this buffer.
    m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<std::ptrdiff_t>(consumed));
}

void SimTxRingPacketiser::HandleUnit(const uint8_t* unit, size_t length)
{
    // Two start codes in a row give an empty unit, which has no type byte to read.
    if (length == 0)
    {
        return;
    }
    // Must come before the type test: the record's first byte 0x0C, read as an H.264 header, is
    // type 12 and would pass for filler, ending the access unit early.
    if (length == RECORD_LENGTH && std::equal(std::begin(RECORD_MAGIC), std::end(RECORD_MAGIC), unit))
    {
        m_Timestamp = PacketiserBigEndian32(unit + RECORD_STAMP_OFFSET);
        return;
    }
    // One register serves as RTP payload type and, by its lowest bit, as codec choice: 96 means
    // H.264, 97 H.265.
    const bool hevc = (m_Hooks.Space()->Peek(REG_PAYLOAD_TYPE) & 1U) != 0;
    // H.264 keeps the type in the low five bits (0x65 gives 5), H.265 in bits 1 to 6 (0x26 gives
    // 19).
    const uint8_t type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
    if (type == (hevc ? HEVC_FILLER : AVC_FILLER))
    {
        SendAccessUnit();
        return;
    }
    // Copied, since the bytes behind the pointer leave m_Pending when the parse ends.
    m_Units.emplace_back(unit, unit + length);
}

void SimTxRingPacketiser::SendAccessUnit()
{
    const bool hevc = (m_Hooks.Space()->Peek(REG_PAYLOAD_TYPE) & 1U) != 0;
    const size_t header = hevc ? 2 : 1;
    for (size_t u = 0; u < m_Units.size(); ++u)
    {
        const std::vector<uint8_t>& unit = m_Units[u];
        // The RTP marker goes on the last packet of the access unit only, so a fragmented last
        // unit carries it on its final fragment.
        const bool lastUnit = u + 1 == m_Units.size();
        if (unit.size() <= MAX_PAYLOAD || unit.size() <= header)
        {
            SendPacket(unit, lastUnit);
            continue;
        }
        // Fragmentation units: the unit's header becomes the FU indicator (H.264) or payload
        // header (H.265) of the FU type, then the FU header with start and end bits.
        std::vector<uint8_t> prefix;
        uint8_t type = 0;
        if (hevc)
        {
            // Keeps the top and lowest bits of the first byte and swaps the type: 0x26 0x01
            // becomes 0x62 0x01.
            prefix = {static_cast<uint8_t>((unit[0] & 0x81) | HEVC_FU << 1), unit[1]};
            type = (unit[0] >> 1) & 0x3F;
        }
        else
        {
            // Keeps the top three bits and swaps the type: 0x65 becomes 0x7C.
            prefix = {static_cast<uint8_t>((unit[0] & 0xE0) | AVC_FU_A)};
            type = unit[0] & 0x1F;
        }
        // Leaves room for the prefix and the FU header, so a full fragment is exactly MAX_PAYLOAD.
        // Only units above MAX_PAYLOAD get here, which makes at least two fragments; start and end
        // bits thus never meet in one packet.
        const size_t chunk = MAX_PAYLOAD - prefix.size() - 1;
        // Starts behind the unit's own header, which the receiver rebuilds from the prefix and the
        // type in the FU header.
        for (size_t offset = header; offset < unit.size(); offset += chunk)
        {
            const size_t length = std::min(chunk, unit.size() - offset);
            const bool first = offset == header;
            const bool last = offset + length == unit.size();
            std::vector<uint8_t> payload = prefix;
            // For H.264 type 5 this gives 0x85 on the first fragment, 0x05 in between and 0x45 on
            // the last.
            payload.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
            payload.insert(payload.end(), unit.begin() + static_cast<std::ptrdiff_t>(offset),
                           unit.begin() + static_cast<std::ptrdiff_t>(offset + length));
            SendPacket(payload, lastUnit && last);
        }
    }
    // Filler with no unit before it counts as no access unit; one whose packets were not sent does
    // count.
    if (!m_Units.empty())
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Counters.accessUnits;
    }
    m_Units.clear();
}

void SimTxRingPacketiser::SendPacket(const std::vector<uint8_t>& payload, bool marker)
{
    SimRegisterSpace& fpga = *m_Hooks.Space();
    std::vector<uint8_t> packet;
    // Built before the output test, so m_Rtp takes part in each packet whether or not it is sent.
    m_Rtp.StartPacket(packet, static_cast<uint8_t>(fpga.Peek(REG_PAYLOAD_TYPE)), fpga.Peek(REG_SSRC),
                      m_Timestamp, marker);
    packet.insert(packet.end(), payload.begin(), payload.end());

    if ((fpga.Peek(REG_OUTPUT_ENABLE) & OUTPUT_ENABLE_BIT) == 0)
    {
        return;
    }
    auto* engine = m_Board->ModelAs<SimIpPacketEngine>(m_EngineName);
    if (engine == nullptr)
    {
        return;
    }
    uint64_t sent = 0;
    for (const unsigned port : engine->SendingPorts(VIDEO_CHANNEL))
    {
        if (engine->SendDatagram(port, VIDEO_CHANNEL, packet))
        {
            sent += packet.size();
        }
    }
    // The meter counts the bits of each port, the counters one packet however many ports took it:
    // 1000 bytes on two ports add 16000 bits, 1 packet and 1000 bytes.
    if (sent != 0)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Rolled first, so these bits land in the period that holds the present moment.
        RollWindow(XP::CClock::NowNs());
        m_WindowBits += sent * 8;
        ++m_Counters.packets;
        m_Counters.bytes += packet.size();
    }
}

// Needs m_Mutex held. Moves the meter to the period that contains nowNs, so both senders and
// readers call it before using the window.
void SimTxRingPacketiser::RollWindow(int64_t nowNs)
{
    const int64_t elapsed = nowNs - m_WindowStartNs;
    if (elapsed < 0)
    {
        // The clock went back (a manual clock started after this period began): the meter
        // starts over, as after a reset.
        m_WindowStartNs = nowNs;
        m_WindowBits = 0;
        m_LastWindowBits = 0;
        return;
    }
    if (elapsed < MEASURE_PERIOD_NS)
    {
        return;
    }
    // The period just ended is the last whole one; with a whole period or more after it, that
    // one was silent.
    m_LastWindowBits = elapsed < 2 * MEASURE_PERIOD_NS ? m_WindowBits : 0;
    m_WindowBits = 0;
    // Starts stay on a fixed grid of periods. After 2.5 periods the new start lies half a period
    // back and the last whole period reads 0; after 1.25 it lies a quarter back and the collected
    // bits become the result.
    m_WindowStartNs = nowNs - elapsed % MEASURE_PERIOD_NS;
}

std::optional<uint32_t> SimTxRingPacketiser::OnOutRateRead()
{
    if ((m_Hooks.Space()->Peek(REG_OUTPUT_ENABLE) & OUTPUT_ENABLE_BIT) == 0)
    {
        return 0U;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Rolling on a read lets the rate fall to 0 when packets stop. Only m_Mutex is taken, so a
    // register read does not wait for a running drain.
    RollWindow(XP::CClock::NowNs());
    return static_cast<uint32_t>(std::min<uint64_t>(m_LastWindowBits / OUT_RATE_UNIT, UINT32_MAX));
}

SimTxRingPacketiser::Counters_t SimTxRingPacketiser::GetCounters() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Counters;
}

void SimTxRingPacketiser::SetRate(uint32_t hz)
{
    {
        std::lock_guard<std::mutex> lock(m_DrainMutex);
        // 0 turns the timed drains off. The rate also sets each drain's share of the link, so
        // doubling it halves the bytes per drain.
        m_DrainHz = hz;
    }
    UpdateTicker();
}

nlohmann::json SimTxRingPacketiser::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", "");
    if (op == "drain")
    {
        const uint64_t read = Drain();
        const Counters_t counters = GetCounters();
        nlohmann::json reply = Ok();
        // "read" is this drain's bytes, while "packets" and "bytes" are running totals.
        reply["read"] = read;
        reply["packets"] = counters.packets;
        reply["bytes"] = counters.bytes;
        return reply;
    }
    if (op == "set_rate")
    {
        SetRate(static_cast<uint32_t>(NumberOr(request, "hz")));
        return Ok();
    }
    if (op == "status")
    {
        // Counters, ticker state and ring state are read one after another, so a drain in between
        // can make them differ slightly.
        const Counters_t counters = GetCounters();
        nlohmann::json reply = Ok();
        reply["ticking"] = m_Ticker.Rate() != 0;
        reply["idle"] = m_Ticker.Parked();
        {
            std::lock_guard<std::mutex> lock(m_DrainMutex);
            reply["enabled"] = m_Enabled;
            reply["read"] = m_ReadPointer;
            reply["drains"] = m_Drains;
        }
        reply["packets"] = counters.packets;
        reply["bytes"] = counters.bytes;
        reply["access_units"] = counters.accessUnits;
        return reply;
    }
    return SimModel::HandleControl(request);
}
