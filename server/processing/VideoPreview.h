#pragma once
// The video preview: a small JPEG picture of the current video, "videopreview.jpeg" in
// "/rfs/active/preview/", refreshed about every UPDATE_INTERVAL ms while a client has it enabled,
// and whether a picture can be taken at all. It owns the data-model list "VideoPreview" (".1",
// row ".1"): clients choose the state, the picture's size and how it follows the input's aspect
// ratio; the unit publishes videopreviewStatus (the watched input status: 1 when a picture can be
// taken).
//
// One refresh, on the thread "QVL-Preview": a frame of the FPGA's thumbnail path (PreviewCapturer),
// scaled by the media framework's "ffmpeg" picture scaler to the requested size, made one JPEG by
// a Cmf::VideoEncodeChain, written to "videopreview.temp" (made new each time: a name found there,
// a planted link included, is removed, never followed) and renamed over the preview file, so a
// reader always finds a whole picture. A change of the input status costs one refresh: the
// first refresh after it only waits, the next publishes the status; no frame is requested while
// the status is not 1. Format and size changes apply at the next refresh that finds the input
// OK.
//
// The input selection controller owns it and builds it with the data engine only, in both unit
// modes. Without the "ffmpeg" scaler plug-in the preview makes no pictures (logged once) but
// still publishes the status.
//
// Threads: HandleEvent on the engine's delivery thread; after construction everything else runs
// on "QVL-Preview" (WritePicture too: the scaler and the chain deliver on the thread that feeds
// them). The picture info is guarded by m_PictureMutex, the output info by m_OutputMutex, never
// both at once; the flags, the state and the input status that HandleEvent writes for the thread
// are atomics. The thread publishes between CSF::CDataEngine::AttachThread and DetachThread.
// Destruction cancels the thread first (the refresh in progress finishes); a state notice that
// comes meanwhile no longer starts it.
//
// Errors: refused tables and writes are logged by the engine; a failed refresh is logged (once
// per run where it would repeat) and the next refresh tries again.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmf/PictureInfo.h"
#include "cmf/PictureScaler.h"
#include "cmf/VideoAccessUnit.h"
#include "cmf_ffmpeg/VideoEncodeChain.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/IpmxCommon.h"
#include "formats/UnitTypes.h"
#include "processing/PreviewCapturer.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CServerDataEngine;
}
namespace log4cpp
{
class Category;
}

class VideoPreview : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static const std::string DIR_PATH;
    static constexpr uint32_t UPDATE_INTERVAL = 3000;
    static constexpr uint64_t DEFAULT_PIC_INFO_WIDTH = 3840;
    static constexpr uint64_t DEFAULT_PIC_INFO_HEIGHT = 2160;
    static constexpr int32_t DEFAULT_PIC_INFO_FORMAT = Cmf::PictureInfo_t::PIXEL_FORMAT_I422;

    // How the output size follows the input: 1 keeps the width, 2 keeps the height, any other
    // value uses both configured values.
    enum PreviewAspectLock_e : uint32_t
    {
        PREVIEW_ASPECT_LOCK_WIDTH = 1,
        PREVIEW_ASPECT_LOCK_HEIGHT = 2,
    };

    struct PreviewOutInfo_t
    {
        uint32_t aspectLock = PREVIEW_ASPECT_LOCK_WIDTH;
        uint64_t width = 0;
        uint64_t height = 0;
        int32_t pixelFormat = Cmf::PictureInfo_t::PIXEL_FORMAT_NONE;
        bool formatFlag = false;
    };

    explicit VideoPreview(CSF::CServerDataEngine& engine);
    ~VideoPreview() override;

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // The capture thread's body: one refresh, then UPDATE_INTERVAL of sleep. Always true.
    bool EncodePicture();

    // Steps of a refresh and their parts, public for the tests.
    // Publishes a changed input status; true when it is 1.
    bool ProcessInputStatus();
    // Applies changed format or size; false when the picture info is not valid.
    bool ProcessPictureInfo();
    // The debounce decision of EncodePicture without its sleep: true when this refresh only waits.
    bool ProcessInputDebouncing();
    PreviewOutInfo_t GetOutputInfo();
    Cmf::PictureInfo_t GetPictureInfo();
    bool IsHalfSize() const { return m_HalfSize; }
    bool IsPictureInfoValid(const Cmf::PictureInfo_t& info);
    struct Size_t
    {
        uint64_t width = 0;
        uint64_t height = 0;
        bool operator==(const Size_t&) const = default;
    };
    // The output size for a picture of info: the requested size, one side derived from the
    // other through the picture's aspect ratio (aspect lock 1 or 2), rounded up to even.
    static Size_t GetScaledSize(const Cmf::PictureInfo_t& info, const PreviewOutInfo_t& out);
    // Configures the scaler for GetScaledSize and out's format.
    void ConfigureScalerOutput(const Cmf::PictureInfo_t& info, const PreviewOutInfo_t& out);
    void UpdatePictureInfoWithDisplayType(DisplayType_e type);
    void UpdatePictureInfoWithChromaFormat(VideoChromaFormat_e format);
    static int32_t GetPixelFormat(VideoChromaFormat_e format);
    void UpdateOutputInfoAspectLockMode(uint32_t mode);
    void UpdateOutputInfoWidth(unsigned long width);
    void UpdateOutputInfoHeight(unsigned long height);
    // Subscriber of the encode chain: writes one JPEG over the preview file.
    void WritePicture(const Cmf::VideoAccessUnit& unit);
    // Whether the capture thread runs (not paused, not cancelled).
    bool IsCapturing() const;

private:
    struct Subscription_t
    {
        std::string name;
        std::string pattern;
    };

    void UpdateVars();
    void InitVideoPreview();
    void ApplyState(int32_t state);
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);

    XP::CThread m_Thread;      // "QVL-Preview", body EncodePicture; created not running
    std::mutex m_ThreadMutex;  // serialises Run and Pause with the destructor's stop
    bool m_Stopping = false;   // m_ThreadMutex: set once destruction began, no Run after it
    CSF::CServerDataEngine& m_Engine;
    Cmf::VideoEncodeChain m_EncodeChain;
    std::unique_ptr<Cmf::PictureScaler> m_Scaler;  // none until InitVideoPreview, or without the plug-in

    std::mutex m_PictureMutex;         // guards m_PictureInfo
    Cmf::PictureInfo_t m_PictureInfo;  // of the captured picture
    std::mutex m_OutputMutex;          // guards m_OutputInfo
    PreviewOutInfo_t m_OutputInfo;

    std::atomic<bool> m_PictureInfoChanged{false};
    std::atomic<bool> m_OutputInfoChanged{false};
    std::atomic<bool> m_InputStatusChanged{false};
    std::atomic<bool> m_HalfSize{false};
    std::atomic<int32_t> m_State{ENABLE_NONE};  // Enable_e of videopreviewState
    std::atomic<uint32_t> m_InputStatus{0};     // Status_e of the watched input

    const std::string m_PreviewPath;
    const std::string m_TempPath;
    PreviewCapturer m_Capturer;
    const CSF::COid m_RowInstance;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;  // read once at construction
    std::vector<Subscription_t> m_Subscriptions;
    log4cpp::Category& m_Log;
};
