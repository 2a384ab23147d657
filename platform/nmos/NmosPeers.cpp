/*
 * Mirrors other NMOS nodes as peers and connects their streams with this node's own. Setters
 * record the registry and the DNS-SD list under m_Mutex and queue a poll on m_Schedule, where the
 * network requests also run. Poll() gathers raw JSON from the registry or from the nodes
 * themselves, adds the IS-05 active parameters, turns it into device records with Build(), and
 * publishes them with the references (m_Refs) that later connect calls look up. A generation
 * counter, raised by Start(), Stop() and Halt(), makes a poll that was overtaken drop its result.
 * Start() must be called before anything is polled.
 */
#include "nmos/NmosPeers.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>

#include "nmos/NmosConnectionApi.h"
#include "nmos/NmosHttpClient.h"
#include "nmos/NmosUuid.h"
#include "xp/CHostPolicy.h"
#include "xp/CIpAddress.h"

namespace Nmos
{

namespace
{

using json = nlohmann::json;
using Broadcaster = NmosBroadcaster;

log4cpp::Category& PeersLog()
{
    return log4cpp::Category::getInstance("qvl.nmos.NmosPeers");
}

// Both bases end in a slash, as resource names are appended to them directly. NextPage() also
// searches for QUERY_BASE inside a link, so changing it changes which next pages are accepted.
const std::string NODE_BASE = "/x-nmos/node/v1.3/";
const std::string QUERY_BASE = "/x-nmos/query/v1.3/";
const char* const TRANSPORT_FILE_TYPE = "application/sdp";

// Reads a text member without ever throwing: a value that is no object, a missing key and a member
// of another type all give "". Callers rely on this to read untrusted JSON without checking its
// shape first.
std::string TextOf(const json& object, const char* key)
{
    if (!object.is_object())
    {
        return "";
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The resource's id when it is a UUID, in its lower-case form; "" otherwise.
std::string IdOf(const json& resource)
{
    NmosUuid::Bytes_t bytes{};
    return NmosUuid::Parse(TextOf(resource, "id"), bytes) ? NmosUuid::Format(bytes) : "";
}

// Brings an id to the one spelling used as map key, so ids that differ only in letter case match.
// A text that is no UUID gives "", which callers treat as no id.
std::string LowerUuid(const std::string& text)
{
    NmosUuid::Bytes_t bytes{};
    return NmosUuid::Parse(text, bytes) ? NmosUuid::Format(bytes) : "";
}

// A resource's tags as the JSON object of arrays of texts the mirror reads; entries of another
// shape are left out.
std::string TagsOf(const json& resource)
{
    // For example {"a": ["x", 1], "b": "y"} becomes {"a": ["x"]}: the number is dropped from the
    // array, and "b" is dropped whole as it is no array. A resource without tags gives "{}", not
    // an empty text.
    json tags = json::object();
    const auto it = resource.find("tags");
    if (it != resource.end() && it->is_object())
    {
        for (const auto& [name, values] : it->items())
        {
            if (!values.is_array())
            {
                continue;
            }
            json kept = json::array();
            for (const auto& value : values)
            {
                if (value.is_string())
                {
                    kept.push_back(value);
                }
            }
            tags[name] = std::move(kept);
        }
    }
    return tags.dump();
}

// Compares prefixes, so a longer URN below audio or data still matches. Anything else counts as
// video, including "" from a missing format.
MediaType_e MediaTypeOf(const std::string& formatUrn)
{
    if (formatUrn.rfind("urn:x-nmos:format:audio", 0) == 0)
    {
        return MEDIA_TYPE_AUDIO;
    }
    if (formatUrn.rfind("urn:x-nmos:format:data", 0) == 0)
    {
        return MEDIA_TYPE_DATA;
    }
    return MEDIA_TYPE_VIDEO;
}

// A MAC in IS-04's "aa-bb-cc-dd-ee-ff" (or with colons) as "aa:bb:cc:dd:ee:ff"; "" for another text.
std::string MacText(const std::string& text)
{
    // Six digit pairs and five separators make 17 characters. The separators sit where i % 3 is 2,
    // at 2, 5, 8, 11 and 14, so "00-1B-21-FF-FE-01" becomes "00:1b:21:ff:fe:01".
    if (text.size() != 17)
    {
        return "";
    }
    std::string mac;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (i % 3 == 2)
        {
            if (c != '-' && c != ':')
            {
                return "";
            }
            mac += ':';
        }
        else if (std::isxdigit(static_cast<unsigned char>(c)) != 0)
        {
            mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        else
        {
            return "";
        }
    }
    return mac;
}

// Resolves a name from a sender's interface_bindings against the interfaces of the node's self
// resource. The first interface with that name decides, so if its port_id is no MAC the result is
// "" without looking further.
std::string MacOfInterface(const json& self, const std::string& name)
{
    const auto it = self.find("interfaces");
    if (name.empty() || it == self.end() || !it->is_array())
    {
        return "";
    }
    for (const auto& interface : *it)
    {
        if (TextOf(interface, "name") == name)
        {
            return MacText(TextOf(interface, "port_id"));
        }
    }
    return "";
}


// The legs of a sender from its IS-05 active transport parameters.
std::vector<Broadcaster::TransportParam_t> Legs(const json& self, const json& sender, const json* active)
{
    std::vector<Broadcaster::TransportParam_t> legs;
    if (active == nullptr || !active->is_object())
    {
        // No active parameters means no legs, not a failure: Build() still lists the sender, with
        // an empty transport list.
        return legs;
    }
    const auto params = active->find("transport_params");
    if (params == active->end() || !params->is_array())
    {
        return legs;
    }
    const auto bindings = sender.find("interface_bindings");
    // Takes at most two legs, the primary and the secondary. The index ties the two arrays
    // together: transport_params[i] belongs to interface_bindings[i], so no entry may be skipped
    // here without shifting the MAC addresses.
    for (size_t i = 0; i < params->size() && i < 2; ++i)
    {
        const json& leg = (*params)[i];
        Broadcaster::TransportParam_t transport;
        const std::string ip = TextOf(leg, "destination_ip");
        // A value that is no plain IPv4 address, such as IS-05's "auto", becomes "" so that
        // readers of the mirror see either a usable address or none.
        transport.ip = NmosPeers::IsIpv4Text(ip) ? ip : "";
        transport.sourceIp = NmosPeers::IsIpv4Text(TextOf(leg, "source_ip")) ? TextOf(leg, "source_ip") : "";
        // find() is called only on an object, and end() stands in otherwise. The port is read as a
        // 64-bit integer and range-checked before it is narrowed; a text, 0 or 65536 leaves the
        // field at its default.
        const auto port = leg.is_object() ? leg.find("destination_port") : leg.end();
        if (leg.is_object() && port != leg.end() && port->is_number_integer() && port->get<int64_t>() > 0 &&
            port->get<int64_t>() <= 65535)
        {
            transport.port = static_cast<int32_t>(port->get<int64_t>());
        }
        const auto enabled = leg.is_object() ? leg.find("rtp_enabled") : leg.end();
        // Only an explicit false disables the leg. A missing rtp_enabled, or one that is no
        // boolean, counts as enabled.
        transport.rtpEnabled = leg.is_object() && enabled != leg.end() && enabled->is_boolean() && !enabled->get<bool>()
                                   ? 0
                                   : 1;
        if (bindings != sender.end() && bindings->is_array() && i < bindings->size() && (*bindings)[i].is_string())
        {
            transport.macAddress = MacOfInterface(self, (*bindings)[i].get<std::string>());
        }
        legs.push_back(std::move(transport));
    }
    return legs;
}

// A sender's or receiver's ids, in the dotted form; false when it has no UUID or belongs to none
// of the devices.
bool StreamOf(const json& resource, const std::set<std::string>& deviceIds, NmosBroadcaster::StreamInfo_t& stream)
{
    // The set holds ids in lower-case form, so the device id is normalised before the lookup. The
    // stream is written only after both checks pass, so a refused resource leaves it untouched.
    const std::string id = IdOf(resource);
    const std::string deviceId = LowerUuid(TextOf(resource, "device_id"));
    if (id.empty() || deviceIds.count(deviceId) == 0)
    {
        return false;
    }
    stream.id = NmosConnectionApi::DottedId(id);
    stream.deviceId = NmosConnectionApi::DottedId(deviceId);
    return true;
}

// The first MAX_RESOURCES of a list; a longer list gets one line for the peer.
std::vector<const json*> Bounded(const std::vector<json>& list, const char* what, const std::string& peer, bool& logged)
{
    // The result points into the caller's list, which must outlive it and not be changed
    // meanwhile. The caller passes the same logged flag for several lists, which is what keeps a
    // peer to one warning.
    std::vector<const json*> kept;
    for (size_t i = 0; i < list.size() && i < NmosPeers::MAX_RESOURCES; ++i)
    {
        kept.push_back(&list[i]);
    }
    if (list.size() > NmosPeers::MAX_RESOURCES && !logged)
    {
        PeersLog().warn("Bounded(): peer %s lists more than %zu %s: the rest ignored", peer.c_str(),
                        NmosPeers::MAX_RESOURCES, what);
        logged = true;
    }
    return kept;
}

// The Link header's rel="next" target, as a path of the same API; "" for none.
std::string NextPage(const std::map<std::string, std::string>& headers)
{
    // The map is searched for the lower-case name, so header names must have been lowered before
    // they get here.
    const auto it = headers.find("link");
    if (it == headers.end())
    {
        return "";
    }
    const std::string& link = it->second;
    size_t at = 0;
    while ((at = link.find('<', at)) != std::string::npos)
    {
        const size_t close = link.find('>', at);
        if (close == std::string::npos)
        {
            return "";
        }
        // The parameters of one link run from its '>' to the next comma. In <a>; rel="prev", <b>;
        // rel="next" the first round sees only rel="prev" and moves on, and the second finds b.
        const size_t comma = link.find(",", close);
        const std::string params = link.substr(close + 1, comma == std::string::npos ? std::string::npos : comma - close);
        if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos)
        {
            std::string url = link.substr(at + 1, close - at - 1);
            // Drops scheme and host, so the next page is asked of the registry already in use,
            // whatever host the link names. Blanks and line breaks are refused because the result
            // becomes the target of a request.
            const size_t path = url.find(QUERY_BASE);
            if (path == std::string::npos || url.find_first_of(" \r\n") != std::string::npos)
            {
                return "";
            }
            return url.substr(path);
        }
        at = close;
    }
    return "";
}

}  // namespace

// Starts the thread but polls nothing yet; that waits for Start(). A thread that fails to start is
// logged and not thrown, so the object can still be constructed and destroyed.
NmosPeers::NmosPeers(Transport_t transport, Report_t report, Own_t own)
    : m_Transport(std::move(transport)), m_Report(std::move(report)), m_Own(std::move(own))
{
    if (!m_Thread.Run())
    {
        PeersLog().error("NmosPeers(): the thread did not start: no peer is discovered");
    }
}

NmosPeers::~NmosPeers()
{
    Halt();
}

// The flag is set before the lock is taken, so a poll under way sees it at its next check and
// starts no further request. Raising the generation makes that poll drop its result. The schedule
// is woken before the thread is cancelled, so that a sleeping thread notices.
void NmosPeers::Halt()
{
    m_Halting = true;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_PollEvent.Cancel();
        m_NextPoll.Cancel();
        ++m_Generation;
    }
    m_Schedule.Wake();
    m_Thread.Cancel();
}

// Hands work to the schedule, so the caller never waits for the network. The halting flag is
// tested when the work runs and not when it is queued, so work still waiting at Halt() is skipped.
void NmosPeers::Queue(std::function<void()> work)
{
    m_Schedule.AddEvent(
        [this, work = std::move(work)]
        {
            if (!m_Halting)
            {
                work();
            }
        },
        0);
}

// Call with m_Mutex held, as it reads m_Running and replaces m_PollEvent. A poll that is queued
// but not yet begun takes in later changes too: setting the registry and the DNS-SD list in quick
// succession costs one poll.
void NmosPeers::QueuePoll()
{
    if (m_Running && !m_PollEvent.IsPending())
    {
        m_PollEvent = m_Schedule.AddEvent([this] { Poll(); }, 0);
    }
}

void NmosPeers::Start()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Running)
    {
        return;
    }
    // m_Running must be set before QueuePoll(), which does nothing otherwise. The new generation
    // keeps a poll begun before an earlier Stop() from publishing into this run.
    m_Running = true;
    ++m_Generation;
    QueuePoll();
}

// Forgets the registry and the DNS-SD list as well as the results, so both must be set again after
// the next Start(). m_ConnectedReceiver is kept, so a connection made earlier can still be undone.
void NmosPeers::Stop()
{
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Running = false;
        ++m_Generation;
        m_PollEvent.Cancel();
        m_NextPoll.Cancel();
        m_DnsSdPeers.clear();
        m_Registry = Registry_t{};
        // Must be read before m_Last is cleared on the next line. It limits the empty report to
        // the case where some peer had been reported.
        report = !m_Last.devices.empty();
        m_Last = Broadcaster::P2pStatus_t{};
        m_Addresses.clear();
        m_Refs.clear();
    }
    if (report)
    {
        // Queued and not called here, so m_Report runs on the schedule, as it does for a poll's
        // own report, and without m_Mutex held.
        Queue([this] { m_Report(Broadcaster::P2pStatus_t{}); });
    }
}

void NmosPeers::SetDnsSdPeers(const std::vector<RegistryCandidate_t>& peers)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto same = [](const RegistryCandidate_t& a, const RegistryCandidate_t& b)
    { return a.host == b.host && a.port == b.port && a.txt == b.txt; };
    // The sizes are compared first because this form of std::equal reads as many elements from
    // m_DnsSdPeers as peers has. Order counts: the same peers in another order are a change and
    // start a poll.
    if (peers.size() == m_DnsSdPeers.size() && std::equal(peers.begin(), peers.end(), m_DnsSdPeers.begin(), same))
    {
        return;
    }
    m_DnsSdPeers = peers;
    QueuePoll();
}

// A registry with an empty host means none, and Poll() then goes back to the DNS-SD peers. Setting
// the same registry again starts no poll.
void NmosPeers::SetRegistry(const Registry_t& registry)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (registry == m_Registry)
    {
        return;
    }
    m_Registry = registry;
    QueuePoll();
}

// Looks at the peers the last published poll accepted and also at the announced DNS-SD hosts, so a
// peer counts as known before its first poll has finished. Addresses are compared as text, so the
// caller must pass the plain dotted spelling.
bool NmosPeers::IsKnownPeerAddress(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Addresses.count(address) != 0)
    {
        return true;
    }
    return std::any_of(m_DnsSdPeers.begin(), m_DnsSdPeers.end(),
                       [&](const RegistryCandidate_t& peer) { return peer.host == address; });
}

Broadcaster::P2pStatus_t NmosPeers::Current() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Last;
}

size_t NmosPeers::Polls() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Polls;
}

// Counted at the start of a poll, while Polls() counts at its end after the report. A caller can
// thus wait for a poll that began after a change: remember this count, then wait until Polls() has
// passed it.
size_t NmosPeers::PollsStarted() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_PollsStarted;
}

bool NmosPeers::MayReach(const std::string& address)
{
    if (!NmosPeers::IsIpv4Text(address))
    {
        return false;
    }
    return XP::CHostPolicy::Current()->NetworkIsOwn() || (XP::CIpAddress(address).GetIpInt() >> 24) == 127;
}

// Turns the asynchronous transport into a blocking call. The transport has to answer from another
// thread, or before it returns, since the calling thread waits here. Call it without m_Mutex held,
// or the setters and getters would block for as long as the request takes.
NmosRegistration::Answer_t NmosPeers::Request(const std::string& host, uint16_t port, const HttpRequest_t& request)
{
    NmosRegistration::Answer_t none;
    if (m_Halting)
    {
        none.error = "halting";
        return none;
    }
    // Shared with the callback, so an answer that comes after the wait has given up still finds a
    // living promise. The callback may run only once, as a second set_value() throws.
    auto promise = std::make_shared<std::promise<NmosRegistration::Answer_t>>();
    std::future<NmosRegistration::Answer_t> future = promise->get_future();
    m_Transport(host, port, request, [promise](const NmosRegistration::Answer_t& answer) { promise->set_value(answer); });
    // The transport's own bound ends the request; this one only guards against a transport
    // that lost it.
    if (future.wait_for(std::chrono::milliseconds(REQUEST_TIMEOUT_MS + 1000)) != std::future_status::ready)
    {
        none.error = "no answer in time";
        return none;
    }
    return future.get();
}

NmosRegistration::Answer_t NmosPeers::Get(const std::string& host, uint16_t port, const std::string& target)
{
    HttpRequest_t request;
    request.method = "GET";
    request.target = target;
    request.headers = {{"Accept", "application/json"}};
    return Request(host, port, request);
}

// On failure why holds the target and the reason, and the list is left as it was. On success the
// old content is replaced.
bool NmosPeers::GetList(const std::string& host, uint16_t port, const std::string& target,
                        std::vector<json>& list, std::string& why)
{
    const NmosRegistration::Answer_t answer = Get(host, port, target);
    if (!answer.answered || answer.status != 200)
    {
        why = target + ": " + (answer.answered ? "status " + std::to_string(answer.status) : answer.error);
        return false;
    }
    // With exceptions turned off, malformed text parses to a discarded value. That is no array, so
    // it takes the same path as a well-formed body of the wrong type.
    json body = json::parse(answer.body, nullptr, false);
    if (!body.is_array())
    {
        why = target + ": no JSON array";
        return false;
    }
    list.clear();
    // One more than kept, so Build sees (and tells) that the peer lists too many.
    for (auto& item : body)
    {
        // Entries that are no objects are dropped, which lets later code call find() on each item
        // without checking.
        if (item.is_object() && list.size() <= MAX_RESOURCES)
        {
            list.push_back(std::move(item));
        }
    }
    return true;
}

// Reads one node through its own Node API. The && chain stops at the first list that fails, so no
// further request is sent and why names that failure. One failed list leaves out the whole peer,
// so a half-read peer is not mirrored.
bool NmosPeers::FetchNode(const std::string& host, uint16_t port, Answers_t& answers)
{
    answers.address = host;
    answers.port = port;
    const std::string peer = host + ":" + std::to_string(port);
    const NmosRegistration::Answer_t self = Get(host, port, NODE_BASE + "self");
    std::string why;
    if (!self.answered || self.status != 200)
    {
        why = self.answered ? "self answered " + std::to_string(self.status) : self.error;
    }
    else
    {
        answers.self = json::parse(self.body, nullptr, false);
        if (!answers.self.is_object())
        {
            why = "self is no JSON object";
        }
    }
    if (why.empty() && GetList(host, port, NODE_BASE + "devices", answers.devices, why) &&
        GetList(host, port, NODE_BASE + "senders", answers.senders, why) &&
        GetList(host, port, NODE_BASE + "receivers", answers.receivers, why) &&
        GetList(host, port, NODE_BASE + "flows", answers.flows, why))
    {
        return true;
    }
    PeersLog().info("FetchNode(): peer %s left out: %s", peer.c_str(), why.c_str());
    return false;
}

// Needs the devices, senders and receivers already in answers, and must run before Build(), which
// reads answers.active. It fills connections with where each stream's Connection API is reached,
// keyed by the stream's lower-case id.
void NmosPeers::FetchActive(Answers_t& answers, std::map<std::string, Ref_t>& connections)
{
    // The Connection API of each device, from its controls.
    std::map<std::string, Ref_t> byDevice;
    for (const auto& device : answers.devices)
    {
        const auto controls = device.find("controls");
        if (controls == device.end() || !controls->is_array())
        {
            continue;
        }
        for (const auto& control : *controls)
        {
            const std::string type = TextOf(control, "type");
            Ref_t ref;
            // The first control that is a v1.x Connection API with a usable http address wins. The
            // href may name another host than the peer's own, so that host is put through
            // MayReach() itself.
            if (type.rfind("urn:x-nmos:control:sr-ctrl/v1.", 0) == 0 &&
                NmosHttpClient::SplitHttpUrl(TextOf(control, "href"), ref.connectionHost, ref.connectionPort,
                                             ref.connectionPath) &&
                MayReach(ref.connectionHost))
            {
                // Stream paths are appended directly, so ".../connection/v1.1" has to become
                // ".../connection/v1.1/" before "single/senders/" can follow.
                if (ref.connectionPath.empty() || ref.connectionPath.back() != '/')
                {
                    ref.connectionPath += '/';
                }
                byDevice[IdOf(device)] = ref;
                break;
            }
        }
    }
    bool logged = false;
    // Stops at the same bound as Build(), so no request is spent on a sender that would be ignored
    // anyway.
    for (size_t i = 0; i < answers.senders.size() && i < MAX_RESOURCES; ++i)
    {
        const json& sender = answers.senders[i];
        const std::string id = IdOf(sender);
        const auto it = byDevice.find(LowerUuid(TextOf(sender, "device_id")));
        if (id.empty() || it == byDevice.end())
        {
            continue;
        }
        // Stored before the request, so a sender whose active parameters can't be read can still
        // be connected to later; it only lacks its legs in the mirror.
        connections[id] = it->second;
        if (m_Halting)
        {
            return;
        }
        const Ref_t& ref = it->second;
        const NmosRegistration::Answer_t answer =
            Get(ref.connectionHost, ref.connectionPort, ref.connectionPath + "single/senders/" + id + "/active");
        json active = answer.answered && answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
        if (active.is_object())
        {
            answers.active[id] = std::move(active);
        }
        else if (!logged)
        {
            PeersLog().info("FetchActive(): peer %s: no IS-05 active of sender %s (%s)", answers.address.c_str(),
                            id.c_str(), answer.answered ? std::to_string(answer.status).c_str() : answer.error.c_str());
            logged = true;
        }
    }
    // Receivers need no request here. Their entry only records where a later PATCH has to go.
    for (const auto& receiver : answers.receivers)
    {
        const auto it = byDevice.find(LowerUuid(TextOf(receiver, "device_id")));
        if (!IdOf(receiver).empty() && it != byDevice.end())
        {
            connections[IdOf(receiver)] = it->second;
        }
    }
}

// Follows the registry's pages from the oldest update on. It returns false as soon as one page
// fails; what was collected by then stays in the list, so the caller must not use it. Reaching
// MAX_PAGES is no failure and keeps what was read.
bool NmosPeers::QueryList(const Registry_t& registry, const std::string& kind, std::vector<json>& list)
{
    std::string target = QUERY_BASE + kind + "?paging.since=0:0&paging.limit=" + std::to_string(PAGE_LIMIT);
    const size_t bound = MAX_PEERS * MAX_RESOURCES;
    for (size_t page = 0; page < MAX_PAGES && !target.empty(); ++page)
    {
        const NmosRegistration::Answer_t answer = Get(registry.host, registry.port, target);
        json body = answer.answered && answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
        if (!body.is_array())
        {
            PeersLog().warn("QueryList(): registry %s:%u, %s: %s", registry.host.c_str(),
                            static_cast<unsigned>(registry.port), target.c_str(),
                            answer.answered ? ("status " + std::to_string(answer.status) + " or no JSON array").c_str()
                                            : answer.error.c_str());
            return false;
        }
        // An empty page ends the walk even if it carries a next link, since a registry may offer
        // one for updates still to come.
        if (body.empty())
        {
            break;
        }
        for (auto& item : body)
        {
            // Caps the memory a registry can claim. Items beyond the bound are dropped while the
            // paging goes on up to MAX_PAGES.
            if (item.is_object() && list.size() < bound)
            {
                list.push_back(std::move(item));
            }
        }
        const std::string next = NextPage(answer.headers);
        // A page that names itself as the next one would otherwise be fetched again until
        // MAX_PAGES.
        target = next == target ? "" : next;
    }
    return true;
}

// Builds the same Answers_t as FetchNode(), but from five registry lists joined by id. The order
// matters: nodes first, then devices by node_id, then streams by device_id, then flows by the
// senders. If one list fails, peers stays empty.
void NmosPeers::FetchRegistry(const Registry_t& registry, std::vector<Answers_t>& peers)
{
    std::map<std::string, std::vector<json>> lists;
    for (const char* kind : {"nodes", "devices", "senders", "receivers", "flows"})
    {
        if (!QueryList(registry, kind, lists[kind]))
        {
            return;
        }
    }
    const std::string own = LowerUuid(m_Own.nodeId ? m_Own.nodeId() : "");
    std::map<std::string, size_t> byNode;    // node id to its index in peers
    std::map<std::string, size_t> byDevice;  // device id to its node's index
    for (auto& node : lists["nodes"])
    {
        const std::string id = IdOf(node);
        // This node is usually registered too and is skipped here, before it can take one of the
        // MAX_PEERS places. For a node id listed twice the first entry is kept.
        if (id.empty() || id == own || byNode.count(id) != 0)
        {
            continue;
        }
        // The node's API endpoint: its first IPv4 one over http.
        Answers_t answers;
        const auto api = node.find("api");
        const json* endpoints = api != node.end() && api->is_object() && api->contains("endpoints")
                                    ? &(*api)["endpoints"]
                                    : nullptr;
        if (endpoints != nullptr && endpoints->is_array())
        {
            for (const auto& endpoint : *endpoints)
            {
                const std::string host = TextOf(endpoint, "host");
                const auto port = endpoint.is_object() ? endpoint.find("port") : endpoint.end();
                // Endpoints with a host name or over https are passed over, and the port is
                // checked to lie in 1 to 65535 before it is narrowed to 16 bits.
                if (NmosPeers::IsIpv4Text(host) && TextOf(endpoint, "protocol") == "http" && port != endpoint.end() &&
                    port->is_number_integer() && port->get<int64_t>() > 0 && port->get<int64_t>() <= 65535)
                {
                    answers.address = host;
                    answers.port = static_cast<uint16_t>(port->get<int64_t>());
                    break;
                }
            }
        }
        if (answers.address.empty())
        {
            PeersLog().info("FetchRegistry(): node %s has no IPv4 http endpoint: left out", id.c_str());
            continue;
        }
        if (peers.size() >= MAX_PEERS)
        {
            PeersLog().warn("FetchRegistry(): more than %zu peers: the rest ignored", MAX_PEERS);
            break;
        }
        answers.self = std::move(node);
        // The index is taken before the push, so it is the new entry's own. Indexes are kept and
        // not pointers because peers may reallocate as it grows. The id was read before the node
        // was moved away.
        byNode[id] = peers.size();
        peers.push_back(std::move(answers));
    }
    for (auto& device : lists["devices"])
    {
        const auto it = byNode.find(LowerUuid(TextOf(device, "node_id")));
        if (it != byNode.end() && !IdOf(device).empty())
        {
            // The id has to be read before the next line moves the device out of the list.
            byDevice[IdOf(device)] = it->second;
            peers[it->second].devices.push_back(std::move(device));
        }
    }
    for (const char* kind : {"senders", "receivers"})
    {
        for (auto& resource : lists[kind])
        {
            const auto it = byDevice.find(LowerUuid(TextOf(resource, "device_id")));
            // A stream whose device is unknown belongs to a node that was left out, or to none,
            // and is dropped with it.
            if (it != byDevice.end())
            {
                auto& list = std::string(kind) == "senders" ? peers[it->second].senders : peers[it->second].receivers;
                list.push_back(std::move(resource));
            }
        }
    }
    // Flows by the senders that name them.
    std::map<std::string, const json*> flows;
    // The map points into lists, which stays unchanged until the function ends.
    for (const auto& flow : lists["flows"])
    {
        if (!IdOf(flow).empty())
        {
            flows[IdOf(flow)] = &flow;
        }
    }
    for (auto& peer : peers)
    {
        for (const auto& sender : peer.senders)
        {
            const auto it = flows.find(LowerUuid(TextOf(sender, "flow_id")));
            if (it != flows.end())
            {
                // Copied and not moved, because several senders may name the same flow. The
                // repeats do no harm: Build() collects flows in a map by id.
                peer.flows.push_back(*it->second);
            }
        }
    }
}

// Runs in three steps: copy the inputs under the lock, do all requests without it, then take the
// lock again to publish. Setters and getters therefore never wait for the network.
void NmosPeers::Poll()
{
    Registry_t registry;
    std::vector<RegistryCandidate_t> dnsSd;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Running)
        {
            return;
        }
        ++m_PollsStarted;
        registry = m_Registry;
        dnsSd = m_DnsSdPeers;
        generation = m_Generation;
        // This run may come from QueuePoll() while a timed one is still waiting. Without the
        // cancel both would schedule a successor, and two chains of polls would run side by side.
        m_NextPoll.Cancel();
    }
    PeersLog().debug("Poll(): %zu DNS-SD peer(s), registry %s", dnsSd.size(),
                     registry.host.empty() ? "none" : registry.host.c_str());
    std::vector<Answers_t> peers;
    // A configured registry takes the place of the DNS-SD peers completely. If it may not be
    // reached or does not answer, the poll ends with no peers and does not fall back to them.
    if (!registry.host.empty())
    {
        if (MayReach(registry.host))
        {
            FetchRegistry(registry, peers);
        }
    }
    else
    {
        std::set<std::pair<std::string, uint32_t>> seen;
        for (const auto& candidate : dnsSd)
        {
            if (m_Halting || peers.size() >= MAX_PEERS)
            {
                if (peers.size() >= MAX_PEERS)
                {
                    PeersLog().warn("Poll(): more than %zu peers: the rest ignored", MAX_PEERS);
                }
                break;
            }
            // The port is checked before the cast to 16 bits further down, where 65616 would
            // silently become 80.
            if (!MayReach(candidate.host) || !NmosRegistryChoice::IsValidPort(candidate.port))
            {
                PeersLog().info("Poll(): peer %s:%u is no reachable IPv4 address and port: left out",
                                candidate.host.substr(0, 64).c_str(), candidate.port);
                continue;
            }
            if (!seen.insert({candidate.host, candidate.port}).second)
            {
                continue;  // the same node seen on another interface or domain
            }
            Answers_t answers;
            if (FetchNode(candidate.host, static_cast<uint16_t>(candidate.port), answers))
            {
                peers.push_back(std::move(answers));
            }
        }
    }
    const std::string own = LowerUuid(m_Own.nodeId ? m_Own.nodeId() : "");
    Broadcaster::P2pStatus_t status;
    std::set<std::string> addresses;
    std::map<std::string, PeerRefs_t> refs;
    for (auto& answers : peers)
    {
        if (m_Halting)
        {
            break;
        }
        // Among DNS-SD peers this node can meet its own announcement. It is recognised by its id,
        // which is known only once self has been fetched.
        if (IdOf(answers.self) == own)
        {
            continue;
        }
        std::map<std::string, Ref_t> connections;
        FetchActive(answers, connections);
        Broadcaster::DeviceInfo_t device;
        std::string why;
        if (!Build(answers, device, why))
        {
            PeersLog().info("Poll(): peer %s left out: %s", answers.address.c_str(), why.c_str());
            continue;
        }
        const std::string key = NmosConnectionApi::DottedId(IdOf(answers.self));
        // One node may be reached at two addresses, which the host and port check above cannot
        // tell. The first answer is kept.
        if (status.devices.count(key) != 0)
        {
            continue;
        }
        // Created only after Build() accepted the peer, so m_Refs and the reported devices have
        // the same keys.
        PeerRefs_t& peerRefs = refs[key];
        for (const auto& [id, ref] : connections)
        {
            Ref_t entry = ref;
            entry.uuid = id;
            for (const auto* list : {&answers.senders, &answers.receivers})
            {
                for (const auto& resource : *list)
                {
                    const auto bindings = resource.find("interface_bindings");
                    if (IdOf(resource) == id && bindings != resource.end() && bindings->is_array())
                    {
                        // The leg count follows the bindings within 1 to 2: an empty array gives 1
                        // and three bindings give 2. DoConnectToPeerReceiver() sends no more legs
                        // than this.
                        entry.legs = std::clamp<size_t>(bindings->size(), 1, 2);
                    }
                }
            }
            const std::string& uuid = id;  // a lambda cannot capture a structured binding in every compiler
            // FetchActive() puts both kinds into one map, so the id is looked up among the
            // senders; if it is not there it is a receiver's.
            const bool sender = std::any_of(answers.senders.begin(), answers.senders.end(),
                                            [&uuid](const json& s) { return IdOf(s) == uuid; });
            if (sender)
            {
                for (const auto& s : answers.senders)
                {
                    if (IdOf(s) == id)
                    {
                        entry.manifestHref = TextOf(s, "manifest_href");
                    }
                }
                peerRefs.senders[NmosConnectionApi::DottedId(id)] = entry;
            }
            else
            {
                peerRefs.receivers[NmosConnectionApi::DottedId(id)] = entry;
            }
        }
        // Must come before the next line, which moves the device away.
        addresses.insert(device.ipAddress);
        status.devices[key] = std::move(device);
    }
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A Stop(), Start() or Halt() during the requests has changed the generation, and the
        // outdated result is dropped whole. No next poll is scheduled then either; after a restart
        // the poll queued by Start() carries on.
        if (generation == m_Generation && !m_Halting)
        {
            if (!(status == m_Last))
            {
                m_Last = status;
                report = true;
            }
            // Replaced even when the status is equal, because a peer may have moved its Connection
            // API without any visible change in the mirror.
            m_Addresses = std::move(addresses);
            m_Refs = std::move(refs);
            // Scheduled under the same lock as the check, so a Stop() right after it finds the
            // event and cancels it. The interval runs from the end of this poll, so a slow poll
            // does not overlap the next.
            m_NextPoll = m_Schedule.AddEvent([this] { Poll(); }, POLL_MS);
        }
    }
    // Called without the lock, so the receiver of the report may call Current() or
    // IsKnownPeerAddress(); m_Mutex is not recursive, and a call back under it would deadlock.
    if (report)
    {
        PeersLog().info("Poll(): %zu peer(s) now", status.devices.size());
        m_Report(status);
    }
    // Counted once its report is passed on.
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_Polls;
}

// Turns one peer's raw answers into its record without sending a request. Only a node without a
// UUID or an address that is no IPv4 fails as a whole; faulty devices and streams are left out one
// by one.
bool NmosPeers::Build(const Answers_t& answers, Broadcaster::DeviceInfo_t& device, std::string& why)
{
    const std::string nodeId = IdOf(answers.self);
    if (!answers.self.is_object() || nodeId.empty())
    {
        why = "the node has no UUID id";
        return false;
    }
    if (!NmosPeers::IsIpv4Text(answers.address))
    {
        why = "the address " + answers.address.substr(0, 64) + " is no IPv4 address";
        return false;
    }
    bool logged = false;
    const std::vector<const json*> devices = Bounded(answers.devices, "devices", answers.address, logged);
    const std::vector<const json*> senders = Bounded(answers.senders, "senders", answers.address, logged);
    const std::vector<const json*> receivers = Bounded(answers.receivers, "receivers", answers.address, logged);
    std::map<std::string, const json*> flows;
    for (size_t i = 0; i < answers.flows.size() && i < MAX_RESOURCES; ++i)
    {
        if (!IdOf(answers.flows[i]).empty())
        {
            flows[IdOf(answers.flows[i])] = &answers.flows[i];
        }
    }

    // Clears whatever the caller passed in. Until here a refused peer has left it untouched.
    device = Broadcaster::DeviceInfo_t{};
    device.ipAddress = answers.address;
    device.name = TextOf(answers.self, "label");
    device.nodeId = nodeId;
    device.port = answers.port;
    std::set<std::string> deviceIds;
    for (const json* item : devices)
    {
        const json& resource = *item;
        const std::string id = IdOf(resource);
        const std::string owner = LowerUuid(TextOf(resource, "node_id"));
        // A device without a readable node_id is accepted, but one that names another node is not.
        // The insert stands last so that only accepted ids enter the set; it fails for a repeated
        // id.
        if (id.empty() || (!owner.empty() && owner != nodeId) || !deviceIds.insert(id).second)
        {
            continue;
        }
        const std::string dotted = NmosConnectionApi::DottedId(id);
        device.deviceIds.push_back(dotted);
        device.tags[dotted] = TagsOf(resource);
    }
    for (const json* item : senders)
    {
        const json& resource = *item;
        const std::string id = IdOf(resource);
        Broadcaster::StreamInfo_t stream;
        if (!StreamOf(resource, deviceIds, stream))
        {
            continue;
        }
        const auto flow = flows.find(LowerUuid(TextOf(resource, "flow_id")));
        // A sender with an unknown flow is still listed, with media type and format at their
        // defaults.
        if (flow != flows.end())
        {
            stream.mediaType = MediaTypeOf(TextOf(*flow->second, "format"));
            stream.format = FormatCode(TextOf(*flow->second, "media_type"));
        }
        const auto active = answers.active.find(id);
        stream.transports = Legs(answers.self, resource, active == answers.active.end() ? nullptr : &active->second);
        // Uses stream.id as key, so it has to come before the stream is moved into the list.
        device.tags[stream.id] = TagsOf(resource);
        device.senders.push_back(std::move(stream));
    }
    for (const json* item : receivers)
    {
        const json& resource = *item;
        Broadcaster::StreamInfo_t stream;
        if (!StreamOf(resource, deviceIds, stream))
        {
            continue;
        }
        // A receiver names its format itself and has no flow. The first entry of media_types
        // stands for all of them, so a receiver listing "video/jxsv" and then "video/H264" gets
        // code 4.
        stream.mediaType = MediaTypeOf(TextOf(resource, "format"));
        const auto caps = resource.find("caps");
        if (caps != resource.end() && caps->is_object())
        {
            const auto types = caps->find("media_types");
            if (types != caps->end() && types->is_array() && !types->empty() && (*types)[0].is_string())
            {
                stream.format = FormatCode((*types)[0].get<std::string>());
            }
        }
        device.tags[stream.id] = TagsOf(resource);
        device.receivers.push_back(std::move(stream));
    }
    device.senderCount = static_cast<int32_t>(device.senders.size());
    device.receiverCount = static_cast<int32_t>(device.receivers.size());
    return true;
}

// Accepts only the spelling that ToString() gives back, so variants of the same address, such as
// one with leading zeros, are refused. Addresses are compared as text elsewhere, which needs one
// spelling for each.
bool NmosPeers::IsIpv4Text(const std::string& text)
{
    XP::CIpAddress address;
    return address.Set(text) && address.ToString() == text;
}

// Drops parameters and letter case first: "audio/L24; rate=48000" is looked up as "audio/l24" and
// gives 7. Other video types, such as "video/raw", give 1 and other audio types 9. A bare
// "video/", and anything else, gives 0.
int32_t NmosPeers::FormatCode(const std::string& mediaType)
{
    std::string type;
    for (const char c : mediaType.substr(0, mediaType.find(';')))
    {
        type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    static const std::map<std::string, int32_t> CODES = {
        {"video/jxsv", 4},  {"video/h264", 2}, {"video/h265", 2},   {"audio/l16", 5},
        {"audio/l20", 6},   {"audio/l24", 7},  {"audio/am824", 8},  {"video/smpte291", 3},
    };
    const auto it = CODES.find(type);
    if (it != CODES.end())
    {
        return it->second;
    }
    if (type.rfind("video/", 0) == 0 && type.size() > 6)
    {
        return 1;
    }
    if (type.rfind("audio/", 0) == 0 && type.size() > 6)
    {
        return 9;
    }
    return 0;
}

std::string NmosPeers::UuidOfDotted(const std::string& dotted)
{
    NmosUuid::Bytes_t bytes{};
    size_t at = 0;
    for (size_t word = 0; word < 4; ++word)
    {
        // The last word runs to the end of the text, so a fifth word leaves a dot among the digits
        // and is refused below.
        const size_t end = word < 3 ? dotted.find('.', at) : dotted.size();
        if (end == std::string::npos)
        {
            return "";
        }
        // Length and digits are tested before std::stoull() is reached, which keeps it from
        // throwing: ten digits always fit into 64 bits. The comparison then refuses 4294967296 and
        // above.
        const std::string digits = dotted.substr(at, end - at);
        // The form DottedId makes: no sign, no leading zero, at most 2^32 - 1.
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
            (digits.size() > 1 && digits[0] == '0') || std::stoull(digits) > 0xFFFFFFFFull)
        {
            return "";
        }
        const uint64_t value = std::stoull(digits);
        for (size_t i = 0; i < 4; ++i)
        {
            // Takes the bytes from the top down: 258 is written as 0, 0, 1, 2.
            bytes[word * 4 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
        }
        at = end + 1;
    }
    return NmosUuid::Format(bytes);
}

// Returns a copy made under the lock, so the caller can use it during long requests while a poll
// replaces m_Refs. Both keys are in the dotted form.
std::optional<NmosPeers::Ref_t> NmosPeers::FindRef(bool sender, const std::string& peerKey,
                                                   const std::string& streamId) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto peer = m_Refs.find(peerKey);
    if (peer == m_Refs.end())
    {
        return std::nullopt;
    }
    const auto& refs = sender ? peer->second.senders : peer->second.receivers;
    const auto it = refs.find(streamId);
    if (it == refs.end())
    {
        return std::nullopt;
    }
    return it->second;
}

// Returns at once, and the outcome appears only in the log. The texts are captured by value
// because the caller's references may be gone when the work runs.
void NmosPeers::ConnectToPeerSender(const std::string& peerKey, const std::string& peerStreamId,
                                    const std::string& receiverName, bool flag)
{
    Queue([=, this] { DoConnectToPeerSender(peerKey, peerStreamId, receiverName, flag); });
}

void NmosPeers::ConnectToPeerReceiver(const std::string& peerKey, const std::string& peerStreamId,
                                      const std::string& senderName)
{
    Queue([=, this] { DoConnectToPeerReceiver(peerKey, peerStreamId, senderName); });
}

void NmosPeers::DisconnectToPeerSender(const std::string& receiverName)
{
    Queue(
        [=, this]
        {
            // An empty sender id and an empty transport file stand for no connection. The peer is
            // not told, as only the receiver on this side changes. The callback is tested first
            // because it may not be set.
            if (!m_Own.activateReceiver || !m_Own.activateReceiver(receiverName, "", ""))
            {
                PeersLog().warn("DisconnectToPeerSender(): no receiver %s", receiverName.c_str());
            }
        });
}

void NmosPeers::DisconnectToPeerReceiver(const std::string& senderName)
{
    Queue([=, this] { DoDisconnectToPeerReceiver(senderName); });
}

// Fetches the peer sender's transport file and activates the own receiver with it. The Connection
// API is asked first and the sender's manifest_href is the fallback. Until a file is in hand the
// receiver is not touched.
void NmosPeers::DoConnectToPeerSender(const std::string& peerKey, const std::string& streamId,
                                      const std::string& receiverName, bool flag)
{
    // The flag tells a user's request (true) from a reconnection (false): only logged.
    PeersLog().info("ConnectToPeerSender(): peer %s sender %s to receiver %s (%s)", peerKey.c_str(),
                    streamId.c_str(), receiverName.c_str(), flag ? "asked" : "reconnection");
    const std::optional<Ref_t> ref = FindRef(true, peerKey, streamId);
    if (!ref)
    {
        PeersLog().warn("ConnectToPeerSender(): peer %s has no sender %s known", peerKey.c_str(), streamId.c_str());
        return;
    }
    std::string sdp;
    NmosRegistration::Answer_t answer;
    if (!ref->connectionHost.empty())
    {
        HttpRequest_t request;
        request.method = "GET";
        request.target = ref->connectionPath + "single/senders/" + ref->uuid + "/transportfile";
        request.headers = {{"Accept", TRANSPORT_FILE_TYPE}};
        answer = Request(ref->connectionHost, ref->connectionPort, request);
    }
    if (answer.answered && answer.status == 200)
    {
        sdp = answer.body;
    }
    else
    {
        std::string host;
        uint16_t port = 0;
        std::string path;
        // The manifest may lie on a different host from the Connection API, so it needs its own
        // MayReach() check.
        if (NmosHttpClient::SplitHttpUrl(ref->manifestHref, host, port, path) && MayReach(host))
        {
            HttpRequest_t request;
            request.method = "GET";
            request.target = path;
            request.headers = {{"Accept", TRANSPORT_FILE_TYPE}};
            answer = Request(host, port, request);
            sdp = answer.answered && answer.status == 200 ? answer.body : "";
        }
    }
    // An oversized file is treated like a missing one, and the running receiver keeps its present
    // connection.
    if (sdp.empty() || sdp.size() > NmosConnectionApi::TRANSPORT_FILE_LIMIT)
    {
        PeersLog().warn("ConnectToPeerSender(): no transport file of peer %s sender %s (%zu bytes): receiver %s "
                        "left as it is",
                        peerKey.c_str(), streamId.c_str(), sdp.size(), receiverName.c_str());
        return;
    }
    if (!m_Own.activateReceiver || !m_Own.activateReceiver(receiverName, ref->uuid, sdp))
    {
        PeersLog().warn("ConnectToPeerSender(): no receiver %s", receiverName.c_str());
    }
}

// Sends a change to a peer receiver's staged endpoint. Only 200 counts as done, which is IS-05's
// answer to an immediate activation, the one mode the callers use.
bool NmosPeers::PatchStaged(const Ref_t& receiver, const json& body)
{
    if (receiver.connectionHost.empty())
    {
        return false;
    }
    HttpRequest_t request;
    request.method = "PATCH";
    request.target = receiver.connectionPath + "single/receivers/" + receiver.uuid + "/staged";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = body.dump();
    const NmosRegistration::Answer_t answer = Request(receiver.connectionHost, receiver.connectionPort, request);
    if (!answer.answered || answer.status != 200)
    {
        PeersLog().warn("PatchStaged(): receiver %s at %s: %s", receiver.uuid.c_str(), receiver.connectionHost.c_str(),
                        answer.answered ? ("status " + std::to_string(answer.status)).c_str() : answer.error.c_str());
        return false;
    }
    return true;
}

// Works from the inside out: activate the own sender, read what it now sends, then point the
// peer's receiver at it. An unknown sender ends the work before the peer is contacted.
void NmosPeers::DoConnectToPeerReceiver(const std::string& peerKey, const std::string& streamId,
                                        const std::string& senderName)
{
    const std::optional<Ref_t> ref = FindRef(false, peerKey, streamId);
    if (!ref)
    {
        PeersLog().warn("ConnectToPeerReceiver(): peer %s has no receiver %s known", peerKey.c_str(),
                        streamId.c_str());
        return;
    }
    if (!m_Own.activateSender || !m_Own.activateSender(senderName, ref->uuid, true))
    {
        PeersLog().warn("ConnectToPeerReceiver(): no sender %s", senderName.c_str());
        return;
    }
    std::string senderId;
    std::string sdp;
    json active;
    // Read after the activation above, so the file and the active parameters describe the sender
    // as it is now.
    if (!m_Own.senderFile || !m_Own.senderFile(senderName, senderId, sdp, active))
    {
        PeersLog().warn("ConnectToPeerReceiver(): no sender %s", senderName.c_str());
        return;
    }
    json body = {{"sender_id", senderId}, {"master_enable", true}, {"activation", {{"mode", "activate_immediate"}}}};
    if (!sdp.empty())
    {
        body["transport_file"] = {{"data", sdp}, {"type", TRANSPORT_FILE_TYPE}};
    }
    else
    {
        // No transport file yet: the sender's legs tell the receiver what to join.
        json params = json::array();
        const json legs = active.is_object() && active.contains("transport_params") ? active["transport_params"]
                                                                                     : json::array();
        // Sends no more legs than the receiver has: a sender with two legs and a receiver with one
        // gives a single entry, the primary leg.
        for (size_t i = 0; i < ref->legs && legs.is_array() && i < legs.size(); ++i)
        {
            const std::string destination = TextOf(legs[i], "destination_ip");
            const std::string source = TextOf(legs[i], "source_ip");
            const bool multicast =
                NmosPeers::IsIpv4Text(destination) && XP::CIpAddress(destination).IsMulticast();
            // In IS-05 a null multicast_ip means unicast reception, so it is sent for a
            // destination that is no multicast address. The member must be there to clear a group
            // joined earlier.
            json leg = {{"multicast_ip", multicast ? json(destination) : json(nullptr)}};
            if (NmosPeers::IsIpv4Text(source))
            {
                leg["source_ip"] = source;
            }
            // Copied only when it is a number; otherwise the member is left out and the receiver
            // keeps its own port setting.
            if (legs[i].is_object() && legs[i].contains("destination_port") && legs[i]["destination_port"].is_number_integer())
            {
                leg["destination_port"] = legs[i]["destination_port"];
            }
            params.push_back(std::move(leg));
        }
        if (!params.empty())
        {
            body["transport_params"] = std::move(params);
        }
    }
    // Remembered only once the peer has accepted. The stored copy lets the disconnect reach the
    // receiver even if a later poll no longer lists that peer. There is one entry per sender, so a
    // new connection replaces the old one.
    if (PatchStaged(*ref, body))
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ConnectedReceiver[senderName] = *ref;
    }
}

// Takes the entry out under the lock and sends the request after releasing it. As the entry is
// erased first, a second disconnect sends no second PATCH.
void NmosPeers::DoDisconnectToPeerReceiver(const std::string& senderName)
{
    std::optional<Ref_t> ref;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_ConnectedReceiver.find(senderName);
        if (it != m_ConnectedReceiver.end())
        {
            ref = it->second;
            m_ConnectedReceiver.erase(it);
        }
    }
    if (ref)
    {
        // The result is dropped on purpose: the own sender is released below even when the peer no
        // longer answers.
        static_cast<void>(
            PatchStaged(*ref, {{"master_enable", false}, {"activation", {{"mode", "activate_immediate"}}}}));
    }
    if (!m_Own.activateSender || !m_Own.activateSender(senderName, "", std::nullopt))
    {
        PeersLog().warn("DisconnectToPeerReceiver(): no sender %s", senderName.c_str());
    }
}

}  // namespace Nmos
