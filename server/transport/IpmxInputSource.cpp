/*
 * Keeps the FPGA receive channels of one stream group, and the kernel multicast memberships that
 * go with them, in line with the group's rows in the data model. Change notices edit a row's
 * pending settings and mark the row; UpdateRx then compares pending with applied, leaves, stops,
 * programs and joins as needed, and makes pending the new applied. Such passes run on a receiver,
 * from the constructor, a notice, a posted schedule event or the end of a transaction. A pass also
 * re-arms the timers that publish channel status and announce the unit by ARP. The stream map is
 * shared between these threads under m_Lock, which nested calls take again, so it has to be
 * re-entrant.
 */
#include "transport/IpmxInputSource.h"

#include <log4cpp/Category.hh>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <typeinfo>
#include <vector>

#include "cmf/Arp.h"
#include "csf/COpS.h"
#include "csf/CRowS.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CNetworkInterface.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpFpgaHal.h"
#include "drivers/St20227FpgaHal.h"
#include "server/CommonInterface.h"
#include "transport/StreamRow.h"
#include "xp/CHostPolicy.h"
#include "xp/CRootDir.h"
#include "xp/Str.h"

namespace
{
constexpr const char* LIST = "IpmxInput";
constexpr const char* IGMP_LIST = "IpmxInputIgmp";
constexpr const char* USER = CSF::CDataEngine::DB_AUTH_USER;
const CSF::COid UNIT_WIDE(".0");
const CSF::COid IGMP_GROUP(".1");

// The receive switching trigger, pulsed before a video channel is reprogrammed.
constexpr unsigned REG_RX_SWITCH_TRIGGER = 0x9A090;
constexpr unsigned RX_SWITCH_TRIGGER_BIT = 31;
// Fixed fields of the receive channel word.
constexpr unsigned RX_KIND = 5;
constexpr unsigned RX_PATH = 1;
// Used for the group with index 0 whatever its rows ask for; the other groups have their own
// filter mode translated by GetTranslateIpDestFilterMode.
constexpr unsigned IPMX_DEST_FILTER = 5;
// Spacing of membership calls, so that the reports of a pass leave the unit one by one.
constexpr std::chrono::milliseconds IGMP_REQUEST_SPACING(10);

// The row variables watched with the group pattern, in subscription order.
const char* const ROW_VARIABLES[] = {
    "ipmxinputState",          "ipmxinputConnector",
    "ipmxinputStreamMode",     "ipmxinputIpDestFilterMode",
    "ipmxinputIpAddress",      "ipmxinputPort",
    "ipmxinputVlanId",         "ipmxinputIgmpSourceFilterMode",
    "ipmxinputIgmpFilterMode", "ipmxinputSourceIpAddress",
    "ipmxinputSendIgmpReport", "ipmxinputigmpIpAddress",
};

uint32_t ReadUnsigned(const std::string& text)
{
    return XP::Str::FromStr<uint32_t>(text);
}

// An address of the data model; text that is no address reads 0.0.0.0.
XP::CIpAddress ReadAddress(const std::string& text)
{
    const XP::CIpAddress address(text);
    return address.IsValid() ? address : XP::CIpAddress(0U);
}

bool IsMulticast(const XP::CIpAddress& address)
{
    return address.IsValid() && address.IsMulticast();
}

// What reaches the FPGA or the kernel, apart from the state and the connector.
bool SameProgramming(const IpmxInputSource::IpConfig_t& a, const IpmxInputSource::IpConfig_t& b)
{
    // The interface name and addresses count as programming, so a new address on the adapter leads
    // to a reprogramming even when the row itself was not written. The report request and the
    // joined flag are left out on purpose: UpdateRx treats the first as a one-time request and
    // copies the second from the applied side.
    return a.streamMode == b.streamMode && a.destFilterMode == b.destFilterMode &&
           a.ipAddress == b.ipAddress && a.port == b.port && a.vlanId == b.vlanId && a.nicName == b.nicName &&
           a.nicIpAddress == b.nicIpAddress && a.nicMacAddress == b.nicMacAddress &&
           a.igmpFilterMode == b.igmpFilterMode && a.igmpSourceFilterMode == b.igmpSourceFilterMode &&
           a.sourceIpAddress == b.sourceIpAddress && a.sourceList == b.sourceList;
}

// The data model address holds its number in host order, hence the conversion. The port stays 0
// because a membership concerns the address alone.
sockaddr_in GroupAddress(const XP::CIpAddress& group)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(group.GetIpInt());
    return address;
}

std::string SystemError()
{
    return std::strerror(errno);
}
}  // namespace

IpmxInputSource::IpmxInputSource(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule,
                                 IpFpgaHal& hal, St20227FpgaHal& st20227, const ArpSender_t& arpSender)
    : CSF::IManagedEventSink("IpmxInputSource" + instance.ToString()),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(instance),
      m_ListInstance(CSF::COid(std::vector<uint32_t>{instance[0]})),
      m_GroupInstance(CSF::COid(std::vector<uint32_t>{instance[1]})),
      m_GroupIndex(static_cast<uint8_t>(instance[1] - 1)),
      m_Hal(hal),
      m_St20227(st20227),
      m_Log(log4cpp::Category::getInstance("qvl.IpmxInputSource" + instance.ToString())),
      m_ArpSender(arpSender ? arpSender : ArpSender_t(&Cmf::SendGratuitousArp))
{
    static_cast<void>(server.RegCsfEventHandler(this));
    m_Log.debug("construct IpmxInput inst %s index %lu", m_Instance.ToString().c_str(),
                static_cast<unsigned long>(m_GroupIndex));
    // Read before anything else is set up, because the subscriptions, the variables loaded and the
    // passes all depend on the mode, and the destructor undoes the subscriptions by the same test.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    OpenIgmpSocket();
    // The tables must exist before UpdateVars, which reads their rows and may insert IGMP rows of
    // its own.
    BuildDataGroup();
    UpdateVars();
    UpdateSt20227Config();
    // The forced IGMP version belongs to the whole unit, so one group writes it. On a receiver the
    // value comes from UpdateVars, which therefore has to run first; any other unit writes 2.
    if (m_GroupIndex == 0)
    {
        SetIgmpVersion(m_UnitMode == UNIT_MODE_RECEIVER ? m_IgmpVersion : 2);
    }
    // Forced, so that the path-1 rows are written to the FPGA even where their settings equal the
    // defaults that the applied side starts with.
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        UpdateRx(true);
    }
}

IpmxInputSource::~IpmxInputSource()
{
    // The engine's deliveries end first (each call waits for one under way), so no pass re-arms
    // a timer once it is cancelled.
    const std::string pattern = m_GroupInstance.ToString() + ".%";
    for (const char* name : ROW_VARIABLES)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(name, this, pattern));
    }
    static_cast<void>(m_Engine.UnsubscribeVar("inputselectionIpGroup", this, UNIT_WIDE.ToString()));
    static_cast<void>(m_Engine.UnsubscribeVar("inputselectionAudioIpGroup", this, UNIT_WIDE.ToString()));
    static_cast<void>(m_Engine.UnsubscribeVar("networkinterfaceChangeIndicator", this, ".%"));
    if (m_GroupIndex == 0)
    {
        static_cast<void>(m_Engine.UnsubscribeVar("igmpVersion", this, IGMP_GROUP.ToString()));
    }
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        static_cast<void>(m_Engine.UnsubscribeVar("outputState", this, UNIT_WIDE.ToString()));
    }
    m_Engine.ForgetHandler(this);
    // Taken after the unsubscribing and not before it: a delivery under way may be waiting for
    // this lock, while the unsubscribe call waits for that delivery, and holding the lock there
    // would block both.
    XP::CMutex::CLock lock(m_Lock);
    m_ApplyEvent.Cancel();
    m_StatusTimer.Cancel();
    // Closing the socket makes the kernel drop the memberships joined on it, so no leave request
    // is sent for the rows here.
    if (m_IgmpSocket >= 0)
    {
        ::close(m_IgmpSocket);
        m_IgmpSocket = -1;
    }
    m_ArpTimer.Cancel();
}

// The functor is called from SetIpRxChannel, before a video channel's word is written and with
// m_Lock held. It must not wait for another thread that needs this lock.
void IpmxInputSource::SubscribeStreamChanged(const XP::CFunctor<void()>& functor)
{
    m_StreamChanged.Subscribe(functor);
}

void IpmxInputSource::UnsubscribeStreamChanged(const XP::CFunctor<void()>& functor)
{
    m_StreamChanged.Unsubscribe(functor);
}

CSF::COid IpmxInputSource::RowInstance(unsigned type, unsigned path) const
{
    return StreamRow::Instance(m_GroupInstance, type, path);
}

// Also applied to IGMP rows, whose instance is a stream row's instance with the source address
// appended. The lookups in m_Streams rely on both giving the same key, so the key has to come from
// the leading parts.
unsigned IpmxInputSource::RowKey(const CSF::COid& instance)
{
    return StreamRow::Key(instance);
}

// --- Rows and recorded writes ----------------------------------------------------------------

void IpmxInputSource::BuildDataGroup()
{
    // The engine logs a table or registration it refuses; the group runs on without it.
    static_cast<void>(m_Engine.CreateList(IGMP_LIST, m_GroupInstance, this));
    static_cast<void>(m_Engine.RegRecordRowHandler(IGMP_LIST, m_GroupInstance, this));
    static_cast<void>(m_Engine.RegRowCreateHandler(IGMP_LIST, m_GroupInstance, this));
    static_cast<void>(m_Engine.RegRowDestroyHandler(IGMP_LIST, m_GroupInstance, this));

    InsertRow(IpmxCommon::IPMX_TYPE_VIDEO, CSF::COid(".1.1"));
    InsertRow(IpmxCommon::IPMX_TYPE_AUDIO, CSF::COid(".2.1"));
    InsertRow(IpmxCommon::IPMX_TYPE_DATA, CSF::COid(".3.1"));

    const std::string pattern = m_GroupInstance.ToString() + ".%";
    for (const char* name : ROW_VARIABLES)
    {
        // Held back here and subscribed after the unit-wide variables below. The destructor needs
        // no such exception and removes it in its plain loop over the same names.
        if (std::string(name) != "ipmxinputigmpIpAddress")
        {
            static_cast<void>(m_Engine.SubscribeVar(name, this, pattern));
        }
    }
    static_cast<void>(m_Engine.SubscribeVar("inputselectionIpGroup", this, UNIT_WIDE.ToString()));
    static_cast<void>(m_Engine.SubscribeVar("inputselectionAudioIpGroup", this, UNIT_WIDE.ToString()));
    static_cast<void>(m_Engine.SubscribeVar("networkinterfaceChangeIndicator", this, ".%"));
    static_cast<void>(m_Engine.SubscribeVar("ipmxinputigmpIpAddress", this, pattern));
    // Tied to the same group that writes the version at start, so a change is written to the
    // kernel once and not once per group.
    if (m_GroupIndex == 0)
    {
        static_cast<void>(m_Engine.SubscribeVar("igmpVersion", this, IGMP_GROUP.ToString()));
    }
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        static_cast<void>(m_Engine.SubscribeVar("outputState", this, UNIT_WIDE.ToString()));
    }
}

// Creates a row per path for one stream type. Of the type instance the first number alone is used,
// so .2.1 stands for type 2; the type argument plays no part.
void IpmxInputSource::InsertRow(IpmxCommon::IpmxType_e /*type*/, const CSF::COid& typeInstance)
{
    for (unsigned path = IpmxCommon::PATH_CHANNEL_1; path <= IpmxCommon::PATH_CHANNEL_2; ++path)
    {
        StreamRow::Insert(m_Engine, LIST, m_ListInstance, RowInstance(typeInstance[0], path), "ipmxinput",
                          "ipmxinputIpAddress", m_GroupIndex);
    }
}

void IpmxInputSource::UpdateVars()
{
    m_Log.debug("%s inst %s", "UpdateVars", m_GroupInstance.ToString().c_str());
    const std::string pattern = m_GroupInstance.ToString() + ".%";
    std::vector<std::string> patterns;
    for (const char* name : ROW_VARIABLES)
    {
        const std::string text(name);
        // The report request is a trigger whose value carries nothing to load, and the IGMP
        // addresses are fetched further down together with the status of their rows.
        if (text != "ipmxinputSendIgmpReport" && text != "ipmxinputigmpIpAddress")
        {
            patterns.push_back(text + pattern);
        }
    }
    // One request for the rows; a row's variable never written reads its schema default, which
    // the request does not list, so a missing value falls back to a read of its own.
    const CSF::CParam values = m_Engine.GetVarInstances(USER, patterns).Val();
    const auto text = [this, &values](const char* name, const CSF::COid& row)
    {
        const CSF::CParam& byInstance = values.Get(name);
        const std::string key = row.ToString();
        if (byInstance.Has(key))
        {
            return byInstance.Get(key).ToString();
        }
        return m_Engine.GetVar(USER, name, row).Val().ToString();
    };

    XP::CMutex::CLock lock(m_Lock);
    for (unsigned type = IpmxCommon::IPMX_TYPE_VIDEO; type <= IpmxCommon::IPMX_TYPE_DATA; ++type)
    {
        for (unsigned path = IpmxCommon::PATH_CHANNEL_1; path <= IpmxCommon::PATH_CHANNEL_2; ++path)
        {
            const CSF::COid row = RowInstance(type, path);
            IpConfig_t config;
            config.state = ReadUnsigned(text("ipmxinputState", row));
            config.connector = ReadUnsigned(text("ipmxinputConnector", row));
            config.streamMode = ReadUnsigned(text("ipmxinputStreamMode", row));
            config.destFilterMode = ReadUnsigned(text("ipmxinputIpDestFilterMode", row));
            config.ipAddress = ReadAddress(text("ipmxinputIpAddress", row));
            // Keeps the low 16 bits: a stored 70000 would become port 4464 instead of being
            // refused. HandleVars treats a written port the same way.
            config.port = static_cast<uint16_t>(ReadUnsigned(text("ipmxinputPort", row)) & 0xFFFFU);
            config.vlanId = ReadUnsigned(text("ipmxinputVlanId", row));
            config.igmpFilterMode = ReadUnsigned(text("ipmxinputIgmpFilterMode", row));
            config.igmpSourceFilterMode = ReadUnsigned(text("ipmxinputIgmpSourceFilterMode", row));
            config.sourceIpAddress = ReadAddress(text("ipmxinputSourceIpAddress", row));
            config.sendReport = true;
            config.rowInstance = row.ToString();
            config.joined = false;
            GetNetworkInterfaceInfo(static_cast<NetworkConnector_e>(config.connector), config.vlanId,
                                    config.nicName, config.nicIpAddress, config.nicMacAddress);
            StreamConfig_t& stream = m_Streams[RowKey(row)];
            stream.pending = config;
            stream.applied = IpConfig_t();
            stream.changed = true;
            // Comes after the settings are stored in the map, because the call looks the stream up
            // there and edits its source list. Run on the local copy, its result would be missing
            // from the map or overwritten by the assignment above.
            ProcessIgmpFilterList(stream.pending);
        }
    }

    // Read after the loop over the streams, which may have replaced IGMP rows through
    // ProcessIgmpFilterList; an earlier read would bring back sources that were just removed.
    const std::string igmpPattern = m_GroupInstance.ToString() + ".%";
    const CSF::CParam igmpRows = m_Engine
                                     .GetVarInstances(USER, {"ipmxinputigmpRowStatus" + igmpPattern,
                                                             "ipmxinputigmpIpAddress" + igmpPattern})
                                     .Val();
    const CSF::CParam& statuses = igmpRows.Get("ipmxinputigmpRowStatus");
    const CSF::CParam& addresses = igmpRows.Get("ipmxinputigmpIpAddress");
    for (const std::string& key : statuses.Keys())
    {
        const CSF::COid instance(key);
        auto found = m_Streams.find(RowKey(instance));
        if (found == m_Streams.end())
        {
            continue;
        }
        const XP::CIpAddress address =
            addresses.Has(key) ? ReadAddress(addresses.Get(key).ToString()) : XP::CIpAddress(0U);
        found->second.pending.sourceList[instance.ToString()] = address;
    }

    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        const auto unitWide = [this](const char* name, const CSF::COid& instance)
        { return ReadUnsigned(m_Engine.GetVar(USER, name, instance).Val().ToString()); };
        m_OutputState = unitWide("outputState", UNIT_WIDE);
        m_VideoIpGroup = unitWide("inputselectionIpGroup", UNIT_WIDE);
        m_AudioIpGroup = unitWide("inputselectionAudioIpGroup", UNIT_WIDE);
        m_IgmpVersion = unitWide("igmpVersion", IGMP_GROUP);
    }
}

void IpmxInputSource::ExecuteOp(CSF::COpS& /*op*/, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    // Writes of the IGMP rows arrive as change notices, like those of the stream rows.
}

// Sorts the notices into two kinds. A change of the output state or of the selected groups is
// applied at once on the delivering thread, with a forced pass. A change of a row or an interface
// is merely collected, and PostApply hands it to the schedule. The forced pass still skips
// unmarked rows, so a new video selection leaves an idle audio row alone.
void IpmxInputSource::HandleEvent(const std::string& label, const CSF::COid& instance,
                                  const std::string& /*oldVal*/, const std::string& newVal,
                                  const CSF::CParam& /*param*/)
{
    // IPMX_TYPE_NONE serves as the wildcard here and marks the rows of every type, as a change of
    // the output state needs.
    const auto markType = [this](IpmxCommon::IpmxType_e type)
    {
        XP::CMutex::CLock lock(m_Lock);
        for (auto& [key, stream] : m_Streams)
        {
            if (type == IpmxCommon::IPMX_TYPE_NONE || IpmxCommon::GetIpmxTypeByChannelId(key) == type)
            {
                stream.changed = true;
            }
        }
        m_GroupPending = true;
    };
    if (label == "outputState")
    {
        m_OutputState = ReadUnsigned(newVal);
        markType(IpmxCommon::IPMX_TYPE_NONE);
    }
    else if (label == "inputselectionIpGroup")
    {
        m_VideoIpGroup = ReadUnsigned(newVal);
        markType(IpmxCommon::IPMX_TYPE_VIDEO);
    }
    else if (label == "inputselectionAudioIpGroup")
    {
        m_AudioIpGroup = ReadUnsigned(newVal);
        markType(IpmxCommon::IPMX_TYPE_AUDIO);
    }
    else
    {
        if (label == "networkinterfaceChangeIndicator")
        {
            HandleNetworkInterfaceChange(instance, newVal);
            // Set even when no row uses the interface. The pass then finds nothing marked by this
            // notice and does little more than re-arm the status timer.
            XP::CMutex::CLock lock(m_Lock);
            m_GroupPending = true;
        }
        else
        {
            HandleVars(label, instance, CSF::CParam(newVal));
        }
        PostApply();
        return;
    }
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        UpdateRx(true);
    }
}

// Replaces an event still waiting by a new one with no delay, so several writes in quick
// succession end in one pass. Nothing is posted when a pass has meanwhile taken up the changes and
// cleared m_GroupPending.
void IpmxInputSource::PostApply()
{
    XP::CMutex::CLock lock(m_Lock);
    if (m_UnitMode != UNIT_MODE_RECEIVER || !m_GroupPending)
    {
        return;
    }
    m_ApplyEvent.Cancel();
    m_ApplyEvent = m_Schedule.AddEvent(XP::MakeFunctor(&IpmxInputSource::ApplyPending, this), 0, false);
}

// Not forced: if the end of a transaction applied the changes first, m_GroupPending is already
// false and the pass returns at once.
void IpmxInputSource::ApplyPending()
{
    UpdateRx(false);
}

// Records a written value in the row's pending settings and leaves the hardware to the next pass.
// The row is marked at the very end, so a notice for an unknown row, label or source entry returns
// without causing a reprogramming.
void IpmxInputSource::HandleVars(const std::string& label, const CSF::COid& instance,
                                 const CSF::CParam& value)
{
    const std::string text = value.ToString();
    m_Log.debug("%s label %s inst %s value %s", "HandleVars", label.c_str(), instance.ToString().c_str(),
                text.c_str());
    // The version belongs to no row, so it is handled before the row lookup and takes effect
    // directly, without a pass.
    if (label == "igmpVersion")
    {
        m_IgmpVersion = ReadUnsigned(text);
        SetIgmpVersion(m_IgmpVersion);
        return;
    }
    XP::CMutex::CLock lock(m_Lock);
    auto found = m_Streams.find(RowKey(instance));
    if (found == m_Streams.end())
    {
        return;
    }
    IpConfig_t& pending = found->second.pending;
    if (label == "ipmxinputState")
    {
        pending.state = ReadUnsigned(text);
    }
    else if (label == "ipmxinputConnector" || label == "ipmxinputVlanId")
    {
        (label == "ipmxinputConnector" ? pending.connector : pending.vlanId) = ReadUnsigned(text);
        // Connector and VLAN together pick the interface, so a change of either one looks up its
        // name, address and MAC again, using the stored value of the other.
        GetNetworkInterfaceInfo(static_cast<NetworkConnector_e>(pending.connector), pending.vlanId,
                                pending.nicName, pending.nicIpAddress, pending.nicMacAddress);
    }
    else if (label == "ipmxinputStreamMode")
    {
        pending.streamMode = ReadUnsigned(text);
    }
    else if (label == "ipmxinputIpDestFilterMode")
    {
        pending.destFilterMode = ReadUnsigned(text);
    }
    else if (label == "ipmxinputIpAddress")
    {
        pending.ipAddress = ReadAddress(text);
    }
    else if (label == "ipmxinputPort")
    {
        pending.port = static_cast<uint16_t>(ReadUnsigned(text) & 0xFFFFU);
    }
    else if (label == "ipmxinputIgmpFilterMode")
    {
        pending.igmpFilterMode = ReadUnsigned(text);
    }
    else if (label == "ipmxinputIgmpSourceFilterMode")
    {
        pending.igmpSourceFilterMode = ReadUnsigned(text);
    }
    else if (label == "ipmxinputSendIgmpReport")
    {
        // The written text is not looked at; the notice itself is the request. UpdateRx takes it
        // back once it has acted on it.
        pending.sendReport = true;
    }
    else if (label == "ipmxinputSourceIpAddress")
    {
        pending.sourceIpAddress = ReadAddress(text);
        // Needs the new source address already stored, since the row it inserts is built from it.
        ProcessIgmpFilterList(pending);
    }
    else if (label == "ipmxinputigmpIpAddress")
    {
        auto entry = pending.sourceList.find(instance.ToString());
        if (entry == pending.sourceList.end())
        {
            return;
        }
        entry->second = ReadAddress(text);
    }
    else
    {
        return;
    }
    found->second.changed = true;
    m_GroupPending = true;
}

// Applies what a transaction collected in one pass, at its end, instead of waiting for the
// schedule. UpdateRx cancels the event PostApply may have posted. The lock is held from the test
// through the pass, and UpdateRx takes it a second time.
void IpmxInputSource::HandleCsfEvent(CSF::ICsfHandler::CsfEvent_e event)
{
    if (m_UnitMode != UNIT_MODE_RECEIVER || event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    XP::CMutex::CLock lock(m_Lock);
    if (m_GroupPending)
    {
        UpdateRx(false);
    }
}

// --- Apply pass -----------------------------------------------------------------------------

uint32_t IpmxInputSource::RowState(unsigned key) const
{
    // A disabled output overrides the group selections. Otherwise the selected group numbers count
    // from 1: index 1 is group 2, so with video group 2 and audio group 1 this object's video rows
    // are enabled, its audio rows disabled and its data rows enabled.
    if (m_OutputState == ENABLE_DISABLED)
    {
        return ENABLE_DISABLED;
    }
    const uint32_t group = m_GroupIndex + 1U;
    switch (IpmxCommon::GetIpmxTypeByChannelId(key))
    {
        case IpmxCommon::IPMX_TYPE_VIDEO:
            return m_VideoIpGroup == group ? ENABLE_ENABLED : ENABLE_DISABLED;
        case IpmxCommon::IPMX_TYPE_AUDIO:
            return m_AudioIpGroup == group ? ENABLE_ENABLED : ENABLE_DISABLED;
        case IpmxCommon::IPMX_TYPE_DATA:
            return ENABLE_ENABLED;
        default:
            return ENABLE_DISABLED;
    }
}

// One pass over the marked rows. The order for a row matters: leave the old group, stop the old
// connector, program the new settings, then join. Leave and stop need the applied settings, which
// are overwritten at the end of the row's turn. Without force the pass returns when nothing is
// pending; with force a marked path-1 row is written even if its settings are unchanged.
void IpmxInputSource::UpdateRx(bool force)
{
    m_Log.debug("%s()", "UpdateRx");
    XP::CMutex::CLock lock(m_Lock);
    if (!force && !m_GroupPending)
    {
        return;
    }
    // This pass covers whatever has been collected so far, so the request is cleared and a posted
    // pass cancelled, which would find nothing to do.
    m_GroupPending = false;
    m_ApplyEvent.Cancel();
    m_StatusTimer.Cancel();

    bool started = false;
    for (auto& [key, stream] : m_Streams)
    {
        if (!stream.changed)
        {
            continue;
        }
        const IpmxCommon::IpmxType_e type = IpmxCommon::GetIpmxTypeByChannelId(key);
        const IpmxCommon::PathChannel_e path = IpmxCommon::GetPathChnByChannelId(key);
        IpConfig_t& pending = stream.pending;
        IpConfig_t& applied = stream.applied;

        // Replaces the state a client wrote to the row: what decides is the output state and the
        // group selection.
        pending.state = RowState(key);
        // The membership is the kernel's: it follows successful joins and leaves only.
        pending.joined = applied.joined;
        // A channel never programmed (connector 0 before the first pass) has nothing to stop.
        const bool stopNeeded = applied.connector != 0 && pending.connector != applied.connector;
        bool changed = pending.connector != applied.connector || pending.state != applied.state ||
                       !SameProgramming(pending, applied);
        if (pending.sendReport != applied.sendReport)
        {
            // One write of ipmxinputSendIgmpReport, one reprogramming.
            changed = true;
            // Makes the request work once. With applied at false and pending at true the row
            // counts as changed; clearing pending here leaves both at false after the copy below,
            // so the next write differs again.
            pending.sendReport = false;
        }

        if (path != IpmxCommon::PATH_CHANNEL_1)
        {
            // The schema has path-2 rows the unit never programs: their start values are kept
            // quietly; a later change a client makes is refused with a warning.
            if (changed && stream.passed)
            {
                m_Log.warn("%s(): pathChannel %s is unsupported", "IsConfigSupported",
                           IpmxCommon::GetPathChannelLabel(path).c_str());
            }
        }
        else if (changed || force)
        {
            if (type == IpmxCommon::IPMX_TYPE_VIDEO)
            {
                FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
                fpga.WriteBitField(REG_RX_SWITCH_TRIGGER, RX_SWITCH_TRIGGER_BIT, true);
                fpga.WriteBitField(REG_RX_SWITCH_TRIGGER, RX_SWITCH_TRIGGER_BIT, false);
            }
            // Uses the applied settings because the membership was made with their group and
            // interface, not with the new ones.
            if (applied.state == ENABLE_ENABLED && applied.joined)
            {
                SendIgmpLeave(applied);
            }
            // SetIpRxChannel addresses the new connector. After a move from connector 1 to 2, the
            // channel on connector 1 would keep its enable bit if it were not cleared here with
            // the old settings.
            if (stopNeeded)
            {
                StopIpRxChannel(type, applied);
            }
            SetIpRxChannel(type, pending);
            // A successful leave clears the flag on the applied side after pending took its copy.
            // Without this line pending would go on claiming a membership that has just ended.
            pending.joined = applied.joined;
            if (pending.state == ENABLE_ENABLED)
            {
                // Unicast needs no membership, and stream mode 2 receives on the interface's own
                // address. The channel is already programmed here, so it is ready before the
                // group's packets are asked for.
                if (pending.streamMode == 1 && IsMulticast(pending.ipAddress))
                {
                    SendIgmpJoin(pending);
                }
                started = true;
            }
        }
        // Recorded for path-2 rows too, although nothing was programmed for them, so one refused
        // change gives one warning and not another in every later pass.
        applied = pending;
        stream.changed = false;
        stream.passed = true;
    }

    // The ARP run announces every receiving row: it is re-armed (not stacked) when a row starts
    // receiving, and stops only once no row receives.
    bool receiving = false;
    for (const auto& [key, stream] : m_Streams)
    {
        receiving = receiving || stream.applied.state == ENABLE_ENABLED;
    }
    if (started)
    {
        SubscribeAll();
    }
    else if (!receiving)
    {
        m_ArpTimer.Cancel();
    }

    // Re-armed by every pass that gets past the first test, whether or not a row changed, because
    // that same pass cancelled the timer near its start.
    m_StatusTimer =
        m_Schedule.AddEvent(XP::MakeFunctor(&IpmxInputSource::UpdateStatus, this), STATUS_PERIOD_MS, true);
}

// Turns the row's filter mode into the number the HAL call takes: 3 gives 4 and 5 gives 8. A value
// outside 1 to 5 is treated like mode 4 and gives 5.
unsigned IpmxInputSource::GetTranslateIpDestFilterMode(uint32_t mode)
{
    switch (mode)
    {
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
            return 4;
        case 4:
            return 5;
        case 5:
            return 8;
        default:
            return 5;
    }
}

// Tells the listeners before a video channel's word is written, so they hear of a change while the
// old programming is still in place.
void IpmxInputSource::SetIpRxChannel(IpmxCommon::IpmxType_e type, const IpConfig_t& config)
{
    if (type == IpmxCommon::IPMX_TYPE_VIDEO)
    {
        m_StreamChanged.Fire();
    }
    const auto state = config.state == ENABLE_ENABLED ? ENABLE_ENABLED : ENABLE_DISABLED;
    // A failure is logged and nothing more. UpdateRx still records the settings as applied, so the
    // write is not repeated until a later pass finds the row marked again.
    if (!WriteRxChannel("Set", type, config, state))
    {
        m_Log.error("%s(): channel %u not programmed", "SetIpRxChannel",
                    IpmxCommon::GetFpgaRtpChannel(m_GroupIndex, type));
    }
}

void IpmxInputSource::StopIpRxChannel(IpmxCommon::IpmxType_e type, const IpConfig_t& config)
{
    // The word keeps every field of the last programming and only loses its enable bit.
    if (!WriteRxChannel("Stop", type, config, ENABLE_DISABLED))
    {
        m_Log.error("%s(): channel %u not stopped", "StopIpRxChannel",
                    IpmxCommon::GetFpgaRtpChannel(m_GroupIndex, type));
    }
}

// Shared by start and stop, which differ in the enable state alone. In stream mode 2 the
// destination is the interface's own address instead of the row's; the debug line shows the row's
// address in either case.
bool IpmxInputSource::WriteRxChannel(const char* action, IpmxCommon::IpmxType_e type,
                                     const IpConfig_t& config, Enable_e state)
{
    const unsigned channel = IpmxCommon::GetFpgaRtpChannel(m_GroupIndex, type);
    const XP::CIpAddress destination = config.streamMode == 2 ? config.nicIpAddress : config.ipAddress;
    const unsigned filter =
        m_GroupIndex == 0 ? IPMX_DEST_FILTER : GetTranslateIpDestFilterMode(config.destFilterMode);
    m_Log.debug("%s Ip: Inst %s, fpgaChannel %u, %s:%u, ipmxType %s, pathChannel %s, ipDest %u", action,
                m_GroupInstance.ToString().c_str(), channel, config.ipAddress.ToString().c_str(),
                static_cast<unsigned>(config.port), IpmxCommon::GetIpmxTypeLabel(type).c_str(),
                IpmxCommon::GetPathChannelLabel(IpmxCommon::PATH_CHANNEL_1).c_str(), filter);
    return m_Hal.SetRxDestinationIpAndPort(static_cast<NetworkConnector_e>(config.connector), state, channel,
                                           channel, RX_KIND, filter, destination, config.port, RX_PATH);
}

// --- Status and ARP -------------------------------------------------------------------------

void IpmxInputSource::UpdateStatus()
{
    struct Row
    {
        CSF::COid instance;
        unsigned connection;
        unsigned continuity;
    };
    // The values are gathered under the lock and published after its release, so the engine is not
    // called with m_Lock held. Path-2 rows have no channel and are reported with 0 for both
    // values.
    std::vector<Row> rows;
    {
        XP::CMutex::CLock lock(m_Lock);
        for (const auto& [key, stream] : m_Streams)
        {
            const IpmxCommon::IpmxType_e type = IpmxCommon::GetIpmxTypeByChannelId(key);
            const IpmxCommon::PathChannel_e path = IpmxCommon::GetPathChnByChannelId(key);
            Row row{RowInstance(type, path), 0, 0};
            if (path == IpmxCommon::PATH_CHANNEL_1)
            {
                const unsigned channel = IpmxCommon::GetFpgaRtpChannel(m_GroupIndex, type);
                row.connection = m_Hal.GetRxConnectionStatus(
                    static_cast<NetworkConnector_e>(stream.applied.connector), channel);
                row.continuity = m_Hal.GetRxContinuityStatus(channel);
            }
            rows.push_back(row);
        }
    }
    for (const Row& row : rows)
    {
        static_cast<void>(
            m_Engine.UpdateVar("ipmxinputConnectionStatus", row.instance, XP::Str::ToStr(row.connection)));
        static_cast<void>(
            m_Engine.UpdateVar("ipmxinputContinuityStatus", row.instance, XP::Str::ToStr(row.continuity)));
    }
}

// Replaces the periodic ARP job. UpdateRx calls it with m_Lock already held.
void IpmxInputSource::SubscribeAll()
{
    XP::CMutex::CLock lock(m_Lock);
    m_ArpTimer.Cancel();
    m_ArpTimer =
        m_Schedule.AddEvent(XP::MakeFunctor(&IpmxInputSource::SendGratuitousArp, this), ARP_PERIOD_MS, true);
}

void IpmxInputSource::SendGratuitousArp()
{
    struct Announcement
    {
        XP::CIpAddress address;
        std::string nicName;
        XP::CMacAddress mac;
    };
    // Copied under the lock and sent after it is released, so a slow send does not hold up a pass.
    // Rows lacking an address, interface name or valid MAC are left out. The list is not reduced
    // to distinct interfaces: video and audio receiving on one adapter announce its address twice
    // in a run.
    std::vector<Announcement> announcements;
    {
        XP::CMutex::CLock lock(m_Lock);
        for (const auto& [key, stream] : m_Streams)
        {
            const IpConfig_t& applied = stream.applied;
            if (applied.state == ENABLE_ENABLED && applied.nicIpAddress.GetIpInt() != 0 &&
                !applied.nicName.empty() && applied.nicMacAddress.IsValid())
            {
                announcements.push_back({applied.nicIpAddress, applied.nicName, applied.nicMacAddress});
            }
        }
    }
    for (const Announcement& a : announcements)
    {
        // A refused send is logged where it failed.
        static_cast<void>(m_ArpSender(a.address, a.nicName, a.mac));
    }
}

// --- Network interfaces ---------------------------------------------------------------------

CSF::COid IpmxInputSource::GetNetworkConnectNicOid(NetworkConnector_e connector) const
{
    return CommonInterface::GetNetworkConnectNicOid(m_Engine, connector);
}

void IpmxInputSource::GetNetworkInterfaceInfo(NetworkConnector_e connector, uint32_t vlanId,
                                              std::string& name, XP::CIpAddress& address,
                                              XP::CMacAddress& mac) const
{
    name.clear();
    address = XP::CIpAddress(0U);
    mac.Clear();
    const CSF::COid adapter = GetNetworkConnectNicOid(connector);
    if (adapter.Size() == 0)
    {
        return;
    }
    const auto read = [this](const std::string& variable, const CSF::COid& instance)
    { return m_Engine.GetVar(USER, variable, instance).Val().ToString(); };
    if (vlanId == 0)
    {
        name = read("networkadapterName", adapter);
        address = ReadAddress(read("networkadapterIpAddress", adapter));
    }
    else
    {
        CSF::COid vlan = adapter;
        vlan.Append(vlanId);
        name = read("networkadaptervlanName", vlan);
        address = ReadAddress(read("networkadaptervlanIpAddress", vlan));
    }
    if (!mac.Set(read("networkadapterMacAddress", adapter)))
    {
        mac.Clear();
    }
}

// Follows an interface row to what it refers to, an adapter for type 1 or a VLAN for type 2. For
// other types the outputs stay as the caller set them, so the caller must initialise them. Link
// status and MAC are looked up by interface name through CNetworkInterface, the rest comes from
// the data model.
void IpmxInputSource::GetNetworkInterface(const std::string& instance, std::string& name,
                                          XP::CIpAddress& address, XP::CIpAddress& mask,
                                          XP::CIpAddress& gateway, int& linkStatus,
                                          XP::CMacAddress& mac) const
{
    const auto read = [this](const std::string& variable, const CSF::COid& at)
    { return m_Engine.GetVar(USER, variable, at).Val().ToString(); };
    const uint32_t type = ReadUnsigned(read("networkinterfaceType", instance));
    const CSF::COid referenced(read("networkinterfaceRefInst", instance));
    if (type == 1 || type == 2)
    {
        const std::string prefix = type == 1 ? "networkadapter" : "networkadaptervlan";
        name = read(prefix + "Name", referenced);
        mask = ReadAddress(read(prefix + "SubnetMask", referenced));
        address = ReadAddress(read(prefix + "IpAddress", referenced));
        gateway = ReadAddress(read(prefix + "Gateway", referenced));
        linkStatus = CSF::CNetworkInterface::GetInterfaceLinkStatus(name);
        if (!mac.Set(CSF::CNetworkInterface::GetInterfaceMacAddress(name)))
        {
            mac.Clear();
        }
    }
    m_Log.debug("%s::%s, ifname %s, source ip %s, ip mask %s, gw %s, link status %d, mac address %s.",
                typeid(*this).name(), "GetNetworkInterface", name.c_str(), address.ToString().c_str(),
                mask.ToString().c_str(), gateway.ToString().c_str(), linkStatus, mac.ToString().c_str());
}

void IpmxInputSource::HandleNetworkInterfaceChange(const CSF::COid& instance, const std::string& /*value*/)
{
    std::string name;
    XP::CIpAddress address(0U);
    XP::CIpAddress mask(0U);
    XP::CIpAddress gateway(0U);
    int linkStatus = 0;
    XP::CMacAddress mac;
    GetNetworkInterface(instance.ToString(), name, address, mask, gateway, linkStatus, mac);
    // An empty name means the row was neither an adapter nor a VLAN, or has no name yet. It has to
    // stop here, since rows without an interface hold an empty name too and would match below.
    if (name.empty())
    {
        return;
    }
    XP::CMutex::CLock lock(m_Lock);
    for (auto& [key, stream] : m_Streams)
    {
        // Compared with the pending name, because that is the interface the next pass will use. A
        // row whose address stays the same is marked as well, but the pass finds no difference and
        // leaves its channel alone.
        if (stream.pending.nicName == name)
        {
            stream.pending.nicIpAddress = address;
            stream.changed = true;
        }
    }
}

void IpmxInputSource::UpdateSt20227Config()
{
    const unsigned video = IpmxCommon::GetFpgaRtpChannel(m_GroupIndex, IpmxCommon::IPMX_TYPE_VIDEO);
    const unsigned audio = IpmxCommon::GetFpgaRtpChannel(m_GroupIndex, IpmxCommon::IPMX_TYPE_AUDIO);
    const bool ipmx = m_GroupIndex == 0;
    // The audio call is skipped when the video call fails, and the single error line names both
    // channels for either failure.
    const bool ok =
        m_St20227.SetAvDataCache(video, true, !ipmx, ipmx ? 0x70000000U : 0U, ipmx ? 0x7FFFU : 0U, 1) &&
        m_St20227.SetAvDataCache(audio, true, !ipmx, ipmx ? 0x5F000000U : 0U, ipmx ? 0x3FFU : 0U, 0);
    if (!ok)
    {
        m_Log.error("%s(): AV data cache of channels %u and %u not written", "UpdateSt20227Config", video,
                    audio);
    }
}

// --- IGMP -----------------------------------------------------------------------------------

void IpmxInputSource::OpenIgmpSocket()
{
    // The socket exists to hold the kernel memberships; no data is read from it here.
    // Close-on-exec matters because a child process inheriting it would keep the memberships alive
    // after this object closes its own copy. If it cannot be opened, the channels are still
    // programmed and the later join calls fail with a logged error.
    m_IgmpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_IgmpSocket < 0)
    {
        m_Log.error("Socket creation failed!");
    }
}

bool IpmxInputSource::NetworkUsable(bool allowed, const char* caller)
{
    if (allowed)
    {
        return true;
    }
    // One flag serves joins, leaves and version changes, so the line appears once in the object's
    // life and names the first caller refused. Callers hold m_Lock, which guards the flag.
    if (!m_NetworkRefusalLogged)
    {
        m_NetworkRefusalLogged = true;
        m_Log.info("%s(): no IGMP membership or version change: the network is not the unit's own", caller);
    }
    return false;
}

// Sends a join or a leave for the row's group on its interface and returns the kernel's result,
// with errno set on failure. The pause below is spent with m_Lock held when called from a pass:
// three rows that each leave and join this way take at least 60 ms.
int IpmxInputSource::SendIgmpRequest(int request, const IpConfig_t& config)
{
    m_Log.debug("%s(): eth:%s request:%u ip:%s", "SendIgmpRequest", config.nicName.c_str(),
                static_cast<unsigned>(request), config.ipAddress.ToString().c_str());
    group_req group{};
    // Index 0 leaves the choice of interface to the kernel. An unknown name gives 0 as well.
    group.gr_interface = config.nicName.empty() ? 0U : ::if_nametoindex(config.nicName.c_str());
    const sockaddr_in address = GroupAddress(config.ipAddress);
    std::memcpy(&group.gr_group, &address, sizeof(address));
    // Paces the reports on the wire, which run on real time whatever clock the schedules use.
    std::this_thread::sleep_for(IGMP_REQUEST_SPACING);
    return ::setsockopt(m_IgmpSocket, IPPROTO_IP, request, &group, sizeof(group));
}

void IpmxInputSource::SendIgmpJoin(IpConfig_t& config)
{
    if (!IsMulticast(config.ipAddress) ||
        !NetworkUsable(XP::CHostPolicy::Current()->MaySendOn(config.nicName), "SendIgmpJoin"))
    {
        return;
    }
    if (SendIgmpRequest(IGMP_REQUEST_JOIN, config) != 0)
    {
        m_Log.error("Failed to join group: %s", SystemError().c_str());
        return;
    }
    // Set after the kernel accepted the join, since a later pass sends a leave only for a row
    // marked as joined. The source filter comes next because it can be set only on an existing
    // membership; if it fails, the membership stays and the flag with it.
    config.joined = true;
    SetIgmpFilterList(config);
}

void IpmxInputSource::SetIgmpFilterList(const IpConfig_t& config)
{
    // The size of the list decides, while the two filter modes are merely logged. An empty list
    // gives mode 0, which excludes nobody and so accepts any source; two entries give mode 1,
    // which accepts those two sources alone.
    const int mode = config.sourceList.empty() ? 0 : 1;
    m_Log.debug(
        "%s(): mode %d, filterCount %d, igmpFilterMode %d, igmpSourceFilterMode %d, destIpAddress %s, "
        "nicName %s",
        "SetIgmpFilterList", mode, static_cast<int>(config.sourceList.size()),
        static_cast<int>(config.igmpFilterMode), static_cast<int>(config.igmpSourceFilterMode),
        config.ipAddress.ToString().c_str(), config.nicName.c_str());
    if (SetSourceFilter(config.ipAddress, config.nicName, mode, config.sourceList) < 0)
    {
        m_Log.error("SetSourceFilter failed: %s", SystemError().c_str());
    }
}

// Replaces the whole source filter of a membership in one call. An empty list has opposite
// meanings: with mode 1 it ends the membership, as SendIgmpLeave uses it, and with another mode it
// admits every source.
int IpmxInputSource::SetSourceFilter(const XP::CIpAddress& group, const std::string& nicName, int filterMode,
                                     const SourceList_t& sources)
{
    const sockaddr_in groupAddress = GroupAddress(group);
    std::vector<sockaddr_storage> list(sources.size());
    size_t index = 0;
    for (const auto& [key, source] : sources)
    {
        sockaddr_in entry{};
        entry.sin_family = AF_INET;
        entry.sin_addr.s_addr = htonl(source.GetIpInt());
        std::memcpy(&list[index++], &entry, sizeof(entry));
    }
    const uint32_t interfaceIndex = nicName.empty() ? 0U : ::if_nametoindex(nicName.c_str());
    const int result =
        ::setsourcefilter(m_IgmpSocket, interfaceIndex, reinterpret_cast<const sockaddr*>(&groupAddress),
                          sizeof(groupAddress), filterMode == 1 ? MCAST_INCLUDE : MCAST_EXCLUDE,
                          static_cast<uint32_t>(list.size()), list.empty() ? nullptr : list.data());
    if (result < 0)
    {
        m_Log.error("%s(): setsourcefilter failed: %s", "SetSourceFilter", SystemError().c_str());
    }
    return result;
}

// Clears the joined flag when the kernel has accepted the leave. After a refusal or an error the
// flag stays set, and UpdateRx carries it over into the next applied settings.
void IpmxInputSource::SendIgmpLeave(IpConfig_t& config)
{
    if (!IsMulticast(config.ipAddress) ||
        !NetworkUsable(XP::CHostPolicy::Current()->MaySendOn(config.nicName), "SendIgmpLeave"))
    {
        return;
    }
    const std::string group = config.ipAddress.ToString();
    if (m_IgmpVersion == 3)
    {
        // Include mode with no source ends the membership with a version 3 record.
        if (SetSourceFilter(config.ipAddress, config.nicName, 1, SourceList_t()) < 0)
        {
            m_Log.error("Failed to leave group (IGMP V3): %s", SystemError().c_str());
            return;
        }
        config.joined = false;
        m_Log.debug("Successfully left group (IGMP V3): %s", group.c_str());
        return;
    }
    if (SendIgmpRequest(IGMP_REQUEST_LEAVE, config) != 0)
    {
        m_Log.error("Failed to leave group (IGMP V2): %s", SystemError().c_str());
        return;
    }
    config.joined = false;
    m_Log.debug("Successfully left group (IGMP V2): %s", group.c_str());
}

void IpmxInputSource::SetIgmpVersion(uint32_t version)
{
    // A unit-wide kernel setting: where the network is not the daemon's own it is not ours to set.
    {
        // Held for the test alone, because NetworkUsable changes its logging flag; the file is
        // written without the lock.
        XP::CMutex::CLock lock(m_Lock);
        if (!NetworkUsable(XP::CHostPolicy::Current()->NetworkIsOwn(), "SetIgmpVersion"))
        {
            return;
        }
    }
    const std::string text = std::to_string(version);
    m_Log.debug("%s(): write:%s > %s", "SetIgmpVersion", text.c_str(), FORCE_IGMP_VERSION);
    std::string path;
    bool ok = XP::CRootDir::Resolve(FORCE_IGMP_VERSION, path);
    if (ok)
    {
        // Written directly, never through a shell; the kernel refuses a value it does not take.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        // A short write counts as a failure: version 3 is the one character 3, so the call has to
        // return 1.
        ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // Taken before the close, which may overwrite errno.
        const std::string error = SystemError();
        if (fd >= 0)
        {
            // The close stands on the left so that it runs even after a failed write; with the
            // operands swapped the descriptor would stay open in that case.
            ok = ::close(fd) == 0 && ok;
        }
        if (!ok)
        {
            m_Log.error("%s(): Failed to write:%s > %s (%s).", "SetIgmpVersion", text.c_str(),
                        FORCE_IGMP_VERSION, error.c_str());
        }
        return;
    }
    m_Log.error("%s(): Failed to write:%s > %s (no such path).", "SetIgmpVersion", text.c_str(),
                FORCE_IGMP_VERSION);
}

// In source filter mode 1 the row's single source address dictates the list: its IGMP rows are
// removed and one is inserted for that address. In other modes the rows are left as they are. The
// config passed in is the map's own pending entry, so its source list changes during the call,
// while the address and row instance read here do not.
void IpmxInputSource::ProcessIgmpFilterList(const IpConfig_t& config)
{
    if (config.igmpSourceFilterMode != 1)
    {
        return;
    }
    const std::string pattern = config.rowInstance + ".%";
    const CSF::CParam rows =
        m_Engine
            .GetVarInstances(USER, {"ipmxinputigmpIpAddress" + pattern, "ipmxinputigmpRowStatus" + pattern})
            .Val();
    for (const std::string& key : rows.Get("ipmxinputigmpRowStatus").Keys())
    {
        const CSF::COid instance(key);
        static_cast<void>(m_Engine.RemoveRow(IGMP_LIST, m_GroupInstance, instance, false));
        // The table and the pending source list are separate copies, so a removal or insertion in
        // one is repeated in the other.
        RemoveIgmpFilterListEntry(instance);
    }
    // The old entries are gone by now, so without a source address the list stays empty and the
    // next join accepts any source.
    if (config.sourceIpAddress.GetIpInt() == 0)
    {
        m_Log.debug("%s(): Source IP address is invalid, skipping", "ProcessIgmpFilterList");
        return;
    }
    const std::string address = config.sourceIpAddress.ToString();
    // The address becomes part of the instance, its four numbers following those of the stream
    // row. This is what lets RowKey lead back to the stream.
    const CSF::COid instance(config.rowInstance + "." + address);
    m_Log.debug("%s(): Inserting new row with inst %s, IP %s", "ProcessIgmpFilterList",
                instance.ToString().c_str(), address.c_str());
    CSF::CParam values;
    values.Set("ipmxinputigmpIpAddress", CSF::CParam(address));
    values.Set("ipmxinputigmpRowStatus", CSF::CParam("4"));
    static_cast<void>(m_Engine.InsertRow(IGMP_LIST, m_GroupInstance, instance, values));
    AddIgmpFilterListEntry(instance, config.sourceIpAddress);
}

// An existing entry for the same instance is overwritten. The change is marked but no pass is
// started; that is left to the notice being handled, the end of the transaction or the
// constructor.
void IpmxInputSource::AddIgmpFilterListEntry(const CSF::COid& instance, const XP::CIpAddress& address)
{
    XP::CMutex::CLock lock(m_Lock);
    auto found = m_Streams.find(RowKey(instance));
    if (found == m_Streams.end())
    {
        return;
    }
    found->second.pending.sourceList[instance.ToString()] = address;
    found->second.changed = true;
    m_GroupPending = true;
}

void IpmxInputSource::RemoveIgmpFilterListEntry(const CSF::COid& instance)
{
    XP::CMutex::CLock lock(m_Lock);
    auto found = m_Streams.find(RowKey(instance));
    // Removing an entry that is not in the list marks nothing, so it causes no reprogramming.
    if (found == m_Streams.end() || found->second.pending.sourceList.erase(instance.ToString()) == 0)
    {
        return;
    }
    found->second.changed = true;
    m_GroupPending = true;
}

void IpmxInputSource::RecordRowCreate(CSF::CRowS& row, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& engine)
{
    const uint32_t status = ReadUnsigned(row.RowStatusOp().Value().ToString());
    // Requests other than the two that create a row are passed over without being marked as
    // recorded.
    if (status != CSF::CRowS::ROW_CREATE_AND_GO && status != CSF::CRowS::ROW_CREATE_AND_WAIT)
    {
        return;
    }
    // This step changes the table; the source list the kernel filter is built from follows in
    // ExecuteRowCreate.
    static_cast<void>(engine.InsertRow(IGMP_LIST, m_GroupInstance, row.Instance(), row.RowData()));
    row.MarkRecorded();
}

void IpmxInputSource::ExecuteRowCreate(CSF::CRowS& row, CSF::CTxnS& /*txn*/,
                                       CSF::CServerDataEngine& /*engine*/)
{
    // Without an address there is nothing to filter on, so the source list stays as it was and the
    // row is not marked as executed.
    if (!row.RowData().Has("ipmxinputigmpIpAddress"))
    {
        m_Log.error("%s() ipmxinputigmpIpAddress not found", "ExecuteRowCreate");
        return;
    }
    AddIgmpFilterListEntry(row.Instance(),
                           ReadAddress(row.RowData().Get("ipmxinputigmpIpAddress").ToString()));
    row.MarkExecuted();
}

void IpmxInputSource::RecordRowDestroy(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& engine)
{
    static_cast<void>(engine.RemoveRow(IGMP_LIST, m_GroupInstance, op.Instance(), false));
    op.MarkRecorded(true);
}

// Takes the source out of the pending list, its table row having been removed by RecordRowDestroy.
// Removing the last source widens reception: the list goes from one entry to none, so the next
// join changes from that one source to any source.
void IpmxInputSource::ExecuteRowDestroy(CSF::COpS& op, CSF::CTxnS& /*txn*/,
                                        CSF::CServerDataEngine& /*engine*/)
{
    RemoveIgmpFilterListEntry(op.Instance());
    op.MarkExecuted(true);
}
