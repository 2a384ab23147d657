/*
 * Static helpers through which tests drive and inspect the decode controller and the H.264/H.265
 * decoder from inside. One peer swaps the controller's decoders and runs its update and status
 * steps directly; the other copies the decoder's applied state and edits its pending settings,
 * taking the decoder's own mutexes where it touches shared variables.
 */
#pragma once
// Test access to the decoder controller's map and to the H.264/H.265 decoder's chain state.

#include <memory>
#include <vector>

#include "codec/AvcHevcDecoder.h"
#include "codec/DecoderController.h"

class DecoderControllerTestPeer
{
public:
    // Puts the given decoders (AV group = index) in place of the built ones.
    static void ReplaceDecoders(DecoderController& controller,
                                const std::vector<std::shared_ptr<VideoDecoder>>& decoders)
    {
        // Drops the map's references, so a built decoder that nobody else holds is destroyed here,
        // on the caller's thread.
        controller.m_Decoders.clear();
        for (size_t group = 0; group < decoders.size(); ++group)
        {
            controller.m_Decoders[static_cast<AVGroup_e>(group)] = decoders[group];
        }
    }
    static std::shared_ptr<VideoDecoder> Decoder(DecoderController& controller, AVGroup_e group)
    {
        // Null when the group has no decoder.
        return controller.GetDecoder(group);
    }
    static void ApplyUpdates(DecoderController& controller) { controller.ApplyUpdates(); }
    static void UpdateStatus(DecoderController& controller) { controller.UpdateStatus(); }
};

class AvcHevcDecoderTestPeer
{
public:
    struct Chain_t
    {
        bool inputStarted;
        bool codecStarted;
        bool decoderExists;
        uint32_t sinkBufNum;
        uint32_t latencyMode;
        uint32_t cachingMs;
        bool splitInput;
        bool assembleNalu;
        int32_t fifoLow;
        int32_t fifoHigh;
    };

    // The lock is held while the result is filled, so the fields belong to one moment. The
    // initialiser follows the order of Chain_t's members; change both together.
    static Chain_t Chain(AvcHevcDecoder& decoder)
    {
        XP::CMutex::CLock lock(decoder.m_CodecMutex);
        const AvcHevcDecoder::Vars_t& a = decoder.m_Applied;
        return {decoder.m_InputStarted, decoder.m_CodecStarted, decoder.m_Decoder != nullptr,
                a.decoder.sinkBufNum,   a.decoder.latencyMode,  a.decoder.cachingMs,
                a.decoder.splitInput,   a.input.assembleNalu,   a.output.fifoLow,
                a.output.fifoHigh};
    }
    static bool ParserToldRefused(AvcHevcDecoder& decoder) { return decoder.m_Parser.IsStreamInfoRefused(); }
    static uint32_t HiddenPictures(AvcHevcDecoder& decoder)
    {
        return decoder.m_Output.GetIgnoreFrameNumber();
    }
    static void SetRecordPath(AvcHevcDecoder& decoder, const std::string& path)
    {
        // Changes the pending settings, not m_Applied, and raises the changed flag under the same
        // lock.
        XP::CMutex::CLock lock(decoder.m_ConfigMutex);
        decoder.m_Vars.recordPath = path;
        decoder.m_VarsChanged = true;
    }
};
