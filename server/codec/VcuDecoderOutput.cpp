/*
 * Hands decoded pictures to the frame reader, one ReceivePicture call each: a picture whose format
 * differs from the last one sets the reader up and starts it, any other just supplies new plane
 * addresses and a time stamp. Start clears the remembered format, so the next picture takes the
 * set-up path. Stop clears m_Running and relies on a later ReceivePicture call to acknowledge it.
 * The count that delays the output is one 64-bit atomic, which another thread may replace while a
 * picture is being handled.
 */
#include "codec/VcuDecoderOutput.h"

#include <log4cpp/Category.hh>

#include "codec/VcuConversions.h"
#include "codec/VcuPictureInfo.h"

namespace
{
// The reader is one per FPGA, so its picture timing is kept once per process.
struct PictureTiming_t
{
    // Start does not reset these, so the first interval measured after a restart includes the
    // pause.
    uint64_t previousPictureUs = 0;
    uint64_t previousIntervalCheckUs = 0;
};

PictureTiming_t& PictureTiming()
{
    static PictureTiming_t timing;
    return timing;
}
}  // namespace

VcuDecoderOutput::VcuDecoderOutput() : m_Reader(true), m_Log(log4cpp::Category::getInstance("qvl.vcudecout"))
{
    m_Log.debug("VcuDecoderOutput: construct");
}

VcuDecoderOutput::~VcuDecoderOutput()
{
    m_Log.debug("~VcuDecoderOutput: destruct");
}

// Only stores: delays and FIFO levels reach the reader at the next format set-up, while the log
// and time stamp settings act from the next picture.
void VcuDecoderOutput::Configure(const VcuDecodeOutputConfig_t& config)
{
    m_LogFreq = config.logFreq;
    m_LocalTimestamp = config.logLocalTimestampEnable;
    m_DelayTarget = config.logDelayTarget;
    m_DelayTolerance = config.logDelayTolerance;
    m_IntervalTolerance = config.logFrameIntvMaxTolerance;
    m_Delay1Us = config.delay1 == -1 ? DEFAULT_DELAY1_US : static_cast<uint32_t>(config.delay1);
    m_Delay2Us = config.delay2 == -1 ? DEFAULT_DELAY2_US : static_cast<uint32_t>(config.delay2);
    m_FifoLow = static_cast<uint8_t>(config.fifoLow);
    m_FifoHigh = static_cast<uint8_t>(config.fifoHigh);
    // Integer arithmetic, the division first: 60/1 gives 60 * 13 / 10 = 78, and 60000/1001 gives
    // 59, hence 76.
    if (config.ignoreByFrameRate)
    {
        // About 1.3 s of pictures.
        const uint32_t number =
            config.frameRateNum == 0 || config.frameRateDen == 0
                ? UNKNOWN_RATE_HIDDEN_PICTURES
                : static_cast<uint32_t>(config.frameRateNum / config.frameRateDen * 13 / 10);
        m_Hidden.store(Pair(0, number));
    }
}

void VcuDecoderOutput::Start()
{
    m_Log.debug("Start: start writing");
    m_PictureCount = 0;
    m_Format = Cmf::PictureInfo_t();
    // Replaces any pair stored earlier, so a different number has to be set after Start.
    m_Hidden.store(Pair(0, START_HIDDEN_PICTURES));
    // Stored last with release: a ReceivePicture that loads true also sees the fields reset above.
    m_Running.store(true, std::memory_order_release);
}

// If no picture arrives, the wait simply times out. The reader itself is not stopped here, only
// its output.
void VcuDecoderOutput::Stop()
{
    m_Log.debug("Stop: stop writing");
    m_Running.store(false, std::memory_order_release);
    m_StopRequested.store(true, std::memory_order_release);
    m_Reader.EnableRdOuput(false);
    (void)m_StopDone.Wait(STOP_WAIT_MS);
}

void VcuDecoderOutput::SetIgnoreFrameNumber(unsigned n)
{
    m_Hidden.store(Pair(0, n));
}

uint32_t VcuDecoderOutput::GetIgnoreFrameNumber() const
{
    return static_cast<uint32_t>(m_Hidden.load() >> 32);
}

void VcuDecoderOutput::ReceivePicture(const Cmf::Picture& picture)
{
    if (!m_Running.load(std::memory_order_acquire))
    {
        // The exchange lets one request post once, however many pictures still arrive while
        // stopped.
        if (m_StopRequested.exchange(false, std::memory_order_acq_rel))
        {
            m_StopDone.Post();
        }
        return;
    }
    const auto* info = dynamic_cast<const VcuPictureInfo_t*>(picture.GetInfo().get());
    if (info == nullptr)
    {
        return;
    }
    const uint64_t luma = info->planeAddress[0];
    const uint64_t chroma = info->planeAddress[1];
    const auto timestamp = static_cast<uint32_t>(picture.GetPts().GetBase());
    // Only the PictureInfo_t part is compared. It is remembered before the set-up and kept when
    // that reports a failure, so the same format is not tried again until Start or another format
    // intervenes.
    if (static_cast<const Cmf::PictureInfo_t&>(*info) != m_Format)
    {
        m_Format = *info;
        m_Log.debug("ReceivePicture: Setup VCU frame writer: %s",
                    Cmf::GetPictureInfoString(m_Format).c_str());
        m_Reader.Stop();
        const XVidC_ColorFormat format = ConvertPixelFormatToXilinxColorFormat(info->pixelFormat.format);
        // The reader is given one pitch, that of the luma plane; a different chroma pitch is only
        // logged.
        if (info->planePitch[0] != info->planePitch[1])
        {
            m_Log.warn("ReceivePicture: y pitch %u is not same as uv pitch %u", info->planePitch[0],
                       info->planePitch[1]);
        }
        if (format == XVIDC_CSF_MEM_Y_UV8_420 || format == XVIDC_CSF_MEM_Y_UV10_420)
        {
            m_Log.debug("ReceivePicture: Input picture is yuv420, enable the conversion of yuv420 to yuv422");
            m_Reader.SetColorFormatConvert(true);
        }
        else
        {
            // The reader object is reused across formats, so a conversion enabled for an earlier
            // one must be switched off.
            m_Reader.SetColorFormatConvert(false);
        }
        m_Reader.ConfigureRdDelay(m_Delay1Us, m_Delay2Us);
        m_Reader.ConfigureFifoDepth(m_FifoLow, m_FifoHigh);
        if (!m_Reader.Configure(format, info->planePitch[0], static_cast<uint32_t>(info->width),
                                static_cast<uint32_t>(info->height)))
        {
            m_Log.warn("ReceivePicture: reader set-up for %s reported a failure",
                       Cmf::GetPictureInfoString(m_Format).c_str());
        }
        m_Reader.SetBufAddress(luma, chroma);
        m_Reader.SetFrameTimeStamp90k(timestamp);
        if (!m_Reader.Start())
        {
            m_Log.warn("ReceivePicture: reader start reported a failure");
        }
        m_Log.debug("ReceivePicture: delay %dus %dus, fifo depth %u %u", static_cast<int>(m_Delay1Us),
                    static_cast<int>(m_Delay2Us), m_FifoLow, m_FifoHigh);
        m_Log.debug("ReceivePicture: first frame %ldx%ld %08x %08x.", static_cast<long>(info->width),
                    static_cast<long>(info->height), static_cast<unsigned>(luma),
                    static_cast<unsigned>(chroma));
        // The set-up picture leaves m_Hidden alone: counting begins with the picture after it.
        return;
    }

    m_Reader.SetFrameTimeStamp90k(m_LocalTimestamp == 1 ? m_Reader.GetTimeStamp90kTicks() : timestamp);
    m_Reader.SetBufAddress(luma, chroma);

    // A SetIgnoreFrameNumber in between wins: the exchange then fails and its pair stays.
    uint64_t hidden = m_Hidden.load();
    uint32_t counter = static_cast<uint32_t>(hidden);
    const uint32_t number = static_cast<uint32_t>(hidden >> 32);
    // With number 3, the stored counter goes 1, 2, then 4: the third picture enables the output,
    // and 4 > 3 skips this block from then on.
    if (counter <= number)
    {
        ++counter;
        const bool enable = counter == number;
        if (enable)
        {
            counter = number + 1;
        }
        // The strong form matters because there is no retry: a spurious failure would lose a count
        // or the enabling itself.
        if (m_Hidden.compare_exchange_strong(hidden, Pair(counter, number)) && enable)
        {
            m_Log.debug("ReceivePicture: Start to enable output, m_IgnoreCnt = %u", number);
            m_Reader.EnableRdOuput(true);
        }
    }

    PictureTiming_t& timing = PictureTiming();
    const uint64_t now = m_Reader.GetTimeUsTicks();
    // The count advances only while logging is on, since the first test short-circuits.
    if (m_LogFreq != 0 && ++m_PictureCount % m_LogFreq == 0)
    {
        const uint64_t begin = m_Reader.GetFrameBeginTimeStamp();
        m_Log.debug(
            "ReceivePicture: %u: old %08x, curr %08x, new %08x, duration %luus, time %ldus frmBgnTime %luus",
            m_PictureCount, m_Reader.GetReadyFrameAddress(), m_Reader.GetCurrentFrameAddress(),
            static_cast<unsigned>(luma), static_cast<unsigned long>(now - timing.previousPictureUs),
            static_cast<long>(begin - timing.previousPictureUs), static_cast<unsigned long>(begin));
    }
    if (m_DelayTarget != 0)
    {
        const uint32_t local = m_Reader.GetTimeStamp90kTicks();
        // Unsigned subtraction survives a wrap of the 32-bit clock. Dividing first truncates to
        // whole milliseconds: 1000 ticks give 11000 µs.
        const uint32_t delay = (local - timestamp) / 90 * 1000;
        // Both limits are inclusive: target 20000 and tolerance 5000 warn at 15000 and at 25000.
        if (delay >= m_DelayTarget + m_DelayTolerance || delay <= m_DelayTarget - m_DelayTolerance)
        {
            m_Log.warn("ReceivePicture: Frame cur90kTs %u, frame90kTs %u, delay %uus", local, timestamp,
                       delay);
        }
    }
    if (m_IntervalTolerance != 0)
    {
        if (now - timing.previousIntervalCheckUs > m_IntervalTolerance)
        {
            m_Log.warn("ReceivePicture: Frame interval %luus is greater than max tolerance %u",
                       static_cast<unsigned long>(now - timing.previousIntervalCheckUs), m_IntervalTolerance);
        }
        timing.previousIntervalCheckUs = now;
    }
    timing.previousPictureUs = now;
}
