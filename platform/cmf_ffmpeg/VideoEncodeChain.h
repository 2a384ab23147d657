#pragma once
// A video encode chain: pictures in, coded access units out. The one coding it has is JPEG
// (libavcodec's mjpeg encoder): each picture becomes one complete baseline JPEG picture (JFIF,
// full-range YUV at the picture's chroma subsampling: 4:2:0, 4:2:2, or 4:4:4 for 4:4:4 and RGB
// pictures), delivered as one VideoAccessUnit of kind KIND_JPEG with the picture's description
// and time stamp.
//
// Quality is fixed per configuration: JPEG quantiser scale 2 unless the configuration names
// another (2 best to 31 worst), so a preview looks the same whatever it shows.
//
//   Cmf::VideoEncodeChain chain;
//   chain.SubscribeAccessUnit(XP::MakeFunctor(&Sink::Write, this));
//   if (chain.Configure({Cmf::VideoEncodeChain::CODEC_JPEG})) chain.PutPicture(picture);
//
// Thread rules: Configure and PutPicture may come from any thread, one at a time is served (the
// chain's lock); subscribers are called on the thread of PutPicture, without the lock.
// Errors: Configure answers false with one log line; a picture that cannot be encoded (no
// configuration, a format or size refused, a picture shorter than its description) is dropped
// with one log line and no access unit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cmf/Picture.h"
#include "cmf/VideoAccessUnit.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

namespace Cmf
{

class VideoEncodeChain : private XP::CUncopyable
{
public:
    enum Codec_e : int32_t
    {
        CODEC_NONE = 0,
        CODEC_JPEG = 1,
    };

    static constexpr uint32_t DEFAULT_JPEG_QSCALE = 2;
    static constexpr uint32_t MAX_JPEG_QSCALE = 31;

    struct Config_t
    {
        Codec_e codec = CODEC_NONE;
        // JPEG quantiser scale, 2 to 31; 0: DEFAULT_JPEG_QSCALE.
        uint32_t quality = 0;
    };

    using AccessUnitFunctor_t = XP::CFunctor<void(const VideoAccessUnit&)>;

    VideoEncodeChain();
    ~VideoEncodeChain();

    [[nodiscard]] bool Configure(const Config_t& config);
    void PutPicture(const Picture& picture);

    size_t SubscribeAccessUnit(const AccessUnitFunctor_t& functor) { return m_Output.Subscribe(functor); }
    size_t UnsubscribeAccessUnit(const AccessUnitFunctor_t& functor) { return m_Output.Unsubscribe(functor); }

private:
    class Encoder;

    log4cpp::Category& m_Log;
    std::mutex m_Mutex;  // guards m_Config and m_Encoder
    Config_t m_Config;
    std::unique_ptr<Encoder> m_Encoder;  // none until a picture comes after Configure
    XP::CDelegate<void(const VideoAccessUnit&)> m_Output;
};

}  // namespace Cmf
