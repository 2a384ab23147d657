#include "codec/VideoDecoder.h"

#include <ostream>

void PrintTo(const VideoDecoder::Status_t& s, std::ostream* os)
{
    *os << "{" << s.width << "x" << s.height << ", scan " << s.scanType << ", rate " << s.frameRate
        << ", chroma " << s.chromaFormat << ", depth " << s.colorDepth << ", status " << s.status
        << ", output format " << s.outputFormat << ", standard " << s.outputTimingStd << ", chroma "
        << s.outputChromaFormat << ", depth " << s.outputColorDepth << ", converted chroma "
        << s.convertOutputChromaFormat << ", depth " << s.convertOutputColorDepth << ", codec " << s.codec
        << ", in " << s.inBitrate << ", out " << s.outBitrate << "}";
}
