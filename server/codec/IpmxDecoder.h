#pragma once
// The JPEG XS decoder of a receiver (AV group 0): a thin front end over the FPGA's JPEG XS
// decoder core (TicoxsDecoder) and the IPMX engine's JPEG XS video parameters. The stream reaches
// the core inside the FPGA; the software never touches picture data.
//
// The VideoDecoder contract, with these effects on the hardware:
// - CommitConfig, after a change: enabled, it writes the native format's timing record to the
//   JPEG XS video parameters and runs ResetDecoder; disabled, it only resets the core (Stop).
// - Stop pulses the core's resets (300 ms, blocking); the core is not stopped through the library.
// - ResetDecoder runs Stop, then stops, configures and starts the core for the native format.
// - SetState only stores and marks, like the other setters.
// GetStatus remembers the core's error count between calls: a count that moved since the last
// call reports the decoder as not decoding even while the core is locked.
//
// A core that refuses its configuration is logged; the decoder controller's lock monitor resets a
// decoder that keeps reporting status 2.
//
// Threads: every operation on the main schedule's thread, through the decoder controller; no lock
// of its own. Each register access is locked by the FPGA window. Construction and destruction
// touch no register.

#include <cstdint>

#include "codec/TicoxsDecoder.h"
#include "codec/VideoDecoder.h"
#include "drivers/FpgaMemAdapter.h"

class IpmxFpgaHal;
namespace log4cpp
{
class Category;
}

class IpmxDecoder : public VideoDecoder
{
public:
    // The core's settings the front end always passes (their meaning is the core library's).
    static constexpr uint8_t CORE_FIRST_SETTING = 0;
    static constexpr uint16_t CORE_SECOND_SETTING = 0;
    static constexpr uint8_t CORE_THIRD_SETTING = 11;

    // The driver is the decoder controller's; coreWindow is the window the core's reset and status
    // registers are reached through. Both must outlive the decoder.
    explicit IpmxDecoder(IpmxFpgaHal& hal, IMemAdapter& coreWindow = FpgaMemAdapter::Instance());
    ~IpmxDecoder() override;

    void Stop() override;
    void SetState(bool enabled) override;
    bool GetState() override;
    void SetNativeChromaFormat(VideoChromaFormat_e chroma) override;
    void SetNativeColorDepth(VideoColorDepth_e depth) override;
    void SetColorMode(VideoColorMode_e mode) override;
    void SetChromaFormat(VideoChromaFormat_e chroma) override;
    void SetColorDepth(VideoColorDepth_e depth) override;
    void SetNativeFormat(DisplayType_e format) override;
    void SetNativeTimingStd(VideoTimingStandard_e standard) override;
    void SetFormatMode(ModeAutoManual_e mode) override;
    void SetManualFormat(DisplayType_e format) override;
    void GetStatus(Status_t& status) override;
    void CommitConfig() override;
    void ResetDecoder() override;

private:
    template <typename T>
    void Store(T& member, T value);
    IpmxFpgaHal* m_Hal;
    TicoxsDecoder m_Core;
    bool m_Enabled = false;
    Settings_t m_Settings;
    bool m_Changed = false;
    uint32_t m_LastErrorCount = 0;
    log4cpp::Category& m_Log;
};
