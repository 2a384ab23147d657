/*
 * Adds the behaviour of firmware bank 0xB0 to the register storage of the Lontium base; an address
 * is the bank in the high byte and the register in the low one. The register overrides catch EDID
 * reads and CEC sends and leave the rest to the base. A driver sets the index, or the CEC length
 * and buffer, before it touches the data or send register. EDID tables and sent frames sit beside
 * the registers under the base's recursive mutex, where the control ops reach them too.
 */
#include "sim/models/SimLt9611uxc.h"

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimModelRegistry.h"
#include "xp/CFs.h"

namespace
{
constexpr uint16_t kEdidIndex = 0xB00A;
constexpr uint16_t kEdidMode = 0xB00B;
constexpr uint16_t kEdidData = 0xB0B0;
constexpr uint8_t kEdidReadMode = 0x10;
constexpr uint16_t kCecSend = 0xB024;
constexpr uint16_t kCecLength = 0xB041;
constexpr uint16_t kCecBuffer = 0xB042;
constexpr uint16_t kPacking = 0xB02B;
constexpr uint16_t kTimingFirst = 0xD00D;
constexpr uint16_t kCrcStatus = 0xD097;

const auto s_lt9611uxcRegistration = RegisterSimModel<SimLt9611uxc>("lt9611uxc");

log4cpp::Category& Lt9611uxcLog()
{
    return log4cpp::Category::getInstance("qvl.sim.models.SimLt9611uxc");
}
}  // namespace

SimLt9611uxc::SimLt9611uxc(const std::string& name, const nlohmann::json& config)
    : SimLontiumChip(name, {0x80, 64 * 1024, 0x8100, {0x17, 0x04, 0x93}})
{
    std::vector<uint8_t> version;
    // An entry of [3, 18] puts 3 in 0xB020 and 0x12 in 0xB021, which reads as version 1.2 patch 3.
    if (GetBytes(config, "version", 2, version))
        SetRegisters(0xB020, version);
}

SimLt9611uxc::~SimLt9611uxc() = default;

bool SimLt9611uxc::Attach(SimBoard& board, const nlohmann::json& config)
{
    if (!SimLontiumChip::Attach(board, config))
        return false;
    const std::string path = TextOr(config, "edid");
    if (path.empty() || path[0] != '/')
    {
        Lt9611uxcLog().error("Attach(): %s needs \"edid\", the unit path of its built-in EDID",
                             Name().c_str());
        return false;
    }
    // Read through XP, which the board shares its root with: the path stays inside the board.
    std::string text;
    // The limit is one byte above the valid size, so that a longer file cannot pass the size check
    // as its own first 256 bytes.
    const bool read = XP::CFs::ReadFile(path, text, kEdidSize + 1);
    const std::vector<uint8_t> edid(text.begin(), text.end());
    if (!read || !SetBuiltInEdid(edid))
    {
        Lt9611uxcLog().error("Attach(): %s: built-in EDID %s is missing or not %zu bytes (%zu)",
                             Name().c_str(), path.c_str(), kEdidSize, edid.size());
        return false;
    }
    return true;
}

bool SimLt9611uxc::SetBuiltInEdid(const std::vector<uint8_t>& edid)
{
    // Keeps the table either empty or exactly 256 bytes long. ReadRegister relies on this when it
    // indexes the table with an 8-bit value and no range check.
    if (edid.size() != kEdidSize)
        return false;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_builtInEdid = edid;
    return true;
}

uint8_t SimLt9611uxc::ReadRegister(uint16_t address)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (address == kEdidData && BanksOpen() && Peek(kEdidMode) == kEdidReadMode)
    {
        // The index does not advance by itself: reading the data register twice gives the same
        // byte until the driver writes a new index. A display's table hides the built-in one
        // completely.
        const uint8_t index = Peek(kEdidIndex);
        if (!m_displayEdid.empty())
            return m_displayEdid[index];
        return m_builtInEdid.empty() ? 0 : m_builtInEdid[index];
    }
    return SimLontiumChip::ReadRegister(address);
}

void SimLt9611uxc::WriteRegister(uint16_t address, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    SimLontiumChip::WriteRegister(address, value);
    // The send value is a trigger that takes a snapshot of the length and buffer as they stand, so
    // both must be written before it. Length 5 copies 0xB042 to 0xB046; length 0xFF is cut to
    // 0x100 - 0x42 = 190 bytes, ending at 0xB0FF. Length 0 records an empty frame.
    if (address == kCecSend && value == 0x40 && BanksOpen())
    {
        // The buffer register file ends at 0xFF: the chip cannot send more than is there.
        const size_t length = std::min<size_t>(Peek(kCecLength), 0x100 - (kCecBuffer & 0xFF));
        std::vector<uint8_t> frame;
        for (size_t i = 0; i < length; ++i)
            frame.push_back(Peek(static_cast<uint16_t>(kCecBuffer + i)));
        m_cecFrames.push_back(std::move(frame));
    }
}

void SimLt9611uxc::SetDisplayEdid(const std::vector<uint8_t>& edid)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_displayEdid.clear();
    // A short table is padded with zeros to the full size, again because reads are not
    // range-checked: after 128 bytes, indexes 128 to 255 read 0.
    if (!edid.empty())
    {
        m_displayEdid.assign(kEdidSize, 0);
        std::copy_n(edid.begin(), std::min(edid.size(), kEdidSize), m_displayEdid.begin());
    }
}

std::vector<std::vector<uint8_t>> SimLt9611uxc::CecFrames() const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return m_cecFrames;
}

nlohmann::json SimLt9611uxc::Timing() const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    auto byte = [this](unsigned i)
    { return static_cast<unsigned>(Peek(static_cast<uint16_t>(kTimingFirst + i))); };
    // Joins a big-endian register pair, dropping the high bits outside the mask. Bytes 0x07 and
    // 0x80 give 0x0780 = 1920; with mask 0x0F, bytes 0xF0 and 0x2C give 0x02C = 44.
    auto word = [&byte](unsigned high, unsigned low, unsigned highMask)
    { return (byte(high) & highMask) << 8 | byte(low); };
    nlohmann::json reply = Ok();
    reply["vtotal"] = word(0, 1, 0xFF);
    reply["vact"] = word(2, 3, 0xFF);
    reply["htotal"] = word(4, 5, 0xFF);
    reply["hact"] = word(6, 7, 0xFF);
    reply["vs"] = byte(8);
    reply["hs"] = word(9, 10, 0x0F);
    reply["vfp"] = word(11, 12, 0x0F);
    reply["hfp"] = word(13, 14, 0x0F);
    reply["packing"] = Peek(kPacking) != 0;
    return reply;
}

nlohmann::json SimLt9611uxc::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "edid")
    {
        std::vector<uint8_t> edid;
        if (!GetBytes(request, "data", kEdidSize, edid))
            return Error("\"data\" must hold at most 256 bytes");
        SetDisplayEdid(edid);
        return Ok();
    }
    if (op == "timing")
        return Timing();
    if (op == "crc")
    {
        // Parsed wide and checked before the cast, so 256 is refused instead of being stored as 0.
        uint64_t value = 0;
        if (!GetNumber(request, "value", value) || value > 0xFF)
            return Error("\"value\" must be a byte");
        Poke(kCrcStatus, static_cast<uint8_t>(value));
        return Ok();
    }
    if (op == "cec")
    {
        nlohmann::json reply = Ok();
        reply["frames"] = CecFrames();
        return reply;
    }
    return SimLontiumChip::HandleControl(request);
}
