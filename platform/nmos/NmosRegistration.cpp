/*
 * Keeps the node's resources registered with one registry of a list, one request at a time. Step
 * compares a fresh snapshot with m_Registered and sends the first difference; OnAnswer records the
 * outcome and posts the next Step, until nothing differs and the heartbeat starts. No answer, or a
 * status of 500 and up, leads to Failover and the next registry. Stop turns the same loop into
 * deletions and waits for them. m_Mutex guards the state, and a bumped m_Generation makes answers
 * to earlier requests count for nothing.
 */
#include "nmos/NmosRegistration.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <array>

#include "xp/CHostPolicy.h"
#include "xp/CIpAddress.h"

namespace Nmos
{

namespace
{

log4cpp::Category& RegistrationLog()
{
    return log4cpp::Category::getInstance("qvl.nmos.NmosRegistration");
}

const std::string API_BASE = "/x-nmos/registration/v1.3/";

// Parents before children: the order of registration; deletion runs it backwards.
constexpr std::array<NmosNodeApi::Resource_e, NmosNodeApi::RESOURCE_COUNT> PARENTS_FIRST = {
    NmosNodeApi::RESOURCE_NODE, NmosNodeApi::RESOURCE_DEVICE, NmosNodeApi::RESOURCE_SOURCE,
    NmosNodeApi::RESOURCE_FLOW, NmosNodeApi::RESOURCE_SENDER, NmosNodeApi::RESOURCE_RECEIVER};

std::string Text(const Registry_t& registry)
{
    return registry.host + ":" + std::to_string(registry.port);
}

HttpRequest_t Request(const std::string& method, const std::string& path, const std::string& body)
{
    HttpRequest_t request;
    request.method = method;
    request.target = API_BASE + path;
    request.body = body;
    if (!body.empty())
    {
        request.headers.emplace_back("Content-Type", "application/json");
    }
    return request;
}

// Each resource of the snapshot with its kind, parents first.
std::vector<std::pair<NmosNodeApi::Resource_e, const nlohmann::json*>> InOrder(
    const NmosNodeApi::Resources_t& resources)
{
    // The entries point into the snapshot, which must outlive the list.
    std::vector<std::pair<NmosNodeApi::Resource_e, const nlohmann::json*>> list;
    list.emplace_back(NmosNodeApi::RESOURCE_NODE, &resources.node);
    // The same order as PARENTS_FIRST after the node: the list at index 0 is the devices, whose
    // kind is PARENTS_FIRST[1]. Changing one order means changing the other.
    const std::array<const std::vector<nlohmann::json>*, 5> lists = {
        &resources.devices, &resources.sources, &resources.flows, &resources.senders, &resources.receivers};
    for (size_t index = 0; index < lists.size(); ++index)
    {
        for (const auto& resource : *lists[index])
        {
            list.emplace_back(PARENTS_FIRST[index + 1], &resource);
        }
    }
    return list;
}

}  // namespace

NmosRegistration::NmosRegistration(Source_t source, Transport_t transport, std::function<void()> observer)
    : m_Source(std::move(source)), m_Transport(std::move(transport)), m_Observer(std::move(observer))
{
    // The answer callbacks share the guard and reach this object only through it, so one that
    // comes after Halt finds null instead of a destroyed object.
    m_Guard->self = this;
}

NmosRegistration::~NmosRegistration()
{
    Halt();
}

void NmosRegistration::Halt()
{
    {
        // Waits for a callback that is just queuing its answer; later ones do nothing. The two
        // locks are taken one after the other, not nested: Send holds m_Mutex while a transport
        // that answers inside the call takes the guard's, so nesting them here the other way round
        // could deadlock.
        std::lock_guard<std::mutex> lock(m_Guard->mutex);
        m_Guard->self = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Running = false;
        ++m_Generation;
        m_StepEvent.Cancel();
        m_RetryEvent.Cancel();
        m_HeartbeatEvent.Cancel();
        m_NotifyEvent.Cancel();
    }
    // Called without m_Mutex, which a Step or OnAnswer under way on the thread may still need to
    // finish.
    m_Thread.Cancel();
}

void NmosRegistration::SetRegistries(const std::vector<Registry_t>& registries)
{
    const auto policy = XP::CHostPolicy::Current();
    std::vector<Registry_t> allowed;
    for (const auto& registry : registries)
    {
        const XP::CIpAddress address(registry.host);
        // Names are resolved before they come here; one that was not is no address to reach.
        if (!policy->NetworkIsOwn() && (!address.IsValid() || (address.GetIpInt() >> 24) != 127))
        {
            RegistrationLog().warn(
                "SetRegistries(): registry %s refused: only loopback is reachable from this host",
                Text(registry).c_str());
            continue;
        }
        allowed.push_back(registry);
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A withdrawal under way finishes with the registry it began with.
    if (allowed == m_Registries || m_Stopping)
    {
        return;
    }
    const Registry_t current = m_Index < m_Registries.size() ? m_Registries[m_Index] : Registry_t();
    auto kept = std::find(allowed.begin(), allowed.end(), current);
    m_Registries = std::move(allowed);
    // A registry in use that is still listed stays in use, and only its index moves: with B in
    // use, going from A, B to B, C changes m_Index from 1 to 0 and nothing is registered again.
    // One not yet in use starts over below.
    if (kept != m_Registries.end() && m_InUse)
    {
        m_Index = static_cast<size_t>(kept - m_Registries.begin());
        return;
    }
    // A new list: from its first entry, at once, and with nothing registered there yet.
    RegistrationLog().info("SetRegistries(): %zu registries known", m_Registries.size());
    Forget();
    if (m_Running)
    {
        Post();
    }
}

void NmosRegistration::Start()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The thread runs from the first start on: a node that is never started has none (a
    // program that leaves such a node alive at exit has no thread waiting on the XP clock then).
    if (!m_ThreadRunning)
    {
        m_ThreadRunning = m_Thread.Run();
        if (!m_ThreadRunning)
        {
            RegistrationLog().error("Start(): the schedule thread did not start; the node is not registered");
        }
    }
    m_Running = true;
    m_Stopping = false;
    Post();
}

void NmosRegistration::Changed()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Running)
    {
        Post();
        Notify();
    }
}

void NmosRegistration::Notify()
{
    if (m_Observer && !m_NotifyEvent.IsPending())
    {
        // The observer runs on the schedule without m_Mutex, so it may call RegistryInUse or
        // Current. Changes that come before it runs share one call.
        m_NotifyEvent = m_Schedule.AddEvent([this] { m_Observer(); }, 0);
    }
}

void NmosRegistration::SetInUse(bool inUse)
{
    if (inUse != m_InUse)
    {
        m_InUse = inUse;
        Notify();
    }
}

void NmosRegistration::Post()
{
    // One pending Step is enough for several changes, since it reads the whole snapshot when it
    // runs.
    if (!m_StepEvent.IsPending())
    {
        m_StepEvent = m_Schedule.AddEvent([this] { Step(); }, 0);
    }
}

// Sends deletions only when the registry is in use and something is registered; otherwise it ends
// at once. The wait releases m_Mutex so that Step and OnAnswer can work through the deletions, and
// ends when Withdrawn clears m_Running or the bound has passed.
void NmosRegistration::Stop(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (!m_Running)
    {
        return;
    }
    m_HeartbeatEvent.Cancel();
    // Step does nothing while a retry is pending, so one left here would hold up the deletions.
    m_RetryEvent.Cancel();
    if (!m_InUse || m_Registered.empty())
    {
        Withdrawn();
        return;
    }
    m_Stopping = true;
    Post();
    if (!m_WithdrawnCondition.wait_for(lock, bound, [this] { return !m_Running; }))
    {
        RegistrationLog().warn("Stop(): %zu resources still registered with %s after %lld ms",
                               m_Registered.size(), Text(m_Registries[m_Index]).c_str(),
                               static_cast<long long>(bound.count()));
        Withdrawn();
    }
}

// Back to the first registry with nothing registered; m_Mutex held. The new generation discards
// the answer to a request still under way, which is why m_Busy can be cleared here and a new
// request sent without waiting for it.
void NmosRegistration::Forget()
{
    m_Index = 0;
    m_RoundFailures = 0;
    m_BackoffMs = BACKOFF_FIRST_MS;
    SetInUse(false);
    m_Busy = false;
    ++m_Generation;
    m_Registered.clear();
    m_RetryEvent.Cancel();
    m_HeartbeatEvent.Cancel();
}

// Ends the running state and wakes Stop; m_Mutex held. The registry list is kept, so a later Start
// registers with it again.
void NmosRegistration::Withdrawn()
{
    m_Running = false;
    m_Stopping = false;
    m_StepEvent.Cancel();
    Forget();
    m_WithdrawnCondition.notify_all();
}

// Sends at most one deletion, of the first registered id that gone accepts, going from receivers
// back to the node so that children leave before their parents. False means there was nothing to
// delete, which Step takes as the end of a withdrawal. m_Mutex held.
bool NmosRegistration::DeleteNext(const std::function<bool(const std::string&)>& gone)
{
    for (auto kind = PARENTS_FIRST.rbegin(); kind != PARENTS_FIRST.rend(); ++kind)
    {
        for (const auto& [id, registered] : m_Registered)
        {
            if (registered.kind == *kind && gone(id))
            {
                Send(REQUEST_DELETE, *kind, id, registered.version,
                     Request("DELETE", std::string("resource/") + NmosNodeApi::KindName(*kind) + "s/" + id,
                             ""));
                return true;
            }
        }
    }
    return false;
}

bool NmosRegistration::RegistryInUse() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_InUse;
}

Registry_t NmosRegistration::Current() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Also names a registry that is only being tried; the empty one is returned when stopped or
    // when the list is empty.
    return m_Running && m_Index < m_Registries.size() ? m_Registries[m_Index] : Registry_t();
}

bool NmosRegistration::Idle() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A pending retry or heartbeat still counts as idle.
    return !m_Busy && !m_StepEvent.IsPending();
}

// Sends at most one request per run, and OnAnswer posts the next run. A new node with one device,
// source, flow and sender takes five POSTs; the sixth run finds no difference and puts the
// registry in use.
void NmosRegistration::Step()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // A change that arrives during a request is not lost by this return: OnAnswer posts another
    // Step, which sees it.
    if (!m_Running || m_Busy || m_RetryEvent.IsPending() || m_Registries.empty())
    {
        return;
    }
    if (m_Stopping)
    {
        if (!DeleteNext([](const std::string&) { return true; }))
        {
            Withdrawn();
        }
        return;
    }
    // The snapshot is taken without the lock: the source takes the node's own.
    const uint64_t generation = m_Generation;
    lock.unlock();
    const NmosNodeApi::Resources_t resources = m_Source();
    lock.lock();
    // While the lock was free, Stop, Halt or SetRegistries may have run, and the snapshot must not
    // be sent on their new state.
    if (generation != m_Generation || !m_Running || m_Busy || m_Stopping)
    {
        return;
    }
    const auto list = InOrder(resources);
    m_NodeId = resources.node.value("id", "");
    for (const auto& [kind, resource] : list)
    {
        const std::string id = resource->value("id", "");
        const std::string version = resource->value("version", "");
        auto it = m_Registered.find(id);
        // A new resource and a changed version are sent the same way. Since the list has parents
        // first, a child is not posted before its parent was answered.
        if (it == m_Registered.end() || it->second.version != version)
        {
            const nlohmann::json body{{"type", NmosNodeApi::KindName(kind)}, {"data", *resource}};
            Send(REQUEST_POST, kind, id, version, Request("POST", "resource", body.dump()));
            return;
        }
    }
    // Registered earlier but no longer in the snapshot. Deletions come only once nothing is left
    // to post.
    const auto removed = [&](const std::string& id)
    {
        return std::none_of(list.begin(), list.end(),
                            [&](const auto& entry) { return entry.second->value("id", "") == id; });
    };
    if (DeleteNext(removed))
    {
        return;
    }
    SetInUse(true);
    // Later runs find the heartbeat pending and leave its period alone.
    if (!m_HeartbeatEvent.IsPending())
    {
        RegistrationLog().info("Step(): node %s registered with %s", m_NodeId.c_str(),
                               Text(m_Registries[m_Index]).c_str());
        m_HeartbeatEvent = m_Schedule.AddEvent([this] { Heartbeat(); }, HEARTBEAT_MS, true);
    }
}

void NmosRegistration::Heartbeat()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A beat that meets another request is left out, not put off, which keeps to one request at a
    // time.
    if (!m_Running || m_Busy || m_Stopping || m_NodeId.empty())
    {
        return;
    }
    Send(REQUEST_HEARTBEAT, NmosNodeApi::RESOURCE_NODE, m_NodeId, "",
         Request("POST", "health/nodes/" + m_NodeId, ""));
}

// m_Mutex held, and m_Registries not empty. The callback holds copies of the id and version,
// because the id may be a key of m_Registered that is gone by the time the answer is handled.
void NmosRegistration::Send(Request_e request, NmosNodeApi::Resource_e kind, const std::string& id,
                            const std::string& version, HttpRequest_t http)
{
    // Set before the transport is called, as the answer may come inside that call.
    m_Busy = true;
    const uint64_t generation = m_Generation;
    const Registry_t registry = m_Registries[m_Index];
    Done_t done = [guard = m_Guard, request, kind, id, version, generation](const Answer_t& answer)
    {
        // Carried on the schedule: the transport may answer on its own thread or inside the call.
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (NmosRegistration* self = guard->self)
        {
            self->m_Schedule.AddEvent([self, request, kind, id, version, generation, answer]
                                      { self->OnAnswer(request, kind, id, version, generation, answer); },
                                      0);
        }
    };
    m_Transport(registry, http, std::move(done));
}

void NmosRegistration::OnAnswer(Request_e request, NmosNodeApi::Resource_e kind, const std::string& id,
                                const std::string& version, uint64_t generation, const Answer_t& answer)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Returns before m_Busy is touched, since the flag may by now belong to a newer request.
    if (generation != m_Generation)
    {
        return;
    }
    m_Busy = false;
    if (!answer.answered || answer.status >= 500)
    {
        const std::string why = answer.answered ? "answered " + std::to_string(answer.status) : answer.error;
        // No failover during a withdrawal: another registry has nothing of this node to delete.
        // Withdrawn ends the wait in Stop at once.
        if (m_Stopping)
        {
            RegistrationLog().warn("OnAnswer(): %s %s: the node is left to expire",
                                   Text(m_Registries[m_Index]).c_str(), why.c_str());
            Withdrawn();
            return;
        }
        Failover(why);
        return;
    }
    // An answer below 500, even a refusal, shows that the registry works, so the round and the
    // wait start afresh.
    m_RoundFailures = 0;
    m_BackoffMs = BACKOFF_FIRST_MS;
    switch (request)
    {
        case REQUEST_POST:
            if (answer.status != 200 && answer.status != 201)
            {
                RegistrationLog().error("OnAnswer(): %s refused %s %s: %u %s",
                                        Text(m_Registries[m_Index]).c_str(), NmosNodeApi::KindName(kind),
                                        id.c_str(), answer.status, answer.body.substr(0, 256).c_str());
            }
            // A refused resource is recorded too. Otherwise the next Step would post the same
            // version again without end; now it is sent again only when its version changes.
            m_Registered[id] = Registered_t{kind, version};
            break;
        case REQUEST_DELETE:
            if (answer.status != 204 && answer.status != 200 && answer.status != 404)
            {
                RegistrationLog().error("OnAnswer(): %s refused to delete %s %s: %u",
                                        Text(m_Registries[m_Index]).c_str(), NmosNodeApi::KindName(kind),
                                        id.c_str(), answer.status);
            }
            // Erased even when refused, so that a withdrawal moves on to the next resource. A 404
            // means the registry no longer has it.
            m_Registered.erase(id);
            break;
        case REQUEST_HEARTBEAT:
            if (answer.status == 404)
            {
                // The registry answers: it stays in use (the node does not turn peer-to-peer
                // for the moment it takes to register again).
                RegistrationLog().warn("OnAnswer(): %s does not know node %s: registering again",
                                       Text(m_Registries[m_Index]).c_str(), id.c_str());
                // With nothing recorded, the next Step posts everything again from the node down,
                // then starts a new heartbeat.
                m_Registered.clear();
                m_HeartbeatEvent.Cancel();
            }
            else if (answer.status != 200)
            {
                RegistrationLog().warn("OnAnswer(): heartbeat answered %u by %s", answer.status,
                                       Text(m_Registries[m_Index]).c_str());
            }
            break;
    }
    Post();
}

// Moves on to the next registry, where nothing is registered yet; m_Mutex held.
void NmosRegistration::Failover(const std::string& why)
{
    RegistrationLog().warn("Failover(): registry %s: %s", Text(m_Registries[m_Index]).c_str(), why.c_str());
    ++m_Generation;
    SetInUse(false);
    m_Registered.clear();
    m_HeartbeatEvent.Cancel();
    m_Index = (m_Index + 1) % m_Registries.size();
    // With three registries, the first and second failure in a row try the next one at once and
    // the third waits. A single registry waits after each failure.
    if (++m_RoundFailures < m_Registries.size())
    {
        Post();
        return;
    }
    // None answered this round: wait before the next.
    m_RoundFailures = 0;
    m_RetryEvent = m_Schedule.AddEvent([this] { Step(); }, m_BackoffMs);
    // Each wait is half as long again as the last, in whole milliseconds: 1000 is followed by
    // 1500, then 2250, up to BACKOFF_LAST_MS.
    m_BackoffMs = std::min<uint32_t>(m_BackoffMs * 3 / 2, BACKOFF_LAST_MS);
}

}  // namespace Nmos
