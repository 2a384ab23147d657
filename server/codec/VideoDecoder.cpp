/*
 * Derives a decoder's output format and video parameters from its settings alone, without touching
 * hardware or keeping state. GetTransportSampling is the common base: GetVideoParams packs its
 * result into the timing record, and FillOutputStatus runs the output choice on it a second time.
 * The output rules themselves are CommonInterface's.
 */
#include "codec/VideoDecoder.h"

#include <ostream>

#include "server/CommonInterface.h"

void PrintTo(const VideoDecoder::Status_t& s, std::ostream* os)
{
    *os << "{" << s.width << "x" << s.height << ", scan " << s.scanType << ", rate " << s.frameRate
        << ", chroma " << s.chromaFormat << ", depth " << s.colorDepth << ", status " << s.status
        << ", output format " << s.outputFormat << ", standard " << s.outputTimingStd << ", chroma "
        << s.outputChromaFormat << ", depth " << s.outputColorDepth << ", converted chroma "
        << s.convertOutputChromaFormat << ", depth " << s.convertOutputColorDepth << ", codec " << s.codec
        << ", in " << s.inBitrate << ", out " << s.outBitrate << "}";
}

void VideoDecoder::GetTransportSampling(const Settings_t& settings, VideoChromaFormat_e& chroma,
                                        VideoColorDepth_e& depth)
{
    // These defaults must be in place before the call: they are what the caller gets when the
    // translation leaves the two values alone.
    chroma = VIDEO_CHROMA_FORMAT_422;
    depth = VIDEO_COLOR_DEPTH_8;
    CommonInterface::GetTranslateInputVideoChromaFormat(settings.nativeChromaFormat,
                                                        settings.nativeColorDepth, chroma, depth);
}

IpmxCommon::VideoTimingInfo_t VideoDecoder::GetVideoParams(const Settings_t& settings)
{
    IpmxCommon::VideoTimingInfo_t timing =
        IpmxCommon::GetVideoTimingInfo(settings.nativeFormat, settings.nativeTimingStd);
    VideoChromaFormat_e chroma;
    VideoColorDepth_e depth;
    GetTransportSampling(settings, chroma, depth);
    // Chroma sits in the low four bits and depth above them, so the sum can be split again only
    // while the chroma code is below 16. Chroma code 2 with depth code 1 gives 2 + 16 = 18.
    timing.pixelFormat = IpmxCommon::GetTranslateChromaFormatValue(chroma) +
                         static_cast<uint32_t>(IpmxCommon::GetTranslateColorDepth(depth)) * 16;
    return timing;
}

void VideoDecoder::FillOutputStatus(const Settings_t& settings, Status_t& status)
{
    status.outputFormat =
        CommonInterface::GetOutputFormat(settings.nativeFormat, settings.formatMode, settings.manualFormat);
    status.outputTimingStd =
        CommonInterface::GetOutputVideoTimingStd(settings.nativeTimingStd, settings.formatMode);
    status.outputChromaFormat = CommonInterface::GetOutputChromaFormat(
        settings.nativeChromaFormat, settings.colorMode, settings.outputChromaFormat);
    status.outputColorDepth = CommonInterface::GetOutputColorDepth(
        settings.nativeColorDepth, settings.colorMode, settings.outputColorDepth);
    // The converted pair takes the same colour mode and output choices as the pair above; only the
    // input differs, the transport's sampling in place of the native one.
    VideoChromaFormat_e transportChroma;
    VideoColorDepth_e transportDepth;
    GetTransportSampling(settings, transportChroma, transportDepth);
    status.convertOutputChromaFormat = CommonInterface::GetOutputChromaFormat(
        transportChroma, settings.colorMode, settings.outputChromaFormat);
    status.convertOutputColorDepth =
        CommonInterface::GetOutputColorDepth(transportDepth, settings.colorMode, settings.outputColorDepth);
}
