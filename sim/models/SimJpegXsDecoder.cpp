/*
 * Answers the driver as a decoder core would: packets from the packet engine become a stream
 * description, and register reads come from that description or, on a board without the engine,
 * from the loaded configuration. ReceivePacket feeds the stream reader and records each finished
 * picture; Showing then decides whether the status words, the wrapper registers and the output
 * picture answer for the stream. Packet, register and control threads meet in the state under
 * m_Mutex, which Showing and FrameRate expect to be held, while Wrapper, OnReset and the control
 * requests take it themselves.
 */
#include "sim/models/SimJpegXsDecoder.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "xp/CClock.h"
#include "xp/CRootDir.h"

namespace
{
constexpr uint64_t DECODER_DEFAULT_BASE = 0x95000;
constexpr uint32_t DECODER_CORE_ID = 0x49505844;
constexpr uint64_t DECODER_REG_CONFIG = 0x080;
constexpr uint64_t DECODER_REG_WIDTH = 0x014;
constexpr uint64_t DECODER_REG_HEIGHT = 0x01C;
constexpr uint64_t REG_COLOR_MODE = 0x02C;
constexpr uint64_t REG_BIT_DEPTH = 0x048;
constexpr uint64_t DECODER_REG_RESET[] = {0x91880, 0x91884};
constexpr uint64_t REG_FRAME_RATE = 0x91834;
constexpr uint64_t REG_PROFILE = 0x91838;
constexpr uint64_t REG_ERROR_STATE = 0x91890;
constexpr uint64_t REG_ERROR_COUNT = 0x91894;
constexpr uint64_t REG_LOCK = 0x91898;
constexpr uint64_t DECODER_REG_INPUT_RATE = 0x918A4;
constexpr uint64_t DECODER_REG_OUTPUT_RATE = 0x918A8;
constexpr uint64_t WRAPPER_STATUS[] = {REG_FRAME_RATE,         REG_PROFILE, REG_ERROR_STATE,
                                       REG_ERROR_COUNT,        REG_LOCK,    DECODER_REG_INPUT_RATE,
                                       DECODER_REG_OUTPUT_RATE};
constexpr uint64_t DECODER_INPUT_RATE_UNIT = 64;
constexpr uint64_t DECODER_OUTPUT_RATE_UNIT = 4;
// The 4 bpp sublevel the system codes at.
constexpr uint64_t BITS_PER_PIXEL = 4;
constexpr uint64_t LINE_CLOCK = 200000000;

// Nothing reads this constant; initialising it is what makes the type known under the name
// "jpegxsdecoder".
const auto s_jpegXsDecoderRegistration = RegisterSimModel<SimJpegXsDecoder>("jpegxsdecoder");
}  // namespace

SimJpegXsDecoder::SimJpegXsDecoder(const std::string& name, const nlohmann::json& config)
    : SimJpegXsCore(name, config, DECODER_DEFAULT_BASE, DECODER_CORE_ID),
      m_EngineName(TextOr(config, "engine", "ippacketengine"))
{
    // The member initialisers serve as fallbacks, so a value the entry leaves out keeps its
    // default from the class.
    m_ColorMode = NumberOr(config, "colorMode", m_ColorMode);
    m_BitDepth = NumberOr(config, "bitDepth", m_BitDepth);
    m_Profile = NumberOr(config, "profile", m_Profile);
}

SimJpegXsDecoder::~SimJpegXsDecoder()
{
    // The listener's lambda holds this object, so it is cleared while the members ReceivePacket
    // uses still exist.
    Detach();
}

bool SimJpegXsDecoder::Attach(SimBoard& board, const nlohmann::json& config)
{
    if (!SimJpegXsCore::Attach(board, config))
    {
        return false;
    }
    // A board without the engine is no failure: m_Receiving stays false and the stream is
    // described by the configuration.
    m_Engine = board.ModelAs<SimIpPacketEngine>(m_EngineName);
    if (m_Engine != nullptr)
    {
        {
            // Set before the listener goes in, so the first packet already finds the core in
            // receiving mode.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Receiving = true;
        }
        m_Engine->SetRxListener(
            RX_CHANNEL, [this](unsigned, const uint8_t* data, size_t size) { ReceivePacket(data, size); });
    }
    return true;
}

void SimJpegXsDecoder::Detach()
{
    if (m_Engine != nullptr)
    {
        m_Engine->ClearRxListener(RX_CHANNEL);
        // Nulling the pointer makes a second Detach, such as the destructor's after an explicit
        // one, do nothing.
        m_Engine = nullptr;
    }
}

void SimJpegXsDecoder::ReceivePacket(const uint8_t* data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Push yields a picture only with the packet that completes one; until then the previous
    // picture's values stay in force.
    const std::optional<SimJpegXsStreamReader::Picture_t> picture = m_Reader.Push(data, size);
    if (!picture)
    {
        return;
    }
    m_Stream = *picture;
    m_ColorMode = picture->colorMode;
    m_BitDepth = picture->bitDepth;
    m_Profile = picture->profile;
    // The stream and its time are noted even while the core is stopped or in reset, so a core
    // started within LOCK_HOLD_MS of the last picture shows lock at once. Only the count below
    // depends on running.
    m_LastPictureMs = XP::CClock::NowMs();
    m_PictureSeen = true;
    if (m_Running && !m_InReset)
    {
        ++m_Pictures;
    }
}

bool SimJpegXsDecoder::TakeLoad(uint32_t command)
{
    // A running core keeps decoding what it was set up for: stop it first.
    if (command != COMMAND_LOAD_CONFIG || m_Running)
    {
        return false;
    }
    // Seven consecutive words, 0x080 to 0x098, fill Config_t by position: width, height, the two
    // line times, then the three settings. Reordering the struct would silently shift the values.
    m_Config = {CoreWord(DECODER_REG_CONFIG),
                CoreWord(DECODER_REG_CONFIG + 4),
                CoreWord(DECODER_REG_CONFIG + 8),
                CoreWord(DECODER_REG_CONFIG + 12),
                {CoreWord(DECODER_REG_CONFIG + 16), CoreWord(DECODER_REG_CONFIG + 20),
                 CoreWord(DECODER_REG_CONFIG + 24)}};
    m_Configured = true;
    return true;
}

bool SimJpegXsDecoder::ShownPicture(SimYuyvPicture& picture) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // On false the caller's picture is left as it was.
    if (!Showing() || m_Picture.bytes.empty())
    {
        return false;
    }
    picture = m_Picture;
    return true;
}

bool SimJpegXsDecoder::Showing() const
{
    // m_PictureSeen is needed because m_LastPictureMs starts at 0, which would pass for a recent
    // picture while the clock is still below LOCK_HOLD_MS. The limit is inclusive: lock holds at
    // 1000 ms and drops at 1001.
    const bool flowing =
        !m_Receiving || (m_PictureSeen && XP::CClock::NowMs() - m_LastPictureMs <= LOCK_HOLD_MS);
    return m_Running && !m_InReset && m_Locked && flowing;
}

uint64_t SimJpegXsDecoder::FrameRate() const
{
    if (m_Receiving)
    {
        // Without a measured rate, bits 24 to 29 of the frame-rate word serve: 0x3C000001 gives
        // 0x3C, or 60. The shift binds tighter than the mask.
        return m_Stream.framesPerSecond != 0 ? m_Stream.framesPerSecond : m_Stream.frameRateWord >> 24 & 0x3F;
    }
    const uint64_t lines = uint64_t{m_Config.height} * m_Config.lineTime200;
    // Rounds to the nearest rate, and gives 0 for an unconfigured core instead of dividing by
    // zero. With height 1080 and lineTime200 3100 there are 3348000 clocks a frame; 200000000 over
    // that is 59.7, which plain division would cut to 59 and the added half makes 60.
    return lines == 0 ? 0 : (LINE_CLOCK + lines / 2) / lines;
}

std::optional<uint32_t> SimJpegXsDecoder::ReadCoreWord(uint64_t offset) const
{
    if (offset != DECODER_REG_WIDTH && offset != DECODER_REG_HEIGHT && offset != REG_COLOR_MODE &&
        offset != REG_BIT_DEPTH)
    {
        return std::nullopt;
    }
    // Returns 0 and not nullopt, so a value stored in the window does not show through while there
    // is no stream.
    if (!Showing())
    {
        return 0;
    }
    switch (offset)
    {
        case DECODER_REG_WIDTH:
            return m_Receiving ? m_Stream.width : m_Config.width;
        case DECODER_REG_HEIGHT:
            return m_Receiving ? m_Stream.height : m_Config.height;
        case REG_COLOR_MODE:
            return static_cast<uint32_t>(m_ColorMode);
        // The test at the top lets just four offsets through, so this is the bit depth. Another
        // offset added there needs its own case here.
        default:
            return static_cast<uint32_t>(m_BitDepth);
    }
}

uint32_t SimJpegXsDecoder::Wrapper(uint64_t reg) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Answered before Showing is asked, because the count survives stop, reset and loss of lock.
    if (reg == REG_ERROR_COUNT)
    {
        return m_ErrorCount;
    }
    if (!Showing())
    {
        return reg == REG_ERROR_STATE && m_Running && !m_InReset ? m_ErrorState : 0;
    }
    const uint64_t fps = FrameRate();
    const uint64_t pixels = m_Receiving ? uint64_t{m_Stream.width} * m_Stream.height * fps
                                        : uint64_t{m_Config.width} * m_Config.height * fps;
    // A received stream whose rate is unknown counts as one frame a second, so its input rate is
    // not 0: a 500000-byte picture gives 4000000 bit/s, read as 62500. The pixel rate does become
    // 0 then.
    const uint64_t inputRate =
        m_Receiving ? m_Stream.bytes * 8 * std::max<uint64_t>(fps, 1) : pixels * BITS_PER_PIXEL;
    switch (reg)
    {
        case REG_FRAME_RATE:
            // The described word has the layout FrameRate reads back: 60 frames a second give
            // 0x3C000001.
            return m_Receiving ? m_Stream.frameRateWord : static_cast<uint32_t>((fps & 0x3F) << 24 | 1);
        case REG_PROFILE:
            return static_cast<uint32_t>(m_Profile);
        case REG_ERROR_STATE:
            return m_ErrorState;
        case REG_LOCK:
            return 1;
        case DECODER_REG_INPUT_RATE:
            return Clamp32((m_FixedRates ? m_InputRate : inputRate) / DECODER_INPUT_RATE_UNIT);
        default:
            // For 1920 x 1080 at 60 this is 124416000 pixels a second, read as 31104000. The
            // division comes before the clamp, so rates above 32 bits can still fit.
            return Clamp32((m_FixedRates ? m_OutputRate : pixels) / DECODER_OUTPUT_RATE_UNIT);
    }
}

bool SimJpegXsDecoder::AttachWrapper()
{
    bool ok = true;
    for (const uint64_t reg : DECODER_REG_RESET)
    {
        // The hook call stands before "&& ok" so that the remaining registers are still hooked
        // after one fails; swapped, the short circuit would skip them.
        ok = m_Hooks.Word(reg, nullptr, [this](uint64_t, uint32_t) { OnReset(); }) && ok;
    }
    for (const uint64_t reg : WRAPPER_STATUS)
    {
        ok = m_Hooks.Word(
                 reg, [this](uint64_t at) { return std::optional<uint32_t>(Wrapper(at)); }, nullptr) &&
             ok;
    }
    return ok;
}

void SimJpegXsDecoder::OnReset()
{
    // Looks at both registers, not at the value just written, since clearing one does not release
    // the core while the other is set.
    const bool held = AnyHeld({DECODER_REG_RESET[0], DECODER_REG_RESET[1]});
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Counts the change into reset, not the writes: setting 0x91880 and then 0x91884 is one reset.
    if (held && !m_InReset)
    {
        ++m_Resets;
    }
    if (!held && m_InReset)
    {
        m_ErrorState = 0;
    }
    m_InReset = held;
}

nlohmann::json SimJpegXsDecoder::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "jpegxs.stream")
    {
        uint64_t colorMode = 0;
        uint64_t bitDepth = 0;
        uint64_t profile = 0;
        // Checked in full before the lock is taken, so a refused request changes nothing.
        if (!GetNumber(request, "colorMode", colorMode) || !GetNumber(request, "bitDepth", bitDepth) ||
            !GetNumber(request, "profile", profile) || colorMode > 0xFFFF || bitDepth > 16 ||
            profile > 0xFFFF)
            return Error("\"colorMode\", \"bitDepth\" and \"profile\" (16-bit words) are needed");
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ColorMode = colorMode;
        m_BitDepth = bitDepth;
        m_Profile = profile;
        return Ok();
    }
    if (op == "jpegxs.error")
    {
        uint64_t state = 0;
        uint64_t count = 0;
        if (!GetNumber(request, "state", state) || !GetNumber(request, "count", count) ||
            state > 0xFFFFFFFFULL || count > 0xFFFFFFFFULL)
            return Error("32-bit \"state\" and \"count\" are needed");
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ErrorState = static_cast<uint32_t>(state);
        m_ErrorCount = static_cast<uint32_t>(count);
        return Ok();
    }
    if (op == "jpegxs.lock")
    {
        if (!request.contains("locked") || !request["locked"].is_boolean())
            return Error("a boolean \"locked\" is needed");
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Locked = request["locked"].get<bool>();
        return Ok();
    }
    if (op == "jpegxs.picture")
    {
        if (request.value("clear", false))
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Picture = SimYuyvPicture();
            return Ok();
        }
        const std::string file = TextOr(request, "file");
        uint64_t width = 0;
        uint64_t height = 0;
        if (file.empty() || file[0] != '/' || !GetNumber(request, "width", width) ||
            !GetNumber(request, "height", height) || width > 8192 || height > 4320)
            return Error("jpegxs.picture needs clear: true, or file (an absolute unit path), width and height");
        std::string host;
        if (!XP::CRootDir::Resolve(file, host))
            return Error(file + " is not a path under the board root");
        // Loaded into a local without m_Mutex: file access does not hold up packets or register
        // reads, and a failed load leaves the former picture in place.
        SimYuyvPicture picture;
        std::string error;
        if (!SimYuyvPicture::Load(host, static_cast<uint32_t>(width), static_cast<uint32_t>(height), picture, error))
            return Error(error);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Picture = std::move(picture);
        return Ok();
    }
    // Passed on before m_Mutex is taken here, since the rates the core's handler sets are guarded
    // by that same non-recursive mutex.
    if (op != "jpegxs.state")
        return SimJpegXsCore::HandleControl(request);
    std::lock_guard<std::mutex> lock(m_Mutex);
    nlohmann::json reply = Ok();
    reply["configured"] = m_Configured;
    reply["running"] = m_Running;
    reply["width"] = m_Config.width;
    reply["height"] = m_Config.height;
    reply["lineTime200"] = m_Config.lineTime200;
    reply["lineTime250"] = m_Config.lineTime250;
    reply["settings"] = {m_Config.settings[0], m_Config.settings[1], m_Config.settings[2]};
    reply["resets"] = m_Resets;
    reply["pictures"] = m_Pictures;
    // "locked" is the outcome of Showing, so it reads false on a stopped core even if no request
    // has unlocked it.
    reply["stream"] = {{"width", m_Receiving ? m_Stream.width : m_Config.width},
                       {"height", m_Receiving ? m_Stream.height : m_Config.height},
                       {"colorMode", m_ColorMode},
                       {"bitDepth", m_BitDepth},
                       {"profile", m_Profile},
                       {"frameRateWord", m_Receiving ? m_Stream.frameRateWord : 0},
                       {"locked", Showing()}};
    return reply;
}
