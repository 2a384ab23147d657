#pragma once
// The audio decode chain: takes a coded audio stream in fragments (Cmf::Fragment, cut anywhere),
// finds its frames, decodes them and delivers every decoded frame as a block of sound
// (Cmf::Sound, planar float at the stream's rate) to its subscribers, together with the
// stream's description (Cmf::AudioCodecInfo_t: the codec code set, rate in Hz, channels,
// BITS_PER_SAMPLE_FLOAT) whenever it changes, and the bit rate of the coded stream once each
// second of it is decoded. libavcodec's native AAC decoder reads ADTS frames (code 2); the codes
// come from the framework's one codec table, and a code without a decoder there (12 among them)
// leaves the chain without one.
//
// Time stamps: a block carries the time stamp of the fragment whose bytes completed its frame
// (a producer that hands over whole frames thus finds its own time stamps on the blocks).
//
// Outside input: the stream comes from the network. A frame the decoder refuses is dropped (one
// warning per run of refused frames) and the next frame plays; bytes that hold no frame are
// skipped by the frame finder; nothing past a fragment's bytes is ever read.
//
// Threads: every entry point may be called from any thread; they are serialised by one lock.
// Blocks, descriptions and bit rates are delivered on the thread of the PutFragment or Drain that
// made them, with the lock held (a subscriber may call the chain again, but must not wait for
// another thread that does). Subscriptions follow XP::CDelegate: they may change while the chain
// delivers.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cmf/AudioCodecInfo.h"
#include "cmf/Fragment.h"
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

class AvParser;

class AudioDecodeChain : private XP::CUncopyable
{
public:
    using SoundFunctor_t = XP::CFunctor<void(const Sound&)>;
    using InfoFunctor_t = XP::CFunctor<void(const AudioCodecInfo_t&)>;
    using BitrateFunctor_t = XP::CFunctor<void(unsigned long)>;

    AudioDecodeChain();
    ~AudioDecodeChain();

    size_t SubscribeSound(const SoundFunctor_t& functor) { return m_Sound.Subscribe(functor); }
    size_t UnsubscribeSound(const SoundFunctor_t& functor) { return m_Sound.Unsubscribe(functor); }
    size_t SubscribeInfo(const InfoFunctor_t& functor) { return m_Info.Subscribe(functor); }
    size_t UnsubscribeInfo(const InfoFunctor_t& functor) { return m_Info.Unsubscribe(functor); }
    size_t SubscribeAudioBitrate(const BitrateFunctor_t& functor) { return m_Bitrate.Subscribe(functor); }
    size_t UnsubscribeAudioBitrate(const BitrateFunctor_t& functor) { return m_Bitrate.Unsubscribe(functor); }

    // Drops what a previous codec held (nothing of it is delivered) and opens the decoder of
    // `codec`. False, with one error line, when the table has no decoder for it: fragments are
    // then dropped until a codec that has one is set.
    [[nodiscard]] bool SetCodec(AudioCodecInfo_t::Codec_e codec);
    // Decodes what the fragment completes. Dropped while no decoder is open.
    void PutFragment(const Fragment& fragment);
    // Decodes and delivers everything held and closes the decoder: nothing is delivered after
    // Drain returns, until the next SetCodec.
    void Drain();

private:
    void Close();
    // Parses staged bytes [0, size) (size 0: the end of the stream) and decodes what they complete.
    void ParseStaged(size_t size, const Pcr& pts);
    void DecodeFrame(const uint8_t* data, size_t size, const Pcr& pts);
    void ReceiveSounds(size_t codedBytes);
    void DeliverFrame(size_t codedBytes);

    XP::CDelegate<void(const Sound&)> m_Sound;
    XP::CDelegate<void(const AudioCodecInfo_t&)> m_Info;
    XP::CDelegate<void(unsigned long)> m_Bitrate;
    log4cpp::Category& m_Log;

    XP::CMutex m_Mutex;  // guards every member below
    AudioCodecInfo_t::Codec_e m_Codec = AudioCodecInfo_t::CODEC_AC3;
    FfmpegPtr<AVCodecContext> m_Context;  // null while no decoder is open
    FfmpegPtr<AVFrame> m_Frame;
    FfmpegPtr<AVPacket> m_Packet;
    std::unique_ptr<AvParser> m_Parser;
    AudioCodecInfo_t m_LastInfo;  // last delivered; codec 0 and rate 0 before the first frame
    AudioBitrateWindow m_BitrateWindow;
    bool m_RefusalLogged = false;
    bool m_PutWhileClosedLogged = false;
};

}  // namespace Cmf
