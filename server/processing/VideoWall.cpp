/*
 * Turns the stored wall settings and the decoder's format variables into one scaler request, and
 * publishes the crop and target format that result. Stored writes arrive through ExecuteOp and
 * decoder notices through HandleEvent; both record values under m_Mutex and set m_Changed when a
 * value differs. The end of a transaction posts CommitConfig to the schedule, which computes the
 * crop window, builds the request, configures the scaler and clears the flag. The crop must come
 * first, since the request reads the fields it writes. The constructor runs the same pass
 * directly, after UpdateVars has loaded the stored values.
 */
#include "processing/VideoWall.h"

#include <algorithm>
#include <type_traits>

#include <log4cpp/Category.hh>

#include "csf/COpS.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "server/NoticeValue.h"
#include "xp/CSchedule.h"

namespace
{
const CSF::COid DECODER(".1");

// One list serves both subscribing and unsubscribing. A name added here also needs a branch in
// HandleEvent, which otherwise drops its notices.
const char* const WATCHED[] = {"videodecodeNativeFormat", "videodecodeOutputFormat",
                               "videodecodeOutputChromaFormat", "videodecodeAspectRatioMode"};

constexpr uint32_t MODE_PANEL = 1;
constexpr uint32_t MODE_DECODER_OUTPUT = 2;
constexpr uint32_t MODE_PANEL_ALT = 3;
constexpr uint32_t GRID_ROWS = 4;
constexpr uint32_t LAST_PANEL = 16;

struct Divisors_t
{
    unsigned across;
    unsigned down;
};

// Tile counts for a matrix value. 1 x 1 and values not listed give {1, 1}, so the tile is the
// whole picture and no caller divides by zero.
Divisors_t DivisorsOf(uint32_t matrix)
{
    switch (matrix)
    {
        case VideoWall::DISPLAY_MATRIX_2X2:
            return {2, 2};
        case VideoWall::DISPLAY_MATRIX_3X3:
            return {3, 3};
        case VideoWall::DISPLAY_MATRIX_3X1:
            return {3, 1};
        case VideoWall::DISPLAY_MATRIX_1X3:
            return {1, 3};
        default:
            return {1, 1};
    }
}

// Both panel modes target the panel format and may crop to a tile; the decoder output mode does
// neither.
bool FitsPanel(uint32_t mode)
{
    return mode == MODE_PANEL || mode == MODE_PANEL_ALT;
}
}  // namespace

// Subscribing comes before UpdateVars, so a change made between the two is still read. UpdateVars
// comes before CommitConfig, or the first request would be built from the member defaults instead
// of the stored settings.
VideoWall::VideoWall(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                     VpssController& scaler)
    : CSF::IManagedEventSink("VideoWall"),
      m_Log(log4cpp::Category::getInstance("qvl.videowall")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Scaler(scaler),
      m_Instance(instance)
{
    m_Log.debug("VideoWall(): instance %s", m_Instance.ToString().c_str());
    // A refused registration or table is logged by the engine; the wall runs on without it.
    static_cast<void>(server.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup("VideoWall", m_Instance, this));
    for (const char* name : WATCHED)
    {
        static_cast<void>(m_Engine.SubscribeVar(name, this, DECODER.ToString()));
    }
    UpdateVars();
    CommitConfig();
}

VideoWall::~VideoWall()
{
    for (const char* name : WATCHED)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(name, this, DECODER.ToString()));
    }
    m_Engine.ForgetHandler(this);
    m_Log.debug("~VideoWall()");
}

uint32_t VideoWall::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

DisplayType_e VideoWall::PanelFormat(uint32_t resolution, uint32_t rate)
{
    return IpmxCommon::GetTranslateVideoFormat(static_cast<VideoResolution_e>(resolution),
                                               static_cast<VideoFrameRate_e>(rate));
}

// Reads everything into locals before taking m_Mutex, so no engine call is made under the lock and
// the fields change together. The crop values loaded here are replaced by UpdateInputConfigLocked
// before a request uses them.
void VideoWall::UpdateVars()
{
    const uint32_t mode = ReadUInt("videowallMode", m_Instance);
    const uint32_t matrix = ReadUInt("videowallMatrix", m_Instance);
    const uint32_t panel = ReadUInt("videowallPanelId", m_Instance);
    const unsigned cropX = ReadUInt("videowallCropX", m_Instance);
    const unsigned cropY = ReadUInt("videowallCropY", m_Instance);
    const unsigned cropWidth = ReadUInt("videowallCropWidth", m_Instance);
    const unsigned cropHeight = ReadUInt("videowallCropHeight", m_Instance);
    const unsigned top = ReadUInt("videowallTopPixels", m_Instance);
    const unsigned bottom = ReadUInt("videowallBottomPixels", m_Instance);
    const unsigned left = ReadUInt("videowallLeftPixels", m_Instance);
    const unsigned right = ReadUInt("videowallRightPixels", m_Instance);
    const auto native = static_cast<DisplayType_e>(ReadUInt("videodecodeNativeFormat", DECODER));
    const auto output = static_cast<DisplayType_e>(ReadUInt("videodecodeOutputFormat", DECODER));
    const uint32_t rotation = ReadUInt("videowallPanelRotation", m_Instance);
    const uint32_t chroma = ReadUInt("videodecodeOutputChromaFormat", DECODER);
    const DisplayType_e panelFormat = PanelFormat(ReadUInt("videowallPanelResolution", m_Instance),
                                                  ReadUInt("videowallPanelFrameRate", m_Instance));
    const uint32_t aspect = ReadUInt("videodecodeAspectRatioMode", DECODER);
    m_Log.info("UpdateVars: panel rotation %u", rotation);

    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Mode = mode;
    m_Matrix = matrix;
    m_Panel = panel;
    m_CropX = cropX;
    m_CropY = cropY;
    m_CropWidth = cropWidth;
    m_CropHeight = cropHeight;
    m_TopPixels = top;
    m_BottomPixels = bottom;
    m_LeftPixels = left;
    m_RightPixels = right;
    m_NativeFormat = native;
    m_DecoderOutputFormat = output;
    m_PanelRotation = rotation;
    m_OutputChromaFormat = chroma;
    m_PanelFormat = panelFormat;
    m_AspectRatioMode = aspect;
    // Set without comparing, so that the commit which follows in the constructor does not return
    // early.
    m_Changed = true;
}

// Records one written variable; nothing is applied until the transaction ends. The crop labels
// have no branch, so the values a commit publishes cannot set m_Changed and start another commit.
void VideoWall::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const std::string& label = op.Label();
    const uint32_t value = CSF::CParam(op.Value().ToString()).ToUInt32(0);
    // The engine stores a transaction before its operations reach the owner, so the other panel
    // variable reads its value from this same transaction when it writes both.
    uint32_t panelFormat = 0;
    // The panel format depends on two variables, but an operation carries one, so the other is
    // read from the engine. This is done before the lock is taken. If a transaction writes both,
    // both operations arrive at the same format and the second store changes nothing.
    if (label == "videowallPanelResolution")
    {
        panelFormat = PanelFormat(value, ReadUInt("videowallPanelFrameRate", m_Instance));
    }
    else if (label == "videowallPanelFrameRate")
    {
        panelFormat = PanelFormat(ReadUInt("videowallPanelResolution", m_Instance), value);
    }

    std::lock_guard<std::mutex> lock(m_Mutex);
    // Marks a change only when the number differs, so writing the same value again causes no
    // commit. The cast lets one lambda serve both the integer fields and the display type field.
    auto store = [this](auto& field, uint32_t number)
    {
        if (static_cast<uint32_t>(field) != number)
        {
            field = static_cast<std::remove_reference_t<decltype(field)>>(number);
            m_Changed = true;
        }
    };
    if (label == "videowallMode")
    {
        store(m_Mode, value);
    }
    else if (label == "videowallMatrix")
    {
        store(m_Matrix, value);
    }
    else if (label == "videowallPanelId")
    {
        store(m_Panel, value);
    }
    else if (label == "videowallPanelResolution" || label == "videowallPanelFrameRate")
    {
        store(m_PanelFormat, panelFormat);
    }
    else if (label == "videowallTopPixels")
    {
        store(m_TopPixels, value);
    }
    else if (label == "videowallLeftPixels")
    {
        store(m_LeftPixels, value);
    }
    else if (label == "videowallBottomPixels")
    {
        store(m_BottomPixels, value);
    }
    else if (label == "videowallRightPixels")
    {
        store(m_RightPixels, value);
    }
}

void VideoWall::HandleCsfEvent(CSF::CsfEvent_e event)
{
    // Waiting for the end of the transaction gathers its operations into one commit, so the scaler
    // is not set up from a half-written group of settings.
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Changed)
    {
        // Not kept: a later copy finds the flag clear and does nothing.
        static_cast<void>(m_Schedule.AddEvent(XP::MakeFunctor(&VideoWall::CommitConfig, this), 0, false));
    }
}

void VideoWall::HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                            const std::string& newVal, const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    int32_t value = 0;
    // A notice that cannot be read as a number leaves the field at its last value rather than
    // setting it to 0.
    if (!NoticeValue::ReadEnumeration(newVal, value))
    {
        return;
    }
    {
        // The inner block ends the lock before HandleCsfEvent is called. That method locks m_Mutex
        // itself, and std::mutex is not recursive, so calling it with the lock held would
        // deadlock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto store = [this, value](auto& field)
        {
            if (static_cast<int32_t>(field) != value)
            {
                field = static_cast<std::remove_reference_t<decltype(field)>>(value);
                m_Changed = true;
            }
        };
        if (label == "videodecodeNativeFormat")
        {
            store(m_NativeFormat);
        }
        else if (label == "videodecodeOutputFormat")
        {
            store(m_DecoderOutputFormat);
        }
        else if (label == "videodecodeOutputChromaFormat")
        {
            store(m_OutputChromaFormat);
        }
        else if (label == "videodecodeAspectRatioMode")
        {
            store(m_AspectRatioMode);
        }
        else
        {
            return;
        }
    }
    // Takes the same path as the end of a transaction, so a commit is posted only if m_Changed is
    // set; a notice repeating the known value posts nothing by itself.
    HandleCsfEvent(CSF::ICsfHandler::TransactionDone);
}

void VideoWall::CommitConfig()
{
    // Held for the whole commit, so the crop, the request and the published values come from one
    // set of settings. A change arriving meanwhile waits here and sets m_Changed after it has been
    // cleared below, so it is not lost.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Changed)
    {
        return;
    }
    UpdateInputConfigLocked();
    VpssController::VpssConfig_t config;
    GetVpssConfigLocked(config);
    // Without a target format there is no size to scale to, so the scaler keeps its previous
    // setup. The crop and format variables are still published.
    if (m_TargetFormat != DISPLAY_TYPE_NONE)
    {
        static_cast<void>(m_Scaler.Configure(config));
    }
    m_Changed = false;
    static_cast<void>(
        m_Engine.UpdateVar("videowallVideoOutputFormat", m_Instance, std::to_string(m_TargetFormat)));
    DumpConfigLocked();
}

// Integer division: 3840 x 2160 gives 1280 x 720 in a 3 x 3 matrix and 1280 x 2160 in a 3 x 1. A
// remainder is dropped, so a width of 4096 over three gives 1365 and leaves one column unused.
void VideoWall::GetCropResolution(DisplayType_e type, uint32_t matrix, unsigned& width, unsigned& height)
{
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(type);
    const Divisors_t divisors = DivisorsOf(matrix);
    width = info.width / divisors.across;
    height = info.height / divisors.down;
}

void VideoWall::GetCropCoordinates(PanelId_e panel, unsigned width, unsigned height, unsigned& x, unsigned& y)
{
    // Catches 0 before the unsigned panel - 1 below could wrap round to a huge number. Panel 1
    // would come out as (0, 0) anyway.
    if (panel < 2 || panel > LAST_PANEL)
    {
        x = 0;
        y = 0;
        return;
    }
    // Panel 6 with 1280 x 720 tiles: 5 / 4 is column 1 and 5 % 4 is row 1, so the origin is (1280,
    // 720), the centre of a 3 x 3 wall.
    x = width * ((panel - 1) / GRID_ROWS);
    y = height * ((panel - 1) % GRID_ROWS);
}

void VideoWall::UpdateInputConfigLocked()
{
    const IpmxCommon::VideoInfo_t native = IpmxCommon::GetTranslateVideoInfo(m_NativeFormat);
    unsigned width = 0;
    unsigned height = 0;
    GetCropResolution(m_NativeFormat, m_Matrix, width, height);
    unsigned x = 0;
    unsigned y = 0;
    // Must use the full tile size, before the margins are taken off, because origins are multiples
    // of it. For panel 6 of a 3 x 3 wall on 3840 x 2160 with 10 pixels left and right, x is 1280,
    // the width becomes 1260 and x ends at 1290.
    GetCropCoordinates(m_Panel, width, height, x, y);
    // Margins wider than the tile leave its size alone; the origin still moves by them.
    if (m_LeftPixels + m_RightPixels <= width)
    {
        width -= m_LeftPixels + m_RightPixels;
    }
    if (m_TopPixels + m_BottomPixels <= height)
    {
        height -= m_TopPixels + m_BottomPixels;
    }
    x += m_LeftPixels;
    y += m_TopPixels;
    // A panel outside its matrix, or margins that push the tile out, would crop outside the
    // decoded picture: keep the tile inside it.
    const unsigned maxX = native.width - width;
    const unsigned maxY = native.height - height;
    // Panel 3 of a 2 x 2 wall on 3840 x 2160: the tile is 1920 x 1080 and row 2 puts y at 2160.
    // maxY is 1080, so y moves back to 1080 and the panel shows the lower left tile.
    if (x > maxX || y > maxY)
    {
        m_Log.warn(
            "UpdateInputConfig: crop %ux%u at (%u, %u) of panel %u leaves the %ux%u picture; moved to (%u, "
            "%u)",
            width, height, x, y, m_Panel, native.width, native.height, std::min(x, maxX), std::min(y, maxY));
        x = std::min(x, maxX);
        y = std::min(y, maxY);
    }
    m_CropX = x;
    m_CropY = y;
    m_CropWidth = width;
    m_CropHeight = height;
    static_cast<void>(m_Engine.UpdateVar("videowallCropX", m_Instance, std::to_string(m_CropX)));
    static_cast<void>(m_Engine.UpdateVar("videowallCropY", m_Instance, std::to_string(m_CropY)));
    static_cast<void>(m_Engine.UpdateVar("videowallCropWidth", m_Instance, std::to_string(m_CropWidth)));
    static_cast<void>(m_Engine.UpdateVar("videowallCropHeight", m_Instance, std::to_string(m_CropHeight)));
}

// Relies on UpdateInputConfigLocked having run for the same settings, as the crop-scale case
// copies its window. CommitConfig tests and publishes the m_TargetFormat stored here.
void VideoWall::GetVpssConfigLocked(VpssController::VpssConfig_t& config)
{
    m_TargetFormat = FitsPanel(m_Mode) ? m_PanelFormat : m_DecoderOutputFormat;
    const IpmxCommon::VideoInfo_t native = IpmxCommon::GetTranslateVideoInfo(m_NativeFormat);
    const IpmxCommon::VideoInfo_t target = IpmxCommon::GetTranslateVideoInfo(m_TargetFormat);
    // Compares size only. When just the frame rate differs, the scaler is bypassed and the
    // differing rates in the request make ConfigFrameBuffer switch the frame buffer in.
    const bool sizesDiffer = native.width != target.width || native.height != target.height;
    if (FitsPanel(m_Mode) && m_Matrix != DISPLAY_MATRIX_1X1)
    {
        config.mode = VpssController::VPSS_MODE_CROP_SCALE;
    }
    else if (FitsPanel(m_Mode) || m_Mode == MODE_DECODER_OUTPUT)
    {
        config.mode = sizesDiffer ? VpssController::VPSS_MODE_SCALE : VpssController::VPSS_MODE_BYPASS;
    }
    const IpmxCommon::VideoAspectRatioInfo_t region =
        IpmxCommon::GetTranslateVideoAspectRatioInfo(IpmxCommon::GetTranslateVideoResolution(m_NativeFormat),
                                                     IpmxCommon::GetTranslateVideoResolution(m_TargetFormat));

    // Starts from the whole target with no borders. ConfigAspectRatio enables the region for the
    // value 1 alone, so the 2 here switches it off.
    config.region = VpssController::RegionConfig_t{2, target.width, target.height, 0, 0, 0, 0};
    config.outputWidth = target.width;
    config.outputHeight = target.height;
    config.cropX = 0;
    config.cropY = 0;
    config.inputWidth = native.width;
    config.inputHeight = native.height;
    // The aspect region applies to plain scaling, not to a wall tile, which fills its panel. If no
    // region is known (a zero side), the picture is scaled to the whole target instead.
    if (m_AspectRatioMode == 1 && config.mode == VpssController::VPSS_MODE_SCALE && region.width != 0 &&
        region.height != 0)
    {
        // The scaler produces just the region's size; the four offsets passed with it place that
        // smaller picture within the target.
        config.outputWidth = region.width;
        config.outputHeight = region.height;
        config.region = VpssController::RegionConfig_t{
            1, region.width, region.height, region.left, region.right, region.top, region.bottom};
    }
    else if (config.mode == VpssController::VPSS_MODE_CROP_SCALE)
    {
        config.cropX = m_CropX;
        config.cropY = m_CropY;
        // The scaler's input is the tile, not the decoded picture, so it enlarges the tile to the
        // full target size.
        config.inputWidth = m_CropWidth;
        config.inputHeight = m_CropHeight;
    }
    config.frameRate = native.frameRate;
    // Fixed, and Configure uses it for both the input and the output stream; m_OutputChromaFormat
    // has no influence on the request.
    config.chromaFormat = VIDEO_CHROMA_FORMAT_RGB;
    config.outputFrameRate = target.frameRate;
    config.outputScanType = target.scanType;
}

// Called at the end of a commit, so it shows the values just applied. The casts make the unsigned
// and enumeration fields match %d.
void VideoWall::DumpConfigLocked()
{
    const char* const name = "DumpConfig";
    m_Log.debug("%s", name);
    m_Log.debug("%s  videowallMode:[%d]", name, static_cast<int>(m_Mode));
    m_Log.debug("%s  displayMatrix:[%d]", name, static_cast<int>(m_Matrix));
    m_Log.debug("%s  cropX:[%d]", name, static_cast<int>(m_CropX));
    m_Log.debug("%s  cropY:[%d]", name, static_cast<int>(m_CropY));
    m_Log.debug("%s  cropWidth:[%d]", name, static_cast<int>(m_CropWidth));
    m_Log.debug("%s  cropHeight:[%d]", name, static_cast<int>(m_CropHeight));
    m_Log.debug("%s  displayFormat:[%d]", name, static_cast<int>(m_PanelFormat));
    m_Log.debug("%s  panelRotation:[%d]", name, static_cast<int>(m_PanelRotation));
}
