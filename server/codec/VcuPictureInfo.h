#pragma once
// The description of a hardware picture: a picture whose pixels stay in a buffer of the codec
// unit, so a Cmf::Picture hands a decoded (or captured) frame on without copying it. The FPGA's
// frame reader and writer take the plane addresses and pitches as they are.
//
// Ownership: the record holds one reference on the codec-unit buffer (vcuBuffer). When it was
// made by ConvertVcuFrameToHwPicture the reference is dropped with AL_Buffer_Unref, so the
// buffer goes back to its pool when the last copy of the picture (and so of this record) is
// released. The record itself is shared by every copy of the picture.
//
// A value record; the buffer's bytes are its holder's (see AlBuffer.h for its thread rules).

#include <array>
#include <cstdint>
#include <memory>

#include "cmf/PictureInfo.h"

struct AL_TBuffer;

struct VcuPictureInfo_t : public Cmf::PictureInfo_t
{
    static constexpr size_t PLANES = 3;

    std::shared_ptr<AL_TBuffer> vcuBuffer;
    // Physical addresses of the luma plane, the interleaved chroma plane and an unused third
    // plane (0).
    std::array<uint32_t, PLANES> planeAddress{};
    // Their pitches in bytes.
    std::array<uint32_t, PLANES> planePitch{};
    // When the frame was captured: the FPGA's frame time, its 90 kHz stamp and the local
    // capture instant in 27 MHz ticks; 0 for a decoded frame.
    uint32_t captureSeconds = 0;
    uint32_t captureNanoseconds = 0;
    uint32_t capture90k = 0;
    uint64_t capture27M = 0;
    // FourCC and DMA file descriptor of the buffer, for the frame-buffer synchronisation
    // channel; 0 when not set.
    uint32_t fourCC = 0;
    int32_t dmaFd = 0;
};
