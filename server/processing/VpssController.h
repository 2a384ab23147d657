#pragma once
// The one programmer of the FPGA video-processing block's scaler: the scaler subsystem (through
// the video-processing layer, xilinx-vpss/), the crop window on its input, the mode switches
// (bypass, scale, crop and scale), the aspect region that places a scaled picture inside a
// larger output frame, and the owner "VpssController" of the shared frame-buffer switch 0x9A084.
// Callers describe what they want in one VpssConfig_t and call Configure.
//
// Construction registers the switch owner (flag off), puts the block into bypass and initialises
// the layer's instance. An instance that fails to initialise is logged once and kept unusable:
// every later Configure then skips the layer (streams, reset, start) with one log line, and
// still writes the region, mode and frame-buffer registers, so bypass keeps working.
// The destructor writes nothing: the scaler keeps its last configuration.
//
// Threads: no lock of its own; one thread at a time (the owner's). Every register access takes
// the FPGA window's lock on its own.

#include <cstdint>

#include "formats/IpmxCommon.h"
#include "processing/XilinxVideoInfo.h"
#include "xilinx-vpss/XVprocSs.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}
class IMemAdapter;

class VpssController : private XP::CUncopyable
{
public:
    enum VpssMode_e : uint32_t
    {
        VPSS_MODE_BYPASS = 0,
        VPSS_MODE_SCALE = 1,
        VPSS_MODE_CROP_SCALE = 2,
    };

    // The aspect region: the picture's size inside the output frame and the borders around it.
    struct RegionConfig_t
    {
        uint32_t enable = 2;  // 1 on, any other value off
        uint32_t width = 3840;
        uint32_t height = 2160;
        uint32_t left = 0;
        uint32_t right = 0;
        uint32_t top = 0;
        uint32_t bottom = 0;
    };

    // A scaler request; the initial values are the callers' common defaults.
    struct VpssConfig_t
    {
        uint32_t cropX = 0;
        uint32_t cropY = 0;
        uint32_t inputWidth = 3840;  // the whole input picture, or the crop window
        uint32_t inputHeight = 2160;
        uint32_t frameRate = VIDEO_FRAME_RATE_60;  // VideoFrameRate_e of both streams
        uint32_t chromaFormat = VIDEO_CHROMA_FORMAT_422;
        uint32_t outputWidth = 3840;
        uint32_t outputHeight = 2160;
        uint32_t outputFrameRate = VIDEO_FRAME_RATE_60;  // only compared with frameRate
        uint32_t outputScanType = VIDEO_SCAN_TYPE_PROGRESSIVE;
        uint32_t mode = VPSS_MODE_BYPASS;
        RegionConfig_t region;
    };

    static constexpr unsigned REG_CROP_ENABLE = 0x9A040;
    static constexpr unsigned REG_CROP_ORIGIN = 0x9A044;
    static constexpr unsigned REG_INPUT_SIZE = 0x9A048;
    static constexpr unsigned REG_SCALER_BYPASS = 0x9A080;
    static constexpr unsigned REG_FRAME_BUFFER_SWITCH = 0x9A084;
    static constexpr unsigned REG_CROP_SCALE = 0x9A08C;
    static constexpr unsigned REG_REGION_ENABLE = 0x9A0F0;
    static constexpr unsigned REG_REGION_SIZE = 0x9A0F4;
    static constexpr unsigned REG_REGION_LEFT_RIGHT = 0x9A0F8;
    static constexpr unsigned REG_REGION_TOP_BOTTOM = 0x9A0FC;
    static constexpr const char* SWITCH_OWNER = "VpssController";

    // window: the FPGA window of the block's own registers (the unit's is
    // FpgaMemAdapter::Instance()); it must outlive the controller.
    explicit VpssController(IMemAdapter& window);
    ~VpssController();

    // Initialises the layer's instance; false (logged) when there is no device or it refuses.
    [[nodiscard]] bool Init();
    // Reset and start, or stop, the scaler subsystem on the streams last set; Start is false
    // (logged) when the subsystem refuses them or the instance is unusable.
    [[nodiscard]] bool Start();
    void Stop();

    // Writes the three mode switches; a mode outside the enumeration writes nothing.
    void ConfigVpss(uint32_t mode);
    // Writes the region's size and borders, then its enable (1 only for enable 1).
    void ConfigAspectRatio(const RegionConfig_t& region);
    // The layer's stream for a picture: the registered mode's timing, or only the active size
    // for a picture without a standard mode. Always true.
    [[nodiscard]] bool GetStreamParam(const Fpga::XilinxVideoInfo_t& info, XVidC_VideoStream& stream);
    // Input stream and crop window (origin and size rounded down to multiples of 4).
    [[nodiscard]] bool UpdateInputParam(unsigned x, unsigned y, unsigned width, unsigned height,
                                        VideoFrameRate_e rate, VideoChromaFormat_e chroma);
    [[nodiscard]] bool UpdateOutputParam(unsigned width, unsigned height, VideoFrameRate_e rate,
                                         VideoScanType_e scan, VideoChromaFormat_e chroma);
    // The frame buffer is needed to crop, to place a scaled picture in a region, or to change
    // the frame rate.
    void ConfigFrameBuffer(const VpssConfig_t& config);
    // Stop, region, (input, output, reset and start unless bypass), mode, frame buffer. Always
    // true: a refused start is logged and the block's registers are written all the same.
    [[nodiscard]] bool Configure(const VpssConfig_t& config);

private:
    IMemAdapter& m_Window;
    log4cpp::Category& m_Log;
    friend class VpssControllerTestPeer;  // leaves the instance as a failed Init does

    XVprocSs m_Instance{};  // IsReady set only by a successful Init
};
