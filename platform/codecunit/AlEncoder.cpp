/*
 * Offers the encoding channel through plain functions on a handle, which points to the channel
 * object itself. Creation checks and corrects a copy of the settings, starts the channel and
 * passes ownership to the caller, who ends it with AL_Encoder_Destroy. The other functions guard
 * against null and forward to the channel.
 */
#include "codecunit/AlEncoder.h"

#include <memory>

#include <log4cpp/Category.hh>

#include "codecunit/CEncoderChannel.h"
#include "codecunit/CodecUnitFailures.h"
#include "codecunit/EncSettingsRules.h"

// Gives the type that the header only declares a definition, so callers see an opaque handle. It
// adds no members and inherits the constructors.
struct AL_TEncoder : CodecUnit::CEncoderChannel
{
    using CodecUnit::CEncoderChannel::CEncoderChannel;
};

namespace
{

log4cpp::Category& EncoderLog()
{
    return log4cpp::Category::getInstance("qvl.codecunit.AlEncoder");
}

}  // namespace

// The handle is cleared before the remaining checks, so each later failure leaves it null.
// Scheduler and allocator are only tested for presence, not handed to the channel.
AL_ERR AL_Encoder_Create(AL_HEncoder* encoder, AL_IEncScheduler* scheduler, AL_TAllocator* allocator,
                         const AL_TEncSettings* settings, AL_CB_EndEncoding callback)
{
    if (encoder == nullptr)
    {
        EncoderLog().error("AL_Encoder_Create(): nowhere to put the handle");
        return AL_ERR_REQUEST_MALFORMED;
    }
    *encoder = nullptr;
    int64_t injected = 0;
    if (CodecUnitFailures::IsOn(CodecUnitFailures::ENCODER_CREATE, injected))
    {
        EncoderLog().error("AL_Encoder_Create(): failure switch on, 0x%llX",
                           static_cast<unsigned long long>(injected));
        return static_cast<AL_ERR>(injected);
    }
    if (scheduler == nullptr || allocator == nullptr)
    {
        EncoderLog().error("AL_Encoder_Create(): no scheduler or no allocator");
        return AL_ERR_NO_DEVICE;
    }
    if (settings == nullptr || callback.func == nullptr)
    {
        EncoderLog().error("AL_Encoder_Create(): no settings or no callback");
        return AL_ERR_REQUEST_MALFORMED;
    }
    // Corrections go into this copy: the caller's settings stay unchanged, and the channel is
    // built from the corrected ones.
    AL_TEncSettings checked = *settings;
    AL_TEncChanParam& channel = checked.tChParam[0];
    const uint32_t format = channel.ePicFormat;
    const TFourCC fourCC = AL_GetFourCC(
        AL_EncGetSrcPicFormat(AL_GET_CHROMA_MODE(format), AL_GET_BITDEPTH_LUMA(format), AL_FB_RASTER, false));
    // Reconciling runs only on settings without errors. Corrections alone do not fail the
    // creation, only a negative result does; with a null stream the findings go to the log.
    if (CodecUnit::CountEncSettingsErrors(channel, nullptr) != 0 ||
        CodecUnit::ReconcileEncSettings(channel, fourCC, nullptr) < 0)
    {
        EncoderLog().error("AL_Encoder_Create(): the settings do not pass the checks");
        return AL_ERR_REQUEST_MALFORMED;
    }
    auto created = std::make_unique<AL_TEncoder>(checked, callback);
    const AL_ERR error = created->Start();
    // Returning here destroys the channel through its unique_ptr.
    if (AL_IS_ERROR_CODE(error))
    {
        return error;
    }
    *encoder = created.release();
    return error;
}

void AL_Encoder_Destroy(AL_HEncoder encoder)
{
    delete encoder;
}

bool AL_Encoder_Process(AL_HEncoder encoder, AL_TBuffer* source, AL_TBuffer* qpTable)
{
    // A null source is let through, since it requests a flush.
    if (encoder == nullptr || qpTable != nullptr)
    {
        EncoderLog().error("AL_Encoder_Process(): no encoder, or a QP table (not offered)");
        return false;
    }
    return encoder->Process(source);
}

bool AL_Encoder_PutStreamBuffer(AL_HEncoder encoder, AL_TBuffer* stream)
{
    return encoder != nullptr && encoder->PutStreamBuffer(stream);
}

bool AL_Encoder_SetHDRSEIs(AL_HEncoder encoder, const AL_t_HDRSEIs* seis)
{
    if (encoder == nullptr || seis == nullptr)
    {
        return false;
    }
    encoder->SetHdrSeis(*seis);
    return true;
}

bool AL_Encoder_RestartGop(AL_HEncoder encoder)
{
    if (encoder == nullptr)
    {
        return false;
    }
    encoder->RestartGop();
    return true;
}

AL_ERR AL_Encoder_GetLastError(AL_HEncoder encoder)
{
    // A null handle yields an error code, so it cannot be mistaken for a picture that went well.
    return encoder == nullptr ? AL_ERR_REQUEST_MALFORMED : encoder->LastError();
}
