#pragma once
// The FPGA's MIPI receive and transmit blocks between the HDMI/USB-C receiver chip, the
// FPGA and the HDMI transmitter side: open/close, the transmitted picture's data type,
// blanking and size, the bypass that loops the received picture to the transmitter, black
// frames, the MIPI reset (with the receiver chip's reset line) and the receiver chip's input.
//
// Bypass and black-frame bits share the control register 0x90198, which the HDMI input and
// the processing controller both change: every change of that register runs under
// m_ControlLock, so neither side loses the other's bit whatever threads they run on.

#include <cstdint>

#include "drivers/IMemAdapter.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "formats/UnitTypes.h"
#include "xp/CMutex.h"

class GpioController;
class Lt8668sxControlHal;

namespace log4cpp
{
class Category;
}

class MipiControlHal
{
public:
    enum ByPass_e : int32_t
    {
        BYPASS_OFF = 0,
        BYPASS_ON = 1,
    };

    enum OutputBlackFrame_e : int32_t
    {
        OUTPUT_BLACK_FRAME_NONE = 0,
        OUTPUT_BLACK_FRAME_BLACK = 1,
    };

    // An index into the MIPI data-type table, 0 to 11.
    enum ColorSpace_e : int32_t
    {
        COLOR_SPACE_FIRST = 0,
        COLOR_SPACE_LAST = 11,
    };

    static constexpr unsigned RECEIVER_RESET_MIO = 0;

    MipiControlHal(IMemAdapter& adapter, GpioController& gpio, Lt8668sxControlHal& receiver);

    void OpenMipiRx();
    void CloseMipiRx();
    void OpenMipiTx();
    void CloseMipiTx();

    // Input type 0 is refused with a warning, before any write.
    void SetMipiRx(DisplayType_e format, InputType_e input, Enable_e loopThrough, VideoChromaFormat_e chroma,
                   VideoColorDepth_e depth, VideoTimingStandard_e std);
    void SetLoopBack(DisplayType_e format, InputType_e input, VideoChromaFormat_e chroma,
                     VideoColorDepth_e depth, VideoTimingStandard_e std);
    void SetMipiTx(DisplayType_e format, VideoChromaFormat_e chroma, VideoColorDepth_e depth,
                   VideoTimingStandard_e std);

    // A value other than 0 and 1 clears the whole control register.
    void SetByPass(ByPass_e bypass);
    // Frame 1 sets bit 1 (flag) or bit 2 (no flag); frame 0 clears both; any other value
    // clears the whole control register.
    void SetBlackFrame(OutputBlackFrame_e frame, bool flag);

    // Holds both MIPI resets and then the receiver chip's reset; about 200 ms on the XP clock.
    void ResetMipiRxTx();

    unsigned GetMipiPort0VideoFormat();
    unsigned GetMipiPort1VideoFormat();
    void RestoreLt8668sxConfig(InputType_e input, VideoChromaFormat_e chroma, VideoColorDepth_e depth);
    void InitInput(InputType_e input, AudioMode_e audioMode);
    unsigned GetMipiTxReady();
    // 1 when both transmit port status words are non-zero, else 2.
    unsigned GetMipiTxPortStatus();

    // Outside the table (chroma above 4, depth above 3, or negative) gives the entry of an
    // unset chroma format and depth, with a warning.
    ColorSpace_e GetTranslateColorSpace(VideoChromaFormat_e chroma, VideoColorDepth_e depth);
    // The first two arguments are not used.
    void SetVideoFormat(unsigned unused1, unsigned unused2, ColorSpace_e space);

    // MIPI data type of a colour space; 0 outside the table.
    static unsigned GetDataType(ColorSpace_e space);

private:
    struct Geometry_t
    {
        unsigned size;      // width | height << 16
        unsigned blanking;  // horizontal | vertical << 16
        unsigned dataType;
    };
    Geometry_t LookUp(DisplayType_e format, VideoChromaFormat_e chroma, VideoColorDepth_e depth,
                      VideoTimingStandard_e std);
    void WriteControl(unsigned value);

    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
    [[maybe_unused]] GpioController& m_Gpio;
    Lt8668sxControlHal& m_Receiver;
    XP::CMutex m_ControlLock;
};
