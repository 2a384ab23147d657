/*
 * Ties the HDBaseT port's hardware to the data model. Settings flow from the engine to the
 * expanders, through UpdateVars at start and ExecuteOp on a client write. The link state flows the
 * other way: UpdateStatus reads the FPGA, combines it with the active input's format and writes
 * speed and status back to the engine. HandleEvent only moves the timer that runs UpdateStatus.
 * The unit mode, read once in the constructor, decides both the port's direction and which
 * connection status is watched.
 */
#include "video/HdbtController.h"

#include <log4cpp/Category.hh>

#include <map>

#include "csf/CServerDataEngine.h"
#include "drivers/IMemAdapter.h"
#include "drivers/Nca9555ControlHal.h"
#include "formats/IpmxCommon.h"
#include "server/CommonInterface.h"
#include "xp/CThread.h"

namespace
{
const char* const HDBT_UNIT_WIDE = ".0";
const char* const FIRST = ".1";
// The operation code of the debug line of a client write.
constexpr unsigned EXECUTE_OP_CODE = 105;
constexpr unsigned LINK_UP_BIT = 0x1;
// Both bits are needed: a link register of 0x1 is published as link up but with speed 0, while 0x3
// also gives a speed.
constexpr unsigned LINK_FULLY_UP_BITS = 0x3;
constexpr uint32_t SPEED_FACTOR = 24;

// The chroma factor of an active input's chroma format (RGB and 4:4:4 carry every sample).
const std::map<uint32_t, float>& ChromaFactors()
{
    // The factors follow the samples per pixel against the three of 4:4:4: 4:2:0 averages 1.5 and
    // 4:2:2 averages 2.
    static const std::map<uint32_t, float> table = {
        {VIDEO_CHROMA_FORMAT_RGB, 1.0F},
        {VIDEO_CHROMA_FORMAT_420, 0.5F},
        {VIDEO_CHROMA_FORMAT_422, 2.0F / 3.0F},
        {VIDEO_CHROMA_FORMAT_444, 1.0F},
    };
    return table;
}
}  // namespace

HdbtController::HdbtController(CSF::CServerDataEngine& engine, XP::CSchedule& schedule, IMemAdapter& fpga,
                               Nca9555ControlHal& expanders)
    : CSF::IManagedEventSink("HdbtController"),
      m_Log(log4cpp::Category::getInstance("qvl.hdbtController")),
      m_Engine(engine),
      m_Schedule(schedule),
      m_Fpga(fpga),
      m_Expanders(expanders)
{
    m_Log.debug("HdbtController()");
    // Must come before the direction is set and before WatchedName is used, as both depend on it.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    // A refused table or subscription is logged by the engine; the controller runs on without it.
    static_cast<void>(m_Engine.CreateGroup("Hdbt", CSF::COid(HDBT_UNIT_WIDE), this));
    static_cast<void>(m_Expanders.InitIo());
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        if (!m_Expanders.SetHdbtRxMode())
        {
            m_Log.error("HdbtController(): receive mode not set (GPIO write failed)");
        }
    }
    else if (!m_Expanders.SetHdbtTxMode())
    {
        m_Log.error("HdbtController(): transmit mode not set (GPIO write failed)");
    }
    static_cast<void>(m_Engine.SubscribeVar(WatchedName(), this, FIRST));
    // The HDBaseT chip comes out of reset before the port is used.
    static_cast<void>(XP::CThread::Sleep(START_WAIT_MS));
    m_Expanders.EnableRs232();
    m_Fpga.Write(REG_HDBT_ENABLE, 1);
    // The port starts in the link-down mode; UpdateStatus changes it once it finds the link fully
    // up.
    m_Fpga.Write(REG_HDBT_MODE, MODE_LINK_DOWN);
    m_Fpga.Write(REG_HDBT_CLEAR, 0);
    UpdateVars();
    // HandleEvent can already run on the delivery thread, since the subscription was made above,
    // and it assigns the same event.
    std::lock_guard<std::mutex> lock(m_EventMutex);
    m_StatusEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&HdbtController::UpdateStatus, this), STATUS_PERIOD_MS, true);
}

HdbtController::~HdbtController()
{
    // Unsubscribing comes before the cancel so that a new notice does not start the timer again.
    static_cast<void>(m_Engine.UnsubscribeVar(WatchedName(), this, FIRST));
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        m_StatusEvent.Cancel();
    }
    m_Engine.ForgetHandler(this);
    m_Log.debug("~HdbtController()");
}

const char* HdbtController::WatchedName() const
{
    return m_UnitMode == UNIT_MODE_TRANSMITTER ? "hdmiinputConnectionStatus" : "hdmioutputConnectionStatus";
}

uint32_t HdbtController::ReadUInt(const std::string& name, const char* instance)
{
    // An empty or unreadable value comes back as 0, which callers pass on or test like any other
    // number.
    return m_Engine.GetVar(DB_AUTH_USER, name, CSF::COid(instance)).Val().ToUInt32(0);
}

void HdbtController::UpdateVars()
{
    m_Expanders.PseSwitch(static_cast<Enable_e>(ReadUInt("hdbtPseEnable", HDBT_UNIT_WIDE)));
    m_Expanders.PseModeSelect(
        static_cast<Nca9555ControlHal::PseMode_e>(ReadUInt("hdbtPseModeSelect", HDBT_UNIT_WIDE)));
}

// Takes the new value from the operation itself and programs the expanders at once. Labels other
// than the two supply settings are logged and otherwise ignored.
void HdbtController::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const std::string& label = op.Label();
    const uint32_t value = CSF::CParam(op.Value().ToString()).ToUInt32(0);
    m_Log.debug("%s(%u) %s HdbtController index %u", "ExecuteOp", EXECUTE_OP_CODE, label.c_str(), value);
    if (label == "hdbtPseEnable")
    {
        m_Expanders.PseSwitch(static_cast<Enable_e>(value));
    }
    else if (label == "hdbtPseModeSelect")
    {
        m_Expanders.PseModeSelect(static_cast<Nca9555ControlHal::PseMode_e>(value));
    }
}

void HdbtController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                 const std::string& oldVal, const std::string& newVal,
                                 const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    if (label != WatchedName())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_EventMutex);
    // Starts the period afresh: if the status changes 900 ms after a run, the next run comes 1000
    // ms after the change and not 100 ms after it.
    m_StatusEvent.Cancel();
    m_StatusEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&HdbtController::UpdateStatus, this), STATUS_PERIOD_MS, true);
}

void HdbtController::UpdateStatus()
{
    // Read once, so that the published status and the speed decision rest on the same sample.
    const unsigned link = m_Fpga.Read(REG_HDBT_LINK);
    const uint32_t linkStatus = (link & LINK_UP_BIT) != 0 ? LINK_STATUS_UP : LINK_STATUS_DOWN;
    const bool fullyUp = (link & LINK_FULLY_UP_BITS) == LINK_FULLY_UP_BITS;

    const uint32_t chroma = ReadUInt("inputselectionActiveVideoChromaFormat", HDBT_UNIT_WIDE);
    const uint32_t depth = ReadUInt("inputselectionActiveVideoColorDepth", HDBT_UNIT_WIDE);
    const auto factor = ChromaFactors().find(chroma);
    // This leaves before the mode register is written too, so the port also keeps its last mode
    // while there is no usable format.
    if (factor == ChromaFactors().end() || depth < VIDEO_COLOR_DEPTH_8 || depth > VIDEO_COLOR_DEPTH_12)
    {
        // No active input (0), or a format without a speed figure: the last status stands.
        m_Log.debug("UpdateStatus(): chroma format %u, colour depth %u: no link speed, nothing written",
                    chroma, depth);
        return;
    }
    const unsigned count = m_Fpga.Read(REG_HDBT_COUNT);
    uint32_t speed = 0;
    if (fullyUp)
    {
        m_Fpga.Write(REG_HDBT_MODE, MODE_LINK_UP);
        const uint32_t bits = IpmxCommon::GetTranslateColorDepth(static_cast<VideoColorDepth_e>(depth));
        // Unsigned 32-bit product, then single precision as the port's figure is defined.
        const uint32_t product = bits * count * SPEED_FACTOR;
        speed = static_cast<uint32_t>(static_cast<float>(product) * factor->second);
    }
    else
    {
        // The speed stays 0 here, which is what gets published for a link that is down or only
        // partly up.
        m_Fpga.Write(REG_HDBT_MODE, MODE_LINK_DOWN);
    }
    static_cast<void>(
        m_Engine.UpdateVar("hdbtConnectLinkSpeedStatus", CSF::COid(HDBT_UNIT_WIDE), std::to_string(speed)));
    static_cast<void>(
        m_Engine.UpdateVar("hdbtConnectLinkStatus", CSF::COid(HDBT_UNIT_WIDE), std::to_string(linkStatus)));
}

bool HdbtController::SetHdbtRxMode()
{
    return m_Expanders.SetHdbtRxMode();
}

bool HdbtController::SetHdbtTxMode()
{
    return m_Expanders.SetHdbtTxMode();
}
