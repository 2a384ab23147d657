#pragma once
// A picture scaler: takes pictures of any size and memory format it knows and delivers each one
// converted to the configured size and format. Scalers are plug-in components, made by name
// through PluginFactory<PictureScaler> once their plug-in is initialised (see Plugin).
//
//   auto scaler = Cmf::PluginFactory<Cmf::PictureScaler>::Instance().Create("ffmpeg");
//   scaler->SubscribePicture(XP::MakeFunctor(&Sink::OnPicture, this));
//   if (scaler->Configure(640, 360, {Cmf::PictureInfo_t::PIXEL_FORMAT_I422, false}, 0)) ...
//   scaler->PutPicture(picture);   // OnPicture(scaled) on this thread, before PutPicture returns
//
// Output: every subscriber gets each scaled picture, on the thread that called PutPicture; the
// output picture owns its bytes and keeps the input's frame rate, scan type and time stamp.
// A picture that cannot be scaled (no configuration, a format the scaler does not know, channels
// shorter than its description says) is dropped with one log line and PutPicture answers false;
// the scaler never reads past a channel.
//
// Thread rules: one thread at a time calls Configure and PutPicture; subscribing and
// unsubscribing may come from any thread (see XP::CDelegate for calls in progress).

#include <cstddef>
#include <cstdint>

#include "cmf/Picture.h"
#include "cmf/PictureInfo.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CUncopyable.h"

namespace Cmf
{

class PictureScaler : private XP::CUncopyable
{
public:
    using PictureFunctor_t = XP::CFunctor<void(const Picture&)>;

    virtual ~PictureScaler() = default;

    // Output size and memory format. flags: none is defined, pass 0 (the scaler's own choice of
    // filter). False (one log line) for an empty size or a format the scaler cannot make.
    [[nodiscard]] virtual bool Configure(uint64_t width, uint64_t height,
                                         const PictureInfo_t::PixelFormat_t& format, uint32_t flags) = 0;
    // Scales one picture and hands the result to the subscribers; see above for false.
    [[nodiscard]] virtual bool PutPicture(const Picture& picture) = 0;

    size_t SubscribePicture(const PictureFunctor_t& functor) { return m_Output.Subscribe(functor); }
    size_t UnsubscribePicture(const PictureFunctor_t& functor) { return m_Output.Unsubscribe(functor); }

protected:
    PictureScaler() = default;
    void Deliver(const Picture& picture) { m_Output.Fire(picture); }

private:
    XP::CDelegate<void(const Picture&)> m_Output;
};

}  // namespace Cmf
