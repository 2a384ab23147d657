/*
 * Drives the video scaler together with the crop, region and mode registers around it.
 * Construction registers the video modes and the frame buffer switch, selects bypass, then
 * initialises the driver instance, whose IsReady field later decides whether the scaler may be
 * used. Configure is the main path: it stops the scaler, writes the aspect region, describes the
 * input and output streams and restarts the scaler, then sets the mode switches and the frame
 * buffer switch. Bypass skips the stream steps and leaves the scaler stopped.
 */
#include "processing/VpssController.h"

#include <cstring>

#include <log4cpp/Category.hh>

#include "drivers/FpgaMemAdapter.h"
#include "drivers/IMemAdapter.h"

namespace
{
struct ModeSwitches_t
{
    uint32_t cropEnable;
    uint32_t scalerBypass;
    uint32_t cropScale;
    const char* message;
};

// Indexed by the mode number in ConfigVpss, so the rows must stay in the order of the mode values,
// and a new mode needs its row here.
constexpr ModeSwitches_t kModes[] = {
    {0, 1, 0, "VPSS crop and scaler disable"},
    {0, 0, 0, "VPSS crop disable and scaler enable"},
    {1, 0, 1, "VPSS crop and scaler enable"},
};

// Clears the two lowest bits: 1290 becomes 1288, while 1260 stays as it is.
constexpr uint32_t RoundDown4(uint32_t value)
{
    return value & ~3U;
}

// Puts two 16-bit values into one register word: Pack(1920, 1080) is 0x04380780. Bits above the
// lower 16 of either value are lost.
constexpr uint32_t Pack(uint32_t low, uint32_t high)
{
    return (low & 0xFFFFU) | (high << 16);
}
}  // namespace

VpssController::VpssController(IMemAdapter& window)
    : m_Window(window), m_Log(log4cpp::Category::getInstance("quorvale.vpsscontroller"))
{
    // The layer looks modes up in the format model's rows; they must be there before the first
    // stream is described.
    static_cast<void>(Fpga::RegisterVideoModes());
    FpgaMemAdapter::Instance().RegisterCommonSwitchReg(REG_FRAME_BUFFER_SWITCH, SWITCH_OWNER, false);
    // Comes before Init, so the registers already select bypass if the driver cannot be
    // initialised.
    ConfigVpss(VPSS_MODE_BYPASS);
    // A failure is logged by Init and leaves the instance unusable; Configure copes.
    static_cast<void>(Init());
}

VpssController::~VpssController() = default;

bool VpssController::Init()
{
    // Zeroing clears IsReady, so the early return for a missing device leaves the instance marked
    // unusable.
    std::memset(&m_Instance, 0, sizeof(m_Instance));
    XVprocSs_Config* config = XVprocSs_LookupConfig(0);
    if (config == nullptr)
    {
        m_Log.error("Init: VPSS device not found (device 0)");
        return false;
    }
    const int status = XVprocSs_CfgInitialize(&m_Instance, config, config->BaseAddress);
    if (status != 0)
    {
        m_Log.error("Init: VPSS init failed (status %d)", status);
        // Cleared explicitly, because Start and Configure judge the instance by this field and not
        // by Init's result.
        m_Instance.IsReady = 0;
        return false;
    }
    return true;
}

bool VpssController::Start()
{
    if (m_Instance.IsReady == 0)
    {
        m_Log.error("Start: VPSS start failed (instance not initialised)");
        return false;
    }
    XVprocSs_Reset(&m_Instance);
    const int status = XVprocSs_SetSubsystemConfig(&m_Instance);
    if (status != 0)
    {
        m_Log.error("Start: VPSS start failed (status %d)", status);
        return false;
    }
    return true;
}

void VpssController::Stop()
{
    XVprocSs_Stop(&m_Instance);
}

void VpssController::ConfigVpss(uint32_t mode)
{
    // The mode is used as an array index below, so a number past the table must stop here; the
    // registers then keep their previous mode.
    if (mode >= std::size(kModes))
    {
        m_Log.warn("ConfigVpss: unknown mode %u, nothing written", mode);
        return;
    }
    const ModeSwitches_t& switches = kModes[mode];
    m_Window.Write(REG_CROP_ENABLE, switches.cropEnable);
    m_Window.Write(REG_SCALER_BYPASS, switches.scalerBypass);
    m_Window.Write(REG_CROP_SCALE, switches.cropScale);
    m_Log.debug("ConfigVpss: %s", switches.message);
}

void VpssController::ConfigAspectRatio(const RegionConfig_t& region)
{
    m_Log.debug("ConfigAspectRatio: enable:%u width:%u height:%u left:%u right:%u top:%u bottom:%u",
                region.enable, region.width, region.height, region.left, region.right, region.top,
                region.bottom);
    m_Window.Write(REG_REGION_SIZE, Pack(region.width, region.height));
    // The halves are swapped compared with the size register: right goes in the low half and left
    // in the high half, and likewise bottom low and top high.
    m_Window.Write(REG_REGION_LEFT_RIGHT, Pack(region.right, region.left));
    m_Window.Write(REG_REGION_TOP_BOTTOM, Pack(region.bottom, region.top));
    // Last: the block takes the region as a whole when it is switched on.
    m_Window.Write(REG_REGION_ENABLE, region.enable == 1 ? 1 : 0);
}

// Describes one side of the scaler for the driver. The stream must come in zeroed, because the
// non-standard case fills just the active size and leaves the other timing fields as they were.
// Colour depth and pixels per clock come from the driver's configuration, so Init must have
// succeeded for them to mean anything.
bool VpssController::GetStreamParam(const Fpga::XilinxVideoInfo_t& info, XVidC_VideoStream& stream)
{
    const uint8_t interlaced = info.interlaced ? 1 : 0;
    const XVidC_VideoMode id = XVidC_GetVideoModeId(info.width, info.height, info.frameRate, interlaced);
    // The timing is looked up only for a known mode. Cropped tiles can have sizes that match no
    // standard mode, so failing to find one is normal and logged at debug level.
    const XVidC_VideoTiming* timing = id == XVIDC_VM_NOT_SUPPORTED ? nullptr : XVidC_GetTimingInfo(id);
    if (timing == nullptr)
    {
        m_Log.debug("GetStreamParam: VPSS non-standard stream w: %d, h: %d, fps: %d, intf: %d",
                    static_cast<int>(info.width), static_cast<int>(info.height),
                    static_cast<int>(info.frameRate), static_cast<int>(interlaced));
        stream.Timing.HActive = static_cast<uint16_t>(info.width);
        stream.Timing.VActive = static_cast<uint16_t>(info.height);
    }
    else
    {
        std::memcpy(&stream.Timing, timing, sizeof(stream.Timing));
    }
    stream.ColorFormatId = info.colorFormat;
    stream.ColorDepth = m_Instance.Config.ColorDepth;
    stream.PixPerClk = m_Instance.Config.PixPerClock;
    stream.FrameRate = info.frameRate;
    stream.IsInterlaced = interlaced;
    stream.VmId = id;
    return true;
}

// Describes the input stream and sets the crop window. Origin and size are rounded down to
// multiples of 4, so a tile at x 1290 is taken from 1288. The stream is described as progressive.
bool VpssController::UpdateInputParam(unsigned x, unsigned y, unsigned width, unsigned height,
                                      VideoFrameRate_e rate, VideoChromaFormat_e chroma)
{
    const Fpga::XilinxVideoInfo_t info{RoundDown4(width), RoundDown4(height), Fpga::TranslateFrameRate(rate),
                                       Fpga::TranslateColorFormat(chroma), false};
    XVidC_VideoStream stream{};
    static_cast<void>(GetStreamParam(info, stream));
    XVprocSs_SetVidStreamIn(&m_Instance, &stream);
    m_Window.Write(REG_CROP_ORIGIN, Pack(RoundDown4(x), RoundDown4(y)));
    // Uses the same rounded size as the stream above, so that the crop block and the scaler agree
    // on how many pixels pass between them.
    m_Window.Write(REG_INPUT_SIZE, Pack(info.width, info.height));
    m_Log.debug("UpdateInputParam: VPSS input original values: x: %d, y: %d, w: %d, h: %d",
                static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height));
    m_Log.debug("UpdateInputParam: VPSS input adjusted values: x: %d, y: %d, w: %d, h: %d",
                static_cast<int>(RoundDown4(x)), static_cast<int>(RoundDown4(y)),
                static_cast<int>(info.width), static_cast<int>(info.height));
    return true;
}

// Unlike the input, the size is passed on without rounding, and the scan type can make the stream
// interlaced.
bool VpssController::UpdateOutputParam(unsigned width, unsigned height, VideoFrameRate_e rate,
                                       VideoScanType_e scan, VideoChromaFormat_e chroma)
{
    const Fpga::XilinxVideoInfo_t info{width, height, Fpga::TranslateFrameRate(rate),
                                       Fpga::TranslateColorFormat(chroma),
                                       scan == VIDEO_SCAN_TYPE_INTERLACED};
    XVidC_VideoStream stream{};
    static_cast<void>(GetStreamParam(info, stream));
    XVprocSs_SetVidStreamOut(&m_Instance, &stream);
    m_Log.debug("UpdateOutputParam: VPSS output w: %d, h: %d, fps: %d", static_cast<int>(width),
                static_cast<int>(height), static_cast<int>(info.frameRate));
    return true;
}

void VpssController::ConfigFrameBuffer(const VpssConfig_t& config)
{
    // The frame buffer is needed for a wall tile, for a picture placed in an aspect region, or
    // when the rates differ, such as a 60 Hz source on a 30 Hz panel. Scaling a whole picture at
    // an equal rate without a region runs without it.
    const bool needed = config.mode == VPSS_MODE_CROP_SCALE ||
                        (config.mode == VPSS_MODE_SCALE && config.region.enable == 1) ||
                        config.frameRate != config.outputFrameRate;
    FpgaMemAdapter::Instance().WriteCommonSwitchReg(REG_FRAME_BUFFER_SWITCH, SWITCH_OWNER, needed);
}

bool VpssController::Configure(const VpssConfig_t& config)
{
    const bool usable = m_Instance.IsReady != 0;
    // Stopped before the region and streams change, so they are not altered under a running
    // scaler. The check keeps the driver call away from an instance that was never initialised.
    if (usable)
    {
        XVprocSs_Stop(&m_Instance);
    }
    ConfigAspectRatio(config.region);
    // Bypass needs no scaler, so a failed Init matters, and is logged, only for the other modes.
    if (config.mode != VPSS_MODE_BYPASS && !usable)
    {
        m_Log.error("Configure: VPSS not initialised, scaler streams not set (mode %u)", config.mode);
    }
    else if (config.mode != VPSS_MODE_BYPASS)
    {
        const auto rate = static_cast<VideoFrameRate_e>(config.frameRate);
        const auto chroma = static_cast<VideoChromaFormat_e>(config.chromaFormat);
        static_cast<void>(UpdateInputParam(config.cropX, config.cropY, config.inputWidth, config.inputHeight,
                                           rate, chroma));
        // The scaler keeps the input's rate; a different output rate is the frame buffer's job.
        static_cast<void>(UpdateOutputParam(config.outputWidth, config.outputHeight, rate,
                                            static_cast<VideoScanType_e>(config.outputScanType), chroma));
        // The driver takes the new streams into use here, so both must have been set first; a
        // reset alone would not start the scaler again.
        XVprocSs_Reset(&m_Instance);
        const int status = XVprocSs_SetSubsystemConfig(&m_Instance);
        if (status != 0)
        {
            m_Log.error("Configure: VPSS start failed (status %d, %ux%u to %ux%u)", status, config.inputWidth,
                        config.inputHeight, config.outputWidth, config.outputHeight);
        }
    }
    // Written after the scaler has been set up, so the picture is routed through it only once its
    // streams are in place. In bypass mode this routes the picture around the scaler stopped
    // above.
    ConfigVpss(config.mode);
    ConfigFrameBuffer(config);
    return true;
}
