#pragma once
// The audio encode chain: takes blocks of sound (Cmf::Sound, planar float, any rate), brings
// them to the configured rate, cuts them into the encoder's frames and delivers every coded
// frame as a Cmf::AudioAccessUnit to its subscribers, together with the bit rate of the coded
// output. FFmpeg's native AAC encoder does the coding, libswresample the rate conversion.
//
// Configuration: a record of eleven 32-bit words (Config_t). This chain reads word 0 (codec
// code), word 1 (profile code, FFmpeg's numbering), word 3 (sample rate in Hz), word 4 (bit
// rate in bit/s) and word 8 (channels, 1 or 2); the other words are carried for the platform
// and change nothing here. Configure refuses what it cannot encode (one error line, the chain
// then stays unconfigured); a sound before the first Configure or after Drain is dropped.
//
// Time stamps: an access unit carries the time stamp of the sound that supplied the first
// sample of the frame it codes, as the encoder presents it; so the frames the encoder holds
// back at its start (its priming) carry the time stamps of the sounds before the first one,
// one frame step earlier each (wrapping as Pcr does).
//
// Threads: every entry point may be called from any thread; they are serialised by one lock.
// Access units and bit rates are delivered on the thread of the PutSound or Drain that made
// them, with the lock held (a subscriber may call the chain again, but must not wait for
// another thread that does). Subscriptions follow XP::CDelegate: they may change while the
// chain delivers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "cmf/AudioAccessUnit.h"
#include "cmf/Pcr.h"
#include "cmf/Sound.h"
#include "cmf_ffmpeg/AudioBitrateWindow.h"
#include "cmf_ffmpeg/FfmpegDeleter.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CMutex.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

namespace Cmf
{

class AudioEncodeChain : private XP::CUncopyable
{
public:
    struct Config_t
    {
        uint32_t codec = AudioCodecInfo_t::CODEC_AAC;
        uint32_t profile = 1;
        uint32_t word2 = 3;
        uint32_t sampleRate = 48000;
        uint32_t bitRate = 448000;
        uint32_t word5 = 31;
        uint32_t word6 = 0;
        uint32_t word7 = 105;
        uint32_t channels = 2;
        uint32_t word9 = 257;
        uint32_t word10 = 0;

        bool operator==(const Config_t&) const = default;
    };

    using AccessUnitFunctor_t = XP::CFunctor<void(const AudioAccessUnit&)>;
    using BitrateFunctor_t = XP::CFunctor<void(unsigned long)>;

    AudioEncodeChain();
    ~AudioEncodeChain();

    size_t Subscribe(const AccessUnitFunctor_t& functor) { return m_AccessUnits.Subscribe(functor); }
    size_t Unsubscribe(const AccessUnitFunctor_t& functor) { return m_AccessUnits.Unsubscribe(functor); }
    // The bit rate in bit/s of each second of coded audio, once that second is coded.
    size_t SubscribeBitrate(const BitrateFunctor_t& functor) { return m_Bitrate.Subscribe(functor); }
    size_t UnsubscribeBitrate(const BitrateFunctor_t& functor) { return m_Bitrate.Unsubscribe(functor); }

    // Drops what a previous configuration held (nothing of it is delivered) and opens the
    // encoder. False, with one error line, when the configuration cannot be encoded.
    [[nodiscard]] bool Configure(const Config_t& config);
    // Encodes a block. A sound with more channels than configured gives its first ones; one
    // with fewer repeats its last channel. Invalid sounds are dropped with one debug line.
    void PutSound(const Sound& sound);
    // Codes and delivers everything held (the last frame may be short) and closes the encoder:
    // nothing is delivered after Drain returns, until the next Configure.
    void Drain();

private:
    void Close();
    [[nodiscard]] bool Resample(const Sound& sound);
    [[nodiscard]] bool PrepareResampler(uint32_t inputRate);
    void EncodeFrames(bool flush);
    [[nodiscard]] bool EncodeFrame(int samples);
    void ReceivePackets();
    Pcr TakePacketPts(int64_t packetPts);
    void CountBitrate(size_t bytes, int64_t samples);

    XP::CDelegate<void(const AudioAccessUnit&)> m_AccessUnits;
    XP::CDelegate<void(unsigned long)> m_Bitrate;
    log4cpp::Category& m_Log;

    XP::CMutex m_Mutex;  // guards every member below
    Config_t m_Config;
    AudioCodecInfo_t m_Info;
    FfmpegPtr<AVCodecContext> m_Context;  // null while not configured
    FfmpegPtr<AVFrame> m_Frame;
    FfmpegPtr<AVPacket> m_Packet;
    FfmpegPtr<AVAudioFifo> m_Fifo;  // samples at the coded rate, not yet coded
    FfmpegPtr<SwrContext> m_Resampler;
    uint32_t m_ResamplerInputRate = 0;
    int64_t m_FifoPosition = 0;   // samples put into the fifo since Configure
    int64_t m_FramePosition = 0;  // samples handed to the encoder since Configure
    // Sounds not yet fully coded: position of their first sample and their time stamp.
    std::deque<std::pair<int64_t, Pcr>> m_Sounds;
    // Frames handed to the encoder whose packet has not come out: position and time stamp.
    std::deque<std::pair<int64_t, Pcr>> m_Frames;
    uint64_t m_FrameStep = 0;  // 90 kHz step between the first two frames, for the priming
    Pcr m_FirstFramePts;
    AudioBitrateWindow m_BitrateWindow;
    bool m_PutWhileClosedLogged = false;
};

}  // namespace Cmf
