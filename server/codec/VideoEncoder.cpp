/*
 * Writes an encoder status record as one line of text, with profile, level and sublevel in quotes
 * so that an empty name still shows.
 */
#include "codec/VideoEncoder.h"

#include <ostream>

void PrintTo(const VideoEncoder::Status_t& s, std::ostream* os)
{
    *os << "{status " << s.status << ", in " << s.inBitrate << ", out " << s.outBitrate << ", format "
        << s.outputFormat << ", standard " << s.outputTimingStd << ", chroma " << s.outputChromaFormat
        << ", depth " << s.outputColorDepth << ", profile \"" << s.outputProfile << "\", level \""
        << s.outputLevel << "\", sublevel \"" << s.outputSublevel << "\", clock " << s.outputMeasuredClock
        << "}";
}
