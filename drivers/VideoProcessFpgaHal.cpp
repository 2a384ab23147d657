/*
 * Selects the video sources and patterns, and programs output timing, the pixel clock and
 * frame-rate conversion through FPGA registers. The clock is the most involved part:
 * SetClockGenerate turns the mode into an M:N pair, using GetVideoClock for a free-running clock
 * and GetPixelRateRatio for one derived from the input, and then loads the pair. Settings that
 * share a register are merged with its current contents, without a lock, so such calls must not
 * overlap.
 */
#include "drivers/VideoProcessFpgaHal.h"

#include <log4cpp/Category.hh>

#include "drivers/IpmxFpgaHal.h"
#include "xp/CThread.h"

namespace
{
constexpr unsigned REG_JPEGXS_RESERVED_LOW = 0x900C0;
constexpr unsigned REG_JPEGXS_RESERVED_HIGH = 0x900C4;
constexpr unsigned REG_FRAME_RATE_CONTROL = 0x97170;
constexpr unsigned REG_FRAME_RATE_RATIO = 0x97174;
constexpr unsigned REG_TPG_MODE = 0x9A00C;
constexpr unsigned REG_OUTPUT_SELECTION = 0x9A010;
constexpr unsigned REG_MAIN_INPUT_SELECTION = 0x9A014;
constexpr unsigned REG_GENERATOR_RESET = 0x9A018;
constexpr unsigned REG_THUMBNAIL_INPUT_SELECTION = 0x9A01C;
constexpr unsigned REG_CLOCK_M = 0x9A030;
constexpr unsigned REG_CLOCK_N = 0x9A034;
constexpr unsigned REG_CLOCK_LOAD = 0x9A038;
constexpr unsigned REG_CLOCK_MODE = 0x9A03C;
constexpr unsigned REG_OUTPUT_TIMING = 0x9A050;
constexpr unsigned REG_FRAME_ADDRESS_LOW = 0x9A0A0;
constexpr unsigned REG_FRAME_ADDRESS_HIGH = 0x9A0D0;

// Serves as N in free-run mode, which makes M simply the wanted pixel clock in hertz.
constexpr unsigned VIDEO_PROCESS_REFERENCE_CLOCK_HZ = 200000000;
constexpr unsigned VIDEO_PROCESS_RESET_PULSE_MS = 200;
constexpr unsigned RATE_CONVERT = 0x40000000;
constexpr unsigned RATE_LOAD = 0x20000000;
// The one bit of the rate control register that is carried over from its current value; the rest
// is rebuilt on each change.
constexpr unsigned RATE_KEEP = 0x80000000;
}  // namespace

VideoProcessFpgaHal::VideoProcessFpgaHal(IMemAdapter& adapter)
    : m_Adapter(adapter), m_Log(log4cpp::Category::getInstance("quorvale.VideoProcessFpgaHal"))
{
}

void VideoProcessFpgaHal::SetTpgMode(VideoTpgMode_e mode)
{
    m_Adapter.Write(REG_TPG_MODE, static_cast<unsigned>(mode));
}

void VideoProcessFpgaHal::SetVideoInputSelection(VideoInputSelection_e selection)
{
    m_Adapter.Write(REG_MAIN_INPUT_SELECTION, static_cast<unsigned>(selection));
}

void VideoProcessFpgaHal::SetVideoThumbnailInputSelection(VideoInputSelection_e selection)
{
    m_Adapter.Write(REG_THUMBNAIL_INPUT_SELECTION, static_cast<unsigned>(selection));
}

void VideoProcessFpgaHal::SetVideoOutputSelection(VideoOutputChannel_e channel,
                                                  VideoOutputSelection_e selection)
{
    // Both encoder paths share this register, so only the addressed channel's four bits are
    // replaced. Selecting the direct picture for OUTPUT_CHANNEL_AVC_HEVC turns 0x01 into 0x11. A
    // channel that is neither of the two writes the value back unchanged.
    unsigned value = m_Adapter.Read(REG_OUTPUT_SELECTION);
    if (channel == OUTPUT_CHANNEL_IPMX)
    {
        value = (value & ~0xFU) | static_cast<unsigned>(selection);
    }
    else if (channel == OUTPUT_CHANNEL_AVC_HEVC)
    {
        value = (value & ~0xF0U) | static_cast<unsigned>(selection) << 4;
    }
    m_Adapter.Write(REG_OUTPUT_SELECTION, value);
}

void VideoProcessFpgaHal::SetVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing)
{
    IpmxFpgaHal::WriteTimingBlock(m_Adapter, REG_OUTPUT_TIMING, timing);
}

unsigned VideoProcessFpgaHal::GetVideoClock(DisplayType_e format, VideoTimingStandard_e standard)
{
    // The divisors are checked first because a format without a usable clock record would
    // otherwise divide by 0. As an example, a base clock of 297000 with a rate divisor of 2 and a
    // clock divider of 1 gives 148500 * 1000 = 148500000 Hz.
    const IpmxCommon::VideoClockInfo_t clock = IpmxCommon::GetVideoClockInfo(format, standard);
    if (clock.rateDivisor == 0 || clock.clockDivider == 0)
    {
        return 0;
    }
    return (clock.baseClock / clock.rateDivisor) * 1000U / clock.clockDivider;
}

bool VideoProcessFpgaHal::GetPixelRateRatio(DisplayType_e inputFormat, DisplayType_e outputFormat,
                                            VideoTimingStandard_e inputStd, VideoTimingStandard_e outputStd,
                                            unsigned long& m, unsigned long& n)
{
    unsigned inNum = 0;
    unsigned inDen = 0;
    unsigned outNum = 0;
    unsigned outDen = 0;
    IpmxCommon::GetTranslateFrameRateRatio(
        static_cast<VideoFrameRate_e>(IpmxCommon::GetTranslateVideoInfo(inputFormat).frameRate), inNum,
        inDen);
    IpmxCommon::GetTranslateFrameRateRatio(
        static_cast<VideoFrameRate_e>(IpmxCommon::GetTranslateVideoInfo(outputFormat).frameRate), outNum,
        outDen);
    const IpmxCommon::VideoTimingInfo_t in = IpmxCommon::GetVideoTimingInfo(inputFormat, inputStd);
    const IpmxCommon::VideoTimingInfo_t out = IpmxCommon::GetVideoTimingInfo(outputFormat, outputStd);
    // Each rate is frames per second times the picture totals; cross-multiplying by the other
    // side's denominator avoids fractions. From 60/1 to 30000/1001 with equal totals, the products
    // stand as 30000 to 60060, which reduces to M = 500 and N = 1001. The cast comes first because
    // the products outgrow 32 bits: 60000 * 1001 * 2250 * 4400 is about 5.9e14.
    const unsigned long outRate = static_cast<unsigned long>(outNum) * inDen * out.vTotal * out.hTotal;
    const unsigned long inRate = static_cast<unsigned long>(inNum) * outDen * in.vTotal * in.hTotal;
    const unsigned long g = IpmxCommon::GetGreatestCommonDivisor(outRate, inRate);
    if (g == 0)
    {
        return false;
    }
    m = outRate / g;
    n = inRate / g;
    return true;
}

void VideoProcessFpgaHal::SetClockGenerate(GenerateClockMode_e mode, DisplayType_e inputFormat,
                                           DisplayType_e outputFormat, VideoTimingStandard_e inputStd,
                                           VideoTimingStandard_e outputStd)
{
    m_Log.debug(
        "SetClockGenerate(): mode = %u videoInputFormat = %u videoOutputFormat = %u videoInputTimingStd = %u "
        "videoOutputTimingStd = %u",
        static_cast<unsigned>(mode), static_cast<unsigned>(inputFormat), static_cast<unsigned>(outputFormat),
        static_cast<unsigned>(inputStd), static_cast<unsigned>(outputStd));
    // Both start at 0 because GetPixelRateRatio leaves them untouched when it fails; the sequence
    // then still runs and writes 0:0 with the mode.
    unsigned long m = 0;
    unsigned long n = 0;
    if (mode == CLOCK_FREE_RUN)
    {
        m = GetVideoClock(outputFormat, outputStd);
        n = VIDEO_PROCESS_REFERENCE_CLOCK_HZ;
    }
    else if (mode == CLOCK_PASS_THROUGH)
    {
        m = 1;
        n = 1;
    }
    else
    {
        if (!GetPixelRateRatio(inputFormat, outputFormat, inputStd, outputStd, m, n))
        {
            m_Log.warn("SetClockGenerate(): no pixel rate for input format %u or output format %u, M:N = 0:0",
                       static_cast<unsigned>(inputFormat), static_cast<unsigned>(outputFormat));
        }
    }
    // The registers take 32 bits, so only the low half of each value is kept; reducing the ratio
    // beforehand is what makes it small.
    const unsigned clockM = static_cast<unsigned>(m);
    const unsigned clockN = static_cast<unsigned>(n);
    m_Log.debug("SetClockGenerate(): clockGenM = %u clockGenN = %u", clockM, clockN);
    // M and N have to be written before the load pulse, and the mode follows once the pair has
    // been loaded.
    m_Adapter.Write(REG_CLOCK_M, clockM);
    m_Adapter.Write(REG_CLOCK_N, clockN);
    m_Adapter.Write(REG_CLOCK_LOAD, 1);
    m_Adapter.Write(REG_CLOCK_LOAD, 0);
    m_Adapter.Write(REG_CLOCK_MODE, static_cast<unsigned>(mode));
}

void VideoProcessFpgaHal::ResetVideoGenerator()
{
    m_Adapter.Write(REG_GENERATOR_RESET, 1);
    // The calling thread sleeps here with the generator held in reset, so the call takes at least
    // the whole pulse.
    XP::CThread::Sleep(VIDEO_PROCESS_RESET_PULSE_MS);
    m_Adapter.Write(REG_GENERATOR_RESET, 0);
}

void VideoProcessFpgaHal::SetFrameRateCvtInFrmBufRd(VideoFrameRate_e inputRate, VideoFrameRate_e outputRate)
{
    const unsigned in = IpmxCommon::GetTranslateFrameRate(inputRate);
    const unsigned out = IpmxCommon::GetTranslateFrameRate(outputRate);
    // The low byte of the ratio word is 5 with or without conversion; the ratio itself starts at
    // bit 8.
    unsigned ratioWord = 5;
    unsigned convert = 0;
    if (in != out)
    {
        const unsigned larger = in > out ? in : out;
        const unsigned smaller = in > out ? out : in;
        // Larger over smaller makes the ratio the same in both directions, and the division drops
        // the remainder: 60 and 25 give 2. A rate of 0 gives a ratio of 0 instead of a division by
        // 0.
        ratioWord = (smaller == 0 ? 0U : larger / smaller) << 8 | 5U;
        convert = RATE_CONVERT;
    }
    // The input rate sits in the low bits and the output rate from bit 16, so the output rate must
    // stay below 0x2000 to keep clear of the flag bits. For rates of 60 and 30 with the kept bit
    // clear, control is 0x401E003C; the first write adds the load bit, 0x601E003C, and the second
    // removes it.
    const unsigned control = (m_Adapter.Read(REG_FRAME_RATE_CONTROL) & RATE_KEEP) | convert | in | out << 16;
    m_Adapter.Write(REG_FRAME_RATE_CONTROL, control | RATE_LOAD);
    m_Adapter.Write(REG_FRAME_RATE_CONTROL, control);
    m_Adapter.Write(REG_FRAME_RATE_RATIO, ratioWord);
}

void VideoProcessFpgaHal::SetVideoFrameAddress(unsigned long address)
{
    // The address is split across two 32-bit registers, high half first: 0x123456780 is written as
    // 0x1 and then 0x23456780. The shift by 32 relies on unsigned long being 64 bits wide.
    m_Adapter.Write(REG_FRAME_ADDRESS_HIGH, static_cast<unsigned>(address >> 32));
    m_Adapter.Write(REG_FRAME_ADDRESS_LOW, static_cast<unsigned>(address & 0xFFFFFFFFUL));
}

void VideoProcessFpgaHal::SetJpegXsReservedAddress(unsigned long address)
{
    m_Adapter.Write(REG_JPEGXS_RESERVED_HIGH, static_cast<unsigned>(address >> 32));
    m_Adapter.Write(REG_JPEGXS_RESERVED_LOW, static_cast<unsigned>(address & 0xFFFFFFFFUL));
}
