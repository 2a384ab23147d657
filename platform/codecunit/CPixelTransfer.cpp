/*
 * Moves pictures between codec-unit buffers, which keep luma and interleaved chroma in two planes,
 * and FFmpeg frames. Both directions first use FindLayout to work out the plane sizes and prove
 * that they lie inside the buffer, then match the frame format to the buffer's FourCC, and only
 * then touch samples. FromBuffer either lends the buffer's own memory to the frame or converts
 * into memory the frame keeps for the next picture. ToBuffer always copies. Sample values are
 * carried over without scaling or colour conversion.
 */
#include "codecunit/CPixelTransfer.h"

#include <cstring>

#include <log4cpp/Category.hh>

extern "C"
{
#include <libavutil/buffer.h>
}

#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/TenBitPacking.h"

namespace CodecUnit
{

namespace
{

// One plane of a picture buffer, checked to hold `lines` lines of `lineBytes` bytes.
struct Plane_t
{
    uint8_t* data = nullptr;
    size_t pitch = 0;
};

// Fails unless the whole plane lies in the buffer's first chunk; the copy loops rely on this and
// check nothing themselves.
bool FindPlane(AL_TBuffer* buffer, AL_EPlaneId id, size_t lines, size_t lineBytes, Plane_t& plane)
{
    const int32_t pitch = AL_PixMapBuffer_GetPlanePitch(buffer, id);
    uint8_t* data = AL_PixMapBuffer_GetPlaneAddress(buffer, id);
    // Zero lines are refused here because lines - 1 below would wrap around.
    if (data == nullptr || pitch <= 0 || static_cast<size_t>(pitch) < lineBytes || lines == 0)
    {
        return false;
    }
    const size_t offset = AL_PixMapBuffer_GetPlaneOffset(buffer, id);
    const size_t chunk = AL_Buffer_GetSizeChunk(buffer, 0);
    // The last line needs only its samples, not a full pitch: 1080 lines of 1920 bytes at pitch
    // 2048 need 2048 * 1079 + 1920 = 2211712 bytes.
    const size_t needed = static_cast<size_t>(pitch) * (lines - 1) + lineBytes;
    // The offset is compared first so that chunk - offset cannot wrap below zero.
    if (offset > chunk || needed > chunk - offset)
    {
        return false;
    }
    plane = {data, static_cast<size_t>(pitch)};
    return true;
}

// The luma and interleaved chroma planes of a codec-unit picture of `size`.
struct Layout_t
{
    AL_TPicFormat format;
    size_t width = 0;
    size_t height = 0;
    size_t chromaPairs = 0;  // Cb/Cr pairs per chroma line
    size_t chromaLines = 0;
    Plane_t luma;
    Plane_t chroma;
};

bool FindLayout(AL_TBuffer* buffer, AL_TDimension size, Layout_t& layout)
{
    const TFourCC fourCC = AL_PixMapBuffer_GetFourCC(buffer);
    // Ten-bit pictures are taken only in packed form, the one the line packers handle.
    if (!AL_GetPicFormat(fourCC, layout.format) || layout.format.eChromaOrder != AL_C_ORDER_SEMIPLANAR ||
        (layout.format.uBitDepth == 10 && !layout.format.b10bPacked) || size.iWidth < 1 || size.iHeight < 1)
    {
        return false;
    }
    layout.width = static_cast<size_t>(size.iWidth);
    layout.height = static_cast<size_t>(size.iHeight);
    // Rounded up so an odd last column keeps its chroma: a width of 5 gives 3 pairs. For 4:2:0 the
    // lines round the same way, so 1920x1080 has 960 pairs on 540 lines.
    layout.chromaPairs = (layout.width + 1) / 2;
    layout.chromaLines =
        layout.format.eChromaMode == AL_CHROMA_4_2_0 ? (layout.height + 1) / 2 : layout.height;
    const bool packed = layout.format.uBitDepth == 10;
    const size_t lumaBytes = packed ? PackedTenBitLineBytes(layout.width) : layout.width;
    // Counted in samples, two to a pair, so at odd widths a chroma line is longer than the luma
    // line: 6 samples against 5.
    const size_t chromaBytes =
        packed ? PackedTenBitLineBytes(layout.chromaPairs * 2) : layout.chromaPairs * 2;
    return FindPlane(buffer, AL_PLANE_Y, layout.height, lumaBytes, layout.luma) &&
           FindPlane(buffer, AL_PLANE_UV, layout.chromaLines, chromaBytes, layout.chroma);
}

// The FFmpeg planar format of a sampling.
AVPixelFormat PlanarFormat(const AL_TPicFormat& format)
{
    const bool is422 = format.eChromaMode == AL_CHROMA_4_2_2;
    if (format.uBitDepth == 10)
    {
        return is422 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P10LE;
    }
    return is422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
}

AVPixelFormat SemiPlanarFormat(const AL_TPicFormat& format)
{
    // Bit depth is not looked at here; callers rule out ten-bit pictures themselves.
    return format.eChromaMode == AL_CHROMA_4_2_2 ? AV_PIX_FMT_NV16 : AV_PIX_FMT_NV12;
}

void ReleaseSource(void* opaque, uint8_t*)
{
    // libavutil calls this when the last reference to the wrapped memory goes, which may be well
    // after FromBuffer returned. It undoes the AL_Buffer_Ref made there.
    AL_Buffer_Unref(static_cast<AL_TBuffer*>(opaque));
}

// The frame's own memory for a converted picture: kept when it has the format and size and
// is the frame's alone, else new.
bool OwnMemory(AVFrame& frame, AVPixelFormat format, const Layout_t& layout)
{
    const int width = static_cast<int>(layout.width);
    const int height = static_cast<int>(layout.height);
    // Memory the codec still refers to is not writable; reusing it would change a picture that is
    // yet to be coded.
    if (frame.buf[0] != nullptr && frame.format == format && frame.width == width && frame.height == height &&
        av_frame_is_writable(&frame) != 0)
    {
        return true;
    }
    // Unreferencing resets the fields, so format and size are set after it; av_frame_get_buffer
    // needs them to size the planes.
    av_frame_unref(&frame);
    frame.format = format;
    frame.width = width;
    frame.height = height;
    return av_frame_get_buffer(&frame, 0) >= 0;
}

template <class T>
T* Row(const AVFrame& frame, int plane, size_t line)
{
    return reinterpret_cast<T*>(frame.data[plane] + static_cast<ptrdiff_t>(line) * frame.linesize[plane]);
}

}  // namespace

AVPixelFormat CPixelTransfer::NativeFormat(TFourCC fourCC)
{
    AL_TPicFormat format;
    if (!AL_GetPicFormat(fourCC, format) || format.eChromaOrder != AL_C_ORDER_SEMIPLANAR ||
        (format.uBitDepth == 10 && !format.b10bPacked))
    {
        return AV_PIX_FMT_NONE;
    }
    // Eight-bit pictures keep their semi-planar layout, which FromBuffer can lend without copying.
    // Packed ten-bit samples have to be unpacked anyway, so they go to the planar format.
    return format.uBitDepth == 10 ? PlanarFormat(format) : SemiPlanarFormat(format);
}

// On every failure the frame is left blank, so no stale picture can be sent. The time stamp is not
// set here; the caller sets it afterwards.
bool CPixelTransfer::FromBuffer(AL_TBuffer* source, AL_TDimension size, AVPixelFormat format, AVFrame& frame,
                                log4cpp::Category& log)
{
    Layout_t layout;
    if (!FindLayout(source, size, layout))
    {
        log.error("FromBuffer(): source FourCC 0x%08x does not hold a %dx%d picture in its planes",
                  AL_PixMapBuffer_GetFourCC(source), size.iWidth, size.iHeight);
        av_frame_unref(&frame);
        return false;
    }
    // An NV12 buffer asked for as NV12 is lent; asked for as YUV420P it is converted, its chroma
    // split into two planes.
    const bool native = format == SemiPlanarFormat(layout.format) && layout.format.uBitDepth == 8;
    if (!native && format != PlanarFormat(layout.format))
    {
        log.error("FromBuffer(): no conversion of FourCC 0x%08x to FFmpeg format %d",
                  AL_PixMapBuffer_GetFourCC(source), static_cast<int>(format));
        av_frame_unref(&frame);
        return false;
    }
    if (native)
    {
        // The codec copies the picture when it takes it: hand it the buffer's own memory, held by a
        // reference that the frame drops when libavcodec is done with it.
        av_frame_unref(&frame);
        AL_Buffer_Ref(source);
        // The frame's buffer spans the whole first chunk, where FindPlane placed both planes. The
        // read-only flag makes av_frame_is_writable fail, which keeps OwnMemory from ever
        // converting a later picture into the application's buffer.
        frame.buf[0] = av_buffer_create(AL_Buffer_GetDataChunk(source, 0), AL_Buffer_GetSizeChunk(source, 0),
                                        &ReleaseSource, source, AV_BUFFER_FLAG_READONLY);
        if (frame.buf[0] == nullptr)
        {
            // When the creation fails, libavutil does not call ReleaseSource, so the reference is
            // given back by hand.
            AL_Buffer_Unref(source);
            return false;
        }
        frame.format = format;
        frame.width = static_cast<int>(layout.width);
        frame.height = static_cast<int>(layout.height);
        frame.data[0] = layout.luma.data;
        frame.linesize[0] = static_cast<int>(layout.luma.pitch);
        frame.data[1] = layout.chroma.data;
        frame.linesize[1] = static_cast<int>(layout.chroma.pitch);
        return true;
    }
    if (!OwnMemory(frame, format, layout))
    {
        log.error("FromBuffer(): no memory for a %zux%zu frame", layout.width, layout.height);
        av_frame_unref(&frame);
        return false;
    }
    // Copied line by line since the two pitches may differ; padding after the samples is left out.
    for (size_t line = 0; line < layout.height; ++line)
    {
        const uint8_t* in = layout.luma.data + line * layout.luma.pitch;
        if (layout.format.uBitDepth == 10)
        {
            UnpackTenBitLine(in, layout.width, Row<uint16_t>(frame, 0, line));
        }
        else
        {
            std::memcpy(Row<uint8_t>(frame, 0, line), in, layout.width);
        }
    }
    // Planar chroma planes are width / 2 rounded up, as FFmpeg sizes them.
    for (size_t line = 0; line < layout.chromaLines; ++line)
    {
        const uint8_t* in = layout.chroma.data + line * layout.chroma.pitch;
        if (layout.format.uBitDepth == 10)
        {
            UnpackTenBitChromaLine(in, layout.chromaPairs, Row<uint16_t>(frame, 1, line),
                                   Row<uint16_t>(frame, 2, line));
            continue;
        }
        uint8_t* cb = Row<uint8_t>(frame, 1, line);
        uint8_t* cr = Row<uint8_t>(frame, 2, line);
        for (size_t pair = 0; pair < layout.chromaPairs; ++pair)
        {
            // Cb comes first in each pair. With 3 pairs, bytes 0, 2, 4 go to the Cb plane and 1,
            // 3, 5 to the Cr plane.
            cb[pair] = in[2 * pair];
            cr[pair] = in[2 * pair + 1];
        }
    }
    return true;
}

// The frame's own size decides how much is written. All checks come before the first write, so a
// refused frame leaves the target's samples untouched.
bool CPixelTransfer::ToBuffer(const AVFrame& frame, AL_TBuffer* target, log4cpp::Category& log)
{
    Layout_t layout;
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
    if (!FindLayout(target, {frame.width, frame.height}, layout))
    {
        log.error("ToBuffer(): buffer of FourCC 0x%08x does not hold a %dx%d picture in its planes",
                  AL_PixMapBuffer_GetFourCC(target), frame.width, frame.height);
        return false;
    }
    // The YUVJ formats are laid out in memory like their YUV counterparts and differ only in
    // signalling full range, so they take the same path with samples unchanged.
    const bool planar = format == PlanarFormat(layout.format) ||
                        (layout.format.uBitDepth == 8 &&
                         format == (layout.format.eChromaMode == AL_CHROMA_4_2_2 ? AV_PIX_FMT_YUVJ422P
                                                                                 : AV_PIX_FMT_YUVJ420P));
    const bool semiPlanar = layout.format.uBitDepth == 8 && format == SemiPlanarFormat(layout.format);
    if (!planar && !semiPlanar)
    {
        log.error("ToBuffer(): a frame of FFmpeg format %d does not fit FourCC 0x%08x",
                  static_cast<int>(format), AL_PixMapBuffer_GetFourCC(target));
        return false;
    }
    for (size_t line = 0; line < layout.height; ++line)
    {
        uint8_t* out = layout.luma.data + line * layout.luma.pitch;
        if (layout.format.uBitDepth == 10)
        {
            PackTenBitLine(Row<const uint16_t>(frame, 0, line), layout.width, out);
        }
        else
        {
            std::memcpy(out, Row<const uint8_t>(frame, 0, line), layout.width);
        }
    }
    for (size_t line = 0; line < layout.chromaLines; ++line)
    {
        uint8_t* out = layout.chroma.data + line * layout.chroma.pitch;
        // Ten-bit frames reaching this point are planar, as semiPlanar requires eight bits, so
        // planes 1 and 2 both exist.
        if (layout.format.uBitDepth == 10)
        {
            PackTenBitChromaLine(Row<const uint16_t>(frame, 1, line), Row<const uint16_t>(frame, 2, line),
                                 layout.chromaPairs, out);
        }
        else if (semiPlanar)
        {
            // The frame's chroma is interleaved already, so the line is copied whole: 6 bytes for
            // a width of 5.
            std::memcpy(out, Row<const uint8_t>(frame, 1, line), layout.chromaPairs * 2);
        }
        else
        {
            const uint8_t* cb = Row<const uint8_t>(frame, 1, line);
            const uint8_t* cr = Row<const uint8_t>(frame, 2, line);
            for (size_t pair = 0; pair < layout.chromaPairs; ++pair)
            {
                // The reverse of the split in FromBuffer: pair 2 goes to bytes 4 and 5.
                out[2 * pair] = cb[pair];
                out[2 * pair + 1] = cr[pair];
            }
        }
    }
    return true;
}

}  // namespace CodecUnit
