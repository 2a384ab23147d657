#pragma once
// The node's registration with an IS-04 v1.3 Registration API: it keeps the registry in use in
// step with the node's resources and sends the node's heartbeat.
//
// What it sends, one request at a time, on base "http://host:port/x-nmos/registration/v1.3/":
//   - POST "resource" {"type", "data"} of every resource the registry lacks or has in an older
//     version, parents first: node, devices, sources, flows, senders, receivers;
//   - DELETE "resource/{type}s/{id}" of every resource registered that the node no longer has,
//     children first;
//   - once everything is registered, POST "health/nodes/{id}" every HEARTBEAT_MS (skipped while
//     another request is under way); a heartbeat answered 404 means the registry forgot the
//     node: everything is registered again.
// A 5xx, no connection or no answer within the transport's time-out moves on to the next
// registry of the list at once, which gets everything again; after a round in which none
// answered, the next round waits BACKOFF_FIRST_MS, then 1.5 times longer each round up to
// BACKOFF_LAST_MS. An answer resets the wait. Another 4xx to a POST or DELETE is logged and that
// resource's version is taken as done, so one refused resource does not stop the rest. Redirects
// are answers like any other 3xx: they are not followed.
//
// Stop withdraws the node: receivers, senders, flows, sources, devices, then the node are
// deleted from the registry in use, and it returns once they are (or the registry stopped
// answering, or the bound passed).
//
// While no registry is in use (none known, or none answering) the node runs peer-to-peer
// (RegistryInUse false).
//
// Threads: the work runs on the object's XP schedule ("QVL-NmosReg", running from the first
// Start), so the XP manual clock drives heartbeats and back-off; the transport may answer on any thread.
// Every operation may be called from any thread; Changed and SetRegistries only queue work.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos/NmosHttpMessage.h"
#include "nmos/NmosNodeApi.h"
#include "nmos/NmosRegistryChoice.h"
#include "xp/CSchedule.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace Nmos
{

class NmosRegistration : private XP::CUncopyable
{
public:
    static constexpr uint32_t HEARTBEAT_MS = 5000;
    static constexpr uint32_t BACKOFF_FIRST_MS = 1000;
    static constexpr uint32_t BACKOFF_LAST_MS = 30000;

    // What the transport reports: answered false when no connection was made or no whole answer
    // came in time (error says why).
    struct Answer_t
    {
        bool answered = false;
        unsigned status = 0;
        std::string body;
        std::string error;
        // The answer's header fields, names in lower case (a repeated field: the last one).
        std::map<std::string, std::string> headers;
    };
    using Done_t = std::function<void(const Answer_t&)>;
    // Sends one request to the registry and calls done exactly once, on any thread (never inside
    // the call itself is also allowed).
    using Transport_t = std::function<void(const Registry_t&, const HttpRequest_t&, Done_t)>;
    // The node's resources as they are now.
    using Source_t = std::function<NmosNodeApi::Resources_t()>;

    // observer (may be empty): called on the schedule thread, without any lock of this object,
    // after Changed and whenever RegistryInUse changes; it must not call Stop.
    NmosRegistration(Source_t source, Transport_t transport, std::function<void()> observer = {});
    // Stops the schedule; nothing is withdrawn (call Stop first for that).
    ~NmosRegistration();
    // Ends the schedule's thread now: no transport call or observer call runs after it returns,
    // so the owner may then take apart what they reach. The object is then only destroyed.
    void Halt();

    // The registries to use, in order. A registry outside 127.0.0.0/8 is dropped with one
    // warning line unless XP::CHostPolicy::Current() says the network is the process's own.
    // The registry in use stays in use while it is listed. Ignored while Stop withdraws the node.
    void SetRegistries(const std::vector<Registry_t>& registries);
    // Begins registering (again after a Stop).
    void Start();
    // The resources changed: what differs is sent.
    void Changed();
    // Withdraws the node (see above); waits in real time at most `bound`.
    void Stop(std::chrono::milliseconds bound);

    // Whether a registry is in use: from the node's first complete registration with it until
    // it fails or is left (a heartbeat answered 404 keeps it in use while the node registers
    // again).
    bool RegistryInUse() const;
    // The registry requests go to now; empty host when none.
    Registry_t Current() const;
    // No request under way and no work queued but timers: what the clock moves next is all
    // that can happen (tests wait for it before they move the manual clock).
    bool Idle() const;

private:
    struct Registered_t
    {
        NmosNodeApi::Resource_e kind;
        std::string version;
    };
    enum Request_e
    {
        REQUEST_POST,
        REQUEST_DELETE,
        REQUEST_HEARTBEAT,
    };

    void Post();                // queues Step on the schedule
    void Notify();              // queues a call of the observer; m_Mutex held
    void SetInUse(bool inUse);  // m_Mutex held
    void Step();
    void Send(Request_e request, NmosNodeApi::Resource_e kind, const std::string& id,
              const std::string& version, HttpRequest_t http);
    void OnAnswer(Request_e request, NmosNodeApi::Resource_e kind, const std::string& id,
                  const std::string& version, uint64_t generation, const Answer_t& answer);
    void Heartbeat();
    // The registry in use failed: the next one, or a back-off wait after a whole round.
    void Failover(const std::string& why);
    // Sends the DELETE of the first registered resource, children first, that `gone` says is
    // to go; false when none is. m_Mutex held.
    bool DeleteNext(const std::function<bool(const std::string& id)>& gone);
    // Back to the list's first registry with nothing registered; m_Mutex held.
    void Forget();
    void Withdrawn();  // m_Mutex held

    // What a transport's answer reaches: the object, until its destructor forgets it, so an answer
    // that comes after cannot reach a schedule that is gone.
    struct Guard_t
    {
        std::mutex mutex;  // serialises the answers' posts with the destructor
        NmosRegistration* self = nullptr;
    };

    Source_t m_Source;
    Transport_t m_Transport;
    std::function<void()> m_Observer;
    std::shared_ptr<Guard_t> m_Guard = std::make_shared<Guard_t>();

    mutable std::mutex m_Mutex;  // guards everything below but the schedule and its thread
    std::condition_variable m_WithdrawnCondition;
    std::vector<Registry_t> m_Registries;
    size_t m_Index = 0;          // the registry in use in m_Registries
    size_t m_RoundFailures = 0;  // registries failed in a row since the last answer
    uint32_t m_BackoffMs = BACKOFF_FIRST_MS;
    bool m_Running = false;
    bool m_Stopping = false;
    bool m_Busy = false;  // a request is under way
    bool m_ThreadRunning = false;
    bool m_InUse = false;
    // Bumped at every change of registry or stop: an answer of an older one is dropped.
    uint64_t m_Generation = 0;
    std::string m_NodeId;
    // What the registry in use holds: id to kind and version.
    std::map<std::string, Registered_t> m_Registered;
    XP::CSchedule::CEvent m_StepEvent;
    XP::CSchedule::CEvent m_RetryEvent;
    XP::CSchedule::CEvent m_HeartbeatEvent;
    XP::CSchedule::CEvent m_NotifyEvent;

    XP::CSchedule m_Schedule{"QVL-NmosReg"};
    XP::CThread m_Thread{XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule), "QVL-NmosReg"};
};

}  // namespace Nmos
