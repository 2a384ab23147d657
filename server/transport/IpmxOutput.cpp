/*
 * Keeps one group's IPMX transmit rows and turns them into FPGA channel settings. Each row has a
 * pending configuration, changed by client writes, adapter events and learnt MACs, and an applied
 * one, which the last pass took over; UpdateTx compares the two and reprograms path-1 channels
 * that differ. Client writes are only recorded until their transaction is done, whereas events and
 * monitor reports run a pass at once. A multicast destination gets its MAC by calculation; a
 * unicast one is programmed with zeros until its receiver monitor reports a MAC. m_Lock guards the
 * rows, which engine, monitor and timer callbacks share.
 */
#include "transport/IpmxOutput.h"

#include <log4cpp/Category.hh>

#include "csf/COpS.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/IpFpgaHal.h"
#include "server/CommonInterface.h"
#include "transport/StreamRow.h"
#include "xp/Str.h"

namespace
{
constexpr const char* IPMX_OUTPUT_LIST = "IpmxOutput";

// The row's type and path from its instance .g.P.T.1.
IpmxCommon::IpmxType_e TypeOf(const CSF::COid& instance)
{
    return static_cast<IpmxCommon::IpmxType_e>(instance[2]);
}
IpmxCommon::PathChannel_e PathOf(const CSF::COid& instance)
{
    return static_cast<IpmxCommon::PathChannel_e>(instance[1]);
}

// One half of the test for reprogramming; SameLink is the other. Connector and state are compared
// in UpdateTx itself, so a field added to IpConfig_t has to join one of these tests before a
// change of it reaches the hardware.
bool SameAddressing(const IpmxOutput::IpConfig_t& a, const IpmxOutput::IpConfig_t& b)
{
    return a.streamMode == b.streamMode && a.destinationAddressMode == b.destinationAddressMode &&
           a.destinationAddress == b.destinationAddress && a.destinationPort == b.destinationPort &&
           a.sourceAddress == b.sourceAddress && a.sourcePort == b.sourcePort && a.sourceMac == b.sourceMac;
}

// Meaningful only once the pass has settled destinationMac. A MAC learnt by a monitor shows up
// here as the difference that gets the channel programmed. The gateway is left out, as no channel
// register takes it; UpdateTx checks it separately.
bool SameLink(const IpmxOutput::IpConfig_t& a, const IpmxOutput::IpConfig_t& b)
{
    return a.destinationMac == b.destinationMac && a.vlanId == b.vlanId &&
           a.interfaceName == b.interfaceName && a.nicAddress == b.nicAddress &&
           a.nicSubnetMask == b.nicSubnetMask;
}
}  // namespace

// Rows count groups from 1 and the hardware from 0, so instance .1 gives group index 0. The unit
// mode has to be known before UpdateVars, which reads it, and the rows must be built before
// UpdateVars reads them.
IpmxOutput::IpmxOutput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule,
                       IpFpgaHal& hal, const ReceiverMonitor::Lookup_t& lookup)
    : m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(instance),
      m_GroupIndex(static_cast<uint8_t>(instance[0] - 1)),
      m_Hal(hal),
      m_Log(log4cpp::Category::getInstance("qvl.IpmxOutput" + instance.ToString()))
{
    static_cast<void>(server.RegCsfEventHandler(this));
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);

    for (unsigned type = IpmxCommon::IPMX_TYPE_VIDEO; type <= IpmxCommon::IPMX_TYPE_DATA; ++type)
    {
        for (unsigned path = IpmxCommon::PATH_CHANNEL_1; path <= IpmxCommon::PATH_CHANNEL_2; ++path)
        {
            // m_Monitors and m_Streams must use the same keys: UpdateTx looks up a monitor by its
            // stream's key, and operator[] would create an entry with a null monitor for an
            // unknown one.
            const unsigned key =
                IpmxCommon::GetChannelId(static_cast<unsigned char>(type), static_cast<unsigned char>(path));
            ReceiveMonitor_t& entry = m_Monitors[key];
            entry.monitor =
                lookup ? std::make_unique<ReceiverMonitor>(lookup) : std::make_unique<ReceiverMonitor>();
            entry.config.learntPeriodMs = MONITOR_LEARNT_PERIOD_MS;
            entry.config.searchPeriodMs = MONITOR_SEARCH_PERIOD_MS;
            // The key registered here comes back with each report and tells
            // UpdateIpmxPathDstMacAddress which row the MAC belongs to.
            entry.monitor->Subscribe(ReportFunctor(), key);
        }
    }

    BuildDataGroup();
    UpdateVars();

    // In other unit modes the rows exist and writes are recorded, but no pass runs, so neither the
    // channels nor the monitors are touched.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        static_cast<void>(m_Engine.SubscribeVar("networkadapterIpAddress", this, ".%"));
        static_cast<void>(m_Engine.SubscribeVar("outputState", this, ".0"));
        // Forced, so every path-1 channel is written at start even where its configuration equals
        // the empty applied one.
        UpdateTx(true);
    }
}

IpmxOutput::~IpmxOutput()
{
    // Every path that runs a pass (and re-arms the status timer) is closed before the timer is
    // cancelled: the engine's deliveries first (both calls wait for one under way), then the
    // monitors, whose threads end here with any report under way.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        static_cast<void>(m_Engine.UnsubscribeVar("networkadapterIpAddress", this, ".%"));
        static_cast<void>(m_Engine.UnsubscribeVar("outputState", this, ".0"));
    }
    m_Engine.ForgetHandler(this);
    for (auto& [key, entry] : m_Monitors)
    {
        entry.monitor->Unsubscribe(ReportFunctor(), 0);
        entry.monitor->Stop();
    }
    m_Monitors.clear();
    m_StatusTimer.Cancel();
}

ReceiverMonitor::Report_t IpmxOutput::ReportFunctor()
{
    // Built in one place so that subscribing and unsubscribing name the same object and method.
    return XP::MakeFunctor(&IpmxOutput::UpdateIpmxPathDstMacAddress, this);
}

CSF::COid IpmxOutput::RowInstance(unsigned type, unsigned path) const
{
    return StreamRow::Instance(m_Instance, type, path);
}

unsigned IpmxOutput::RowKey(const CSF::COid& instance)
{
    return StreamRow::Key(instance);
}

// --- Rows and recorded writes ----------------------------------------------------------------

void IpmxOutput::BuildDataGroup()
{
    static_cast<void>(m_Engine.CreateList(IPMX_OUTPUT_LIST, m_Instance, this));
    InsertRow(IpmxCommon::IPMX_TYPE_VIDEO, CSF::COid(".1.1"));
    InsertRow(IpmxCommon::IPMX_TYPE_AUDIO, CSF::COid(".2.1"));
    InsertRow(IpmxCommon::IPMX_TYPE_DATA, CSF::COid(".3.1"));
}

void IpmxOutput::InsertRow(IpmxCommon::IpmxType_e /*type*/, const CSF::COid& typeInstance)
{
    for (unsigned path = IpmxCommon::PATH_CHANNEL_1; path <= IpmxCommon::PATH_CHANNEL_2; ++path)
    {
        // The first digit of typeInstance is the row's type. It has to equal the enum value,
        // because UpdateVars rebuilds the same instances from the enum and would otherwise read
        // rows that were not inserted.
        const CSF::COid row = RowInstance(typeInstance[0], path);
        StreamRow::Insert(m_Engine, IPMX_OUTPUT_LIST, m_Instance, row, "ipmxoutput",
                          "ipmxoutputDestinationIpAddress", m_GroupIndex);
        static_cast<void>(m_Engine.UpdateVar("ipmxoutputResourceContentionStatus", row, "1"));
    }
}

void IpmxOutput::UpdateVars()
{
    m_Log.debug("%s inst %s", "UpdateVars", m_Instance.ToString().c_str());
    // Row by row, not one request over the list: a read of one variable answers the schema's
    // default for a value never written, where a request over instances lists only stored ones.
    std::vector<CSF::COid> rows;
    for (unsigned type = IpmxCommon::IPMX_TYPE_VIDEO; type <= IpmxCommon::IPMX_TYPE_DATA; ++type)
    {
        for (unsigned path = IpmxCommon::PATH_CHANNEL_1; path <= IpmxCommon::PATH_CHANNEL_2; ++path)
        {
            rows.push_back(RowInstance(type, path));
        }
    }

    XP::CMutex::CLock lock(m_Lock);
    for (const CSF::COid& instance : rows)
    {
        const auto text = [this, &instance](const char* name)
        { return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString(); };
        IpConfig_t config;
        config.state = XP::Str::FromStr<uint32_t>(text("ipmxoutputState"));
        config.connector = XP::Str::FromStr<uint32_t>(text("ipmxoutputConnector"));
        config.streamMode = XP::Str::FromStr<uint32_t>(text("ipmxoutputStreamMode"));
        config.destinationAddressMode =
            XP::Str::FromStr<uint32_t>(text("ipmxoutputDestinationIpAddressMode"));
        config.destinationAddress = XP::CIpAddress(text("ipmxoutputDestinationIpAddress"));
        config.destinationPort =
            static_cast<uint16_t>(XP::Str::FromStr<uint32_t>(text("ipmxoutputDestinationPort")));
        config.vlanId = XP::Str::FromStr<uint32_t>(text("ipmxoutputVlanId"));
        // Needs connector and vlanId, which choose the adapter, so it follows their reads.
        GetNetworkInterfaceInfo(config);
        config.sourcePort = SOURCE_PORT;
        // Must be set before UpdateDstIpAddress below, which takes type and path from it and
        // writes the address back to this row.
        config.rowInstance = instance;
        StreamConfig_t& stream = m_Streams[RowKey(instance)];
        stream.pending = config;
        // An empty applied configuration marks the channel as never programmed, so the first pass
        // finds nothing to stop on an old connector.
        stream.applied = IpConfig_t();
        stream.changed = true;
        UpdateDstIpAddress(stream.pending);
    }

    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_OutputState = XP::Str::FromStr<uint32_t>(
            m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "outputState", ".0").Val().ToString());
    }
}

void IpmxOutput::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    // Only records the write. The hardware follows in HandleCsfEvent, so a transaction that sets
    // address, port and VLAN together causes one pass and no half-changed stream.
    HandleVars(op.Label(), op.Instance(), op.Value());
    op.MarkExecuted(true);
}

void IpmxOutput::HandleVars(const std::string& label, const CSF::COid& instance, const CSF::CParam& value)
{
    const std::string text = value.ToString();
    m_Log.debug("%s label %s inst %s value %s", "HandleVars", label.c_str(), instance.ToString().c_str(),
                text.c_str());
    XP::CMutex::CLock lock(m_Lock);
    auto found = m_Streams.find(RowKey(instance));
    // Instances without a stream are ignored; operator[] would add a row that has no monitor.
    if (found == m_Streams.end())
    {
        return;
    }
    IpConfig_t& pending = found->second.pending;
    if (label == "ipmxoutputState")
    {
        pending.state = XP::Str::FromStr<uint32_t>(text);
    }
    else if (label == "ipmxoutputConnector" || label == "ipmxoutputVlanId")
    {
        (label == "ipmxoutputConnector" ? pending.connector : pending.vlanId) =
            XP::Str::FromStr<uint32_t>(text);
        // Connector and VLAN both select the interface, so its name, addresses and source MAC are
        // read again. The default multicast address is built from the NIC address and therefore
        // has to be renewed after that, not before.
        GetNetworkInterfaceInfo(pending);
        UpdateDstIpAddress(pending);
    }
    else if (label == "ipmxoutputStreamMode" || label == "ipmxoutputDestinationIpAddressMode")
    {
        (label == "ipmxoutputStreamMode" ? pending.streamMode : pending.destinationAddressMode) =
            XP::Str::FromStr<uint32_t>(text);
        // Once both modes are 1 the default address replaces the stored destination at once.
        // Leaving that combination keeps the last address until another is written.
        UpdateDstIpAddress(pending);
    }
    else if (label == "ipmxoutputDestinationIpAddress")
    {
        // Text that is no address is no destination: the channel is then sent with zeros.
        pending.destinationAddress = XP::CIpAddress(text);
        // The old MAC belongs to the old destination. A multicast address gets a new one in the
        // next pass, a unicast address when its monitor reports.
        pending.destinationMac.Clear();
    }
    else if (label == "ipmxoutputDestinationPort")
    {
        // Keeps the low 16 bits: 70000 becomes 4464.
        pending.destinationPort = static_cast<uint16_t>(XP::Str::FromStr<uint32_t>(text) & 0xFFFFU);
    }
    else
    {
        // A label not handled above leaves the marks alone and so causes no pass.
        return;
    }
    // Both marks are needed: UpdateTx returns early without m_GroupPending, and then skips each
    // row whose own mark is not set.
    found->second.changed = true;
    m_GroupPending = true;
}

// Replaces the destination by the generated multicast address when stream mode and address mode
// are both 1; in any other combination the address is left as it is. Callers hold m_Lock and have
// nicAddress up to date, since the address is derived from it.
void IpmxOutput::UpdateDstIpAddress(IpConfig_t& config)
{
    if (config.streamMode != 1 || config.destinationAddressMode != 1)
    {
        return;
    }
    const IpmxCommon::IpmxType_e type = TypeOf(config.rowInstance);
    const IpmxCommon::PathChannel_e path = PathOf(config.rowInstance);
    const std::string address =
        GetMulticastDefaultAddress(static_cast<uint8_t>(type), static_cast<uint8_t>(path), config.nicAddress);
    m_Log.debug("%s(): ipmxType %s, pathChannel %s update multicast ipaddress to %s.", "UpdateDstIpAddress",
                IpmxCommon::GetIpmxTypeLabel(type).c_str(), IpmxCommon::GetPathChannelLabel(path).c_str(),
                address.c_str());
    config.destinationAddress = XP::CIpAddress(address);
    // Written back to the data model so that clients read the address actually used.
    static_cast<void>(m_Engine.UpdateVar("ipmxoutputDestinationIpAddress", config.rowInstance, address));
}

void IpmxOutput::HandleCsfEvent(CSF::ICsfHandler::CsfEvent_e event)
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER && event == CSF::ICsfHandler::TransactionDone)
    {
        // UpdateTx takes m_Lock again on this same thread, so the mutex has to be re-entrant.
        // Holding it here keeps the test of m_GroupPending and the pass together.
        XP::CMutex::CLock lock(m_Lock);
        if (m_GroupPending)
        {
            UpdateTx(false);
        }
    }
}

void IpmxOutput::HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                             const std::string& newVal, const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s inst %s oldVal %s newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    XP::CMutex::CLock lock(m_Lock);
    bool marked = false;
    bool force = false;
    // The output state concerns the whole unit, so every row is marked, and the pass is forced to
    // write the path-1 channels whether or not anything differs.
    if (label == "outputState")
    {
        m_OutputState = XP::Str::FromStr<uint32_t>(newVal);
        for (auto& [key, stream] : m_Streams)
        {
            stream.changed = true;
            marked = true;
        }
        force = true;
    }
    else if (label == "networkadapterIpAddress")
    {
        for (auto& [key, stream] : m_Streams)
        {
            // adapterInstance is empty when the connector has no adapter. A row on a VLAN holds
            // the VLAN's instance, for example .2.100 for adapter .2 and VLAN 100, so a new
            // address on adapter .2 does not alter it.
            if (stream.pending.adapterInstance.empty() ||
                CSF::COid(stream.pending.adapterInstance) != instance)
            {
                continue;
            }
            // The source address follows the NIC address, as in GetNetworkInterfaceInfo; the
            // default multicast address is derived from it and is renewed below.
            stream.pending.nicAddress = XP::CIpAddress(newVal);
            stream.pending.sourceAddress = stream.pending.nicAddress;
            stream.changed = true;
            marked = true;
            UpdateDstIpAddress(stream.pending);
        }
    }
    if (m_UnitMode == UNIT_MODE_TRANSMITTER && marked)
    {
        // These changes do not wait for the end of a transaction; the pass runs here, under the
        // lock already held.
        m_GroupPending = true;
        UpdateTx(force);
    }
}

// --- Apply pass -----------------------------------------------------------------------------

void IpmxOutput::UpdateTx(bool force)
{
    XP::CMutex::CLock lock(m_Lock);
    m_Log.debug("%s()", "UpdateTx");
    // force gets past this check and past the comparison further down, but not past a row's own
    // changed mark. A caller that wants a row rewritten has to mark it as well.
    if (!force && !m_GroupPending)
    {
        return;
    }
    m_GroupPending = false;
    // Cancelled only after the early return above, so a call with nothing to do leaves the status
    // polling running.
    m_StatusTimer.Cancel();

    for (auto& [key, stream] : m_Streams)
    {
        if (!stream.changed)
        {
            continue;
        }
        const IpmxCommon::IpmxType_e type = IpmxCommon::GetIpmxTypeByChannelId(key);
        const IpmxCommon::PathChannel_e path = IpmxCommon::GetPathChnByChannelId(key);
        IpConfig_t& pending = stream.pending;
        const IpConfig_t& applied = stream.applied;

        // The unit-wide output state replaces the row's own before the comparison, so one change
        // of it switches all channels.
        pending.state = m_OutputState;
        // A channel never programmed (connector 0 before the first pass) has nothing to stop.
        const bool stopNeeded = applied.connector != 0 && pending.connector != applied.connector;
        bool changed = pending.connector != applied.connector || pending.state != applied.state;
        changed = changed || !SameAddressing(pending, applied);
        // Multicast needs no lookup, and the MAC is set before SameLink so that the comparison
        // sees the final value.
        if (pending.destinationAddress.IsValid() && pending.destinationAddress.IsMulticast())
        {
            m_Log.debug("%s() destip is multicast", "UpdateTx");
            pending.destinationMac = GetMulticastMacAddress(pending.destinationAddress);
        }
        else
        {
            // Taken for unicast and also for an empty or invalid destination. Preparing the
            // monitor is harmless then, because StartReceiverMonitor starts it for unicast only.
            ReceiveMonitor_t& monitor = m_Monitors[key];
            monitor.config.interfaceName = pending.interfaceName;
            // The monitor looks for the next hop: the destination itself on the local subnet,
            // otherwise the gateway.
            monitor.config.targetAddress = GetTransmitDstAddress(
                pending.nicAddress, pending.nicSubnetMask, pending.nicGateway, pending.destinationAddress);
        }
        changed = changed || !SameLink(pending, applied);

        if (path != IpmxCommon::PATH_CHANNEL_1)
        {
            // The schema's path-2 rows keep their start values quietly; a client's later change
            // is refused with a warning.
            if (changed && stream.passed)
            {
                static_cast<void>(IsConfigSupported(path));
            }
            stream.applied = pending;
        }
        else if (pending.nicGateway != applied.nicGateway || changed || force)
        {
            // The order matters because applied refers to stream.applied. Monitor and channel are
            // stopped while it still holds the old destination and connector; only then is it
            // overwritten, and the new channel and monitor start from the new values.
            StopReceiverMonitor(key);
            if (stopNeeded)
            {
                // On a move from connector 1 to 2, the channel on connector 1 is zeroed first.
                // SetIpTxChannel writes to the new connector only, so the old one would otherwise
                // keep sending.
                StopIpTxChannel(type, path, applied);
            }
            stream.applied = pending;
            SetIpTxChannel(type, path, stream.applied);
            StartReceiverMonitor(key);
        }
        else
        {
            // No programmed value differs, but fields outside the comparison, such as
            // adapterInstance, are still taken over.
            stream.applied = pending;
        }
        stream.changed = false;
        stream.passed = true;
    }

    // The only place that starts the status polling, so it begins with the first pass and is
    // renewed after each later one.
    m_StatusTimer =
        m_Schedule.AddEvent(XP::MakeFunctor(&IpmxOutput::UpdateStatus, this), STATUS_PERIOD_MS, true);
}

void IpmxOutput::ProgramChannel(NetworkConnector_e nic, unsigned channel, const XP::CIpAddress& source,
                                uint8_t tos, uint16_t sourcePort, const XP::CMacAddress& sourceMac,
                                const XP::CIpAddress& destination, uint32_t vlanId, uint16_t destinationPort,
                                const XP::CMacAddress& destinationMac)
{
    // The chain ends at the first write that fails and the later ones are not tried. The failure
    // is logged, not returned, so the pass goes on with the other channels.
    const bool ok = m_Hal.SetTxSourceIp(nic, channel, source, 4, tos) &&
                    m_Hal.SetTxSourcePortAndMac(nic, channel, sourcePort, sourceMac) &&
                    m_Hal.SetTxDestinationIp(nic, channel, destination, vlanId) &&
                    m_Hal.SetTxDestinationPortAndMac(nic, channel, destinationPort, destinationMac);
    if (!ok)
    {
        m_Log.error("%s(): nic %d channel %u not programmed", "ProgramChannel", nic, channel);
    }
}

// Programs a path-1 channel from the given configuration, or zeroes it when output is off or no
// destination MAC is known. Other paths return before any hardware access.
void IpmxOutput::SetIpTxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path,
                                const IpConfig_t& config)
{
    const std::string typeLabel = IpmxCommon::GetIpmxTypeLabel(type);
    const std::string pathLabel = IpmxCommon::GetPathChannelLabel(path);
    m_Log.debug("%s(): config ipmxType %s, pathChannel %s", "SetIpTxChannel", typeLabel.c_str(),
                pathLabel.c_str());
    if (path != IpmxCommon::PATH_CHANNEL_1)
    {
        m_Log.debug("%s(): ipmxType %s, pathChannel %s is %s", "SetIpTxChannel", typeLabel.c_str(),
                    pathLabel.c_str(), path == IpmxCommon::PATH_CHANNEL_2 ? "unsupported" : "invalid");
        return;
    }
    const auto nic = static_cast<NetworkConnector_e>(config.connector);
    const unsigned channel = IpmxCommon::GetFpgaRtpChannel(m_GroupIndex, type);
    // A unicast stream normally comes through here twice: first without a MAC, which zeroes the
    // channel, then again once the monitor has reported one and the pass sees the difference.
    if (config.state == ENABLE_ENABLED && config.destinationMac.IsValid())
    {
        const XP::CIpAddress source =
            config.sourceAddress.GetIpInt() == 0 ? GetDefaultIpAddress(nic) : config.sourceAddress;
        uint8_t tos = 0;
        // Only the first group gets a non-zero tos; the channels of later groups are written with
        // 0.
        if (m_GroupIndex == 0)
        {
            tos = type == IpmxCommon::IPMX_TYPE_AUDIO ? 0x88 : 0x90;
        }
        ProgramChannel(nic, channel, source, tos, config.sourcePort, config.sourceMac,
                       config.destinationAddress, config.vlanId, config.destinationPort,
                       config.destinationMac);
    }
    else
    {
        StopIpTxChannel(type, path, config);
    }

    // Runs after either branch, so a zeroed channel has its SSRC written too and needs nothing
    // more than addresses and MACs later.
    bool ok = true;
    if (type == IpmxCommon::IPMX_TYPE_VIDEO)
    {
        ok = m_Hal.SetTxRtpSsrc(IpFpgaHal::RTP_CHANNEL_TYPE_VIDEO, RTP_SSRC) &&
             m_Hal.SetTxRtpMaxBitrate(VIDEO_MAX_BITRATE, VIDEO_MAX_BITRATE);
    }
    else if (type == IpmxCommon::IPMX_TYPE_AUDIO)
    {
        ok = m_Hal.SetTxRtpSsrc(IpFpgaHal::RTP_CHANNEL_TYPE_AUDIO, RTP_SSRC);
    }
    else if (type == IpmxCommon::IPMX_TYPE_DATA)
    {
        ok = m_Hal.SetTxRtpSsrc(IpFpgaHal::RTP_CHANNEL_TYPE_DATA, RTP_SSRC);
    }
    if (!ok)
    {
        m_Log.error("%s(): ipmxType %s SSRC or bit rate not written", "SetIpTxChannel", typeLabel.c_str());
    }
}

// Stopping means writing zero addresses, ports and MACs to the channel; only the VLAN id is kept.
// The connector in config decides which NIC is silenced, so a caller leaving a connector has to
// pass the old configuration.
void IpmxOutput::StopIpTxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path,
                                 const IpConfig_t& config)
{
    const std::string typeLabel = IpmxCommon::GetIpmxTypeLabel(type);
    const std::string pathLabel = IpmxCommon::GetPathChannelLabel(path);
    m_Log.debug("%s(): config ipmxType %s, pathChannel %s", "StopIpTxChannel", typeLabel.c_str(),
                pathLabel.c_str());
    if (path != IpmxCommon::PATH_CHANNEL_1)
    {
        m_Log.debug("%s(): ipmxType %s, pathChannel %s is %s", "StopIpTxChannel", typeLabel.c_str(),
                    pathLabel.c_str(), path == IpmxCommon::PATH_CHANNEL_2 ? "unsupported" : "invalid");
        return;
    }
    ProgramChannel(static_cast<NetworkConnector_e>(config.connector),
                   IpmxCommon::GetFpgaRtpChannel(m_GroupIndex, type), XP::CIpAddress(0U), 0, 0,
                   XP::CMacAddress(), XP::CIpAddress(0U), config.vlanId, 0, XP::CMacAddress());
}

// --- Receiver monitors ------------------------------------------------------------------------

void IpmxOutput::StartReceiverMonitor(unsigned key)
{
    // Reads applied, so it must run after the pass has stored the new configuration there. A
    // multicast or empty destination has no single receiver to look for.
    const IpConfig_t& applied = m_Streams[key].applied;
    if (!applied.destinationAddress.IsUnicast())
    {
        return;
    }
    m_Log.debug("%s ipmxType %s, pathChannel %s is unicast", "StartReceiverMonitor",
                IpmxCommon::GetIpmxTypeLabel(IpmxCommon::GetIpmxTypeByChannelId(key)).c_str(),
                IpmxCommon::GetPathChannelLabel(IpmxCommon::GetPathChnByChannelId(key)).c_str());
    ReceiveMonitor_t& entry = m_Monitors[key];
    // The settings were filled in by UpdateTx earlier in the same pass and have to reach the
    // monitor before it starts.
    entry.monitor->Configure(entry.config);
    entry.monitor->Start();
}

void IpmxOutput::StopReceiverMonitor(unsigned key)
{
    // Here applied must still be the old configuration: it tells whether a monitor was started for
    // the previous destination. After the assignment, a change from unicast to multicast would
    // leave the old monitor running.
    const IpConfig_t& applied = m_Streams[key].applied;
    if (!applied.destinationAddress.IsUnicast())
    {
        return;
    }
    m_Log.debug("%s ipmxType %s, pathChannel %s is unicast", "StopReceiverMonitor",
                IpmxCommon::GetIpmxTypeLabel(IpmxCommon::GetIpmxTypeByChannelId(key)).c_str(),
                IpmxCommon::GetPathChannelLabel(IpmxCommon::GetPathChnByChannelId(key)).c_str());
    m_Monitors[key].monitor->Stop();
}

// Receives the monitors' reports. A valid MAC goes into pending and a pass follows at once, in
// which SameLink notices the new MAC and the channel is programmed; an invalid one means the
// receiver was lost.
void IpmxOutput::UpdateIpmxPathDstMacAddress(const XP::CMacAddress& mac, unsigned key)
{
    const std::string typeLabel = IpmxCommon::GetIpmxTypeLabel(IpmxCommon::GetIpmxTypeByChannelId(key));
    const std::string pathLabel = IpmxCommon::GetPathChannelLabel(IpmxCommon::GetPathChnByChannelId(key));
    if (!mac.IsValid())
    {
        // The channel keeps sending to the last MAC: a receiver that missed a probe may be back.
        m_Log.error("%s(): ipmxType %s, pathChannel %s Lost Unicast Receiver.", "UpdateIpmxPathDstMacAddress",
                    typeLabel.c_str(), pathLabel.c_str());
        return;
    }
    m_Log.debug("%s(): ipmxType %s, pathChannel %s mac %s", "UpdateIpmxPathDstMacAddress", typeLabel.c_str(),
                pathLabel.c_str(), mac.ToString().c_str());
    XP::CMutex::CLock lock(m_Lock);
    auto found = m_Streams.find(key);
    if (found == m_Streams.end())
    {
        return;
    }
    // Should the row have become multicast in the meantime, the pass overwrites this MAC with the
    // one calculated from the group.
    found->second.pending.destinationMac = mac;
    found->second.changed = true;
    m_GroupPending = true;
    UpdateTx(false);
}

// --- Status ---------------------------------------------------------------------------------

void IpmxOutput::UpdateStatus()
{
    struct Row
    {
        NetworkConnector_e connector;
        unsigned channel;
        CSF::COid instance;
    };
    // The rows are copied under the lock and handled after it is released, so slow hardware reads
    // and data model updates do not hold up writes or reports.
    std::vector<Row> rows;
    {
        XP::CMutex::CLock lock(m_Lock);
        for (const auto& [key, stream] : m_Streams)
        {
            // Path-2 rows are never programmed, so there is no channel whose status could be read.
            if (IpmxCommon::GetPathChnByChannelId(key) != IpmxCommon::PATH_CHANNEL_1)
            {
                continue;
            }
            const IpmxCommon::IpmxType_e type = IpmxCommon::GetIpmxTypeByChannelId(key);
            // Uses the applied connector, since a pending one may not have been programmed yet.
            rows.push_back({static_cast<NetworkConnector_e>(stream.applied.connector),
                            IpmxCommon::GetFpgaRtpChannel(m_GroupIndex, type),
                            RowInstance(type, IpmxCommon::PATH_CHANNEL_1)});
        }
    }
    for (const Row& row : rows)
    {
        const unsigned status = m_Hal.GetTxConnectionStatus(row.connector, row.channel);
        static_cast<void>(
            m_Engine.UpdateVar("ipmxoutputConnectionStatus", row.instance, XP::Str::ToStr(status)));
    }
}

// --- Address rules --------------------------------------------------------------------------

bool IpmxOutput::IsConfigSupported(IpmxCommon::PathChannel_e path) const
{
    // UpdateTx ignores the result and calls this for the warning alone.
    if (path == IpmxCommon::PATH_CHANNEL_2)
    {
        m_Log.warn("%s(): pathChannel %s is unsupported", "IsConfigSupported",
                   IpmxCommon::GetPathChannelLabel(path).c_str());
        return false;
    }
    return true;
}

XP::CMacAddress IpmxOutput::GetMulticastMacAddress(const XP::CIpAddress& group)
{
    XP::CMacAddress mac;
    mac.SetMacInt(0x01005E000000ULL | (group.GetIpInt() & 0x7FFFFFU));
    return mac;
}

std::string IpmxOutput::GetMulticastDefaultAddress(uint8_t type, uint8_t path,
                                                   const XP::CIpAddress& nic) const
{
    XP::CIpAddress address(0U);
    address.SetOctet(0, 239);
    address.SetOctet(1, static_cast<uint8_t>(type + 3 * m_GroupIndex));
    address.SetOctet(2, static_cast<uint8_t>(nic[2] + path - 1));
    address.SetOctet(3, nic[3]);
    return address.ToString();
}

XP::CIpAddress IpmxOutput::GetTransmitDstAddress(const XP::CIpAddress& nic, const XP::CIpAddress& mask,
                                                 const XP::CIpAddress& gateway,
                                                 const XP::CIpAddress& destination)
{
    if (nic.GetIpInt() == 0 || mask.GetIpInt() == 0 || destination.GetIpInt() == 0 ||
        nic.GetCidrNotation(mask) == destination.GetCidrNotation(mask))
    {
        return destination;
    }
    return gateway;
}

// The connector's number becomes the third octet, so number 2 gives 192.168.2.100. Anything
// outside the three connectors gives 0.0.0.0.
XP::CIpAddress IpmxOutput::GetDefaultIpAddress(NetworkConnector_e connector) const
{
    if (connector >= NETWORK_CONNECTOR_1 && connector <= NETWORK_CONNECTOR_3)
    {
        return XP::CIpAddress("192.168." + XP::Str::ToStr(static_cast<int>(connector)) + ".100");
    }
    if (connector == NETWORK_CONNECTOR_NONE || connector == NETWORK_CONNECTOR_INVALID)
    {
        m_Log.debug("%s()%d: Invalid connector", "GetDefaultIpAddress", connector);
    }
    return XP::CIpAddress(0U);
}

CSF::COid IpmxOutput::GetNetworkConnectNicOid(NetworkConnector_e connector) const
{
    return CommonInterface::GetNetworkConnectNicOid(m_Engine, connector);
}

void IpmxOutput::GetNetworkInterfaceInfo(IpConfig_t& config) const
{
    const CSF::COid adapter = GetNetworkConnectNicOid(static_cast<NetworkConnector_e>(config.connector));
    const auto read = [this](const std::string& name, const CSF::COid& instance)
    {
        // An empty instance means the connector has no adapter, so the data model is not asked.
        return instance.Size() == 0
                   ? std::string()
                   : m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString();
    };
    // A copy, because the MAC below is read from the adapter itself even when a VLAN is used.
    CSF::COid used = adapter;
    std::string prefix = "networkadapter";
    if (config.vlanId != 0 && adapter.Size() != 0)
    {
        // Adapter .2 with VLAN 100 becomes .2.100, read through the "networkadaptervlan"
        // variables.
        used.Append(config.vlanId);
        prefix = "networkadaptervlan";
    }
    config.interfaceName = read(prefix + "Name", used);
    const auto address = [&read, &used](const std::string& name)
    {
        const XP::CIpAddress value(read(name, used));
        return value.IsValid() ? value : XP::CIpAddress(0U);
    };
    config.nicAddress = address(prefix + "IpAddress");
    config.nicSubnetMask = address(prefix + "SubnetMask");
    config.nicGateway = address(prefix + "Gateway");
    config.sourceMac.Clear();
    // Cleared again when the text is refused, so no part of it can remain in the MAC.
    if (!config.sourceMac.Set(read("networkadapterMacAddress", adapter)))
    {
        config.sourceMac.Clear();
    }
    // Kept so that HandleEvent can match an address change to the rows using this interface.
    config.adapterInstance = adapter.Size() == 0 ? std::string() : used.ToString();
    config.sourceAddress = config.nicAddress;
}
