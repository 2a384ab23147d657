/*
 * Programs and reads the FPGA's IPMX video, audio, RTCP and HDR registers through the adapter
 * given at construction. Plain settings are a single write or a fixed run of writes, and readings
 * are fetched from the register at each call instead of being cached. RTCP and HDR words travel
 * through indexed windows: the index, and for RTCP the channel, is written first, then one data
 * word is moved, and a sequence lock covers the whole run. The caller's slice sets how many words
 * are moved.
 */
#include "drivers/IpmxFpgaHal.h"

#include <log4cpp/Category.hh>

#include "drivers/FpgaMemAdapter.h"

namespace
{
constexpr unsigned REG_AUDIO_VOLUME_A = 0x9060C;
constexpr unsigned REG_AUDIO_VOLUME_B = 0x908A8;
constexpr unsigned REG_SECOND_AUDIO_MUTE = 0x908AC;
constexpr unsigned REG_PIXELS_PER_LINE = 0x91024;
constexpr unsigned REG_VIDEO_INPUT_PATH0 = 0x91028;
constexpr unsigned REG_VIDEO_INPUT_PATH1 = 0x9102C;
constexpr unsigned REG_VIDEO_TX_CLOCK = 0x91080;
constexpr unsigned REG_TIMESTAMP_ADJUST = 0x910AC;
constexpr unsigned REG_TIMESTAMP_INCREMENT = 0x910B0;  // four consecutive frames
constexpr unsigned REG_RTCP_TX_STROBE = 0x91260;
constexpr unsigned REG_RTCP_TX_INDEX = 0x91264;
constexpr unsigned REG_RTCP_TX_DATA = 0x91268;
constexpr unsigned REG_RTCP_TX_CHANNEL = 0x91270;
constexpr unsigned REG_RTCP_TX_OVERRIDE = 0x91278;
constexpr unsigned REG_RTCP_LENGTH_STROBE = 0x91280;
constexpr unsigned REG_RTCP_LENGTH = 0x91284;
constexpr unsigned REG_AUDIO_OUTPUT_UPDATE = 0x91300;
// First of five consecutive registers; SetAudioIpmxOutput reaches the others by offset.
constexpr unsigned REG_AUDIO_OUTPUT_PARAM1 = 0x91324;
constexpr unsigned REG_ST2110_AUDIO_DISABLE = 0x9131C;
constexpr unsigned REG_AUDIO_TX_SAMPLE_RATE = 0x91360;
constexpr unsigned REG_HDR_TX_RESET = 0x91500;
constexpr unsigned REG_HDR_TX_STROBE = 0x91510;
constexpr unsigned REG_HDR_TX_INDEX = 0x91514;
constexpr unsigned REG_HDR_TX_DATA = 0x91518;
constexpr unsigned REG_VCU_TX_PAYLOAD = 0x91634;
constexpr unsigned REG_VCU_OUT_DELAY = 0x91644;
constexpr unsigned REG_VCU_OUT_RATE = 0x91670;  // bit/s of the last measuring period / 64
constexpr uint32_t VCU_OUT_RATE_UNIT = 64;
constexpr unsigned REG_AUDIO_CODEC_TYPE = 0x9168C;
constexpr unsigned REG_SECOND_AUDIO_DISABLE = 0x916A4;
constexpr unsigned REG_VIDEO_OUTPUT_SELECTION = 0x91824;
constexpr unsigned REG_JPEG_TIMING = 0x91A50;
constexpr unsigned REG_AES67_ENABLE = 0x91B04;
constexpr unsigned REG_AES67_PARAM_A = 0x91B08;
constexpr unsigned REG_AUDIO_UNMUTE = 0x91B0C;
constexpr unsigned REG_AES67_PARAM_B = 0x91B10;
// First of four consecutive registers, shared by SetAudioIpmxInput and SetAudioIpmxInputAes67. The
// fifth input parameter has an address of its own, REG_AUDIO_INPUT_PARAM5.
constexpr unsigned REG_AUDIO_INPUT_PARAM1 = 0x91B14;
constexpr unsigned REG_AUDIO_KIND_PATH0 = 0x91B30;
constexpr unsigned REG_AUDIO_MUTE = 0x91B90;
constexpr unsigned REG_AES67_CLOCK_SOURCE = 0x91BAC;
constexpr unsigned REG_HDR_RX_INDEX = 0x91D10;
constexpr unsigned REG_HDR_RX_DATA = 0x91D14;
constexpr unsigned REG_VCU_RX_PAYLOAD = 0x91E30;
constexpr unsigned REG_VCU_TIMING = 0x91E50;
constexpr unsigned REG_AUDIO_INPUT_SELECTION = 0x91E88;
constexpr unsigned REG_AUDIO_KIND_PATH1 = 0x91EB0;
constexpr unsigned REG_RTCP_STATUS_CHANNEL = 0x920D4;
constexpr unsigned REG_RTCP_RX_CLOCK = 0x920F4;
constexpr unsigned REG_RTCP_RX_VALID = 0x920F8;
constexpr unsigned REG_AUDIO_CLOCK_RX_CHANNEL = 0x92108;
constexpr unsigned REG_AUDIO_INPUT_PARAM5 = 0x9210C;
constexpr unsigned REG_RTCP_RX_CHANNEL = 0x92120;
constexpr unsigned REG_RTCP_RX_INDEX = 0x92124;
constexpr unsigned REG_RTCP_RX_DATA = 0x92128;
constexpr unsigned REG_VIDEO_OUTPUT_ENABLE = 0x9A144;

// The first three words of a received HDR packet are the engine's own header.
constexpr unsigned HDR_RX_SKIP = 3;

// 90 kHz increments of a four-frame cycle (a, b, c, b), by VideoFrameRate_e 1 to 10; each
// cycle adds up to exactly 4 x 90000 / rate ticks. Out-of-range rates use the 60 Hz row.
struct TimestampCycle
{
    // a is the first frame's increment, b the second's and the fourth's, c the third's.
    unsigned a;
    unsigned b;
    unsigned c;
};
// The row is the rate code minus 1, so the order has to follow the enum. Fractional rates need the
// cycle: 23.98 Hz lasts 3753.75 ticks a frame, and 3753 + 3754 + 3754 + 3754 = 15015 is exactly
// four frames. 59.94 Hz lasts 1501.5 ticks, so 1501 and 1502 alternate.
constexpr TimestampCycle TIMESTAMP_CYCLES[] = {
    {3753, 3754, 3754}, {3750, 3750, 3750}, {3600, 3600, 3600}, {3003, 3003, 3003}, {3000, 3000, 3000},
    {1800, 1800, 1800}, {1501, 1502, 1501}, {1500, 1500, 1500}, {900, 900, 900},    {750, 750, 750},
};
constexpr unsigned TIMESTAMP_ADJUST = 0xFFFFFFC4;  // -60

}  // namespace

// Writes no register, so the engine's settings stay as they are until a setter is called.
IpmxFpgaHal::IpmxFpgaHal(IMemAdapter& adapter)
    : m_Log(log4cpp::Category::getInstance("quorvale.ipmxfpgahal")), m_Adapter(adapter)
{
}

// Writes ten consecutive registers from base, a layout the JPEG and the VCU block have in common.
// From offset 0x08 on, each register holds two values of 16 bits: 1080 active of 1125 total lines
// give 0x04650438. Nothing is masked, so the value in the low half must fit 16 bits.
void IpmxFpgaHal::WriteTimingBlock(IMemAdapter& adapter, unsigned base,
                                   const IpmxCommon::VideoTimingInfo_t& t)
{
    adapter.Write(base + 0x00, t.pixelFormat);
    adapter.Write(base + 0x04, t.timingMode);
    adapter.Write(base + 0x08, t.vActive | t.vTotal << 16);
    adapter.Write(base + 0x0C, t.hSyncStart | t.hSyncEnd << 16);
    adapter.Write(base + 0x10, t.vSyncStart | t.vSyncEnd << 16);
    adapter.Write(base + 0x14, t.vSyncStartField2 | t.vSyncEndField2 << 16);
    adapter.Write(base + 0x18, t.hBlankStart | t.hBlankEnd << 16);
    // In this register and the next the end is in the low half and the start in the high half, the
    // reverse of the sync and blanking registers above.
    adapter.Write(base + 0x1C, t.vActiveEnd | t.vActiveStart << 16);
    adapter.Write(base + 0x20, t.vActiveEndField1 | t.vActiveStartField2 << 16);
    adapter.Write(base + 0x24, t.hActive | t.hTotal << 16);
}

// Only the output rate is measured here; the input rate is reported as 0. The register counts in
// units of 64 bit/s, so a word of 1000000 stands for 64000000 bit/s.
void IpmxFpgaHal::GetVcuEncoderStatus(EncoderStatus_t& status) const
{
    status.inBitrate = 0;
    status.outBitrate = IpmxCommon::GetRateFromWord(m_Adapter.Read(REG_VCU_OUT_RATE), VCU_OUT_RATE_UNIT);
}

void IpmxFpgaHal::SetPixelsPerline(unsigned pixels)
{
    m_Adapter.Write(REG_PIXELS_PER_LINE, pixels);
}

// Path 0 has the first register; any other path number goes to the second.
void IpmxFpgaHal::SetVideoInputSelection(unsigned path, unsigned selection)
{
    m_Adapter.Write(path == 0 ? REG_VIDEO_INPUT_PATH0 : REG_VIDEO_INPUT_PATH1, selection);
}

void IpmxFpgaHal::SetVideoOutputSelection(unsigned selection)
{
    m_Adapter.Write(REG_VIDEO_OUTPUT_SELECTION, selection);
}

void IpmxFpgaHal::SetVideoOutputEnable(unsigned output, bool enable)
{
    // One bit per output, so output 5 is 0x20. The modulo keeps the shift below the word's width,
    // where it would be undefined; outputs 32 apart share a bit.
    const unsigned bit = 1U << (output % 32);
    const unsigned value = m_Adapter.Read(REG_VIDEO_OUTPUT_ENABLE);
    // The word is written back with just this bit changed, which keeps the state of the other
    // outputs.
    m_Adapter.Write(REG_VIDEO_OUTPUT_ENABLE, enable ? (value | bit) : (value & ~bit));
}

void IpmxFpgaHal::SetJpegVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing)
{
    WriteTimingBlock(m_Adapter, REG_JPEG_TIMING, timing);
}

void IpmxFpgaHal::SetVcuVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing)
{
    WriteTimingBlock(m_Adapter, REG_VCU_TIMING, timing);
}

void IpmxFpgaHal::SetVcuVideoOutDelay(unsigned delay)
{
    m_Adapter.Write(REG_VCU_OUT_DELAY, delay);
}

void IpmxFpgaHal::SetVcuTxRtpPayloadType(RtpPayloadType_e type)
{
    m_Log.debug("SetVcuTxRtpPayloadType(): set vcu encode rtp payload type 0x%02x",
                static_cast<unsigned>(type));
    m_Adapter.Write(REG_VCU_TX_PAYLOAD, static_cast<unsigned>(type));
}

// Takes a plain number where the encode side takes the enum, and passes it to the register
// unchecked.
void IpmxFpgaHal::SetVcuRxRtpPayloadType(unsigned type)
{
    m_Log.debug("SetVcuRxRtpPayloadType(): set vcu decode rtp payload type 0x%02x", type);
    m_Adapter.Write(REG_VCU_RX_PAYLOAD, type);
}

void IpmxFpgaHal::SetVideoTimestampIpmxOutput(VideoFrameRate_e rate)
{
    // The range is tested before the code is used as an index, since row 0 belongs to code 1 and a
    // code of 0 would otherwise read in front of the table.
    const int code = static_cast<int>(rate);
    const TimestampCycle& cycle = (code >= VIDEO_FRAME_RATE_23_98 && code <= VIDEO_FRAME_RATE_120)
                                      ? TIMESTAMP_CYCLES[code - 1]
                                      : TIMESTAMP_CYCLES[VIDEO_FRAME_RATE_60 - 1];
    m_Adapter.Write(REG_TIMESTAMP_ADJUST, TIMESTAMP_ADJUST);
    m_Adapter.Write(REG_TIMESTAMP_INCREMENT + 0x0, cycle.a);
    m_Adapter.Write(REG_TIMESTAMP_INCREMENT + 0x4, cycle.b);
    m_Adapter.Write(REG_TIMESTAMP_INCREMENT + 0x8, cycle.c);
    // The fourth frame repeats b, which completes the four-frame sum described at the table.
    m_Adapter.Write(REG_TIMESTAMP_INCREMENT + 0xC, cycle.b);
}

// The register holds a quarter of the returned value: 37125000 is returned as 148500000. The
// product is 32 bits wide, so a raw value of 0x40000000 or more would wrap.
unsigned IpmxFpgaHal::GetVideoTxClock()
{
    return m_Adapter.Read(REG_VIDEO_TX_CLOCK) * 4;
}

// Looks at channel 0. The lock spans the select and both reads, so that the valid flag and the
// clock belong to the same channel even while IsRtcpRcvValid is selecting another one.
unsigned IpmxFpgaHal::GetRtcpVideoClock()
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RTCP_STATUS_CHANNEL));
    m_Adapter.Write(REG_RTCP_STATUS_CHANNEL, 0);
    if (m_Adapter.Read(REG_RTCP_RX_VALID) != 1)
    {
        // 0 tells the caller that no valid clock has been received.
        return 0;
    }
    // Divides by four and drops the remainder.
    return m_Adapter.Read(REG_RTCP_RX_CLOCK) >> 2;
}

// Leaves its channel selected, which is why GetRtcpVideoClock writes the select again on each
// call.
bool IpmxFpgaHal::IsRtcpRcvValid(unsigned channel)
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RTCP_STATUS_CHANNEL));
    m_Adapter.Write(REG_RTCP_STATUS_CHANNEL, channel);
    return m_Adapter.Read(REG_RTCP_RX_VALID) == 1;
}

// The lock is held over the loop, not per word, so words from two threads cannot mix in one
// message. The length is not written here; WriteRtcpCpuLength does that.
void IpmxFpgaHal::WriteRtcpCpuData(unsigned channel, XP::CSlice<unsigned> words)
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RTCP_TX_CHANNEL));
    for (size_t i = 0; i < words.GetLength(); ++i)
    {
        // Channel, index and data are in place before the strobe goes 0, 1, 0. The first 0 makes
        // sure that the 1 is a rising edge, whatever state the strobe was left in.
        m_Adapter.Write(REG_RTCP_TX_CHANNEL, channel);
        m_Adapter.Write(REG_RTCP_TX_INDEX, static_cast<unsigned>(i));
        m_Adapter.Write(REG_RTCP_TX_DATA, words[i]);
        m_Adapter.Write(REG_RTCP_TX_STROBE, 0);
        m_Adapter.Write(REG_RTCP_TX_STROBE, 1);
        m_Adapter.Write(REG_RTCP_TX_STROBE, 0);
    }
}

// Fills the slice to the length the caller gave it; an empty one just sets the channel select.
// Reading needs no strobe: the data register is read straight after its index is written.
void IpmxFpgaHal::ReadRtcpCpuData(unsigned channel, XP::CSlice<unsigned>& words)
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RTCP_RX_CHANNEL));
    m_Adapter.Write(REG_RTCP_RX_CHANNEL, channel);
    for (size_t i = 0; i < words.GetLength(); ++i)
    {
        m_Adapter.Write(REG_RTCP_RX_INDEX, static_cast<unsigned>(i));
        words[i] = m_Adapter.Read(REG_RTCP_RX_DATA);
    }
}

// Uses a strobe separate from the one for the words, so the length is handed over on its own,
// after its channel and value are written.
void IpmxFpgaHal::WriteRtcpCpuLength(unsigned channel, unsigned length)
{
    // Shares the channel select with the word mailbox.
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_RTCP_TX_CHANNEL));
    m_Adapter.Write(REG_RTCP_TX_CHANNEL, channel);
    m_Adapter.Write(REG_RTCP_LENGTH, length);
    m_Adapter.Write(REG_RTCP_LENGTH_STROBE, 0);
    m_Adapter.Write(REG_RTCP_LENGTH_STROBE, 1);
    m_Adapter.Write(REG_RTCP_LENGTH_STROBE, 0);
}

// On sets the low eight bits, not just bit 0.
void IpmxFpgaHal::SetRtcpTxOverRide(bool on)
{
    m_Adapter.Write(REG_RTCP_TX_OVERRIDE, on ? 255U : 0U);
}

// There is no channel select on this path, so the lock is keyed by the strobe register.
void IpmxFpgaHal::WriteHdrCpuData(const XP::CSlice<unsigned>& words)
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_HDR_TX_STROBE));
    // Written once, before the first word; the index then counts from 0 again for each packet.
    m_Adapter.Write(REG_HDR_TX_RESET, 0);
    for (size_t i = 0; i < words.GetLength(); ++i)
    {
        m_Adapter.Write(REG_HDR_TX_INDEX, static_cast<unsigned>(i));
        m_Adapter.Write(REG_HDR_TX_DATA, words[i]);
        m_Adapter.Write(REG_HDR_TX_STROBE, 1);
        m_Adapter.Write(REG_HDR_TX_STROBE, 0);
    }
}

void IpmxFpgaHal::ReadHdrCpuData(XP::CSlice<unsigned>& words)
{
    XP::CMutex::CLock lock(FpgaMemAdapter::SequenceLock(REG_HDR_RX_INDEX));
    for (size_t i = 0; i < words.GetLength(); ++i)
    {
        // The offset hides the engine's header from the caller: a slice of 8 words is filled from
        // indexes 3 to 10.
        m_Adapter.Write(REG_HDR_RX_INDEX, static_cast<unsigned>(i) + HDR_RX_SKIP);
        words[i] = m_Adapter.Read(REG_HDR_RX_DATA);
    }
}

// The update register is 1 while the five parameters change and goes back to 0 after the last one,
// so the parameter writes have to stay between the two.
void IpmxFpgaHal::SetAudioIpmxOutput(unsigned p1, unsigned p2, unsigned p3, unsigned p4, unsigned p5)
{
    m_Adapter.Write(REG_AUDIO_OUTPUT_UPDATE, 1);
    m_Adapter.Write(REG_AUDIO_OUTPUT_PARAM1 + 0x00, p1);
    m_Adapter.Write(REG_AUDIO_OUTPUT_PARAM1 + 0x04, p2);
    m_Adapter.Write(REG_AUDIO_OUTPUT_PARAM1 + 0x08, p3);
    m_Adapter.Write(REG_AUDIO_OUTPUT_PARAM1 + 0x0C, p4);
    m_Adapter.Write(REG_AUDIO_OUTPUT_PARAM1 + 0x10, p5);
    m_Adapter.Write(REG_AUDIO_OUTPUT_UPDATE, 0);
}

// Unlike the output side, there is no update register around these writes, and p5 goes to an
// address away from the other four.
void IpmxFpgaHal::SetAudioIpmxInput(unsigned p1, unsigned p2, unsigned p3, unsigned p4, unsigned p5)
{
    m_Adapter.Write(REG_AUDIO_INPUT_PARAM1 + 0x00, p1);
    m_Adapter.Write(REG_AUDIO_INPUT_PARAM1 + 0x04, p2);
    m_Adapter.Write(REG_AUDIO_INPUT_PARAM1 + 0x08, p3);
    m_Adapter.Write(REG_AUDIO_INPUT_PARAM1 + 0x0C, p4);
    m_Adapter.Write(REG_AUDIO_INPUT_PARAM5, p5);
}

// a5 to a8 go to the same four registers as p1 to p4 of SetAudioIpmxInput, so the later of the two
// calls decides their contents. The fifth input parameter is not touched here.
void IpmxFpgaHal::SetAudioIpmxInputAes67(unsigned a1, unsigned a2, unsigned a3, unsigned a4, unsigned a5,
                                         unsigned a6, unsigned a7, unsigned a8)
{
    m_Adapter.Write(REG_AES67_ENABLE, a1);
    m_Adapter.Write(REG_AES67_CLOCK_SOURCE, a2);
    m_Adapter.Write(REG_AES67_PARAM_A, a3);
    m_Adapter.Write(REG_AES67_PARAM_B, a4);
    m_Adapter.Write(REG_AUDIO_INPUT_PARAM1 + 0x00, a5);
    m_Adapter.Write(REG_AUDIO_INPUT_PARAM1 + 0x04, a6);
    m_Adapter.Write(REG_AUDIO_INPUT_PARAM1 + 0x08, a7);
    m_Adapter.Write(REG_AUDIO_INPUT_PARAM1 + 0x0C, a8);
}

// Changes just what a1 sets in SetAudioIpmxInputAes67 and leaves the other parameters as they
// were.
void IpmxFpgaHal::SetAudioIpmxInputAes67Enable(unsigned enable)
{
    m_Adapter.Write(REG_AES67_ENABLE, enable);
}

// Changes just what a2 sets in SetAudioIpmxInputAes67.
void IpmxFpgaHal::SetAudioIpmxInputAes67ClockSource(unsigned source)
{
    m_Adapter.Write(REG_AES67_CLOCK_SOURCE, source);
}

// Both volume registers get the same value, so the two stay equal as long as they are changed
// through this call.
void IpmxFpgaHal::SetAudioIpmxOutputVolume(unsigned char volume)
{
    m_Adapter.Write(REG_AUDIO_VOLUME_A, volume);
    m_Adapter.Write(REG_AUDIO_VOLUME_B, volume);
}

void IpmxFpgaHal::SetAudioIpmxOutputCodecType(unsigned type)
{
    m_Adapter.Write(REG_AUDIO_CODEC_TYPE, type);
}

void IpmxFpgaHal::SetAudioIpmxInputSeletion(unsigned selection)
{
    m_Adapter.Write(REG_AUDIO_INPUT_SELECTION, selection);
}

void IpmxFpgaHal::SetAudioClockRcvChannel(unsigned channel)
{
    m_Adapter.Write(REG_AUDIO_CLOCK_RX_CHANNEL, channel);
}

// Two registers with opposite meaning describe one state: muted is 1 and 0, unmuted is 0 and 1.
// Both have to be written on each change, or they contradict each other.
void IpmxFpgaHal::SetAudioOutputMute(bool mute)
{
    m_Adapter.Write(REG_AUDIO_MUTE, mute ? 1U : 0U);
    m_Adapter.Write(REG_AUDIO_UNMUTE, mute ? 0U : 1U);
}

// Bit 0 alone is the mute flag; the rest of the register is read and written back unchanged.
void IpmxFpgaHal::SetSecondAudioOutputMute(bool mute)
{
    const unsigned value = m_Adapter.Read(REG_SECOND_AUDIO_MUTE);
    m_Adapter.Write(REG_SECOND_AUDIO_MUTE, mute ? (value | 1U) : (value & ~1U));
}

// The register is a disable flag, so enabling writes 0.
void IpmxFpgaHal::SetSecondAudioOutputEnable(bool enable)
{
    m_Adapter.Write(REG_SECOND_AUDIO_DISABLE, enable ? 0U : 1U);
}

// Inverted in the same way as SetSecondAudioOutputEnable: the register holds 1 while the output is
// off.
void IpmxFpgaHal::SetSt2110AudioOutputEnable(bool enable)
{
    m_Adapter.Write(REG_ST2110_AUDIO_DISABLE, enable ? 0U : 1U);
}

// Reduces the path's register to two results: 3 when it reads 0, 2 for any other value. As with
// the video input, path 0 has its own register and other path numbers share the second.
unsigned IpmxFpgaHal::GetAudioMode(unsigned char path)
{
    return m_Adapter.Read(path == 0 ? REG_AUDIO_KIND_PATH0 : REG_AUDIO_KIND_PATH1) == 0 ? 3U : 2U;
}

// Returned as read, without the scaling that GetVideoTxClock applies.
unsigned IpmxFpgaHal::GetAudioTxSampleRate()
{
    return m_Adapter.Read(REG_AUDIO_TX_SAMPLE_RATE);
}
