#pragma once
// The conversion between the FPGA's signed 32-bit samples and the media framework's float ones,
// channel by channel with libswresample (scaling by 2^31 each way, rounded and saturated towards
// the integers): the one conversion of the PCM capture and the PCM playback. A block in either
// form is a planar Cmf::Sound; the integer form keeps its words bit for bit in the float slots.
//
// A fresh resampler per block, as it holds nothing between blocks at the same rate. Stateless
// otherwise and callable from any thread; reports nothing itself: the caller logs a failure.

#include "cmf/Sound.h"

class PcmSampleConverter
{
public:
    enum Direction_e
    {
        INT32_TO_FLOAT,
        FLOAT_TO_INT32,
    };

    PcmSampleConverter() = delete;

    // The converted block: same description and sample count, PTS less the resampler's delay
    // in 90 kHz ticks. Invalid when the input is, or when no resampler can be made.
    static Cmf::Sound Convert(const Cmf::Sound& sound, Direction_e direction);
};
