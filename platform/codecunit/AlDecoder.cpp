/*
 * Puts a plain function interface in front of the decoder channel: it checks settings, creates and
 * starts a channel, and forwards stream buffers, flushes, display buffers and error queries to it.
 * The two settings checks can be called on their own, and AL_Decoder_Create runs the same helpers
 * again on a private copy, so a caller who skipped them is still held to the rules. Failure
 * switches are read before the real checks and replace their result. Null handles are handled
 * here, before the channel is reached.
 */
#include "codecunit/AlDecoder.h"

#include <memory>

#include <log4cpp/Category.hh>

#include "codecunit/CDecoderChannel.h"
#include "codecunit/CodecUnitFailures.h"

// Gives the opaque handle type of the header a body: the channel itself, with its constructors
// inherited. A handle therefore points straight at the channel, and calls need no lookup.
struct AL_TDecoder : CodecUnit::CDecoderChannel
{
    using CodecUnit::CDecoderChannel::CDecoderChannel;
};

namespace
{

log4cpp::Category& DecoderLog()
{
    return log4cpp::Category::getInstance("qvl.codecunit.AlDecoder");
}

// One finding: a line to the caller's stream (the system passes stdout) and to the log.
void Report(FILE* out, const char* function, const char* line, int& count)
{
    // The log line names the function that found the problem; the caller's stream gets the bare
    // text.
    DecoderLog().warn("%s: %s", function, line);
    if (out != nullptr)
    {
        std::fputs(line, out);
        std::fputc('\n', out);
    }
    ++count;
}

// The checks are independent, so one call reports several findings, but each group counts once: an
// unknown codec with a negative width gives 2, while an unknown decoding unit together with an
// unknown DPB mode gives 1.
int CountErrors(const AL_TDecSettings& s, FILE* out)
{
    constexpr const char* FUNCTION = "AL_DecSettings_CheckValidity";
    int count = 0;
    if (s.eCodec != AL_CODEC_AVC && s.eCodec != AL_CODEC_HEVC)
    {
        Report(out, FUNCTION, "the codec is neither H.264 nor H.265", count);
    }
    if (s.eInputMode != AL_DEC_UNSPLIT_INPUT && s.eInputMode != AL_DEC_SPLIT_INPUT)
    {
        Report(out, FUNCTION, "the input mode is neither a byte stream nor access units", count);
    }
    if ((s.eDecUnit != AL_AU_UNIT && s.eDecUnit != AL_VCL_NAL_UNIT) ||
        (s.eDpbMode != AL_DPB_NORMAL && s.eDpbMode != AL_DPB_NO_REORDERING))
    {
        Report(out, FUNCTION, "unknown decoding unit or DPB mode", count);
    }
    if (s.eFBStorageMode != AL_FB_RASTER || s.bFrameBufferCompression)
    {
        Report(out, FUNCTION, "frame buffers are raster and uncompressed on this codec unit", count);
    }
    const AL_TStreamSettings& stream = s.tStream;
    // A zero size and a bit depth of 0 pass, since the defaults leave the stream undescribed.
    if (stream.tDim.iWidth < 0 || stream.tDim.iHeight < 0 ||
        (stream.eChroma != AL_CHROMA_4_2_0 && stream.eChroma != AL_CHROMA_4_2_2) ||
        (stream.iBitDepth != 0 && stream.iBitDepth != 8 && stream.iBitDepth != 10))
    {
        Report(out, FUNCTION,
               "stream settings: a negative size, a sampling other than 4:2:0 and 4:2:2, or a bit depth "
               "other than 8 and 10",
               count);
    }
    return count;
}

int Reconcile(AL_TDecSettings& s, FILE* out)
{
    constexpr const char* FUNCTION = "AL_DecSettings_CheckCoherency";
    int count = 0;
    // The fatal combination is tested before anything is corrected, so a result of -1 leaves the
    // settings as they were.
    if (s.eDecUnit == AL_VCL_NAL_UNIT && s.eDpbMode == AL_DPB_NORMAL)
    {
        Report(out, FUNCTION, "decoding by VCL NAL unit needs a DPB without reordering", count);
        return -1;
    }
    // Both flags are cleared together and count as one correction. With both set and a normal DPB
    // the first call returns 1, and a second call on the same settings returns 0.
    if ((s.bLowLat || s.bEarlyCallback) && s.eDpbMode != AL_DPB_NO_REORDERING)
    {
        Report(out, FUNCTION, "low latency and the early callback need a DPB without reordering: both off",
               count);
        s.bLowLat = false;
        s.bEarlyCallback = false;
    }
    return count;
}

}  // namespace

void AL_DecSettings_SetDefaults(AL_TDecSettings* settings)
{
    if (settings != nullptr)
    {
        *settings = AL_TDecSettings();
    }
}

int AL_DecSettings_CheckValidity(AL_TDecSettings* settings, FILE* out)
{
    int64_t injected = 0;
    if (CodecUnitFailures::IsOn(CodecUnitFailures::DEC_SETTINGS_VALIDITY, injected))
    {
        DecoderLog().warn("AL_DecSettings_CheckValidity(): failure switch on, %lld errors",
                          static_cast<long long>(injected));
        // The switch's value stands in for the count, and the settings are not looked at.
        return static_cast<int>(injected);
    }
    // Missing settings count as one error, so a caller testing for a non-zero result stops here
    // too.
    return settings == nullptr ? 1 : CountErrors(*settings, out);
}

int AL_DecSettings_CheckCoherency(AL_TDecSettings* settings, FILE* out)
{
    int64_t injected = 0;
    if (CodecUnitFailures::IsOn(CodecUnitFailures::DEC_SETTINGS_COHERENCY, injected))
    {
        DecoderLog().warn("AL_DecSettings_CheckCoherency(): failure switch on, %lld",
                          static_cast<long long>(injected));
        return static_cast<int>(injected);
    }
    // Works on the caller's own settings, so corrections show there; missing settings give the
    // same -1 as the fatal case.
    return settings == nullptr ? -1 : Reconcile(*settings, out);
}

AL_ERR AL_Decoder_Create(AL_HDecoder* decoder, AL_IDecScheduler* scheduler, AL_TAllocator* allocator,
                         AL_TDecSettings* settings, AL_TDecCallBacks* callbacks)
{
    if (decoder == nullptr)
    {
        DecoderLog().error("AL_Decoder_Create(): nowhere to put the handle");
        return AL_ERR_REQUEST_MALFORMED;
    }
    *decoder = nullptr;
    int64_t injected = 0;
    if (CodecUnitFailures::IsOn(CodecUnitFailures::DECODER_CREATE, injected))
    {
        DecoderLog().error("AL_Decoder_Create(): failure switch on, 0x%llX",
                           static_cast<unsigned long long>(injected));
        // The handle was cleared above, so the caller gets the switch's code and no channel.
        return static_cast<AL_ERR>(injected);
    }
    if (scheduler == nullptr || allocator == nullptr)
    {
        DecoderLog().error("AL_Decoder_Create(): no scheduler or no allocator");
        return AL_ERR_NO_DEVICE;
    }
    if (settings == nullptr || callbacks == nullptr || callbacks->displayCB.func == nullptr)
    {
        DecoderLog().error("AL_Decoder_Create(): no settings or no display callback");
        return AL_ERR_REQUEST_MALFORMED;
    }
    // The copy keeps the caller's settings unchanged: corrections made by Reconcile reach the
    // channel only.
    AL_TDecSettings checked = *settings;
    // Validity errors refuse the channel, but a positive result of Reconcile means repaired
    // settings and is accepted. Without a stream, the findings go to the log alone.
    if (CountErrors(checked, nullptr) != 0 || Reconcile(checked, nullptr) < 0)
    {
        DecoderLog().error("AL_Decoder_Create(): the settings do not pass the checks");
        return AL_ERR_REQUEST_MALFORMED;
    }
    auto created = std::make_unique<AL_TDecoder>(checked, *callbacks);
    // Until Start has succeeded the unique_ptr owns the channel, so an error return destroys it
    // and the handle stays null.
    const AL_ERR error = created->Start();
    if (AL_IS_ERROR_CODE(error))
    {
        return error;
    }
    *decoder = created.release();
    // A code that does not count as an error, such as a warning, is passed on along with a usable
    // handle.
    return error;
}

void AL_Decoder_Destroy(AL_HDecoder decoder)
{
    // Deleting a null handle does nothing. The destructor must not run on the channel's own
    // thread, so callbacks may not call this.
    delete decoder;
}

bool AL_Decoder_PushStreamBuffer(AL_HDecoder decoder, AL_TBuffer* buffer, size_t size, uint8_t flags)
{
    if (decoder == nullptr)
    {
        DecoderLog().error("AL_Decoder_PushStreamBuffer(): no decoder");
        return false;
    }
    return decoder->Push(buffer, size, flags);
}

void AL_Decoder_Flush(AL_HDecoder decoder)
{
    if (decoder != nullptr)
    {
        decoder->Flush();
    }
}

void AL_Decoder_PutDisplayPicture(AL_HDecoder decoder, AL_TBuffer* frame)
{
    if (decoder != nullptr)
    {
        decoder->PutDisplayPicture(frame);
    }
}

AL_ERR AL_Decoder_GetFrameError(AL_HDecoder decoder, AL_TBuffer* frame)
{
    // A null handle is answered with an error code of its own; a null frame goes through to the
    // channel, which then gives its last error.
    return decoder == nullptr ? AL_ERR_REQUEST_MALFORMED : decoder->FrameError(frame);
}

int32_t AL_Decoder_GetMinPitch(int32_t width, uint8_t bitDepth, AL_EFbStorageMode storage)
{
    // Needs no decoder, so the pitch can be worked out before a channel exists, by the same rule
    // as the encoder's frames.
    return AL_EncGetMinPitch(width, bitDepth, storage);
}
