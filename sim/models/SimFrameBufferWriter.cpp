/*
 * Plays a capture core: it writes pattern or file pictures into board memory at the addresses a
 * driver strobed, and sets the words by which the driver sees a frame begin, progress and end. A
 * start reaches OnRunning, which begins the first frame and sets the ticker going; Tick then ends
 * frames, begins new ones and moves the line count, while WriteFrame does an end and a begin on
 * request. m_WriteMutex serialises frame writing and source changes and m_TickerMutex the choice
 * of rate; either is taken before m_Mutex, which guards the short-lived state.
 */
#include "sim/models/SimFrameBufferWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "codecunit/TenBitPacking.h"
#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimMediaClock.h"
#include "xp/CClock.h"
#include "xp/CRootDir.h"

namespace
{
// Core words.
constexpr uint64_t REG_INTERRUPT_STATUS = 0x0C;
constexpr uint64_t WRITER_REG_WIDTH = 0x10;
constexpr uint64_t WRITER_REG_HEIGHT = 0x18;
constexpr uint64_t REG_STRIDE = 0x20;
constexpr uint64_t REG_FORMAT = 0x28;
constexpr uint64_t REG_LUMA = 0x30;
constexpr uint64_t REG_CHROMA = 0x3C;
// Companion words.
constexpr uint64_t REG_CONVERT = 0x14;
constexpr uint64_t REG_ENABLE = 0x18;
constexpr uint64_t REG_READY_ADDRESS = 0x40;
constexpr uint64_t REG_NOW_NSEC = 0x80;
constexpr uint64_t REG_NOW_SEC = 0x84;
constexpr uint64_t REG_BEGIN_NSEC = 0x88;
constexpr uint64_t REG_BEGIN_SEC = 0x8C;
constexpr uint64_t REG_END_NSEC = 0x90;
constexpr uint64_t REG_END_SEC = 0x94;
constexpr uint64_t WRITER_REG_TIME_STAMP_90K = 0x98;
constexpr uint64_t REG_LINE_COUNT = 0xA0;
constexpr uint64_t REG_FRAME_DONE = 0xB0;
constexpr uint64_t REG_FRAME_DONE_CLEAR = 0xB4;

constexpr uint32_t CONVERT_BIT = 1U << 4;
constexpr uint32_t FORMAT_Y_UV8 = 18;
constexpr uint32_t FORMAT_Y_UV8_420 = 19;
constexpr uint32_t FORMAT_Y_UV10 = 22;
constexpr uint32_t FORMAT_Y_UV10_420 = 23;
constexpr uint64_t WRITER_NS_PER_SECOND = 1000000000;

const auto s_frameBufferWriterRegistration = RegisterSimModel<SimFrameBufferWriter>("framebufwriter");

// The category is fetched on first use instead of during static initialisation, when the order
// across source files is not fixed.
log4cpp::Category& FrameBufferWriterLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.sim.SimFrameBufferWriter");
    return log;
}

std::string Hex(uint64_t value)
{
    // The longest text is "0x", 16 digits and the terminator, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// One frame's layout, read from the core words once at its begin, so a register write during the
// copy does not change the frame. lineBytes is the used part of a stride and serves both planes,
// because a line of interleaved Cb Cr has as many samples as a luma line.
struct SimFrameBufferWriter::Geometry_t
{
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    bool tenBit = false;
    bool memory420 = false;
    bool source420 = false;  // the file's chroma is 4:2:0 already
    size_t lineBytes = 0;
};

SimFrameBufferWriter::SimFrameBufferWriter(const std::string& name, const nlohmann::json& config)
    : SimFrameBuffer(name, config, DEFAULT_BASE),
      m_InputName(TextOr(config, "input")),
      m_MaxRate(static_cast<uint32_t>(NumberOr(config, "maxRate"))),
      m_Ticker([this] { Tick(); })
{
    // With an input named, the configured rate is ignored and the rate stays 0 until UpdateTicker
    // has asked the receiver chip.
    m_Rate = m_InputName.empty() ? static_cast<uint32_t>(NumberOr(config, "rate")) : 0;
}

SimFrameBufferWriter::~SimFrameBufferWriter()
{
    // Hooks go before the ticker: a control write still coming in could start the ticker again
    // through OnRunning.
    DetachHooks();
    // The board's Stop detached this model (and so left the input chip) before destroying any.
    m_Ticker.Stop();
}

bool SimFrameBufferWriter::AttachSide()
{
    SimRegisterHooks& hooks = Hooks();
    bool ok = hooks.Word(
        CoreBase() + REG_LUMA, [this](uint64_t) { return OnCurrentAddressRead(); }, nullptr);
    // Only the bits set in the written value are cleared, so writing 1 acknowledges the finished
    // frame and writing 0 changes nothing.
    ok = hooks.Word(
             CoreBase() + REG_INTERRUPT_STATUS,
             [this](uint64_t)
             {
                 std::lock_guard<std::mutex> lock(m_Mutex);
                 return std::optional<uint32_t>(m_InterruptStatus);
             },
             [this](uint64_t, uint32_t value)
             {
                 std::lock_guard<std::mutex> lock(m_Mutex);
                 m_InterruptStatus &= ~value;
             }) &&
         ok;
    // The remainder by 8 tells the nanosecond word from the second word four bytes after it: a
    // time of 5.25 s reads 250000000 and 5. Each read takes the clock afresh.
    ok = hooks.Range(
             CompanionBase() + REG_NOW_NSEC, 8,
             [](uint64_t offset)
             {
                 const uint64_t now = static_cast<uint64_t>(XP::CClock::NowNs());
                 return std::optional<uint32_t>(static_cast<uint32_t>(
                     offset % 8 == 0 ? now % WRITER_NS_PER_SECOND : now / WRITER_NS_PER_SECOND));
             },
             nullptr) &&
         ok;
    // The driver's half of a handshake: EndFrameLocked sets the done word, and a write of 1 here
    // takes it back; other values are ignored.
    ok = hooks.Word(CompanionBase() + REG_FRAME_DONE_CLEAR, nullptr,
                    [this](uint64_t, uint32_t value)
                    {
                        if (value == 1)
                        {
                            SetCompanionWord(REG_FRAME_DONE, 0);
                        }
                    }) &&
         ok;
    return ok;
}

void SimFrameBufferWriter::Detach()
{
    // The hooks go first, then the input watch, then the ticker, because a control write and a
    // change of the input both end in UpdateTicker, which could start a ticker stopped too early.
    SimFrameBuffer::Detach();
    SimLt8668sx* chip = nullptr;
    size_t watch = 0;
    {
        std::lock_guard<std::mutex> ticker(m_TickerMutex);
        chip = m_InputChip;
        watch = m_InputWatch;
    }
    // Not under m_TickerMutex: a change of the input being told now takes it.
    if (chip != nullptr)
    {
        chip->UnwatchInput(watch);
        std::lock_guard<std::mutex> ticker(m_TickerMutex);
        // Cleared so that a second Detach finds nothing to unwatch and InputChip would look the
        // chip up again.
        m_InputChip = nullptr;
        m_InputWatch = 0;
    }
    m_Ticker.Stop();
}

void SimFrameBufferWriter::OnAddressesLoaded(uint64_t luma, uint64_t chroma)
{
    // There is room for one pair: a second strobe before the pair is taken replaces the first,
    // whose buffer then gets no frame.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Pending = true;
    m_NextLuma = luma;
    m_NextChroma = chroma;
}

void SimFrameBufferWriter::OnReset()
{
    // m_Started and the frame count survive a reset, so a running core goes on. With m_HasCurrent
    // false, its next begin takes a pair strobed since the reset or, without one, the core's own
    // address words.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Pending = false;
    m_HasCurrent = false;
    m_InFrame = false;
    m_InterruptStatus = 0;
    SetCompanionWord(REG_FRAME_DONE, 0);
    SetCompanionWord(REG_LINE_COUNT, 0);
}

void SimFrameBufferWriter::OnRunning(bool running)
{
    // TimedLines locks m_Mutex itself, so it is called before the locks below are taken.
    const uint32_t firstLines = running ? TimedLines(1) : 0;
    // Following an input that sends no picture, the core waits for one.
    const bool noPicture = !m_InputName.empty() && Rate() == 0;
    {
        // One step with the first frame: a requested frame comes before the start or after it.
        std::lock_guard<std::mutex> writing(m_WriteMutex);
        {
            // With the phase back at 0 and the first frame begun below, the first tick only moves
            // the line count, and the frame ends when the phase comes round to 0.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_InFrame = false;
            m_Phase = 0;
            m_Started = running;
            if (running)
            {
                // The core begins with its own address words (the safe addresses); a pair
                // strobed before the start is for the frame after.
                m_CurrentLuma = AddressAt(CoreBase() + REG_LUMA);
                m_CurrentChroma = AddressAt(CoreBase() + REG_CHROMA);
                m_HasCurrent = true;
            }
        }
        std::string error;
        // A refusal does not undo the start: the companion may not be enabled yet, and a later
        // tick or a requested frame tries again.
        if (running && !noPicture && !BeginFrameLocked(error, firstLines))
        {
            FrameBufferWriterLog().debug("OnRunning: %s: no first frame: %s", Name().c_str(), error.c_str());
        }
    }
    // Called with m_WriteMutex released, since the ticker's own callback takes that mutex to end
    // and begin frames.
    UpdateTicker();
}

// Once the core has a pair, a driver reads the luma address in use here, low 32 bits only. The
// stored word keeps the core's own address, which TakeNextAddressesLocked falls back on.
std::optional<uint32_t> SimFrameBufferWriter::OnCurrentAddressRead()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_HasCurrent)
    {
        return std::nullopt;
    }
    return static_cast<uint32_t>(m_CurrentLuma);
}

// Callers must not hold m_Mutex, because both this method and IsRunning lock it.
bool SimFrameBufferWriter::IsTakingFrames(std::string& error) const
{
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        started = m_Started;
    }
    // Started: the core's control word says so and its first frame began (OnRunning), so no
    // frame slips in between with the state of before the start.
    if (!IsRunning() || !started || (CompanionWord(REG_ENABLE) & 1U) == 0)
    {
        error = "the write core is not started and enabled";
        return false;
    }
    return true;
}

// The caller holds m_Mutex. A frame's end calls this, so the pair for the next frame is settled
// before that frame begins; a begin calls it only when a reset has left no current pair. A pair
// strobed between an end and the following begin therefore waits one frame more.
void SimFrameBufferWriter::TakeNextAddressesLocked()
{
    // The companion loads the strobed pair into the core for the next frame, once; without one
    // the core keeps its own address words (the safe addresses), as the FPGA design does so that
    // a buffer the CPU still reads is never overwritten.
    if (m_Pending)
    {
        m_CurrentLuma = m_NextLuma;
        m_CurrentChroma = m_NextChroma;
        m_Pending = false;
    }
    else
    {
        m_CurrentLuma = AddressAt(CoreBase() + REG_LUMA);
        m_CurrentChroma = AddressAt(CoreBase() + REG_CHROMA);
    }
    m_HasCurrent = true;
}

bool SimFrameBufferWriter::EndFrame(std::string& error)
{
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    return EndFrameLocked(error);
}

bool SimFrameBufferWriter::BeginFrame(std::string& error, uint32_t linesShown)
{
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    return BeginFrameLocked(error, linesShown);
}

// The caller holds m_WriteMutex. A failure leaves the registers and the frame count as they were.
bool SimFrameBufferWriter::EndFrameLocked(std::string& error)
{
    if (!IsTakingFrames(error))
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_InFrame)
    {
        error = "no frame in progress";
        return false;
    }
    SimRegisterSpace& fpga = Board()->Fpga();
    const uint64_t end = static_cast<uint64_t>(XP::CClock::NowNs());
    fpga.Poke(CompanionBase() + REG_END_NSEC, static_cast<uint32_t>(end % WRITER_NS_PER_SECOND));
    fpga.Poke(CompanionBase() + REG_END_SEC, static_cast<uint32_t>(end / WRITER_NS_PER_SECOND));
    // Poked before TakeNextAddressesLocked replaces m_CurrentLuma; the other way round, the driver
    // would be given the buffer of the frame still to come.
    fpga.Poke(CompanionBase() + REG_READY_ADDRESS, static_cast<uint32_t>(m_CurrentLuma));
    // Set after the address, so a driver that polls this word and finds 1 can read the address of
    // the finished frame.
    fpga.Poke(CompanionBase() + REG_FRAME_DONE, 1);
    fpga.Poke(CompanionBase() + REG_LINE_COUNT, 0);
    // The status hook takes m_Mutex, held here, so a driver that sees this bit finds the end time
    // and the ready address already in place.
    m_InterruptStatus |= 1U;
    ++m_Frames;
    m_InFrame = false;
    TakeNextAddressesLocked();
    return true;
}

// The caller holds m_WriteMutex. Whatever can refuse the frame is checked before picture memory or
// a register is written, so a refusal leaves the last picture and its words standing. A linesShown
// of 0 reports the full height.
bool SimFrameBufferWriter::BeginFrameLocked(std::string& error, uint32_t linesShown)
{
    if (!IsTakingFrames(error))
    {
        return false;
    }
    Geometry_t geometry;
    geometry.width = CoreWord(WRITER_REG_WIDTH);
    geometry.height = CoreWord(WRITER_REG_HEIGHT);
    geometry.stride = CoreWord(REG_STRIDE);
    const uint32_t format = CoreWord(REG_FORMAT);
    if (format != FORMAT_Y_UV8 && format != FORMAT_Y_UV8_420 && format != FORMAT_Y_UV10 &&
        format != FORMAT_Y_UV10_420)
    {
        error = "memory format " + std::to_string(format) + " is not modelled (18, 19, 22, 23)";
        return false;
    }
    geometry.tenBit = format == FORMAT_Y_UV10 || format == FORMAT_Y_UV10_420;
    geometry.memory420 = format == FORMAT_Y_UV8_420 || format == FORMAT_Y_UV10_420;
    geometry.lineBytes = geometry.tenBit ? CodecUnit::PackedTenBitLineBytes(geometry.width) : geometry.width;
    // A height of 0 would wrap in the height - 1 of the spans below, and a line longer than the
    // stride would run into the next one.
    if (geometry.width == 0 || geometry.height == 0 || geometry.lineBytes > geometry.stride)
    {
        error = "size " + std::to_string(geometry.width) + "x" + std::to_string(geometry.height) +
                " with stride " + std::to_string(geometry.stride) + " is not a frame";
        return false;
    }
    const size_t lumaBytes = geometry.lineBytes * geometry.height;
    if (!m_File.empty())
    {
        // The size alone tells the file's layout: for 8-bit 1920x1080, 3110400 bytes are 4:2:0 and
        // 4147200 bytes are 4:2:2. An odd height is not accepted as 4:2:0.
        if (m_File.size() == lumaBytes + geometry.lineBytes * (geometry.height / 2) &&
            geometry.height % 2 == 0)
        {
            geometry.source420 = true;
        }
        else if (m_File.size() != 2 * lumaBytes)
        {
            error = "the source file holds " + std::to_string(m_File.size()) + " bytes, not one " +
                    std::to_string(geometry.width) + "x" + std::to_string(geometry.height) +
                    " frame of format " + std::to_string(format);
            return false;
        }
        // Such a file has only half the chroma lines, so the copy below would run past the end of
        // m_File.
        if (geometry.source420 && !geometry.memory420)
        {
            error = "a 4:2:0 source file cannot fill the 4:2:2 format " + std::to_string(format);
            return false;
        }
    }
    const bool convert = (CompanionWord(REG_CONVERT) & CONVERT_BIT) != 0;
    const uint32_t chromaLines = geometry.memory420 ? geometry.height / 2 : geometry.height;

    uint64_t luma = 0;
    uint64_t chroma = 0;
    uint64_t frame = 0;
    {
        // The addresses and the frame number are copied out so that register hooks need not wait
        // on m_Mutex during the long copy; m_WriteMutex keeps a second frame from beginning
        // meanwhile.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_InFrame)
        {
            error = "a frame is in progress";
            return false;
        }
        if (!m_HasCurrent)
        {
            TakeNextAddressesLocked();
        }
        luma = m_CurrentLuma;
        chroma = m_CurrentChroma;
        frame = m_Frames;
    }
    const size_t lumaSpan = static_cast<size_t>(geometry.stride) * (geometry.height - 1) + geometry.lineBytes;
    // A 4:2:0 frame of one line has 1 / 2 = 0 chroma lines; the test keeps chromaLines - 1 from
    // wrapping, and no chroma memory is asked for.
    const size_t chromaSpan =
        chromaLines == 0 ? 0 : static_cast<size_t>(geometry.stride) * (chromaLines - 1) + geometry.lineBytes;
    uint8_t* lumaMemory = Board()->Memory(luma, lumaSpan);
    uint8_t* chromaMemory = chromaSpan == 0 ? nullptr : Board()->Memory(chroma, chromaSpan);
    if (lumaMemory == nullptr || (chromaSpan != 0 && chromaMemory == nullptr))
    {
        error =
            "the frame at luma " + Hex(luma) + ", chroma " + Hex(chroma) + " is not inside a memory region";
        return false;
    }

    // The whole picture lands at the frame's begin, so a consumer that starts before the end
    // (low-latency capture) reads a complete one; the indications keep the core's timing.
    SimRegisterSpace& fpga = Board()->Fpga();
    // Taken before the copy though poked after it, so the time stamps mark the frame's begin and
    // not the end of the work.
    const uint64_t begin = static_cast<uint64_t>(XP::CClock::NowNs());
    // The pattern repeats every PATTERN_PERIOD lines of a frame: each distinct line is made once
    // and copied (a 2160p frame 30 times a second is otherwise the board's heaviest work), and
    // kept for the frames after while it stays the same.
    const auto forget = [](std::array<std::vector<uint8_t>, PATTERN_PERIOD>& lines)
    {
        for (std::vector<uint8_t>& made : lines)
        {
            made.clear();
        }
    };
    // A luma line depends on width, sample depth and phase, so it can be reused across frames. In
    // a chroma line the even samples follow the frame's shift and not the line, so chroma lines
    // are dropped whenever the shift changes too.
    const bool sameFormat = m_Pattern.width == geometry.width && m_Pattern.tenBit == geometry.tenBit;
    if (!sameFormat)
    {
        forget(m_Pattern.luma);
    }
    if (!sameFormat || m_Pattern.chromaShift != PatternShift(frame))
    {
        forget(m_Pattern.chroma);
    }
    m_Pattern.width = geometry.width;
    m_Pattern.tenBit = geometry.tenBit;
    m_Pattern.chromaShift = PatternShift(frame);
    std::vector<uint8_t> line;
    // A file line is returned in a buffer that the next call overwrites, so the result has to be
    // copied at once, as both loops do.
    const auto sourceLine = [&](bool isChroma, uint32_t y) -> const std::vector<uint8_t>&
    {
        if (!m_File.empty())
        {
            SourceLine(geometry, isChroma, y, frame, m_Pattern.samples, line);
            return line;
        }
        std::vector<uint8_t>& made = (isChroma ? m_Pattern.chroma : m_Pattern.luma)[PatternPhase(y, frame)];
        // An empty vector marks a pattern line not made yet or dropped above.
        if (made.empty())
        {
            SourceLine(geometry, isChroma, y, frame, m_Pattern.samples, made);
        }
        return made;
    };
    for (uint32_t y = 0; y < geometry.height; ++y)
    {
        std::memcpy(lumaMemory + static_cast<size_t>(y) * geometry.stride, sourceLine(false, y).data(),
                    geometry.lineBytes);
    }
    for (uint32_t y = 0; y < chromaLines; ++y)
    {
        // A 4:2:2 source fills a 4:2:0 plane with its even lines when converting, else with the
        // lines as they come until the plane is full.
        const uint32_t source = geometry.memory420 && !geometry.source420 && convert ? 2 * y : y;
        std::memcpy(chromaMemory + static_cast<size_t>(y) * geometry.stride, sourceLine(true, source).data(),
                    geometry.lineBytes);
    }

    // The words follow the copy and the line count comes last, so a driver that sees lines arrive
    // finds the picture and its begin time complete.
    fpga.Poke(CompanionBase() + REG_BEGIN_NSEC, static_cast<uint32_t>(begin % WRITER_NS_PER_SECOND));
    fpga.Poke(CompanionBase() + REG_BEGIN_SEC, static_cast<uint32_t>(begin / WRITER_NS_PER_SECOND));
    fpga.Poke(CompanionBase() + WRITER_REG_TIME_STAMP_90K, SimMediaClock::Ticks90k(begin));
    fpga.Poke(CompanionBase() + REG_LINE_COUNT, linesShown == 0 ? geometry.height : linesShown);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_InFrame = true;
    return true;
}

// One hold of m_WriteMutex spans the end and the begin, so no tick gets in between. With no frame
// in progress only the begin happens. If the begin is refused after a good end, the ended frame
// stays counted.
bool SimFrameBufferWriter::WriteFrame(std::string& error)
{
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    bool inFrame = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        inFrame = m_InFrame;
    }
    if (inFrame && !EndFrameLocked(error))
    {
        return false;
    }
    return BeginFrameLocked(error, 0);
}

// The caller holds m_WriteMutex, since m_File is read here, and has checked that the file contains
// the line. The samples buffer is scratch space handed in so that it can be reused from line to
// line.
void SimFrameBufferWriter::SourceLine(const Geometry_t& geometry, bool chroma, uint32_t line, uint64_t frame,
                                      std::vector<uint16_t>& samples, std::vector<uint8_t>& out) const
{
    out.resize(geometry.lineBytes);
    if (!m_File.empty())
    {
        const size_t offset = (chroma ? geometry.lineBytes * geometry.height : 0) +
                              static_cast<size_t>(line) * geometry.lineBytes;
        std::memcpy(out.data(), m_File.data() + offset, geometry.lineBytes);
        return;
    }
    // Diagonal luma stripes and chroma ramps that move with every frame. Samples are kept modulo
    // PATTERN_PERIOD, so a line depends on the frame only through PatternPhase.
    const uint32_t shift = static_cast<uint32_t>(frame * 4);
    samples.resize(geometry.width);
    for (uint32_t x = 0; x < geometry.width; ++x)
    {
        uint32_t value = 0;
        if (!chroma)
        {
            value = x + line + shift;
        }
        else
        {
            value = (x % 2 == 0 ? x / 2 : line) + shift + 64;
        }
        // Both depths wrap at the same point and show the same pattern: 300 becomes 44 in 8 bits
        // and 1200 & 0x3FF = 176, which is 44 * 4, in 10 bits.
        samples[x] = static_cast<uint16_t>(geometry.tenBit ? (value * 4) & 0x3FF : value & 0xFF);
    }
    if (geometry.tenBit)
    {
        CodecUnit::PackTenBitLine(samples.data(), samples.size(), out.data());
    }
    else
    {
        for (uint32_t x = 0; x < geometry.width; ++x)
        {
            out[x] = static_cast<uint8_t>(samples[x]);
        }
    }
}

bool SimFrameBufferWriter::SetSourceFile(const std::string& hostPath, std::string& error)
{
    // Read into a local buffer before the lock, so that disk access does not hold up frames and a
    // failure keeps the old source. The size is compared with the core's geometry at each begin,
    // not here.
    std::ifstream file(hostPath, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof())
    {
        error = "cannot read " + hostPath;
        return false;
    }
    // An empty m_File means the pattern, so an empty file cannot be accepted as a source.
    if (bytes.empty())
    {
        error = hostPath + " is missing or empty";
        return false;
    }
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    m_File = std::move(bytes);
    return true;
}

void SimFrameBufferWriter::SetSourcePattern()
{
    std::lock_guard<std::mutex> writing(m_WriteMutex);
    m_File.clear();
}

bool SimFrameBufferWriter::SetRate(uint32_t fps)
{
    // With an input named, UpdateTicker takes the rate from the chip and would overwrite one set
    // here.
    if (!m_InputName.empty())
    {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Rate = fps;
    }
    // Called outside the lock above, because UpdateTicker takes m_TickerMutex first and then
    // m_Mutex.
    UpdateTicker();
    return true;
}

uint32_t SimFrameBufferWriter::Rate() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Rate;
}

bool SimFrameBufferWriter::HasPendingAddresses() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Pending;
}

uint64_t SimFrameBufferWriter::FramesWritten() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Frames;
}

// Lines to report at a tick's phase: with four ticks to a frame, 1080 lines give 270, 540 and 810
// at phases 1 to 3. While there is a rate the result is at least 1, because BeginFrameLocked takes
// 0 as the whole picture.
uint32_t SimFrameBufferWriter::TimedLines(uint32_t phase) const
{
    uint32_t rate = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        rate = m_Rate;
    }
    // Frames on request only: the whole picture at once.
    return rate == 0 ? 0 : std::max<uint32_t>(CoreWord(WRITER_REG_HEIGHT) * phase / TICKS_PER_FRAME, 1);
}

// Each call moves the phase one step: phase 0 ends the frame, the next phase begins a new one, and
// the others only move the line count. A refused begin is tried again at the next tick with that
// phase's line count.
void SimFrameBufferWriter::Tick()
{
    // A tick can still arrive after the core has stopped, and must then leave phase and frame
    // alone.
    if (!IsRunning())
    {
        return;
    }
    uint32_t phase = 0;
    bool inFrame = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Phase = (m_Phase + 1) % TICKS_PER_FRAME;
        phase = m_Phase;
        inFrame = m_InFrame;
    }
    std::string error;
    bool ok = true;
    bool began = false;
    if (phase == 0)
    {
        // No frame in progress at phase 0 is not a refusal; a reset during the frame leads here.
        ok = !inFrame || EndFrame(error);
    }
    else if (!inFrame)
    {
        // The quarter frame after an end is the vertical blanking; then the next frame begins.
        ok = BeginFrame(error, TimedLines(phase));
        began = ok;
    }
    else
    {
        Board()->Fpga().Poke(CompanionBase() + REG_LINE_COUNT, TimedLines(phase));
    }
    // Told once per reason: a refusal on every quarter frame rolls the board's log over.
    if (!ok && IsRunning() && error != m_TickRefusal)
    {
        FrameBufferWriterLog().info("Tick: %s: no frames taken: %s", Name().c_str(), error.c_str());
    }
    if (!ok)
    {
        m_TickRefusal = error;
    }
    else if (began)
    {
        // Cleared only when a frame began. A phase 0 with nothing to end is also ok, and clearing
        // there would log the same refusal again in every frame period.
        m_TickRefusal.clear();
    }
}

void SimFrameBufferWriter::UpdateTicker()
{
    // Decided on the state as it is now, one caller at a time: a start and a stop that cross
    // leave the ticker as the last of them found the core.
    std::lock_guard<std::mutex> ticker(m_TickerMutex);
    uint32_t rate = 0;
    if (!m_InputName.empty())
    {
        SimLt8668sx* chip = InputChip();
        rate = chip == nullptr ? 0 : SimLt8668sx::FrameRate(chip->Input());
        // A maxRate of 0 sets no limit; with 30, an input of 60 frames a second is taken at 30.
        if (m_MaxRate != 0)
        {
            rate = std::min(rate, m_MaxRate);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_InputName.empty())
        {
            rate = m_Rate;
        }
        else if (rate != m_Rate)
        {
            FrameBufferWriterLog().info("UpdateTicker: %s: frames at %u a second", Name().c_str(), rate);
            m_Rate = rate;
        }
    }
    // A stopped core passes 0 whatever its rate, while m_Rate keeps the value for the next start.
    // 30 frames a second with four ticks each give 120.
    m_Ticker.Start(IsRunning() ? rate * TICKS_PER_FRAME : 0);
}

// The caller holds m_TickerMutex, which guards m_InputChip and m_InputWatch. A failed lookup is
// tried again at the next call; a successful one is kept, so the input is watched once.
SimLt8668sx* SimFrameBufferWriter::InputChip()
{
    if (m_InputChip == nullptr && Board() != nullptr)
    {
        // Looked up late: the chip may come after this model in the description.
        m_InputChip = Board()->ModelAs<SimLt8668sx>(m_InputName);
        if (m_InputChip == nullptr)
        {
            FrameBufferWriterLog().error("InputChip: %s: no HDMI receiver model \"%s\"", Name().c_str(),
                                         m_InputName.c_str());
            return nullptr;
        }
        // The callback takes m_TickerMutex, which is held here, so this relies on WatchInput not
        // calling it on this thread before it returns.
        m_InputWatch = m_InputChip->WatchInput([this] { UpdateTicker(); });
    }
    return m_InputChip;
}

nlohmann::json SimFrameBufferWriter::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "frame")
    {
        std::string error;
        if (!WriteFrame(error))
        {
            return Error(error);
        }
        nlohmann::json reply = Ok();
        // "ready" belongs to the frame that has ended, while "luma" and "chroma" are those of the
        // frame just begun.
        reply["ready"] = CompanionWord(REG_READY_ADDRESS);
        {
            // The scope closes before FramesWritten, which locks the same mutex.
            std::lock_guard<std::mutex> lock(m_Mutex);
            reply["luma"] = m_CurrentLuma;
            reply["chroma"] = m_CurrentChroma;
        }
        reply["frames"] = FramesWritten();
        return reply;
    }
    if (op == "set_rate")
    {
        uint64_t fps = 0;
        // The limit is tested on the 64-bit number, before the cast: 4294967297 would otherwise
        // arrive as 1.
        if (!GetNumber(request, "fps", fps) || fps > 240)
        {
            return Error("set_rate needs fps, 0..240");
        }
        if (!SetRate(static_cast<uint32_t>(fps)))
        {
            return Error("the frames follow the input \"" + m_InputName + "\"");
        }
        return Ok();
    }
    if (op == "set_source")
    {
        // A true "pattern" wins over a "file" in the same request.
        if (request.value("pattern", false))
        {
            SetSourcePattern();
            return Ok();
        }
        const std::string file = TextOr(request, "file");
        // The test for empty comes first, so file[0] is a real character.
        if (file.empty() || file[0] != '/')
        {
            return Error("set_source needs pattern: true or file: an absolute unit path");
        }
        // Resolved inside the board root: a path that climbs out of it is refused.
        std::string host;
        if (!XP::CRootDir::Resolve(file, host))
        {
            return Error(file + " is not a path under the board root");
        }
        std::string error;
        if (!SetSourceFile(host, error))
        {
            return Error(error);
        }
        return Ok();
    }
    if (op == "status")
    {
        nlohmann::json reply = Ok();
        reply["running"] = IsRunning();
        reply["enabled"] = (CompanionWord(REG_ENABLE) & 1U) != 0;
        reply["frames"] = FramesWritten();
        // Locked last, since IsRunning and FramesWritten each take m_Mutex themselves.
        std::lock_guard<std::mutex> lock(m_Mutex);
        reply["rate"] = m_Rate;
        return reply;
    }
    return SimFrameBuffer::HandleControl(request);
}
