/*
 * Programs the FPGA's MIPI blocks with register writes through m_Adapter and hands the input
 * choice to the receiver chip driver. SetMipiRx, SetLoopBack and SetMipiTx first turn format,
 * chroma, depth and timing standard into a Geometry_t through LookUp, then write its fields along
 * with the bypass state. SetByPass and SetBlackFrame change bits of the shared control register by
 * read-modify-write, while WriteControl replaces it whole; all three take m_ControlLock. That lock
 * covers one register update, not a whole set-up sequence, so callers on several threads must
 * order complete sequences themselves.
 */
#include "drivers/MipiControlHal.h"

#include <log4cpp/Category.hh>

#include "drivers/GpioController.h"
#include "drivers/Lt8668sxControlHal.h"
#include "xp/CThread.h"

namespace
{
// Word-aligned offsets into the adapter's window. Over a MemAdapter the window must span at least
// 0x906C8 bytes, or accesses to the highest of these, 0x906C4, are refused.
constexpr unsigned REG_PORT0_FORMAT = 0x90180;
constexpr unsigned REG_PORT1_FORMAT = 0x90184;
constexpr unsigned REG_RESET_A = 0x90194;
constexpr unsigned MIPI_REG_CONTROL = 0x90198;
constexpr unsigned REG_RESET_B = 0x9019C;
constexpr unsigned REG_RX_ENABLE = 0x901AC;
constexpr unsigned REG_TX_ENABLE = 0x901B0;
constexpr unsigned REG_TX_BLANKING = 0x901C0;
constexpr unsigned REG_TX_PORT_STATUS_0 = 0x901C4;
constexpr unsigned REG_TX_PORT_STATUS_1 = 0x901C8;
constexpr unsigned REG_DATA_TYPE = 0x901CC;
constexpr unsigned REG_TX_ACTIVE_SIZE = 0x901D0;
constexpr unsigned MIPI_REG_HDMI_AUDIO_FLAG = 0x906C4;

constexpr unsigned BLOCK_OPEN = 3;
constexpr unsigned BLOCK_CLOSED = 0;
constexpr unsigned RESET_ASSERTED = 3;
constexpr unsigned RESET_RELEASED = 0;
constexpr uint32_t MIPI_RESET_HOLD_MS = 100;

constexpr unsigned CONTROL_BYPASS = 1U << 0;
constexpr unsigned CONTROL_BLACK_FLAG = 1U << 1;
constexpr unsigned CONTROL_BLACK_NO_FLAG = 1U << 2;

// GetTranslateColorSpace checks its indexes against these two bounds, so a new chroma format or
// depth needs a new table row or column and a raised bound; until then it falls back to the unset
// entry.
constexpr int CHROMA_ROWS = 5;
constexpr int DEPTH_COLUMNS = 4;
// By VideoChromaFormat_e (rows) and VideoColorDepth_e (columns).
constexpr int COLOR_SPACE_TABLE[CHROMA_ROWS][DEPTH_COLUMNS] = {
    {4, 4, 4, 4},  // not set
    {9, 9, 9, 9},  // RGB
    {3, 3, 1, 1},  // 4:2:0
    {3, 3, 4, 5},  // 4:2:2
    {9, 9, 9, 9},  // 4:4:4
};

// MIPI CSI-2 data types by ColorSpace_e.
constexpr unsigned DATA_TYPE_TABLE[] = {61, 61, 61, 44, 12, 28, 62, 13, 29, 62, 13, 29};
}  // namespace

MipiControlHal::MipiControlHal(IMemAdapter& adapter, GpioController& gpio, Lt8668sxControlHal& receiver)
    : m_Log(log4cpp::Category::getInstance("quorvale.mipicontrolhal")),
      m_Adapter(adapter),
      m_Gpio(gpio),
      m_Receiver(receiver),
      m_ControlLock("MipiControlHal")
{
}

void MipiControlHal::OpenMipiRx()
{
    m_Adapter.Write(REG_RX_ENABLE, BLOCK_OPEN);
}

void MipiControlHal::CloseMipiRx()
{
    m_Adapter.Write(REG_RX_ENABLE, BLOCK_CLOSED);
}

void MipiControlHal::OpenMipiTx()
{
    m_Adapter.Write(REG_TX_ENABLE, BLOCK_OPEN);
}

void MipiControlHal::CloseMipiTx()
{
    m_Adapter.Write(REG_TX_ENABLE, BLOCK_CLOSED);
}

// The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and fails just as
// 12 does.
unsigned MipiControlHal::GetDataType(ColorSpace_e space)
{
    const auto index = static_cast<unsigned>(space);
    return index < sizeof(DATA_TYPE_TABLE) / sizeof(DATA_TYPE_TABLE[0]) ? DATA_TYPE_TABLE[index] : 0;
}

// Picks the index that GetDataType then turns into the register value: chroma row 3 with depth
// column 2 gives 4, and entry 4 of the data-type table is 12. The out-of-range fallback is also 4,
// so it ends in data type 12 as well.
MipiControlHal::ColorSpace_e MipiControlHal::GetTranslateColorSpace(VideoChromaFormat_e chroma,
                                                                    VideoColorDepth_e depth)
{
    const int row = static_cast<int>(chroma);
    const int column = static_cast<int>(depth);
    if (row < 0 || row >= CHROMA_ROWS || column < 0 || column >= DEPTH_COLUMNS)
    {
        m_Log.warn("GetTranslateColorSpace() chromaFormat:%d colorDepth:%d outside the table, using unset",
                   row, column);
        return static_cast<ColorSpace_e>(COLOR_SPACE_TABLE[0][0]);
    }
    return static_cast<ColorSpace_e>(COLOR_SPACE_TABLE[row][column]);
}

MipiControlHal::Geometry_t MipiControlHal::LookUp(DisplayType_e format, VideoChromaFormat_e chroma,
                                                  VideoColorDepth_e depth, VideoTimingStandard_e std)
{
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(format);
    const IpmxCommon::VideoTimingInfo_t timing = IpmxCommon::GetVideoTimingInfo(format, std);
    Geometry_t geometry{};
    // 1920 x 1080 packs to 0x04380780. A width above 65535 would spill into the height half.
    geometry.size = info.width | info.height << 16;
    // Total minus active on each axis: totals of 2200 x 1125 around 1920 x 1080 leave 280 and 45,
    // packed as 0x002D0118. The brackets around the shift are needed, since + binds tighter than
    // << and the horizontal part would be shifted too.
    geometry.blanking = (timing.hTotal - timing.hActive) + ((timing.vTotal - timing.vActive) << 16);
    geometry.dataType = GetDataType(GetTranslateColorSpace(chroma, depth));
    return geometry;
}

// Nothing is read first, yet the lock is still needed: a write landing between the read and the
// write of SetByPass or SetBlackFrame would be overwritten with a value based on the old contents.
void MipiControlHal::WriteControl(unsigned value)
{
    XP::CMutex::CLock lock(m_ControlLock);
    m_Adapter.Write(MIPI_REG_CONTROL, value);
}

// Data type and blanking are written only for loop-through; without it they keep their last values
// until SetMipiTx or SetLoopBack sets them. The input number is cast straight to the receiver
// driver's own enum, so the two enums must keep the same numbering.
void MipiControlHal::SetMipiRx(DisplayType_e format, InputType_e input, Enable_e loopThrough,
                               VideoChromaFormat_e chroma, VideoColorDepth_e depth, VideoTimingStandard_e std)
{
    m_Log.debug("%s() format:%u inputType:%u chromaFormat:%u colorDepth:%u timingStd:%u", "SetMipiRx",
                static_cast<unsigned>(format), static_cast<unsigned>(input), static_cast<unsigned>(chroma),
                static_cast<unsigned>(depth), static_cast<unsigned>(std));
    if (input == INPUT_TYPE_NONE)
    {
        m_Log.warn("%s() Invalid parameter: inputType=%d", "SetMipiRx", static_cast<int>(input));
        return;
    }
    const Geometry_t geometry = LookUp(format, chroma, depth, std);
    if (loopThrough == ENABLE_ENABLED)
    {
        m_Adapter.Write(MIPI_REG_HDMI_AUDIO_FLAG, 1);
        m_Adapter.Write(REG_DATA_TYPE, geometry.dataType);
        // The whole register: bypass on, both black-frame bits cleared.
        WriteControl(CONTROL_BYPASS);
        m_Adapter.Write(REG_TX_BLANKING, geometry.blanking);
    }
    else
    {
        m_Adapter.Write(MIPI_REG_HDMI_AUDIO_FLAG, 0);
        // Zero drops the bypass and any black frame in one write, so a black frame set earlier has
        // to be requested again after this call.
        WriteControl(0);
    }
    m_Adapter.Write(REG_TX_ACTIVE_SIZE, geometry.size);
    // Always true: the chip driver reports no bus failure of its own (the bus layer logs it).
    static_cast<void>(
        m_Receiver.SetInputSelection(static_cast<Lt8668sxControlHal::Lt8668sxInputSource_e>(input)));
}

// Goes through SetByPass rather than WriteControl, so black-frame bits that are already set
// survive, unlike in the loop-through branch of SetMipiRx.
void MipiControlHal::SetLoopBack(DisplayType_e format, InputType_e input, VideoChromaFormat_e chroma,
                                 VideoColorDepth_e depth, VideoTimingStandard_e std)
{
    m_Log.debug("%s() format:%u inputType:%u chromaFormat:%u colorDepth:%u timingStd:%u", "SetLoopBack",
                static_cast<unsigned>(format), static_cast<unsigned>(input), static_cast<unsigned>(chroma),
                static_cast<unsigned>(depth), static_cast<unsigned>(std));
    const Geometry_t geometry = LookUp(format, chroma, depth, std);
    SetByPass(BYPASS_ON);
    m_Adapter.Write(REG_DATA_TYPE, geometry.dataType);
    m_Adapter.Write(REG_TX_BLANKING, geometry.blanking);
    m_Adapter.Write(REG_TX_ACTIVE_SIZE, geometry.size);
    // Always true: the chip driver reports no bus failure of its own (the bus layer logs it).
    static_cast<void>(
        m_Receiver.SetInputSelection(static_cast<Lt8668sxControlHal::Lt8668sxInputSource_e>(input)));
}

// The transmit side alone: bypass goes off with the black-frame bits kept, and the receiver chip's
// input is left as it is.
void MipiControlHal::SetMipiTx(DisplayType_e format, VideoChromaFormat_e chroma, VideoColorDepth_e depth,
                               VideoTimingStandard_e std)
{
    m_Log.debug("%s() format:%u chromaFormat:%u colorDepth:%u timingStd:%u", "SetMipiTx",
                static_cast<unsigned>(format), static_cast<unsigned>(chroma), static_cast<unsigned>(depth),
                static_cast<unsigned>(std));
    const Geometry_t geometry = LookUp(format, chroma, depth, std);
    m_Adapter.Write(REG_DATA_TYPE, geometry.dataType);
    SetByPass(BYPASS_OFF);
    m_Adapter.Write(REG_TX_BLANKING, geometry.blanking);
    m_Adapter.Write(REG_TX_ACTIVE_SIZE, geometry.size);
}

void MipiControlHal::SetByPass(ByPass_e bypass)
{
    // Held from the read to the write, so that a concurrent SetBlackFrame cannot have its bit
    // undone. With control at 3, BYPASS_OFF writes back 2: the black-frame bit stays.
    XP::CMutex::CLock lock(m_ControlLock);
    unsigned value = m_Adapter.Read(MIPI_REG_CONTROL);
    switch (bypass)
    {
        case BYPASS_OFF:
            value &= ~CONTROL_BYPASS;
            break;
        case BYPASS_ON:
            value |= CONTROL_BYPASS;
            break;
        default:
            value = 0;
            break;
    }
    m_Adapter.Write(MIPI_REG_CONTROL, value);
}

void MipiControlHal::SetBlackFrame(OutputBlackFrame_e frame, bool flag)
{
    XP::CMutex::CLock lock(m_ControlLock);
    // Both black-frame bits are cleared before one is chosen, so changing flag never leaves the
    // two set together. With control at 5 (bypass and bit 2), a black frame with flag true gives
    // 1, then 3.
    unsigned value = m_Adapter.Read(MIPI_REG_CONTROL) & ~(CONTROL_BLACK_FLAG | CONTROL_BLACK_NO_FLAG);
    switch (frame)
    {
        case OUTPUT_BLACK_FRAME_NONE:
            break;
        case OUTPUT_BLACK_FRAME_BLACK:
            value |= flag ? CONTROL_BLACK_FLAG : CONTROL_BLACK_NO_FLAG;
            break;
        default:
            value = 0;
            break;
    }
    m_Adapter.Write(MIPI_REG_CONTROL, value);
}

// Blocks the caller for the hold time. Both FPGA resets overlap for the full hold and are released
// before the receiver chip's reset line is pulsed.
void MipiControlHal::ResetMipiRxTx()
{
    m_Adapter.Write(REG_RESET_B, RESET_ASSERTED);
    m_Adapter.Write(REG_RESET_A, RESET_ASSERTED);
    XP::CThread::Sleep(MIPI_RESET_HOLD_MS);
    m_Adapter.Write(REG_RESET_B, RESET_RELEASED);
    m_Adapter.Write(REG_RESET_A, RESET_RELEASED);
    // The receiver chip restarts its MIPI output only from its own reset, which its driver
    // pulses between two of its sequences: an EDID programming of another thread is never
    // cut short.
    m_Receiver.PulseResetLine(MIPI_RESET_HOLD_MS);
}

unsigned MipiControlHal::GetMipiPort0VideoFormat()
{
    return m_Adapter.Read(REG_PORT0_FORMAT);
}

unsigned MipiControlHal::GetMipiPort1VideoFormat()
{
    return m_Adapter.Read(REG_PORT1_FORMAT);
}

// Only the input is applied again; chroma and depth go no further than the log line.
void MipiControlHal::RestoreLt8668sxConfig(InputType_e input, VideoChromaFormat_e chroma,
                                           VideoColorDepth_e depth)
{
    m_Log.debug("%s() inputType:%u chromaFormat:%u colorDepth:%u", "RestoreLt8668sxConfig",
                static_cast<unsigned>(input), static_cast<unsigned>(chroma), static_cast<unsigned>(depth));
    // Always true: the chip driver reports no bus failure of its own (the bus layer logs it).
    static_cast<void>(
        m_Receiver.SetInputSelection(static_cast<Lt8668sxControlHal::Lt8668sxInputSource_e>(input)));
}

void MipiControlHal::InitInput(InputType_e input, AudioMode_e audioMode)
{
    // Always true: the chip driver reports no bus failure of its own (the bus layer logs it).
    static_cast<void>(
        m_Receiver.SetInputSelection(static_cast<Lt8668sxControlHal::Lt8668sxInputSource_e>(input)));
    // AUDIO_MODE_AUTO skips the chip call altogether. A refused audio mode is logged and nothing
    // more: the input selected above stays, and the caller is not told.
    if (audioMode != AUDIO_MODE_AUTO && m_Receiver.SetAudioMode(audioMode) != 0)
    {
        m_Log.error("InitInput(): the receiver chip did not take audio mode %d", static_cast<int>(audioMode));
    }
}

// A constant; no register is consulted.
unsigned MipiControlHal::GetMipiTxReady()
{
    return 1;
}

unsigned MipiControlHal::GetMipiTxPortStatus()
{
    // Both words are read even when the first is zero. Words of 5 and 0 give 2, because one idle
    // port is enough to fail the test.
    const unsigned port0 = m_Adapter.Read(REG_TX_PORT_STATUS_0);
    const unsigned port1 = m_Adapter.Read(REG_TX_PORT_STATUS_1);
    return port0 != 0 && port1 != 0 ? 1 : 2;
}

// Touches the data type alone, leaving blanking, size and bypass as they were; a colour space
// outside the table writes 0.
void MipiControlHal::SetVideoFormat(unsigned, unsigned, ColorSpace_e space)
{
    m_Adapter.Write(REG_DATA_TYPE, GetDataType(space));
}
