/*
 * Plays the encoder core's output: at the frame rate a ticker calls PutFrame, which builds a
 * codestream of the configured size with filler for coded data, cuts it into RTP packets and hands
 * them to the packet engine. The driver's load commands fill the configuration and header that
 * PutFrame copies under m_Mutex; building and sending then run without that lock. m_FrameMutex
 * keeps frames from overlapping, and m_InputMutex guards the lookup of the HDMI input. The size of
 * the last frame feeds back into the output rate register.
 */
#include "sim/models/SimJpegXsEncoder.h"

#include <algorithm>
#include <array>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimLt8668sx.h"
#include "xp/CClock.h"

namespace
{
constexpr uint64_t ENCODER_DEFAULT_BASE = 0x93000;
constexpr uint32_t ENCODER_CORE_ID = 0x49505845;
constexpr uint64_t ENCODER_REG_CONFIG = 0x080;
constexpr uint64_t REG_HEADER_LENGTH = 0x0C0;
constexpr uint64_t REG_HEADER_SETTINGS = 0x0C4;
constexpr uint64_t REG_HEADER_WORDS = 0x100;
// That is 64 words, filling the window from 0x100 up to 0x1FF.
constexpr uint32_t MAX_HEADER_BYTES = 256;
constexpr uint64_t ENCODER_REG_RESET[] = {0x91030, 0x91034, 0x91038};
constexpr uint64_t ENCODER_REG_INPUT_RATE = 0x91050;
constexpr uint64_t ENCODER_REG_OUTPUT_RATE = 0x91054;
constexpr uint64_t ENCODER_INPUT_RATE_UNIT = 144;
constexpr uint64_t ENCODER_OUTPUT_RATE_UNIT = 64;
constexpr uint64_t MAX_FRAME_RATE = 240;
// A budget word beyond an 8K picture at full rate is the driver's fault, not a frame to build.
constexpr uint64_t MAX_FRAME_BYTES = 32U << 20;

// Counts the segment's own length field but not the marker before it. BuildFrame must write
// exactly this many bytes from the length field on, or MARKERS_LENGTH and the frame size no longer
// agree.
constexpr uint16_t PIH_LENGTH = 26;
constexpr uint16_t SLICE_HEIGHT = 16;
constexpr uint8_t COMPONENTS = 3;
// BitsPerPixelTimes2 uses the same two codes as plain numbers, so a change here belongs there too.
constexpr uint32_t COLOR_MODE_422 = 1;
constexpr uint32_t COLOR_MODE_420 = 2;

// The codestream without coded data: SOC, CAP, PIH, CDT, SLH and EOC with their segments.
constexpr uint64_t MARKERS_LENGTH = 2 + 4 + 2 + PIH_LENGTH + 2 + 2 + 2 * COMPONENTS + 2 + 4 + 2;

constexpr int64_t NS_PER_90KHZ_STEP = 100000;  // 9 steps of 90 kHz in 100 000 ns

// Big-endian, keeping the low 16 bits: 0x12345 goes out as 23 45. Put32 relies on that cut for its
// lower half.
void Put16(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value)
{
    Put16(out, value >> 16);
    Put16(out, value);
}

void PutMarker(std::vector<uint8_t>& out, uint8_t marker)
{
    out.push_back(0xFF);
    out.push_back(marker);
}

// The XP clock's time in 90 kHz steps, modulo 2^32, without overflowing the product.
uint32_t Stamp90kHz(int64_t ns)
{
    // Whole units of 100000 ns and the remainder are scaled apart, so the factor 9 is not applied
    // to the full time. For 16666667 ns, 166 units give 1494 and the remaining 66667 ns give 6:
    // 1500 steps, one frame at 60 Hz.
    const uint64_t t = static_cast<uint64_t>(ns);
    return static_cast<uint32_t>(t / NS_PER_90KHZ_STEP * 9 + t % NS_PER_90KHZ_STEP * 9 / NS_PER_90KHZ_STEP);
}

// Initialising this otherwise unread constant registers the type under "jpegxsencoder".
const auto s_jpegXsEncoderRegistration = RegisterSimModel<SimJpegXsEncoder>("jpegxsencoder");

log4cpp::Category& JpegXsEncoderLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.sim.SimJpegXsEncoder");
    return log;
}
}  // namespace

SimJpegXsEncoder::SimJpegXsEncoder(const std::string& name, const nlohmann::json& config)
    : SimJpegXsCore(name, config, ENCODER_DEFAULT_BASE, ENCODER_CORE_ID),
      m_EngineName(TextOr(config, "engine", "ippacketengine")),
      m_InputName(TextOr(config, "input")),
      m_Ticker([this] { (void)PutFrame(); })
{
    // Keeps the ticker's rate within 1 to 240: an entry of 0 becomes 1, and 1000 becomes 240.
    m_FrameRate = std::clamp<uint64_t>(NumberOr(config, "frameRate", m_FrameRate), 1, MAX_FRAME_RATE);
}

SimJpegXsEncoder::~SimJpegXsEncoder()
{
    // The ticker's callback runs PutFrame on this object, so it is stopped before the members are
    // destroyed.
    m_Ticker.Stop();
}

bool SimJpegXsEncoder::Attach(SimBoard& board, const nlohmann::json& config)
{
    // Set before the core attaches, because the rate register hooks reach the board through
    // PictureComes.
    m_Board = &board;
    if (!SimJpegXsCore::Attach(board, config))
    {
        return false;
    }
    // Started last: PutFrame dereferences the hooks' register space, so a tick must not come
    // before the core has attached.
    m_Ticker.Start(static_cast<uint32_t>(m_FrameRate));
    return true;
}

void SimJpegXsEncoder::Detach()
{
    m_Ticker.Stop();
}

bool SimJpegXsEncoder::TakeLoad(uint32_t command)
{
    switch (command)
    {
        case COMMAND_LOAD_CONFIG:
        {
            // Nine consecutive words, 0x080 to 0x0A0, go into Config_t by position, in the order
            // "jpegxs.start" uses too: width first, budget fifth at 0x090, profile and level last.
            // Nothing here asks whether the core runs, so a new configuration accepted mid-stream
            // applies from the next frame.
            uint32_t words[9];
            for (uint64_t i = 0; i < 9; ++i)
            {
                words[i] = CoreWord(ENCODER_REG_CONFIG + 4 * i);
            }
            m_Config = {words[0], words[1], words[2], words[3], words[4],
                        words[5], words[6], words[7], words[8]};
            m_LastFrameBytes = 0;  // the new budget shows from the next frame on
            m_Configured = true;
            return true;
        }
        case COMMAND_LOAD_HEADER:
        {
            const uint32_t length = CoreWord(REG_HEADER_LENGTH);
            // A refused length leaves the earlier header untouched. Length 0 is accepted and
            // counts as a loaded, empty header.
            if (length > MAX_HEADER_BYTES || length % 4 != 0)
            {
                return false;
            }
            m_HeaderLength = length;
            m_HeaderSettings[0] = CoreWord(REG_HEADER_SETTINGS);
            m_HeaderSettings[1] = CoreWord(REG_HEADER_SETTINGS + 4);
            m_Header.clear();
            for (uint64_t i = 0; i < length / 4; ++i)
            {
                m_Header.push_back(CoreWord(REG_HEADER_WORDS + 4 * i));
            }
            m_HeaderLoaded = true;
            return true;
        }
        default:
            return false;
    }
}

bool SimJpegXsEncoder::AttachWrapper()
{
    bool ok = true;
    for (const uint64_t reg : ENCODER_REG_RESET)
    {
        // The call comes before "&& ok" so that one failed hook does not keep the others from
        // being attached.
        ok = m_Hooks.Word(reg, nullptr, [this](uint64_t, uint32_t) { OnReset(); }) && ok;
    }
    ok = m_Hooks.Word(
             ENCODER_REG_INPUT_RATE, [this](uint64_t) { return std::optional<uint32_t>(InputRateWord()); },
             nullptr) &&
         ok;
    ok = m_Hooks.Word(
             ENCODER_REG_OUTPUT_RATE, [this](uint64_t) { return std::optional<uint32_t>(OutputRateWord()); },
             nullptr) &&
         ok;
    return ok;
}

void SimJpegXsEncoder::OnReset()
{
    // The core is released only when all three registers read 0, so each write looks at the whole
    // set.
    const bool held = AnyHeld({ENCODER_REG_RESET[0], ENCODER_REG_RESET[1], ENCODER_REG_RESET[2]});
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Going into reset drops the configuration, the header and the running state, so after release
    // the driver must load and start again. The header words themselves stay, but PutFrame takes
    // their length as 0 while m_HeaderLoaded is false. Further writes during the same reset are
    // not counted.
    if (held && !m_InReset)
    {
        ++m_Resets;
        m_Running = false;
        m_Configured = false;
        m_HeaderLoaded = false;
        m_LastFrameBytes = 0;
    }
    m_InReset = held;
}

// Doubled so that the one and a half samples per pixel of 4:2:0 stay a whole number. At depth 10,
// 4:2:2 gives 40 for 20 bits, 4:2:0 gives 30 for 15, and the default 60 for 30. InputRateWord
// halves the product at the end.
uint64_t SimJpegXsEncoder::BitsPerPixelTimes2() const
{
    switch (m_Config.colorMode)
    {
        case 1:  // 4:2:2
            return 4 * m_Config.colorDepth;
        case 2:  // 4:2:0
            return 3 * m_Config.colorDepth;
        default:  // RGB, 4:4:4
            return 6 * m_Config.colorDepth;
    }
}

bool SimJpegXsEncoder::PictureComes()
{
    // With no input named in the entry, a picture is taken to be there at all times.
    if (m_InputName.empty())
    {
        return true;
    }
    SimLt8668sx* chip = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        if (!m_InputLookedUp && m_Board != nullptr)
        {
            // Marked before the result is known, so a missing model is searched for and logged
            // once, not on each frame. Afterwards the null pointer means no picture.
            m_InputLookedUp = true;
            m_InputChip = m_Board->ModelAs<SimLt8668sx>(m_InputName);
            if (m_InputChip == nullptr)
            {
                JpegXsEncoderLog().error("PictureComes: %s: no HDMI receiver model \"%s\": nothing is encoded",
                               Name().c_str(), m_InputName.c_str());
            }
        }
        chip = m_InputChip;
    }
    return chip != nullptr && SimLt8668sx::FrameRate(chip->Input()) != 0;
}

uint32_t SimJpegXsEncoder::InputRateWord()
{
    // Asked before m_Mutex is taken, so the input lookup and the chip's own work do not run under
    // the core's state lock.
    const bool picture = PictureComes();
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Running || m_InReset)
    {
        return 0;
    }
    // Fixed rates win over the missing picture, but not over a stopped or reset core.
    if (m_FixedRates)
    {
        return Clamp32(m_InputRate / ENCODER_INPUT_RATE_UNIT);
    }
    // For 1920 x 1080 4:2:2 at depth 10 and 60 frames, 124416000 pixels at 20 bits give 2488320000
    // bit/s, read as 17280000.
    const uint64_t rate =
        picture ? uint64_t{m_Config.width} * m_Config.height * m_FrameRate * BitsPerPixelTimes2() / 2 : 0;
    return Clamp32(rate / ENCODER_INPUT_RATE_UNIT);
}

uint32_t SimJpegXsEncoder::OutputRateWord()
{
    const bool enabled = (m_Hooks.Space()->Peek(REG_OUTPUT_ENABLE) & OUTPUT_ENABLE_BIT) != 0;
    const bool picture = PictureComes();
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Running || m_InReset)
    {
        return 0;
    }
    if (m_FixedRates)
    {
        return Clamp32(m_OutputRate / ENCODER_OUTPUT_RATE_UNIT);
    }
    // Uses the size of the last frame made, so the word reads 0 after a load or reset until the
    // next frame: 20000 bytes at 60 frames a second give 9600000 bit/s, read as 150000.
    return enabled && picture ? Clamp32(m_LastFrameBytes * 8 * m_FrameRate / ENCODER_OUTPUT_RATE_UNIT) : 0;
}

SimJpegXsEncoder::FrameResult_t SimJpegXsEncoder::PutFrame()
{
    // The ticker and the "jpegxs.frame" request can both get here. This lock makes them take
    // turns, as m_FrameBytes and the RTP state are shared between frames.
    std::lock_guard<std::mutex> frameLock(m_FrameMutex);
    SimRegisterSpace& fpga = *m_Hooks.Space();
    const bool enabled = (fpga.Peek(REG_OUTPUT_ENABLE) & OUTPUT_ENABLE_BIT) != 0;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        running = m_Running && !m_InReset;
    }
    // The input is looked up only once the driver runs the core: the ticker starts while the
    // board is still loading its models, and the input's model may come later.
    const bool picture = running && PictureComes();
    Config_t config;
    std::vector<uint32_t> header;
    uint32_t headerLength = 0;
    uint32_t frameNumber = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The state is tested again because m_Mutex was free while PictureComes ran, and a stop or
        // reset may have come in between. Zeroing the size makes the output rate drop to 0.
        if (!m_Running || m_InReset || !enabled || !picture)
        {
            m_LastFrameBytes = 0;
            return {};
        }
        // Copies, so that building and sending a large frame does not keep register hooks waiting
        // for m_Mutex.
        config = m_Config;
        header = m_Header;
        headerLength = m_HeaderLoaded ? m_HeaderLength : 0;
        frameNumber = static_cast<uint32_t>(m_Frames);
    }
    // Taken once, so all packets of the picture carry the same timestamp.
    const uint32_t timestamp = Stamp90kHz(XP::CClock::NowNs());

    // Made only when some port carries it: at 2 frames a second a large budget is still cheap,
    // but a board whose channel has no destination need not copy it at all. Every port gets the
    // same packets, as one stream the engine copies.
    FrameResult_t result;
    auto* engine = m_Board != nullptr ? m_Board->ModelAs<SimIpPacketEngine>(m_EngineName) : nullptr;
    const std::vector<unsigned> ports =
        engine != nullptr ? engine->SendingPorts(TX_CHANNEL) : std::vector<unsigned>();
    if (!ports.empty())
    {
        BuildFrame(config, header, headerLength, m_FrameBytes);
        result.packets = SendFrame(*engine, ports, m_FrameBytes, timestamp, frameNumber);
    }
    // Set even if no port sends or the engine is absent: the frame still counts and the output
    // rate still shows, with 0 packets.
    result.bytes = FrameLength(config, headerLength);

    std::lock_guard<std::mutex> lock(m_Mutex);
    m_LastFrameBytes = result.bytes;
    ++m_Frames;
    m_Packets += result.packets;
    return result;
}

uint64_t SimJpegXsEncoder::FrameLength(const Config_t& config, uint32_t headerLength)
{
    // The budget is capped at MAX_FRAME_BYTES and raised to what the header and the 52 bytes of
    // markers need. With a 64-byte header, a budget of 20000 stays 20000 and one of 0 becomes 116.
    // PutFrame reports this same value, so it must match what BuildFrame produces.
    return std::max<uint64_t>(std::min<uint64_t>(config.budget, MAX_FRAME_BYTES),
                              headerLength + MARKERS_LENGTH);
}

void SimJpegXsEncoder::BuildFrame(const Config_t& config, const std::vector<uint32_t>& header, uint32_t headerLength,
                                  std::vector<uint8_t>& frame)
{
    const uint64_t length = FrameLength(config, headerLength);
    frame.clear();
    frame.reserve(length);
    // The header words as the driver's memory held them: the boxes' bytes in order.
    for (size_t i = 0; i < headerLength / 4 && i < header.size(); ++i)
    {
        // Lowest byte first, the opposite of Put32: 0x44332211 goes out as 11 22 33 44.
        for (unsigned b = 0; b < 4; ++b)
        {
            frame.push_back(static_cast<uint8_t>(header[i] >> (8 * b)));
        }
    }
    // The length field below counts from here, without the header boxes: a 20000-byte frame with a
    // 64-byte header has a codestream of 19936.
    const size_t codestreamStart = frame.size();
    PutMarker(frame, MARKER_SOC);
    PutMarker(frame, MARKER_CAP);
    Put16(frame, 2);  // no capabilities
    PutMarker(frame, MARKER_PIH);
    Put16(frame, PIH_LENGTH);
    Put32(frame, static_cast<uint32_t>(length - codestreamStart));  // Lcod: the codestream fills the frame
    Put16(frame, config.profile);
    Put16(frame, config.level);
    Put16(frame, config.width);
    Put16(frame, config.height);
    Put16(frame, 0);  // precinct width: the full picture
    Put16(frame, SLICE_HEIGHT);
    frame.push_back(COMPONENTS);
    frame.push_back(4);     // Ng, coefficients per code group
    frame.push_back(8);     // Ss, code groups per significance group
    frame.push_back(20);    // Bw, nominal bit precision of the wavelet coefficients
    frame.push_back(0x84);  // Fq 8 fractional bits, Br 4
    frame.push_back(0);     // no slice coding flag, progression order 0, no colour transform
    frame.push_back(0x51);  // 5 horizontal and 1 vertical decomposition levels
    frame.push_back(0);     // Lh, Rl, Qpih, Fs, Rm
    PutMarker(frame, MARKER_CDT);
    Put16(frame, 2 + 2 * COMPONENTS);
    const uint8_t subX = config.colorMode == COLOR_MODE_422 || config.colorMode == COLOR_MODE_420 ? 2 : 1;
    const uint8_t subY = config.colorMode == COLOR_MODE_420 ? 2 : 1;
    for (uint8_t c = 0; c < COMPONENTS; ++c)
    {
        frame.push_back(static_cast<uint8_t>(config.colorDepth));
        // Horizontal step in the high four bits, vertical in the low: the first component has
        // 0x11, the other two 0x21 for 4:2:2, 0x22 for 4:2:0 and 0x11 otherwise.
        frame.push_back(c == 0 ? 0x11 : static_cast<uint8_t>(subX << 4 | subY));
    }
    PutMarker(frame, MARKER_SLH);
    Put16(frame, 4);
    Put16(frame, 0);  // the first slice
    // Coded data: the ramp 0 to 0x7F over and over, never 0xFF, so no filler byte reads as a marker.
    static const std::array<uint8_t, 0x80> ramp = []
    {
        std::array<uint8_t, 0x80> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i)
        {
            bytes[i] = static_cast<uint8_t>(i);
        }
        return bytes;
    }();
    // Stops two bytes short to leave room for the EOC marker, so the frame ends at exactly the
    // length announced. Without a header, 20000 bytes need 19948 of filler: 155 full ramps and a
    // last part of 108. At the minimum length the loop does not run.
    while (frame.size() + 2 < length)
    {
        const size_t part = std::min<uint64_t>(ramp.size(), length - 2 - frame.size());
        frame.insert(frame.end(), ramp.begin(), ramp.begin() + static_cast<std::ptrdiff_t>(part));
    }
    PutMarker(frame, MARKER_EOC);
}

uint64_t SimJpegXsEncoder::SendFrame(SimIpPacketEngine& engine, const std::vector<unsigned>& ports,
                                     const std::vector<uint8_t>& frame, uint32_t timestamp,
                                     uint32_t frameNumber)
{
    // Read once per frame, so a change by the driver does not split a picture between two sources.
    const uint32_t ssrc = m_Hooks.Space()->Peek(REG_SSRC);
    // The payload header takes its four bytes out of the packet's payload limit.
    const size_t chunk = MAX_PAYLOAD - PAYLOAD_HEADER;
    uint64_t sent = 0;
    uint32_t index = 0;
    std::vector<uint8_t> packet;
    for (size_t offset = 0; offset < frame.size(); offset += chunk, ++index)
    {
        const size_t length = std::min(chunk, frame.size() - offset);
        const bool last = offset + length == frame.size();
        m_Rtp.StartPacket(packet, PAYLOAD_TYPE, ssrc, timestamp, last);
        // K stays 0, which is codestream mode. The frame counter wraps at 32: the last packet,
        // index 5, of frame 33 gets 0xA0400005, with T, L, counter 1 and number 5.
        Put32(packet, PAYLOAD_T | (last ? PAYLOAD_L : 0) | (frameNumber & PAYLOAD_F_MASK) << PAYLOAD_F_SHIFT |
                          (index & PAYLOAD_PACKET_MASK));
        packet.insert(packet.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset),
                      frame.begin() + static_cast<std::ptrdiff_t>(offset + length));
        // The packet is started once and sent unchanged to each port. The count is of accepted
        // datagrams, so 10 packets to two ports make 20.
        for (const unsigned port : ports)
        {
            sent += engine.SendDatagram(port, TX_CHANNEL, packet) ? 1 : 0;
        }
    }
    return sent;
}

nlohmann::json SimJpegXsEncoder::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "jpegxs.frameRate")
    {
        uint64_t value = 0;
        if (!GetNumber(request, "value", value) || value == 0 || value > MAX_FRAME_RATE)
            return Error("a frame rate from 1 to 240 is needed");
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_FrameRate = value;
        }
        // Called with m_Mutex released, because the ticker's callback takes that mutex.
        m_Ticker.Start(static_cast<uint32_t>(value));
        return Ok();
    }
    if (op == "jpegxs.start")
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_InReset)
            return Error("the core is held in reset");
        // Puts the core into the running state directly, without the command register or its busy
        // time. Fields left out of the request get the defaults here, and a header loaded earlier
        // stays in use.
        m_Config = {static_cast<uint32_t>(NumberOr(request, "width", 1920)),
                    static_cast<uint32_t>(NumberOr(request, "height", 1080)),
                    static_cast<uint32_t>(NumberOr(request, "colorMode", 1)),
                    static_cast<uint32_t>(NumberOr(request, "colorDepth", 10)),
                    static_cast<uint32_t>(NumberOr(request, "budget", 20000)),
                    0,
                    60,
                    static_cast<uint32_t>(NumberOr(request, "profile", 0x4A50)),
                    static_cast<uint32_t>(NumberOr(request, "level", 0x2406))};
        m_Configured = true;
        m_Running = true;
        m_LastFrameBytes = 0;
        return Ok();
    }
    if (op == "jpegxs.frame")
    {
        // Makes one extra frame on the calling thread under the same conditions as a tick; a
        // stopped core answers 0 bytes and 0 packets. PutFrame takes its own locks, so none is
        // held here.
        const FrameResult_t result = PutFrame();
        nlohmann::json reply = Ok();
        reply["bytes"] = result.bytes;
        reply["packets"] = result.packets;
        return reply;
    }
    if (op != "jpegxs.state")
        return SimJpegXsCore::HandleControl(request);
    std::lock_guard<std::mutex> lock(m_Mutex);
    nlohmann::json reply = Ok();
    reply["configured"] = m_Configured;
    reply["running"] = m_Running;
    reply["headerLoaded"] = m_HeaderLoaded;
    reply["width"] = m_Config.width;
    reply["height"] = m_Config.height;
    reply["colorMode"] = m_Config.colorMode;
    reply["colorDepth"] = m_Config.colorDepth;
    reply["budget"] = m_Config.budget;
    reply["weightType"] = m_Config.weightType;
    reply["csProfile"] = m_Config.csProfile;
    reply["profile"] = m_Config.profile;
    reply["level"] = m_Config.level;
    // Length, settings and words are those of the last header accepted, and remain after a reset;
    // "headerLoaded" tells whether frames use them.
    reply["headerLength"] = m_HeaderLength;
    reply["headerSettings"] = {m_HeaderSettings[0], m_HeaderSettings[1]};
    reply["header"] = m_Header;
    reply["resets"] = m_Resets;
    reply["frameRate"] = m_FrameRate;
    reply["frames"] = m_Frames;
    reply["packets"] = m_Packets;
    return reply;
}
