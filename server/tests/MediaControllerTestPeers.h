/*
 * Classes of static functions that reach into controllers the test already holds, and keep no
 * state of their own. Some fire a notice directly with values the test picks, some run one
 * internal step of a controller on the calling thread, and the rest show its state. State comes
 * back either as a copy, in many cases made under the mutex that guards it, or as a reference to
 * the live member without a lock. Work given to the NMOS controller's event thread is finished
 * only once WaitIdle answers true, so a test waits there before it reads the results.
 */
#pragma once
// Test access to the composition root and to the notices of the media controllers it links,
// so the tests can fire a notice as its real source would and see where it arrives.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/EncoderController.h"
#include "nmos/NmosSubsystemController.h"
#include "processing/ProcessingController.h"
#include "processing/tests/ProcessingTestPeers.h"
#include "server/SoftwareController.h"
#include "transport/RtcpController.h"
#include "video/OutputController.h"
#include "video/tests/HdmiOutputTestPeer.h"

class SoftwareControllerTestPeer
{
public:
    // These hand out references to what the root itself holds, so they are good only while the
    // root lives. A test passes them on to the peers below to fire a notice at its source.
    static InputController& Input(SoftwareController& s) { return s.m_Input; }
    static AudioController& Audio(SoftwareController& s) { return s.m_Audio; }
    static EncoderController& Encoder(SoftwareController& s) { return s.m_Encoder; }
    static DecoderController& Decoder(SoftwareController& s) { return s.m_Decoder; }
    static ProcessingController& Processing(SoftwareController& s) { return s.m_Processing; }
    static OutputController& Output(SoftwareController& s) { return s.m_Output; }
    static HdrController& Hdr(SoftwareController& s) { return s.m_Hdr; }
    static RtcpController& Rtcp(SoftwareController& s) { return s.m_Rtcp; }
    // Only the presence is told, so a test can check for a part the root may lack without touching
    // it.
    static bool HasSdpController(const SoftwareController& s) { return s.m_Sdp != nullptr; }
    static bool HasClockRecovery(const SoftwareController& s) { return s.m_ClockRecovery != nullptr; }

    // Stands in for the output's GetFlow and the input's SubscribeFlow and UnsubscribeFlow.
    static void SetFlowSteps(SoftwareController& s,
                             XP::CFunctor<bool(OutputType_e, uint64_t, FlowReceiver_t&)> getFlow,
                             XP::CFunctor<bool(InputType_e, uint64_t, const FlowReceiver_t&)> subscribe,
                             XP::CFunctor<bool(InputType_e, uint64_t, const FlowReceiver_t&)> unsubscribe)
    {
        // All three steps are replaced at once, so a test that cares about one still has to pass
        // the others. The subscribe and unsubscribe steps have the same type: swapped arguments
        // would compile and be noticed only by what the flows then do.
        s.m_FlowSteps = {getFlow, subscribe, unsubscribe};
    }
    // A copy of the flow table.
    static std::map<uint64_t, SoftwareController::FlowConfig_t> Flows(const SoftwareController& s)
    {
        // No lock is taken here, so call this while no other thread changes the flow table.
        std::map<uint64_t, SoftwareController::FlowConfig_t> flows;
        for (const auto& [id, flow] : s.m_Flows)
        {
            // The table holds its flows through pointers; copying what they point to keeps the
            // result unchanged when the root later alters or drops a flow.
            flows[id] = *flow;
        }
        return flows;
    }
};

class RtcpControllerTestPeer
{
public:
    static void FireStatus(RtcpController& c, DisplayType_e format, VideoTimingStandard_e standard,
                           unsigned clock)
    {
        // Fires the notice itself, so no RTCP packet is needed and the subscribers get the values
        // exactly as the test gave them.
        c.m_RtcpStatus.Fire(format, standard, clock);
    }
    // Each validity flag goes with the group number after it, audio before video. A bool and an
    // unsigned convert into each other silently, so a call with the pairs mixed up still compiles.
    static void FireRcv(RtcpController& c, bool audioValid, unsigned audioGroup, bool videoValid,
                        unsigned videoGroup)
    {
        c.m_RtcpRcv.Fire(audioValid, audioGroup, videoValid, videoGroup);
    }
};

class OutputControllerTestPeer
{
public:
    // Fires the reset-chip notice of every HDMI output, as its switch-on does.
    static void FireResetHdmi(OutputController& c)
    {
        for (const auto& output : c.m_HdmiOutputs)
        {
            // The notice belongs to the single output and not to the controller, hence the detour
            // through the output's own peer. With two outputs it fires twice, once from each.
            HdmiOutputTestPeer::FireResetChip(*output);
        }
    }
    static void FireConfigVars(OutputController& c, const OutputController::ConfigVars_t& values)
    {
        c.m_ConfigVars.Fire(values);
    }
};

class EncoderControllerTestPeer
{
public:
    static void FireUpdateVars(EncoderController& c, const std::string& name, const std::string& instance,
                               const std::string& value)
    {
        // All three arguments are strings, so only their order, name then instance then value,
        // tells them apart.
        c.m_UpdateVars.Fire(name, instance, value);
    }
};

class NmosSubsystemControllerTestPeer
{
public:
    using Event_t = NmosSubsystemController::NmosEvent_t;
    using AdapterRow_t = NmosSubsystemController::AdapterRow_t;

    static void FireRestartEncoderStreamGop(NmosSubsystemController& c)
    {
        c.m_RestartEncoderStreamGopDelegate.Fire();
    }
    static void FireApplyEdid(NmosSubsystemController& c, const std::string& path)
    {
        c.m_ApplyEdidDelegate.Fire(path);
    }

    // The live node, not a copy; it is handed out without a lock and lasts as long as the
    // controller.
    static Nmos::NmosConfigurator& Node(NmosSubsystemController& c) { return c.m_Nmos; }
    // The peer unit of the current video connection, as a connection to a peer stream leaves it.
    static void SetPeer(NmosSubsystemController& c, const std::string& ip, const std::string& port)
    {
        // Address and port change under one lock, so a thread that reads both under the peer mutex
        // cannot pair the new address with the old port.
        XP::CMutex::CLock lock(c.m_PeerMutex);
        c.m_PeerIpAddress = ip;
        c.m_PeerPort = port;
    }
    static bool IsPrivateCtlTarget(const std::string& ip, const std::string& port)
    {
        return NmosSubsystemController::IsPrivateCtlTarget(ip, port);
    }
    static Nmos::GeneralConfig_t GeneralConfig(NmosSubsystemController& c)
    {
        std::lock_guard<std::mutex> lock(c.m_ConfigMutex);
        // The copy is made before the lock is released, so the caller gets a configuration that no
        // other holder of the mutex was halfway through changing.
        return c.m_GeneralConfig;
    }
    // The events queued and not yet taken by the event thread.
    static std::vector<Event_t> QueuedEvents(NmosSubsystemController& c)
    {
        std::lock_guard<std::mutex> lock(c.m_EventMutex);
        // Copies the queue and leaves the events in it. An event the thread has already taken is
        // missing here, so an empty answer does not mean the work is done; WaitIdle tells that.
        return {c.m_Events.begin(), c.m_Events.end()};
    }
    static void Insert(NmosSubsystemController& c, const Event_t& event) { c.InsertNmosEvent(event); }
    // A watched variable's change carried out on the calling thread, which must be attached to
    // the data engine, while the event thread has nothing to do.
    static void HandleVarsEvent(NmosSubsystemController& c, const std::string& name, const std::string& instance,
                                const std::string& value)
    {
        c.HandleVarsEvent(name, instance, value);
    }
    static void ClearEvents(NmosSubsystemController& c) { c.ClearNmosEvent(); }
    static void SubscribeTagVariables(NmosSubsystemController& c) { c.SubscribeTagVariables(); }
    static const std::multimap<
        std::string, std::pair<NmosSubsystemController::TagType_e, NmosSubsystemController::TagsKey_e>>&
    VarTagMap(const NmosSubsystemController& c)
    {
        // A multimap, because one variable may feed several tags: look a variable up with
        // equal_range, as find gives just one of its entries.
        return c.m_VarTagMap;
    }
    // One more entry of the tag index; call while the event thread is idle.
    static void AddVarTag(NmosSubsystemController& c, const std::string& variable,
                          NmosSubsystemController::TagType_e type, NmosSubsystemController::TagsKey_e key)
    {
        // Adding never replaces: a second call for the same variable leaves both entries in the
        // index, even when type and key are equal too.
        c.m_VarTagMap.emplace(variable, std::make_pair(type, key));
    }
    static Nmos::Tags_t DeviceTags(NmosSubsystemController& c)
    {
        XP::CMutex::CLock lock(c.m_DeviceMutex);
        return c.m_Device.tags;
    }
    // Like the other accessors that return a const reference, this shows the live map without a
    // lock. Walking it while another thread inserts or erases is a data race, so let the event
    // thread become idle first, and copy whatever must survive a later change.
    static const std::map<std::string, Nmos::VideoSender_t>& VideoSenders(const NmosSubsystemController& c)
    {
        return c.m_VideoSenders;
    }
    static const std::map<std::string, Nmos::AudioSender_t>& AudioSenders(const NmosSubsystemController& c)
    {
        return c.m_AudioSenders;
    }
    static const std::map<std::string, Nmos::AncSender_t>& AncSenders(const NmosSubsystemController& c)
    {
        return c.m_AncSenders;
    }
    static const std::map<std::string, std::string>& SenderNames(const NmosSubsystemController& c)
    {
        return c.m_SenderNames;
    }
    static std::string VideoSenderFedBy(const NmosSubsystemController& c, const std::string& registration)
    {
        // The index leads from a registration key to the one sender it feeds. A key that is not
        // there gives an empty string, and find, unlike the subscript operator, adds no entry for
        // it.
        const auto found = c.m_VideoSenderTagIndex.find(registration);
        return found == c.m_VideoSenderTagIndex.end() ? std::string() : found->second.ToString();
    }
    static std::string AudioSenderFedBy(const NmosSubsystemController& c, const std::string& registration)
    {
        const auto found = c.m_AudioSenderTagIndex.find(registration);
        return found == c.m_AudioSenderTagIndex.end() ? std::string() : found->second.ToString();
    }
    static void NmosConnectionConfig(NmosSubsystemController& c) { c.NmosConnectionConfig(); }
    // A video receiver record at key, fed by the registration key (as the receiver builder makes them).
    static void AddVideoReceiver(NmosSubsystemController& c, const std::string& key, const std::string& name,
                                 const std::string& registration)
    {
        // The subscript creates the record when the key is new; a receiver already there gets the
        // new name and keeps its other fields.
        c.m_VideoReceivers[key].name = name;
        // An empty registration stands for a receiver that nothing feeds: the record exists, but
        // the index is left as it was.
        if (!registration.empty())
        {
            // A registration key leads to one video receiver, so a second call with the same
            // registration and another key redirects it to the newer receiver, while the earlier
            // record stays in the map.
            c.m_VideoReceiverTagIndex[registration] = CSF::COid(key);
        }
    }
    static const std::map<std::string, Nmos::VideoReceiver_t>& VideoReceivers(
        const NmosSubsystemController& c)
    {
        return c.m_VideoReceivers;
    }
    static void UpdateVideoTag(NmosSubsystemController& c, const std::string& label,
                               const std::string& instance, const std::string& value,
                               NmosSubsystemController::TagType_e type,
                               NmosSubsystemController::TagsKey_e key)
    {
        c.UpdateVideoTag(label, instance, value, type, key);
    }
    static void UpdateAudioTag(NmosSubsystemController& c, const std::string& label,
                               const std::string& instance, const std::string& value,
                               NmosSubsystemController::TagType_e type,
                               NmosSubsystemController::TagsKey_e key)
    {
        c.UpdateAudioTag(label, instance, value, type, key);
    }
    static const std::map<std::string, Nmos::AudioReceiver_t>& AudioReceivers(
        const NmosSubsystemController& c)
    {
        return c.m_AudioReceivers;
    }
    static const std::map<std::string, Nmos::AncReceiver_t>& AncReceivers(const NmosSubsystemController& c)
    {
        return c.m_AncReceivers;
    }
    static const std::map<std::string, std::string>& ReceiverNames(const NmosSubsystemController& c)
    {
        return c.m_ReceiverNames;
    }
    static std::string VideoReceiverFedBy(const NmosSubsystemController& c, const std::string& registration)
    {
        const auto found = c.m_VideoReceiverTagIndex.find(registration);
        return found == c.m_VideoReceiverTagIndex.end() ? std::string() : found->second.ToString();
    }
    static std::string AncReceiverFedBy(const NmosSubsystemController& c, const std::string& registration)
    {
        const auto found = c.m_AncReceiverTagIndex.find(registration);
        return found == c.m_AncReceiverTagIndex.end() ? std::string() : found->second.ToString();
    }
    // The audio receivers a registration key feeds, in order.
    static std::vector<std::string> AudioReceiversFedBy(NmosSubsystemController& c,
                                                        const std::string& registration)
    {
        XP::CMutex::CLock lock(c.m_PeerMutex);
        std::vector<std::string> keys;
        const auto found = c.m_AudioReceiverTagIndex.find(registration);
        if (found != c.m_AudioReceiverTagIndex.end())
        {
            // One registration key can feed several audio receivers, whereas the video and
            // ancillary indexes hold a single one for each key. An unknown key skips the loop and
            // gives an empty list.
            for (const CSF::COid& key : found->second)
            {
                keys.push_back(key.ToString());
            }
        }
        return keys;
    }
    static const std::map<std::string, Nmos::Input_t>& Inputs(const NmosSubsystemController& c)
    {
        return c.m_Inputs;
    }
    static const std::map<std::string, Nmos::Output_t>& Outputs(const NmosSubsystemController& c)
    {
        return c.m_Outputs;
    }
    static void DeviceConfig(NmosSubsystemController& c) { c.DeviceConfig(); }
    static void NmosReceiverConnectionConfig(NmosSubsystemController& c) { c.NmosReceiverConnectionConfig(); }
    static void NmosInputConfig(NmosSubsystemController& c) { c.NmosInputConfig(); }
    static Nmos::Device_t Device(NmosSubsystemController& c)
    {
        XP::CMutex::CLock lock(c.m_DeviceMutex);
        return c.m_Device;
    }
    static void UpdateDeviceTag(NmosSubsystemController& c, const std::string& name,
                                const std::string& instance, const std::string& value,
                                NmosSubsystemController::TagsKey_e key)
    {
        c.UpdateDeviceTag(name, instance, value, key);
    }
    static void UpdateStreamTag(NmosSubsystemController& c, const std::string& name,
                                const std::string& instance, const std::string& value,
                                NmosSubsystemController::TagsKey_e key)
    {
        // The stream update takes the instance as an object identifier, so the text is converted
        // here; the device update above passes its instance on as text.
        c.UpdateStreamTag(name, CSF::COid(instance), value, key);
    }
    static void UpdateUsbSubscriptionId(NmosSubsystemController& c) { c.UpdateUsbSubscriptionId(); }
    static void UpdateSerialSubscriptionId(NmosSubsystemController& c) { c.UpdateSerialSubscriptionId(); }
    static void SetPeerDevice(NmosSubsystemController& c, const std::string& key,
                              const Nmos::NmosBroadcaster::DeviceInfo_t& device)
    {
        XP::CMutex::CLock lock(c.m_PeerMutex);
        // A device already stored under this key is overwritten. PeerKeys reads the same map, so
        // the key shows up there at once.
        c.m_PeerDevices[key] = device;
    }
    // The remembered video, audio and ancillary connections and the peer address and port of the
    // video one: {video, audio, anc, peer address, peer port, audio peer address}.
    static std::vector<std::string> Connections(NmosSubsystemController& c)
    {
        XP::CMutex::CLock lock(c.m_PeerMutex);
        // Six entries come back whatever is connected, so a test can go by position, for example
        // index 4 for the peer port. They are read under one lock and so belong to the same
        // moment.
        return {c.m_LastConnectVideoOid.ToString(),
                c.m_LastConnectAudioOid.ToString(),
                c.m_LastConnectAncOid.ToString(),
                c.m_PeerIpAddress,
                c.m_PeerPort,
                c.m_AudioPeerIpAddress};
    }
    // Waits (real time, at most timeout) until no event is queued or under way.
    static bool WaitIdle(NmosSubsystemController& c, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(c.m_EventMutex);
        // Both conditions are needed: with a single event queued, the list is empty as soon as the
        // thread takes it, yet its work is still under way. The wait gives up the mutex so the
        // event thread can go on, and returns at once when the controller is already idle. A false
        // answer means it was still busy when the timeout ran out.
        return c.m_EventCondition.wait_for(lock, timeout,
                                           [&] { return c.m_Events.empty() && !c.m_EventUnderWay; });
    }
    // The peer mirror on the calling thread, which must be attached to the data engine.
    static void ReceiveP2pInfo(NmosSubsystemController& c, const Nmos::NmosBroadcaster::P2pStatus_t& status)
    {
        c.ReceiveP2pInfo(status);
    }
    // A mirrored peer stream's peer key, stream type, channel, device id and media type.
    using PeerStream_t = NmosSubsystemController::PeerStream_t;
    static std::map<std::string, PeerStream_t> PeerStreams(NmosSubsystemController& c)
    {
        XP::CMutex::CLock lock(c.m_PeerMutex);
        return c.m_PeerStreams;
    }
    static std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> PeerStreamGroups(
        NmosSubsystemController& c)
    {
        XP::CMutex::CLock lock(c.m_PeerMutex);
        return c.m_PeerStreamGroups;
    }
    static std::map<std::string, NmosSubsystemController::StreamP2pInfo_t> StreamP2pInfo(
        NmosSubsystemController& c)
    {
        XP::CMutex::CLock lock(c.m_PeerMutex);
        return c.m_StreamP2pInfo;
    }
    static std::vector<std::string> PeerKeys(NmosSubsystemController& c)
    {
        XP::CMutex::CLock lock(c.m_PeerMutex);
        std::vector<std::string> keys;
        for (const auto& [key, unit] : c.m_PeerDevices)
        {
            keys.push_back(key);
        }
        return keys;
    }
    static void HandleIs11ConstraintsUpdate(NmosSubsystemController& c,
                                            const Nmos::NmosBroadcaster::Is11ConstraintsStatus_t& status)
    {
        c.HandleIs11ConstraintsUpdate(status);
    }
    static std::map<std::string, uint64_t> SerialCommandRows(NmosSubsystemController& c)
    {
        // This map is guarded by the device mutex, not by the peer mutex that the mirrored peer
        // data above uses.
        XP::CMutex::CLock lock(c.m_DeviceMutex);
        return c.m_SerialCommandRows;
    }
    static bool EventThreadRuns(const NmosSubsystemController& c) { return c.m_EventThread.IsRunning(); }
    // Start ran: the node started, or a retry waits for carrier.
    static bool Started(NmosSubsystemController& c)
    {
        std::lock_guard<std::mutex> lock(c.m_ScheduleMutex);
        // Either sign is enough: without carrier the thread does not run, but the pending retry
        // still shows that Start was called. Both are asked under one hold of the schedule mutex.
        return c.m_EventThread.IsRunning() || c.m_StartRetryEvent.IsPending();
    }
    static bool ReRegisterPending(NmosSubsystemController& c)
    {
        std::lock_guard<std::mutex> lock(c.m_ScheduleMutex);
        return c.m_ReRegisterEvent.IsPending();
    }
    // The controller's own flag, read without a lock. Started does not look at it, so the two can
    // differ, as while a retry is pending.
    static bool NmosStarted(const NmosSubsystemController& c) { return c.m_NmosStarted; }
    // Gives the mutex itself, so a test can hold it and watch what has to wait. While it is held,
    // Device, DeviceTags and SerialCommandRows block when called from another thread.
    static XP::CMutex& DeviceMutex(NmosSubsystemController& c) { return c.m_DeviceMutex; }

    static void Start(NmosSubsystemController& c) { c.Start(); }
    static void ReRegister(NmosSubsystemController& c) { c.ReRegister(); }
    static bool CheckNicStatus(NmosSubsystemController& c) { return c.CheckNicStatus(); }
    static void HandleNicUpdate(NmosSubsystemController& c, const std::string& from, const std::string& to)
    {
        c.HandleNicUpdate(from, to);
    }
    static void SortNetworkAdapters(NmosSubsystemController& c, std::vector<AdapterRow_t>& rows)
    {
        // The rows are sorted in place, so the test finds the result in the vector it passed.
        c.SortNetworkAdapters(rows);
    }
};

// The number of subscribers a notice has, read through its own subscribe and unsubscribe
// operations with a probe that leaves nothing behind. An owner that takes no subscriber (its
// subscribe answers 0) has none.
template <class Owner, class Functor>
size_t SubscriberCount(Owner& owner, size_t (Owner::*subscribe)(const Functor&),
                       size_t (Owner::*unsubscribe)(const Functor&))
{
    // The generic lambda takes any arguments, so the same probe fits every notice signature and
    // does nothing if the notice fires while it is subscribed.
    const Functor probe([](auto&&...) {});
    // Subscribing answers the number of subscribers including the probe: with two already there it
    // gives 3, and the function returns 2.
    const size_t after = (owner.*subscribe)(probe);
    // At 0 the probe was not taken, so there is nothing to unsubscribe, and subtracting one from
    // an unsigned 0 would wrap round to the largest value.
    if (after == 0)
    {
        return 0;
    }
    // The very same probe object is passed again so that the owner can find it; without this step
    // each count would leave one more subscriber behind and the next would be one too high.
    static_cast<void>((owner.*unsubscribe)(probe));
    return after - 1;
}
