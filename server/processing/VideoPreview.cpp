/*
 * Runs a periodic refresh that turns one captured frame into a JPEG file, and publishes whether
 * the watched input delivers video. Notices only record values and raise change flags; the capture
 * thread picks them up in EncodePicture, which debounces, publishes the status, reconfigures
 * scaler and capturer, then pushes a frame through scaler and encode chain into WritePicture. The
 * enable state is the exception: its notice starts or pauses the thread directly. Construction
 * reads the current values and connects the chain before it starts the thread, and destruction
 * stops the thread before it takes the chain apart.
 */
#include "processing/VideoPreview.h"

#include <log4cpp/Category.hh>

#include <utility>

#include "cmf/Plugin.h"
#include "cmf/PluginFactory.h"
#include "csf/CEngineAttach.h"
#include "csf/CServerDataEngine.h"
#include "server/CommonInterface.h"
#include "server/NoticeValue.h"
#include "xp/CFile.h"
#include "xp/CFs.h"

namespace
{

const char* const LIST = "VideoPreview";
const char* const PLUGIN = "ffmpeg";
// Variables the unit has once are addressed at .0, the decoder's status at its row .1.
const CSF::COid PREVIEW_UNIT_WIDE(".0");
const CSF::COid PREVIEW_DECODER(".1");
// Status_e: 1 OK.
constexpr uint32_t STATUS_OK = 1;

// Set by a refresh that only waited for a changed input status to settle.
std::atomic<bool> s_Debouncing{false};

// Log text only: any status but 1, the unset 0 included, reads as failure.
const char* OkOrFailure(uint32_t status)
{
    return status == STATUS_OK ? "ok" : "failure";
}

}  // namespace

// File names are appended directly, so the closing slash must stay. The temporary and the final
// picture share this directory, which keeps the rename in WritePicture within one file system.
const std::string VideoPreview::DIR_PATH = "/rfs/active/preview/";

// The order of the steps matters: the unit mode selects the subscriptions, UpdateVars fills the
// values, and InitVideoPreview builds the pipeline from them and may start the thread.
VideoPreview::VideoPreview(CSF::CServerDataEngine& engine)
    : CSF::IManagedEventSink("VideoPreview"),
      m_Thread(XP::MakeFunctor(&VideoPreview::EncodePicture, this), "QVL-Preview", XP::CThread::GetPriority(),
               XP::CThread::GetPolicy()),
      m_Engine(engine),
      m_PreviewPath(DIR_PATH + "videopreview.jpeg"),
      m_TempPath(DIR_PATH + "videopreview.temp"),
      m_RowInstance(".1"),
      m_Log(log4cpp::Category::getInstance("qvl.videopreview"))
{
    // A refused table is logged by the engine; the preview runs on without it.
    static_cast<void>(m_Engine.CreateList(LIST, m_RowInstance, this));
    static_cast<void>(m_Engine.InsertRow(LIST, m_RowInstance, m_RowInstance));

    // Needed before the subscriptions: a transmitter watches its active input, any other mode the
    // decoder.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_Subscriptions.push_back({"inputselectionActiveInputStatus", PREVIEW_UNIT_WIDE.ToString()});
    }
    else
    {
        m_Subscriptions.push_back({"videodecodeStatus", PREVIEW_DECODER.ToString()});
    }
    m_Subscriptions.push_back({"inputselectionActiveVideoFormat", PREVIEW_UNIT_WIDE.ToString()});
    for (const char* name :
         {"videopreviewState", "videopreviewAspectLock", "videopreviewWidth", "videopreviewHeight"})
    {
        m_Subscriptions.push_back({name, m_RowInstance.ToString()});
    }
    // Subscribed before UpdateVars reads the values, so a change made after the read still arrives
    // as a notice. The list is kept because the destructor must unsubscribe with the same names
    // and patterns.
    for (const Subscription_t& s : m_Subscriptions)
    {
        static_cast<void>(m_Engine.SubscribeVar(s.name, this, s.pattern));
    }

    // A picture left from an earlier run is removed, so that a client does not take it for the
    // current video while no new one has been made.
    if (!XP::CFs::IsDirectory(DIR_PATH))
    {
        // Every user reads the pictures (management clients); only the daemon writes there.
        if (!XP::CFs::MkDir(DIR_PATH, 0755))
        {
            m_Log.error("VideoPreview(): cannot create %s", DIR_PATH.c_str());
        }
    }
    else if (!XP::CFs::DelFile(m_PreviewPath))
    {
        m_Log.error("VideoPreview(): cannot delete the old %s", m_PreviewPath.c_str());
    }

    UpdateVars();
    InitVideoPreview();
}

// Takes the object apart against the flow of data: first the thread that feeds the pipeline, then
// the notices, then the two links of the chain, whose functors point into this object.
VideoPreview::~VideoPreview()
{
    {
        // The flag is set under the mutex ApplyState holds while it calls Run. A concurrent enable
        // therefore either runs the thread before this point, and Cancel below stops it, or sees
        // the flag and returns.
        std::lock_guard<std::mutex> lock(m_ThreadMutex);
        m_Stopping = true;
    }
    m_Thread.Cancel();
    for (const Subscription_t& s : m_Subscriptions)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(s.name, this, s.pattern));
    }
    if (m_Scaler != nullptr)
    {
        m_Scaler->UnsubscribePicture(XP::MakeFunctor(&Cmf::VideoEncodeChain::PutPicture, &m_EncodeChain));
    }
    m_EncodeChain.UnsubscribeAccessUnit(XP::MakeFunctor(&VideoPreview::WritePicture, this));
    m_Engine.ForgetHandler(this);
}

uint32_t VideoPreview::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

// Loads the start-up values without raising the change flags, because InitVideoPreview applies
// them itself right afterwards.
void VideoPreview::UpdateVars()
{
    UpdatePictureInfoWithDisplayType(
        static_cast<DisplayType_e>(ReadUInt("inputselectionActiveVideoFormat", PREVIEW_UNIT_WIDE)));
    {
        std::lock_guard<std::mutex> lock(m_PictureMutex);
        // Fixed at planar 4:2:2; the display type read above sets size, scan type and frame rate
        // but no pixel format.
        m_PictureInfo.pixelFormat = {Cmf::PictureInfo_t::PIXEL_FORMAT_I422, false};
    }
    UpdateOutputInfoAspectLockMode(ReadUInt("videopreviewAspectLock", m_RowInstance));
    UpdateOutputInfoWidth(ReadUInt("videopreviewWidth", m_RowInstance));
    UpdateOutputInfoHeight(ReadUInt("videopreviewHeight", m_RowInstance));

    const uint32_t status = m_UnitMode == UNIT_MODE_RECEIVER
                                ? ReadUInt("videodecodeStatus", PREVIEW_DECODER)
                                : ReadUInt("inputselectionActiveInputStatus", PREVIEW_UNIT_WIDE);
    m_InputStatus = status;
    // Published here directly: ProcessInputStatus writes the status only after a notice has raised
    // the change flag.
    static_cast<void>(m_Engine.UpdateVar("videopreviewStatus", m_RowInstance, std::to_string(status)));
    m_Log.info("input status %s", OkOrFailure(status));

    m_State = NoticeValue::ReadFlag(
        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "videopreviewState", m_RowInstance).Val().ToString());
}

// Connects scaler to encode chain to WritePicture, gives scaler and capturer their first settings,
// and starts the thread last, when everything it uses is in place.
void VideoPreview::InitVideoPreview()
{
    if (Cmf::Plugin::Instance().Initialize(PLUGIN))
    {
        // Stays null when the plug-in does not initialize; EncodePicture and ConfigureScalerOutput
        // test for that.
        m_Scaler = Cmf::PluginFactory<Cmf::PictureScaler>::Instance().Create(PLUGIN);
    }
    if (m_Scaler == nullptr)
    {
        m_Log.error("InitVideoPreview(): no %s picture scaler, the preview makes no pictures", PLUGIN);
    }
    else
    {
        m_Scaler->SubscribePicture(XP::MakeFunctor(&Cmf::VideoEncodeChain::PutPicture, &m_EncodeChain));
    }
    m_EncodeChain.SubscribeAccessUnit(XP::MakeFunctor(&VideoPreview::WritePicture, this));
    if (!m_EncodeChain.Configure({Cmf::VideoEncodeChain::CODEC_JPEG, 0}))
    {
        m_Log.error("InitVideoPreview(): the JPEG encode chain refused its configuration");
    }

    const PreviewOutInfo_t out = GetOutputInfo();
    Cmf::PictureInfo_t info = GetPictureInfo();
    // Only the missing parts are replaced, and only in the local copy. m_PictureInfo stays as it
    // was, so after a later change notice ProcessPictureInfo judges the recorded values and not
    // these defaults.
    if (!IsPictureInfoValid(info))
    {
        m_Log.warn("set picture info to default");
        if (info.pixelFormat.format == Cmf::PictureInfo_t::PIXEL_FORMAT_NONE)
        {
            info.pixelFormat.format = static_cast<Cmf::PictureInfo_t::PixelFormat_e>(DEFAULT_PIC_INFO_FORMAT);
        }
        if (info.width == 0)
        {
            info.width = DEFAULT_PIC_INFO_WIDTH;
        }
        if (info.height == 0)
        {
            info.height = DEFAULT_PIC_INFO_HEIGHT;
        }
    }
    ConfigureScalerOutput(info, out);
    m_Capturer.PreparePicture(info, m_HalfSize);
    if (m_State == ENABLE_ENABLED)
    {
        ApplyState(ENABLE_ENABLED);
    }
}

// Called from construction and from the state notice. Run serves both the first start and the
// return from a pause; any value other than ENABLE_ENABLED pauses.
void VideoPreview::ApplyState(int32_t state)
{
    std::lock_guard<std::mutex> lock(m_ThreadMutex);
    if (m_Stopping)
    {
        return;
    }
    if (state == ENABLE_ENABLED)
    {
        if (!m_Thread.Run())
        {
            m_Log.error("ApplyState(): cannot start the thread %s", m_Thread.GetName().c_str());
        }
    }
    else
    {
        // The refresh in progress finishes.
        m_Thread.Pause();
    }
}

bool VideoPreview::IsCapturing() const
{
    return m_Thread.IsRunning() && !m_Thread.IsPaused();
}

// Records size, scan type and frame rate of the display type and leaves the pixel format alone.
// The caller raises m_PictureInfoChanged when the thread has to apply the result.
void VideoPreview::UpdatePictureInfoWithDisplayType(DisplayType_e type)
{
    const IpmxCommon::VideoInfo_t video = IpmxCommon::GetTranslateVideoInfo(type);
    unsigned numerator = 0;
    unsigned denominator = 1;
    IpmxCommon::GetTranslateFrameRateRatio(static_cast<VideoFrameRate_e>(video.frameRate), numerator,
                                           denominator);
    std::lock_guard<std::mutex> lock(m_PictureMutex);
    // The thumbnail path gives UHD pictures at half size: the preview never needs more.
    const bool half = video.width >= DEFAULT_PIC_INFO_WIDTH;
    m_PictureInfo.width = half ? video.width / 2 : video.width;
    m_PictureInfo.height = half ? video.height / 2 : video.height;
    m_HalfSize = half;
    m_PictureInfo.scanType = video.scanType == VIDEO_SCAN_TYPE_INTERLACED
                                 ? Cmf::PictureInfo_t::SCAN_TYPE_INTERLACED
                                 : Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    m_PictureInfo.frameRateNum = numerator;
    m_PictureInfo.frameRateDen = denominator;
}

// An unknown chroma format gives PIXEL_FORMAT_NONE, which IsPictureInfoValid rejects, so no frame
// is encoded with a guessed layout.
int32_t VideoPreview::GetPixelFormat(VideoChromaFormat_e format)
{
    switch (format)
    {
        case VIDEO_CHROMA_FORMAT_RGB:
            return Cmf::PictureInfo_t::PIXEL_FORMAT_RGB24;
        case VIDEO_CHROMA_FORMAT_420:
            return Cmf::PictureInfo_t::PIXEL_FORMAT_I420;
        case VIDEO_CHROMA_FORMAT_422:
            return Cmf::PictureInfo_t::PIXEL_FORMAT_I422;
        case VIDEO_CHROMA_FORMAT_444:
            return Cmf::PictureInfo_t::PIXEL_FORMAT_I444;
        default:
            return Cmf::PictureInfo_t::PIXEL_FORMAT_NONE;
    }
}

void VideoPreview::UpdatePictureInfoWithChromaFormat(VideoChromaFormat_e format)
{
    std::lock_guard<std::mutex> lock(m_PictureMutex);
    m_PictureInfo.pixelFormat = {static_cast<Cmf::PictureInfo_t::PixelFormat_e>(GetPixelFormat(format)),
                                 false};
}

void VideoPreview::UpdateOutputInfoAspectLockMode(uint32_t mode)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    m_OutputInfo.aspectLock = mode;
}

void VideoPreview::UpdateOutputInfoWidth(unsigned long width)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    m_OutputInfo.width = width;
}

void VideoPreview::UpdateOutputInfoHeight(unsigned long height)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    m_OutputInfo.height = height;
}

Cmf::PictureInfo_t VideoPreview::GetPictureInfo()
{
    std::lock_guard<std::mutex> lock(m_PictureMutex);
    return m_PictureInfo;
}

VideoPreview::PreviewOutInfo_t VideoPreview::GetOutputInfo()
{
    // Copied before m_OutputMutex is taken: GetPictureInfo locks and releases m_PictureMutex, so
    // the two locks are not nested and need no order between them.
    const Cmf::PictureInfo_t picture = GetPictureInfo();
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    if (picture.pixelFormat.format == Cmf::PictureInfo_t::PIXEL_FORMAT_RGB24)
    {
        // The scaler makes planar RGB of packed RGB.
        m_OutputInfo.pixelFormat = Cmf::PictureInfo_t::PIXEL_FORMAT_RGBP;
    }
    else
    {
        m_OutputInfo.pixelFormat = picture.pixelFormat.format;
        m_OutputInfo.formatFlag = picture.pixelFormat.packed;
    }
    return m_OutputInfo;
}

// Checks only what the scaler needs, size and pixel format; a frame rate or scan type that is not
// known does not make the picture invalid.
bool VideoPreview::IsPictureInfoValid(const Cmf::PictureInfo_t& info)
{
    const bool valid = info.width != 0 && info.height != 0 &&
                       info.pixelFormat.format != Cmf::PictureInfo_t::PIXEL_FORMAT_NONE;
    if (valid)
    {
        m_Log.debug("picture info: %s", Cmf::GetPictureInfoString(info).c_str());
    }
    else
    {
        m_Log.warn("unsupported picture info: %s", Cmf::GetPictureInfoString(info).c_str());
    }
    return valid;
}

// With the width locked at 330 and a 1920 x 1080 input, 330 * 1080 / 1920 gives 185, rounded up to
// 186. With the height locked at 200, 200 * 1920 / 1080 gives 355, rounded up to 356. A zero input
// side skips the division and leaves both requested values.
VideoPreview::Size_t VideoPreview::GetScaledSize(const Cmf::PictureInfo_t& info, const PreviewOutInfo_t& out)
{
    Size_t size{out.width, out.height};
    if (out.aspectLock == PREVIEW_ASPECT_LOCK_WIDTH && info.width != 0)
    {
        // Multiplied before dividing, since the integer quotient of the two sides alone would lose
        // the ratio. Adding 1 and clearing the lowest bit makes odd results even; the locked side
        // is not rounded.
        size.height = ((size.width * info.height / info.width) + 1) & ~uint64_t{1};
    }
    else if (out.aspectLock == PREVIEW_ASPECT_LOCK_HEIGHT && info.height != 0)
    {
        size.width = ((size.height * info.width / info.height) + 1) & ~uint64_t{1};
    }
    return size;
}

void VideoPreview::ConfigureScalerOutput(const Cmf::PictureInfo_t& info, const PreviewOutInfo_t& out)
{
    const Size_t size = GetScaledSize(info, out);
    if (m_Scaler != nullptr &&
        !m_Scaler->Configure(
            size.width, size.height,
            {static_cast<Cmf::PictureInfo_t::PixelFormat_e>(out.pixelFormat), out.formatFlag}, 0))
    {
        m_Log.error("ConfigureScalerOutput(): the scaler refused %lux%lu",
                    static_cast<unsigned long>(size.width), static_cast<unsigned long>(size.height));
    }
    m_Log.debug("scale preview from %lux%lu to %lux%lu", static_cast<unsigned long>(info.width),
                static_cast<unsigned long>(info.height), static_cast<unsigned long>(size.width),
                static_cast<unsigned long>(size.height));
}

bool VideoPreview::ProcessInputDebouncing()
{
    // The change flag is only read here, as ProcessInputStatus still needs it. First refresh after
    // a change: s_Debouncing goes true and the refresh waits. Second: it goes false and the
    // refresh proceeds. A further change during the wait is covered by the same wait.
    if (m_InputStatusChanged && !s_Debouncing)
    {
        m_Log.debug("wait some time for debouncing");
        s_Debouncing = true;
        return true;
    }
    s_Debouncing = false;
    return false;
}

bool VideoPreview::ProcessInputStatus()
{
    const uint32_t status = m_InputStatus;
    if (m_InputStatusChanged.exchange(false))
    {
        {
            // This thread is not the engine's own, so it attaches for the update; the inner block
            // ends the attachment before the log call.
            const CSF::CEngineAttach attached;
            static_cast<void>(
                m_Engine.UpdateVar("videopreviewStatus", m_RowInstance, std::to_string(status)));
        }
        m_Log.info("input source %s", OkOrFailure(status));
    }
    // Returned on every refresh, changed or not, so a bad input keeps blocking capture after its
    // status has been published.
    return status == STATUS_OK;
}

bool VideoPreview::ProcessPictureInfo()
{
    // Without a change the scaler and the capturer keep their settings.
    if (!m_PictureInfoChanged && !m_OutputInfoChanged)
    {
        return true;
    }
    const PreviewOutInfo_t out = GetOutputInfo();
    const Cmf::PictureInfo_t info = GetPictureInfo();
    if (!IsPictureInfoValid(info))
    {
        // Both flags stay set: the next refresh tries again.
        m_Log.warn("can't encode invalid picture");
        return false;
    }
    // Needed for either flag, because the output size can depend on the input's shape: at a locked
    // width of 320, going from 1920 x 1080 to 1280 x 1024 changes the height from 180 to 256. The
    // capturer depends on the input alone and is prepared again only for that.
    ConfigureScalerOutput(info, out);
    m_OutputInfoChanged = false;
    if (m_PictureInfoChanged.exchange(false))
    {
        m_Log.debug("update picture info: %s", Cmf::GetPictureInfoString(info).c_str());
        m_Capturer.PreparePicture(info, m_HalfSize);
    }
    return true;
}

bool VideoPreview::EncodePicture()
{
    // The order of the tests is the order of the refresh: each one stops those after it. The
    // scaler comes last so that the status is published even when no picture can be made.
    if (!ProcessInputDebouncing() && ProcessInputStatus() && ProcessPictureInfo() && m_Scaler != nullptr)
    {
        Cmf::Picture picture;
        if (m_Capturer.RequestPicture(picture))
        {
            // The scaled picture goes through the encode chain to WritePicture on this thread.
            static_cast<void>(m_Scaler->PutPicture(picture));
        }
    }
    // Reached on every path, so a refresh that fails or only waits does not spin. The period is
    // this sleep plus the time the work took.
    static_cast<void>(XP::CThread::Sleep(UPDATE_INTERVAL));
    return true;
}

void VideoPreview::WritePicture(const Cmf::VideoAccessUnit& unit)
{
    // Made new, never opened through a name already there: a link planted at the temporary path
    // goes with the old name and is never followed.
    static_cast<void>(XP::CFs::DelFile(m_TempPath));
    XP::CFile file(m_TempPath, XP::CFile::MODE_WRITE, XP::CFile::ACCESS_CREATE_NEW);
    // A short write counts as a failure. The preview file then keeps its last whole picture, and
    // the next call removes the partial temporary file.
    const bool written =
        file.IsValid() && file.Write(unit.GetData(), unit.GetSize()) == static_cast<ssize_t>(unit.GetSize());
    // Closed before the rename, so the file is complete when it gets the name that clients read.
    file.Close();
    // A rename, so a reader finds the old picture or the new one, never a part.
    if (!written || !XP::CFs::MoveFile(m_TempPath, m_PreviewPath))
    {
        m_Log.error("write preview failed");
    }
}

void VideoPreview::HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                               const std::string& newVal, const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    // One signed conversion serves every label, the sizes and the display type as well as the
    // flags.
    const int32_t value = NoticeValue::ReadFlag(newVal);
    if (label == "videopreviewState")
    {
        m_State = value;
        ApplyState(value);
    }
    else if (label == "inputselectionActiveVideoFormat")
    {
        UpdatePictureInfoWithDisplayType(static_cast<DisplayType_e>(value));
        // Raised after the value is stored, here and in the branches below, so the capture thread
        // finds the new value once it sees the flag.
        m_PictureInfoChanged = true;
    }
    else if (label == "videopreviewAspectLock")
    {
        UpdateOutputInfoAspectLockMode(static_cast<uint32_t>(value));
        m_OutputInfoChanged = true;
    }
    else if (label == "videopreviewWidth")
    {
        // A negative value becomes 0; cast directly, -1 would turn into the largest unsigned long.
        UpdateOutputInfoWidth(static_cast<unsigned long>(value < 0 ? 0 : value));
        m_OutputInfoChanged = true;
    }
    else if (label == "videopreviewHeight")
    {
        UpdateOutputInfoHeight(static_cast<unsigned long>(value < 0 ? 0 : value));
        m_OutputInfoChanged = true;
    }
    else if (label == "videodecodeStatus" || label == "inputselectionActiveInputStatus")
    {
        m_InputStatus = static_cast<uint32_t>(value);
        m_InputStatusChanged = true;
    }
}
