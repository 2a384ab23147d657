#include "maintenance/TestModeController.h"

#include <log4cpp/Category.hh>

#include <string>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "xp/CFunctor.h"

namespace
{

const char* const ENCODE_GROUP = "TestModeEncode";
const char* const DECODE_GROUP = "TestModeDecode";
const char* const ENCODE_ENABLE = "testmodeencodeEnable";
const char* const DECODE_ENABLE = "testmodedecodeEnable";

// The numbers the unit's log readers know these two lines by; kept as the lines have always
// carried them.
constexpr unsigned EXECUTE_OP_LINE = 58;
constexpr unsigned COMMIT_CONFIG_LINE = 125;

const CSF::COid SOURCE_INSTANCE(".1");
const CSF::COid JPEG_XS_ENCODER(".1");
const CSF::COid AVC_HEVC_ENCODER(".2");

// The effective test format, as published.
struct TestFormat_t
{
    DisplayType_e format = DISPLAY_TYPE_NONE;
    VideoChromaFormat_e chroma = VIDEO_CHROMA_FORMAT_NONE;
    VideoColorDepth_e depth = VIDEO_COLOR_DEPTH_NONE;
};

// The names one unit mode publishes the format under.
struct StatusNames_t
{
    const char* format;
    const char* chroma;
    const char* depth;
};

const StatusNames_t ENCODE_STATUS{"testmodeencodeVideoFormat", "testmodeencodeVideoChromaFormat",
                                  "testmodeencodeVideoColorDepth"};
const StatusNames_t DECODE_STATUS{"testmodedecodeVideoFormat", "testmodedecodeVideoChromaFormat",
                                  "testmodedecodeVideoColorDepth"};

}  // namespace

TestModeController::TestModeController(const CSF::COid& instance, CSF::CCsfServer& server,
                                       XP::CSchedule& schedule, IpmxFpgaHal& /*ipmxFpga*/)
    : m_Log(log4cpp::Category::getInstance("qvl.testmodeController")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(instance),
      m_IpmxSupported(DiscoverFeatures::Instance().IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX))
{
    static_cast<void>(server.RegCsfEventHandler(this));  // a refusal is logged by the engine
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    m_Log.debug("TestModeController(): instance %s, unit mode %d", m_Instance.ToString().c_str(),
                static_cast<int>(m_UnitMode));
    BuildDataGroup();
    UpdateVars();
    static_cast<void>(m_Schedule.AddEvent(XP::MakeFunctor(&TestModeController::CommitConfig, this), 0));
}

TestModeController::~TestModeController()
{
    // No operation or transaction event reaches the controller once this returns.
    m_Engine.ForgetHandler(this);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_StatusEvent.Cancel();
    }
    m_Log.debug("~TestModeController()");
}

void TestModeController::BuildDataGroup()
{
    // A refused table is logged by the engine; the unit runs on without it.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        static_cast<void>(m_Engine.CreateGroup(ENCODE_GROUP, m_Instance, this));
    }
    else if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        static_cast<void>(m_Engine.CreateGroup(DECODE_GROUP, m_Instance, this));
    }
}

void TestModeController::UpdateVars()
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_Enable = ReadUInt(ENCODE_ENABLE, m_Instance);
    }
    else if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        m_Enable = ReadUInt(DECODE_ENABLE, m_Instance);
    }
    // The first commit runs in every unit mode.
    m_Changed = true;
}

void TestModeController::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    m_Log.debug("%s(%u) %s", "ExecuteOp", EXECUTE_OP_LINE, op.Label().c_str());
    if (op.Label() != ENCODE_ENABLE && op.Label() != DECODE_ENABLE)
    {
        return;
    }
    op.MarkExecuted(true);
    const uint32_t enable = op.Value().ToUInt32(0);
    if (m_Enable.exchange(enable) != enable)
    {
        m_Changed = true;
    }
}

void TestModeController::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone || !m_Changed)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StatusEvent.Cancel();
    static_cast<void>(m_Schedule.AddEvent(XP::MakeFunctor(&TestModeController::CommitConfig, this), 0));
}

void TestModeController::CommitConfig()
{
    // Taken before the switch is read: a change that lands while the commit runs leaves the
    // flag set, so the commit its transaction posts applies it.
    if (!m_Changed.exchange(false))
    {
        return;
    }
    if (m_UnitMode != UNIT_MODE_RECEIVER && m_UnitMode != UNIT_MODE_TRANSMITTER)
    {
        m_Log.error("%s(%u) Unit mode(%u) is not invalid", "CommitConfig", COMMIT_CONFIG_LINE,
                    static_cast<unsigned>(m_UnitMode));
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A run that was under way when the switch changed has posted its successor by now (both run
    // on this schedule): it goes too, so switching off always stops the runs.
    m_StatusEvent.Cancel();
    if (m_Enable == ENABLE_ON)
    {
        m_StatusEvent = m_Schedule.AddEvent(XP::MakeFunctor(&TestModeController::UpdateStatus, this), 0);
    }
}

void TestModeController::UpdateStatus()
{
    TestFormat_t test;
    const StatusNames_t* names = nullptr;
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        names = &DECODE_STATUS;
        test.format = static_cast<DisplayType_e>(ReadUInt("videowallVideoOutputFormat", SOURCE_INSTANCE));
        if (test.format == DISPLAY_TYPE_NONE)
        {
            test.format = IpmxCommon::GetTranslateVideoFormat(
                static_cast<VideoResolution_e>(ReadUInt("videodecodeManualResolution", SOURCE_INSTANCE)),
                static_cast<VideoFrameRate_e>(ReadUInt("videodecodeManualFrameRate", SOURCE_INSTANCE)));
        }
        test.chroma =
            static_cast<VideoChromaFormat_e>(ReadUInt("videodecodeOutputChromaFormat", SOURCE_INSTANCE));
        if (test.chroma == VIDEO_CHROMA_FORMAT_NONE)
        {
            test.chroma = VIDEO_CHROMA_FORMAT_422;
        }
        test.depth = static_cast<VideoColorDepth_e>(ReadUInt("videodecodeOutputColorDepth", SOURCE_INSTANCE));
        if (test.depth == VIDEO_COLOR_DEPTH_NONE)
        {
            test.depth = VIDEO_COLOR_DEPTH_10;
        }
    }
    else if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        names = &ENCODE_STATUS;
        const CSF::COid& encoder = m_IpmxSupported ? JPEG_XS_ENCODER : AVC_HEVC_ENCODER;
        const auto mode = static_cast<ModeAutoManual_e>(ReadUInt("videoencodeFormatMode", encoder));
        const DisplayType_e manual = IpmxCommon::GetTranslateVideoFormat(
            static_cast<VideoResolution_e>(ReadUInt("videoencodeManualResolution", encoder)),
            static_cast<VideoFrameRate_e>(ReadUInt("videoencodeManualFrameRate", encoder)));
        auto input = static_cast<DisplayType_e>(ReadUInt("hdmiinputVideoFormat", SOURCE_INSTANCE));
        CommonInterface::GetTranslateInputVideoChromaFormat(
            static_cast<VideoChromaFormat_e>(ReadUInt("hdmiinputVideoChromaFormat", SOURCE_INSTANCE)),
            static_cast<VideoColorDepth_e>(ReadUInt("hdmiinputVideoBitDepth", SOURCE_INSTANCE)), test.chroma,
            test.depth);
        if (input == DISPLAY_TYPE_NONE)
        {
            input = CommonInterface::GetOutputFormat(DISPLAY_TYPE_NONE, mode, manual);
        }
        if (test.chroma == VIDEO_CHROMA_FORMAT_NONE)
        {
            test.chroma = static_cast<VideoChromaFormat_e>(ReadUInt("videoencodeChromaFormat", encoder));
        }
        if (test.depth == VIDEO_COLOR_DEPTH_NONE)
        {
            test.depth = static_cast<VideoColorDepth_e>(ReadUInt("videoencodeColorDepth", encoder));
        }
        test.format = input != DISPLAY_TYPE_NONE ? input : manual;
    }
    else
    {
        return;  // no group to publish in
    }

    // A refused write is logged by the engine; the next run writes again.
    static_cast<void>(m_Engine.UpdateVar(names->format, m_Instance, std::to_string(test.format)));
    static_cast<void>(m_Engine.UpdateVar(names->chroma, m_Instance, std::to_string(test.chroma)));
    static_cast<void>(m_Engine.UpdateVar(names->depth, m_Instance, std::to_string(test.depth)));

    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StatusEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&TestModeController::UpdateStatus, this), STATUS_PERIOD_MS);
}

uint32_t TestModeController::ReadUInt(const char* name, const CSF::COid& instance) const
{
    // A variable that cannot be read counts as 0.
    return m_Engine.GetVar(DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}
