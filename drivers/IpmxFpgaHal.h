#pragma once
// The IPMX / ST 2110 media engine: picture parameters, payload types, video and audio
// selections, audio mutes, the RTP timestamp cadence of the IPMX output, the RTCP and HDR
// mailboxes and the measured clocks. Stateless: any number of instances over one window.
//
// The RTCP and HDR mailboxes are used from several threads and several instances; each
// mailbox sequence holds the sequence lock of that mailbox's select
// (FpgaMemAdapter::SequenceLock) from its first word to its last strobe, so two packets never
// mix. The RTCP receive status select (0x920D4) and the reads it selects for hold a lock of
// their own, so no caller reads another channel's.

#include "drivers/IMemAdapter.h"
#include "formats/IpmxCommon.h"
#include "xp/CSlice.h"

namespace log4cpp
{
class Category;
}

// An RTP payload type number, written unchanged (96 to 99 in use).
enum RtpPayloadType_e : unsigned
{
    RTP_PAYLOAD_TYPE_96 = 96,
    RTP_PAYLOAD_TYPE_97 = 97,
    RTP_PAYLOAD_TYPE_98 = 98,
    RTP_PAYLOAD_TYPE_99 = 99,
};

class IpmxFpgaHal
{
public:
    struct EncoderStatus_t
    {
        uint32_t inBitrate = 0;
        uint32_t outBitrate = 0;
    };

    explicit IpmxFpgaHal(IMemAdapter& adapter);

    void GetVcuEncoderStatus(EncoderStatus_t& status) const;
    void SetPixelsPerline(unsigned pixels);
    void SetVideoInputSelection(unsigned path, unsigned selection);
    void SetVideoOutputSelection(unsigned selection);
    void SetVideoOutputEnable(unsigned output, bool enable);
    void SetJpegVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing);
    void SetVcuVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing);
    void SetVcuVideoOutDelay(unsigned delay);
    void SetVcuTxRtpPayloadType(RtpPayloadType_e type);
    void SetVcuRxRtpPayloadType(unsigned type);
    void SetVideoTimestampIpmxOutput(VideoFrameRate_e rate);

    unsigned GetVideoTxClock();
    unsigned GetRtcpVideoClock();
    bool IsRtcpRcvValid(unsigned channel);

    void WriteRtcpCpuData(unsigned channel, XP::CSlice<unsigned> words);
    void ReadRtcpCpuData(unsigned channel, XP::CSlice<unsigned>& words);
    void WriteRtcpCpuLength(unsigned channel, unsigned length);
    void SetRtcpTxOverRide(bool on);
    void WriteHdrCpuData(const XP::CSlice<unsigned>& words);
    void ReadHdrCpuData(XP::CSlice<unsigned>& words);

    void SetAudioIpmxOutput(unsigned p1, unsigned p2, unsigned p3, unsigned p4, unsigned p5);
    void SetAudioIpmxInput(unsigned p1, unsigned p2, unsigned p3, unsigned p4, unsigned p5);
    void SetAudioIpmxInputAes67(unsigned a1, unsigned a2, unsigned a3, unsigned a4, unsigned a5, unsigned a6,
                                unsigned a7, unsigned a8);
    void SetAudioIpmxInputAes67Enable(unsigned enable);
    void SetAudioIpmxInputAes67ClockSource(unsigned source);
    void SetAudioIpmxOutputVolume(unsigned char volume);
    void SetAudioIpmxOutputCodecType(unsigned type);
    void SetAudioIpmxInputSeletion(unsigned selection);
    void SetAudioClockRcvChannel(unsigned channel);
    void SetAudioOutputMute(bool mute);
    void SetSecondAudioOutputMute(bool mute);
    void SetSecondAudioOutputEnable(bool enable);
    void SetSt2110AudioOutputEnable(bool enable);
    // 3 PCM, 2 compressed.
    unsigned GetAudioMode(unsigned char path);
    unsigned GetAudioTxSampleRate();

    // The ten-register picture description shared by the JPEG XS, codec-unit, input and
    // output-timing blocks.
    static void WriteTimingBlock(IMemAdapter& adapter, unsigned base,
                                 const IpmxCommon::VideoTimingInfo_t& timing);

private:
    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
};
