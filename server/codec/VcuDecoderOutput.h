#pragma once
// Shows the codec unit's decoded pictures through the FPGA frame reader, which reads each
// picture straight from the decoder's frame buffer: per picture the reader gets the plane
// addresses and the time stamp, never the picture data. The first picture of a new format
// sets the reader up (format, stride, size, 4:2:0 to 4:2:2 conversion for the 4:2:0 memory
// formats, read delays, FIFO levels) and starts it. The reader's output stays off for a number
// of pictures after each Start (135, or what Configure or SetIgnoreFrameNumber gives) and then
// comes on; a later format change sets the reader up again without restarting that count.
//
// What never happens: a picture that is not a codec-unit picture (VcuPictureInfo_t) reaches
// the reader; no reference to a picture is kept after ReceivePicture returns; the constructor
// and the destructor touch no register.
//
// Threads: ReceivePicture and SetIgnoreFrameNumber run on the codec unit's threads, Configure,
// Start, Stop and the owner's SetIgnoreFrameNumber on the owner's. The hidden-picture counter
// and number are one atomic pair, so ReceivePicture sees either the old or the new pair whole.
// Configure and Start come while no picture arrives (before the decoder exists).
//
// Errors: none returned; warnings in "qvl.vcudecout".

#include <atomic>
#include <cstdint>

#include "cmf/Picture.h"
#include "cmf/PictureInfo.h"
#include "codec/FrmBufWrapper.h"
#include "xp/CSemaphore.h"

namespace log4cpp
{
class Category;
}

struct VcuDecodeOutputConfig_t
{
    uint32_t logFreq = 0;                   // a debug line every N-th picture; 0: none
    uint32_t logLocalTimestampEnable = 2;   // 1: the reader gets the local 90 kHz time
    uint32_t logDelayTarget = 0;            // µs; 0: no delay check
    uint32_t logDelayTolerance = 0;         // µs around the target
    uint32_t logFrameIntvMaxTolerance = 0;  // µs between pictures; 0: no check
    int32_t delay1 = -1;                    // reader read delay 1, µs; -1: DEFAULT_DELAY1_US
    int32_t delay2 = -1;                    // reader read delay 2, µs; -1: DEFAULT_DELAY2_US
    int32_t fifoLow = 0;                    // low byte used
    int32_t fifoHigh = 1;                   // low byte used
    bool bFrames = false;                   // the stream's B-frame flag; not used here
    bool ignoreByFrameRate = false;         // Configure sets the hidden pictures from the rate
    uint64_t frameRateNum = 0;
    uint64_t frameRateDen = 1;
};

class VcuDecoderOutput
{
public:
    static constexpr uint32_t DEFAULT_DELAY1_US = 10000;
    static constexpr uint32_t DEFAULT_DELAY2_US = 2000;
    // Pictures kept hidden after Start, and by the frame-rate rule when the rate is unknown.
    static constexpr uint32_t START_HIDDEN_PICTURES = 135;
    static constexpr uint32_t UNKNOWN_RATE_HIDDEN_PICTURES = 78;
    static constexpr uint32_t STOP_WAIT_MS = 10;

    VcuDecoderOutput();
    ~VcuDecoderOutput();
    VcuDecoderOutput(const VcuDecoderOutput&) = delete;
    VcuDecoderOutput& operator=(const VcuDecoderOutput&) = delete;

    void Configure(const VcuDecodeOutputConfig_t& config);
    // Forgets the format (the next picture sets the reader up) and hides the next 135.
    void Start();
    // Disables the reader's output and waits at most STOP_WAIT_MS for the next picture call.
    void Stop();
    // The output comes on at the n-th picture from now; an output already on stays on.
    void SetIgnoreFrameNumber(unsigned n);
    void ReceivePicture(const Cmf::Picture& picture);

    // The hidden-picture number in force (for the owner's status).
    uint32_t GetIgnoreFrameNumber() const;

private:
    static uint64_t Pair(uint32_t counter, uint32_t number) { return uint64_t{number} << 32 | counter; }

    FrmBufWrapper m_Reader;
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_StopRequested{false};
    XP::CSemaphore m_StopDone{0};
    // ReceivePicture's thread only (Start resets it while no picture arrives).
    Cmf::PictureInfo_t m_Format;
    uint32_t m_PictureCount = 0;
    // Configure's, read by ReceivePicture.
    uint32_t m_LogFreq = 0;
    uint32_t m_LocalTimestamp = 2;
    uint32_t m_DelayTarget = 0;
    uint32_t m_DelayTolerance = 0;
    uint32_t m_IntervalTolerance = 0;
    // Hidden-picture counter (low word) and number (high word).
    std::atomic<uint64_t> m_Hidden{0};
    uint32_t m_Delay1Us = 0;
    uint32_t m_Delay2Us = 0;
    uint8_t m_FifoLow = 0;
    uint8_t m_FifoHigh = 1;
    log4cpp::Category& m_Log;
};
