/*
 * Runs an embedded Avahi mDNS/DNS-SD stack that advertises the node, finds registries and peer
 * nodes, and looks up a registry host by name. Start builds the stack and its poll thread; the
 * server's RUNNING state then triggers publishing, browsing and the host lookup. Browse results
 * open resolvers, resolved services enter one map, and each change sends the owner the full list
 * of that kind. The owner's callbacks run on the stack's thread with its lock held, while
 * UpdateTxt and ServiceName take m_Mutex first and that lock second, so a callback must not call
 * back into this class.
 */
#include "nmos/NmosDnsSd.h"

#include <log4cpp/Category.hh>

#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>

#include "xp/CHostPolicy.h"

namespace Nmos
{

namespace
{

log4cpp::Category& DnsSdLog()
{
    return log4cpp::Category::getInstance("qvl.nmos.NmosDnsSd");
}

const char* const NODE_TYPE = "_nmos-node._tcp";
const char* const REGISTER_TYPE = "_nmos-register._tcp";
// Compared with the domain Avahi reports, so it is written without a trailing dot.
const std::string MDNS_DOMAIN = "local";

// The stack's own lines, at its level, in the node's log.
void StackLog(AvahiLogLevel level, const char* text)
{
    // Errors, warnings and information keep their level; whatever is left, debug lines included,
    // goes to debug.
    switch (level)
    {
        case AVAHI_LOG_ERROR:
            DnsSdLog().error("stack: %s", text);
            break;
        case AVAHI_LOG_WARN:
            // The stack shares 5353 by design (other stacks allowed, see Start): its notice that
            // it found one is the expected case, not a fault.
            if (std::strstr(text, "Detected another") != nullptr)
                DnsSdLog().info("stack: %s", text);
            else
                DnsSdLog().warn("stack: %s", text);
            break;
        case AVAHI_LOG_NOTICE:
        case AVAHI_LOG_INFO:
            DnsSdLog().info("stack: %s", text);
            break;
        default:
            DnsSdLog().debug("stack: %s", text);
            break;
    }
}

// A DNS label of the node's name: letters, digits and hyphens, at most 63.
std::string HostLabel(const std::string& name)
{
    // Works byte by byte, so a multi-byte character turns into several hyphens. Example: "_Studio
    // 1." becomes "-Studio-1-" and then "Studio-1".
    std::string label;
    for (const char c : name)
    {
        label += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '-';
    }
    while (!label.empty() && label.front() == '-')
    {
        label.erase(label.begin());
    }
    // The cut comes after the leading hyphens are gone, so they use up none of the 63 characters,
    // and before the trailing ones are stripped, because the cut itself can leave a hyphen at the
    // end.
    label = label.substr(0, 63);
    while (!label.empty() && label.back() == '-')
    {
        label.pop_back();
    }
    // A name without a letter or digit, such as "--", is stripped to nothing and gets the fixed
    // label.
    return label.empty() ? "nmos-node" : label;
}

// The caller owns the list and releases it with avahi_string_list_free; no entries give a null
// list, which Avahi takes as an empty one.
AvahiStringList* TxtList(const NmosDnsSd::Txt_t& txt)
{
    AvahiStringList* list = nullptr;
    // avahi_string_list_add_pair prepends: added in reverse, the record keeps the given order.
    for (auto it = txt.rbegin(); it != txt.rend(); ++it)
    {
        list = avahi_string_list_add_pair(list, it->first.c_str(), it->second.c_str());
    }
    return list;
}

}  // namespace

// The state of one run, from Start to Stop. Avahi keeps its raw address as callback data, so the
// object stays at one heap address while the owning unique_ptr moves.
struct NmosDnsSd::Stack_t
{
    // What a peer's TXT watch reaches: the stack and the entry's key.
    struct TxtWatch_t
    {
        Stack_t* stack = nullptr;
        // The key, not a pointer to the entry: OnTxt looks the entry up anew and does nothing when
        // it has gone.
        std::string key;
        AvahiSRecordBrowser* browser = nullptr;
    };

    struct Found_t
    {
        // Set for every entry in the map, since OnBrowse adds one only after the resolver was
        // created.
        AvahiSServiceResolver* resolver = nullptr;
        // Until this is true the candidate is blank and Report leaves the entry out.
        bool resolved = false;
        bool node = false;  // a "_nmos-node._tcp" instance (a peer), else a registry
        RegistryCandidate_t candidate;
        // A peer's TXT, watched once it is resolved: the stack's resolver reports a service
        // once, but a peer's ver_ counters change while it lives.
        std::unique_ptr<TxtWatch_t> txtWatch;
    };

    // Frees the Avahi objects of an entry but leaves it in the map; the caller erases it. The
    // browser goes before its TxtWatch_t, which is that browser's callback data.
    static void Forget(Found_t& entry)
    {
        if (entry.txtWatch && entry.txtWatch->browser != nullptr)
        {
            avahi_s_record_browser_free(entry.txtWatch->browser);
        }
        entry.txtWatch.reset();
        avahi_s_service_resolver_free(entry.resolver);
    }

    // Watches the TXT record of a resolved peer service.
    void WatchTxt(const std::string& key, Found_t& entry, AvahiIfIndex interface, AvahiProtocol protocol,
                  const char* name, const char* type, const char* domain)
    {
        // OnResolve can run more than once for a service; one watch per entry is enough.
        if (entry.txtWatch)
        {
            return;
        }
        // Joins the instance name, type and domain into the full DNS name with the escaping it
        // needs, as an instance name may itself hold dots or spaces.
        char full[AVAHI_DOMAIN_NAME_MAX] = {};
        if (avahi_service_name_join(full, sizeof(full), name, type, domain) != AVAHI_OK)
        {
            return;
        }
        AvahiKey* txtKey = avahi_key_new(full, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT);
        if (txtKey == nullptr)
        {
            return;
        }
        // Filled in before the browser exists, because its address is handed over as callback
        // data. Being on the heap, it keeps that address for as long as the browser uses it.
        entry.txtWatch = std::make_unique<TxtWatch_t>();
        entry.txtWatch->stack = this;
        entry.txtWatch->key = key;
        entry.txtWatch->browser = avahi_s_record_browser_new(server, interface, protocol, txtKey,
                                                             static_cast<AvahiLookupFlags>(0), &Stack_t::OnTxt,
                                                             entry.txtWatch.get());
        // Drops only this function's reference; the browser holds its own.
        avahi_key_unref(txtKey);
    }

    // A string without "=" gives a key with an empty value, and a key that occurs twice keeps the
    // value read last. The list stays the caller's.
    static std::map<std::string, std::string> TxtMap(AvahiStringList* txt)
    {
        std::map<std::string, std::string> map;
        for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item))
        {
            char* key = nullptr;
            char* value = nullptr;
            if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0)
            {
                map[key] = value != nullptr ? value : "";
                avahi_free(key);
                avahi_free(value);
            }
        }
        return map;
    }

    static void OnTxt(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, AvahiRecord* record,
                      AvahiLookupResultFlags, void* data)
    {
        auto* watch = static_cast<TxtWatch_t*>(data);
        // A changed TXT arrives as a new record and the removal of the old one. Removals are
        // ignored, so the peer's last known values stand until the new ones come.
        if (event != AVAHI_BROWSER_NEW || record == nullptr || record->key->type != AVAHI_DNS_TYPE_TXT)
        {
            return;
        }
        Stack_t* self = watch->stack;
        auto it = self->found.find(watch->key);
        if (it == self->found.end() || !it->second.resolved)
        {
            return;
        }
        std::map<std::string, std::string> txt = TxtMap(record->data.txt.string_list);
        // Compared as maps, so a repeated announcement, or the same pairs in another order, causes
        // no report.
        if (txt != it->second.candidate.txt)
        {
            DnsSdLog().info("OnTxt(): peer %s has a new TXT", it->second.candidate.host.c_str());
            it->second.candidate.txt = std::move(txt);
            self->Report(true);
        }
    }

    // Copies of the owner's callbacks, so the stack's thread reads them without m_Mutex.
    Report_t report;
    HostReport_t hostReport;
    PeerReport_t peerReport;
    Settings_t settings;
    std::string serviceName;  // as published, after conflicts
    // Owns the thread on which the callbacks run, and the lock that other threads need before they
    // touch the server or the fields here.
    AvahiThreadedPoll* poll = nullptr;
    AvahiServer* server = nullptr;
    AvahiSEntryGroup* group = nullptr;
    std::vector<AvahiSServiceBrowser*> browsers;
    // A service seen on two interfaces has two entries and is reported twice, once for each.
    std::map<std::string, Found_t> found;  // by interface, name and domain
    AvahiSHostNameResolver* hostResolver = nullptr;
    AvahiTimeout* hostRetry = nullptr;  // armed while the registry host does not resolve
    std::string hostAddress;            // as last reported

    // Everything below runs on the stack's thread, or with its lock held.
    void Publish()
    {
        // Without multicast the node is not advertised, and group stays null, which UpdateTxt
        // relies on.
        if (!settings.multicast)
        {
            return;
        }
        if (group == nullptr)
        {
            group = avahi_s_entry_group_new(server, &Stack_t::OnGroup, this);
        }
        // A group that already holds the service is left alone, so a repeated RUNNING state does
        // not add it twice. After a rename the group must be reset first, or this returns early.
        if (group == nullptr || !avahi_s_entry_group_is_empty(group))
        {
            return;
        }
        AvahiStringList* txt = TxtList(settings.txt);
        // The null domain and host stand for the server's own, so the record follows the host name
        // after a conflict changes it.
        int error = avahi_server_add_service_strlst(server, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                    static_cast<AvahiPublishFlags>(0), serviceName.c_str(), NODE_TYPE,
                                                    nullptr, nullptr, settings.port, txt);
        avahi_string_list_free(txt);
        if (error == AVAHI_OK)
        {
            // Nothing is announced before the commit; its outcome arrives later in OnGroup.
            error = avahi_s_entry_group_commit(group);
        }
        if (error != AVAHI_OK)
        {
            DnsSdLog().error("Publish(): %s cannot be advertised: %s", serviceName.c_str(), avahi_strerror(error));
        }
    }

    void Browse()
    {
        // RUNNING comes again after each host name change; browsers that already exist go on.
        if (!browsers.empty())
        {
            return;
        }
        std::vector<std::string> domains;
        if (settings.multicast)
        {
            domains.push_back(MDNS_DOMAIN);
        }
        // Only a domain given by name is browsed here; "auto" adds none. With multicast on and the
        // domain "example.com", two types in two domains make four browsers.
        if (settings.unicast && !settings.unicastDomain.empty() && settings.unicastDomain != "auto")
        {
            domains.push_back(settings.unicastDomain);
        }
        for (const char* type : {REGISTER_TYPE, NODE_TYPE})
        {
            for (const auto& domain : domains)
            {
                AvahiSServiceBrowser* browser =
                    avahi_s_service_browser_new(server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type, domain.c_str(),
                                                static_cast<AvahiLookupFlags>(0), &Stack_t::OnBrowse, this);
                if (browser == nullptr)
                {
                    DnsSdLog().error("Browse(): cannot browse %s in %s: %s", type, domain.c_str(),
                                     avahi_strerror(avahi_server_errno(server)));
                    // A failed browser costs only its own type and domain; the others are still
                    // started.
                    continue;
                }
                browsers.push_back(browser);
            }
        }
    }

    void FreeBrowsers()
    {
        for (AvahiSServiceBrowser* browser : browsers)
        {
            avahi_s_service_browser_free(browser);
        }
        browsers.clear();
    }

    // The browsers started again, when they run.
    void Rebrowse()
    {
        // An empty list means browsing has not begun; the RUNNING state will start it, so nothing
        // is done here.
        if (!browsers.empty())
        {
            FreeBrowsers();
            Browse();
        }
    }

    // A name in "local" is asked for by mDNS, any other by unicast DNS.
    void ResolveHost()
    {
        const std::string& name = settings.registryHost;
        // One lookup at a time: a kept resolver, even one that failed, blocks a new one until
        // OnHostRetry frees it.
        if (name.empty() || hostResolver != nullptr)
        {
            return;
        }
        std::string bare = name;
        if (bare.back() == '.')
        {
            bare.pop_back();
        }
        // Matches "local" itself or a name that ends in ".local" with something before it.
        // "reg.local" has 9 characters, so the last 6 are compared from position 3 and match;
        // "mylocal" has no dot there and goes to unicast DNS.
        const bool local = bare == MDNS_DOMAIN || (bare.size() > MDNS_DOMAIN.size() + 1 &&
                                                    bare.compare(bare.size() - MDNS_DOMAIN.size() - 1,
                                                                 std::string::npos, "." + MDNS_DOMAIN) == 0);
        // Prepared, kept, then started: an answer from the cache may come at the start.
        hostResolver = avahi_s_host_name_resolver_prepare(
            server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(), AVAHI_PROTO_INET,
            local ? AVAHI_LOOKUP_USE_MULTICAST : AVAHI_LOOKUP_USE_WIDE_AREA, &Stack_t::OnHost, this);
        if (hostResolver == nullptr)
        {
            DnsSdLog().error("ResolveHost(): cannot look up the registry host %s: %s", name.c_str(),
                             avahi_strerror(avahi_server_errno(server)));
            RetryHost();
            return;
        }
        avahi_s_host_name_resolver_start(hostResolver);
    }

    // Arms one timer at most, however many failures are reported before it fires.
    void RetryHost()
    {
        if (hostRetry != nullptr)
        {
            return;
        }
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        struct timeval due = {};
        hostRetry = api->timeout_new(api, avahi_elapse_time(&due, HOST_RETRY_MS, 0), &Stack_t::OnHostRetry, this);
    }

    static void OnHostRetry(AvahiTimeout*, void* data)
    {
        auto* self = static_cast<Stack_t*>(data);
        const AvahiPoll* api = avahi_threaded_poll_get(self->poll);
        // The timer is freed and cleared first, so that a failure inside ResolveHost can arm the
        // next one; then the old resolver goes, as ResolveHost returns early while one is kept.
        api->timeout_free(self->hostRetry);
        self->hostRetry = nullptr;
        if (self->hostResolver != nullptr)
        {
            avahi_s_host_name_resolver_free(self->hostResolver);
            self->hostResolver = nullptr;
        }
        self->ResolveHost();
    }

    static void OnHost(AvahiSHostNameResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                       const AvahiAddress* address, AvahiLookupResultFlags, void* data)
    {
        auto* self = static_cast<Stack_t*>(data);
        const std::string& name = self->settings.registryHost;
        if (event != AVAHI_RESOLVER_FOUND || address == nullptr || address->proto != AVAHI_PROTO_INET)
        {
            // The resolver is freed by the retry, outside its own callback.
            DnsSdLog().info("OnHost(): the registry host %s does not resolve (%s); again in %u ms", name.c_str(),
                            avahi_strerror(avahi_server_errno(self->server)), HOST_RETRY_MS);
            self->RetryHost();
            return;
        }
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof(text), address);
        // Only a new address is passed on. A failed lookup does not clear hostAddress, so a host
        // that comes back at the same address causes no second report.
        if (self->hostAddress != text)
        {
            DnsSdLog().info("OnHost(): the registry host %s is at %s", name.c_str(), text);
            self->hostAddress = text;
            if (self->hostReport)
            {
                self->hostReport(self->hostAddress);
            }
        }
    }

    // The list of the kind that changed.
    void Report(bool node)
    {
        // Sends the full list, not the change: the owner replaces what it had, and an empty list
        // means the last service is gone. The order is that of the map's keys.
        std::vector<RegistryCandidate_t> list;
        for (const auto& [key, entry] : found)
        {
            if (entry.resolved && entry.node == node)
            {
                list.push_back(entry.candidate);
            }
        }
        if (!node)
        {
            // Called without a check, unlike the other two callbacks, so the owner has to supply
            // it.
            report(list);
        }
        else if (peerReport)
        {
            peerReport(list);
        }
    }

    // Frees everything that hangs on the server, but not the server or the poll. The caller holds
    // the stack's lock, so no callback runs between these steps.
    void Release()
    {
        if (hostRetry != nullptr)
        {
            const AvahiPoll* api = avahi_threaded_poll_get(poll);
            api->timeout_free(hostRetry);
            hostRetry = nullptr;
        }
        if (hostResolver != nullptr)
        {
            avahi_s_host_name_resolver_free(hostResolver);
            hostResolver = nullptr;
        }
        for (auto& [key, entry] : found)
        {
            Forget(entry);
        }
        found.clear();
        FreeBrowsers();
        if (group != nullptr)
        {
            // Withdraws the service: its records go with goodbyes.
            avahi_s_entry_group_free(group);
            group = nullptr;
        }
    }

    static void OnServer(AvahiServer* server, AvahiServerState state, void* data)
    {
        auto* self = static_cast<Stack_t*>(data);
        self->server = server;  // the first call may come before avahi_server_new returns
        switch (state)
        {
            case AVAHI_SERVER_RUNNING:
                // Publish and Browse skip what is already in place, and ResolveHost does nothing
                // while a lookup is kept, so this state may be entered any number of times.
                self->Publish();
                self->Browse();
                self->ResolveHost();
                break;
            case AVAHI_SERVER_COLLISION:
            {
                // Takes the next free-looking name, "node" to "node-2" for example. Setting it
                // makes the server register again: REGISTERING empties the group, then RUNNING
                // publishes into it.
                char* name = avahi_alternative_host_name(avahi_server_get_host_name(server));
                DnsSdLog().warn("OnServer(): host name %s in use; now %s", avahi_server_get_host_name(server), name);
                static_cast<void>(avahi_server_set_host_name(server, name));
                avahi_free(name);
                break;
            }
            case AVAHI_SERVER_REGISTERING:
                // The host's records are probed again (a new name): the service follows them.
                if (self->group != nullptr)
                {
                    // Emptied but kept, so that Publish finds it empty when the server runs again.
                    avahi_s_entry_group_reset(self->group);
                }
                break;
            case AVAHI_SERVER_FAILURE:
                DnsSdLog().error("OnServer(): the stack failed: %s", avahi_strerror(avahi_server_errno(server)));
                break;
            default:
                break;
        }
    }

    static void OnGroup(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* data)
    {
        auto* self = static_cast<Stack_t*>(data);
        if (state == AVAHI_ENTRY_GROUP_COLLISION)
        {
            char* name = avahi_alternative_service_name(self->serviceName.c_str());
            DnsSdLog().warn("OnGroup(): service name %s in use; now %s", self->serviceName.c_str(), name);
            // The new name has to be in place before Publish, which advertises it, and before
            // Rebrowse, whose results OnBrowse compares with it.
            self->serviceName = name;
            avahi_free(name);
            avahi_s_entry_group_reset(group);
            self->Publish();
            // The unit that holds the name was passed over as this node's own while browsing:
            // browsing anew reports it (the services found are kept).
            self->Rebrowse();
        }
        else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
        {
            DnsSdLog().info("OnGroup(): %s.%s advertised on port %u", self->serviceName.c_str(), NODE_TYPE,
                            static_cast<unsigned>(self->settings.port));
        }
    }

    // OnBrowse and OnResolve must build the same text for the same service, for example
    // "2/_nmos-node._tcp/cam1/local". The type in it keeps a registry and a node of equal name
    // apart.
    static std::string Key(AvahiIfIndex interface, const char* type, const char* name, const char* domain)
    {
        return std::to_string(interface) + "/" + type + "/" + name + "/" + domain;
    }

    static void OnBrowse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                         const char* name, const char* type, const char* domain, AvahiLookupResultFlags flags,
                         void* data)
    {
        auto* self = static_cast<Stack_t*>(data);
        if (event == AVAHI_BROWSER_FAILURE)
        {
            DnsSdLog().warn("OnBrowse(): browsing failed: %s", avahi_strerror(avahi_server_errno(self->server)));
            return;
        }
        if (name == nullptr || type == nullptr || domain == nullptr)
        {
            return;
        }
        const bool node = std::strcmp(type, NODE_TYPE) == 0;
        // The node's own service is no peer.
        if (node && ((flags & AVAHI_LOOKUP_RESULT_OUR_OWN) != 0 ||
                     (MDNS_DOMAIN == domain && self->settings.multicast && self->serviceName == name)))
        {
            return;
        }
        const std::string key = Key(interface, type, name, domain);
        // The same service is announced again after Rebrowse; the entry that exists keeps its
        // resolver and its data.
        if (event == AVAHI_BROWSER_NEW && self->found.count(key) == 0)
        {
            AvahiSServiceResolver* resolver = avahi_s_service_resolver_new(
                self->server, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                static_cast<AvahiLookupFlags>(0), &Stack_t::OnResolve, self);
            if (resolver != nullptr)
            {
                self->found[key].resolver = resolver;
                self->found[key].node = node;
            }
        }
        else if (event == AVAHI_BROWSER_REMOVE)
        {
            auto it = self->found.find(key);
            if (it != self->found.end())
            {
                Forget(it->second);
                // Forget leaves this flag alone. The report follows the erase, so the list no
                // longer has the service, and one that was never resolved was in no list and needs
                // no report.
                const bool resolved = it->second.resolved;
                self->found.erase(it);
                if (resolved)
                {
                    self->Report(node);
                }
            }
        }
    }

    static void OnResolve(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiResolverEvent event,
                          const char* name, const char* type, const char* domain, const char*, const AvahiAddress* address,
                          uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* data)
    {
        auto* self = static_cast<Stack_t*>(data);
        if (name == nullptr || type == nullptr || domain == nullptr)
        {
            return;
        }
        auto it = self->found.find(Key(interface, type, name, domain));
        if (it == self->found.end())
        {
            return;
        }
        // The entry and its resolver stay, so a later answer can still fill it in; a candidate
        // resolved earlier is kept too.
        if (event != AVAHI_RESOLVER_FOUND || address == nullptr)
        {
            DnsSdLog().info("OnResolve(): %s %s in %s does not resolve",
                            std::strcmp(type, NODE_TYPE) == 0 ? "peer" : "registry", name, domain);
            return;
        }
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof(text), address);
        RegistryCandidate_t candidate;
        candidate.host = text;
        candidate.port = port;
        candidate.unicast = std::string(domain) != MDNS_DOMAIN;
        candidate.txt = TxtMap(txt);
        DnsSdLog().info("OnResolve(): %s %s in %s at %s:%u", it->second.node ? "peer" : "registry", name, domain, text,
                        static_cast<unsigned>(port));
        it->second.candidate = std::move(candidate);
        it->second.resolved = true;
        if (it->second.node)
        {
            // Only peers are watched for TXT changes; a registry's TXT is the one its resolver
            // delivered.
            self->WatchTxt(it->first, it->second, interface, protocol, name, type, domain);
        }
        self->Report(it->second.node);
    }
};

NmosDnsSd::NmosDnsSd(Report_t report, HostReport_t hostReport, PeerReport_t peerReport)
    : m_Report(std::move(report)), m_HostReport(std::move(hostReport)), m_PeerReport(std::move(peerReport))
{
}

NmosDnsSd::~NmosDnsSd()
{
    Stop();
}

bool NmosDnsSd::Start(const Settings_t& settings)
{
    // A second Start replaces the running stack. This comes before the checks, so when Start
    // returns false nothing runs, not even the former stack.
    Stop();
    if (!XP::CHostPolicy::Current()->NetworkIsOwn())
    {
        DnsSdLog().info("Start(): DNS-SD does not run: the network is not this process's own");
        return false;
    }
    if (settings.interfaces.empty())
    {
        DnsSdLog().warn("Start(): DNS-SD does not run: no interface");
        return false;
    }
    static std::once_flag logOnce;  // the stack's log function is process-wide
    std::call_once(logOnce, [] { avahi_set_log_function(&StackLog); });

    auto stack = std::make_unique<Stack_t>();
    stack->report = m_Report;
    stack->hostReport = m_HostReport;
    stack->peerReport = m_PeerReport;
    stack->settings = settings;
    // Without a service name of its own the node is advertised under its host label.
    stack->serviceName = settings.serviceName.empty() ? HostLabel(settings.hostName) : settings.serviceName;

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.publish_a_on_ipv6 = 0;
    config.publish_domain = 0;
    config.disallow_other_stacks = 0;  // address reuse on: another socket may share 5353
    avahi_free(config.host_name);
    // The config owns this string and the interface list, and avahi_server_config_free releases
    // both, hence a copy from Avahi's allocator.
    config.host_name = avahi_strdup(HostLabel(settings.hostName).c_str());
    for (const auto& name : settings.interfaces)
    {
        config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
    }
    // Unicast DNS also serves a registry host name set by hand.
    config.enable_wide_area = settings.unicast || !settings.registryHost.empty() ? 1 : 0;
    config.n_wide_area_servers = 0;
    for (const auto& server : settings.nameservers)
    {
        // The index moves on only after an address was parsed, so a rejected server leaves no gap:
        // with the second of three invalid, slots 0 and 1 are filled and the count is 2.
        // MAX_NAMESERVERS must not exceed the size of Avahi's array.
        if (config.n_wide_area_servers < MAX_NAMESERVERS && server.IsValid() &&
            avahi_address_parse(server.ToString().c_str(), AVAHI_PROTO_INET,
                                &config.wide_area_servers[config.n_wide_area_servers]) != nullptr)
        {
            ++config.n_wide_area_servers;
        }
    }

    // The poll is stored before the server is made, as OnServer may run inside avahi_server_new
    // and reach RetryHost, which needs it.
    stack->poll = avahi_threaded_poll_new();
    int error = AVAHI_OK;
    if (stack->poll != nullptr)
    {
        stack->server = avahi_server_new(avahi_threaded_poll_get(stack->poll), &config, &Stack_t::OnServer,
                                         stack.get(), &error);
    }
    avahi_server_config_free(&config);
    // Without a poll the server is null too, so the thread start is not reached. Until that start
    // no other thread exists, and the set-up needs no lock.
    if (stack->server == nullptr || avahi_threaded_poll_start(stack->poll) < 0)
    {
        DnsSdLog().error("Start(): the DNS-SD stack does not start: %s",
                         stack->poll == nullptr ? "no poll" : avahi_strerror(error));
        if (stack->server != nullptr)
        {
            // The server goes before the poll, because its timers and socket watches are
            // registered there.
            avahi_server_free(stack->server);
        }
        if (stack->poll != nullptr)
        {
            avahi_threaded_poll_free(stack->poll);
        }
        return false;
    }
    DnsSdLog().info("Start(): DNS-SD runs on %zu interfaces, mDNS %s, unicast %s", settings.interfaces.size(),
                    settings.multicast ? "on" : "off", config.enable_wide_area != 0 ? "on" : "off");
    // m_Mutex is taken only now, for the hand-over; reports may already arrive before IsRunning
    // turns true.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stack = std::move(stack);
    return true;
}

void NmosDnsSd::Stop()
{
    std::unique_ptr<Stack_t> stack;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Taken out under the mutex, so of two concurrent calls only one tears the stack down and
        // the other finds nothing. The mutex is free again before the stack's lock is requested.
        stack = std::move(m_Stack);
    }
    if (!stack)
    {
        return;
    }
    // The order matters: the objects are freed under the lock while the thread still lives, the
    // lock is released because the stop waits for that thread, and the server goes before the poll
    // it uses.
    avahi_threaded_poll_lock(stack->poll);
    stack->Release();
    avahi_threaded_poll_unlock(stack->poll);
    avahi_threaded_poll_stop(stack->poll);
    avahi_server_free(stack->server);
    avahi_threaded_poll_free(stack->poll);
    DnsSdLog().info("Stop(): DNS-SD stopped");
}

void NmosDnsSd::UpdateTxt(const Txt_t& txt)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Stack)
    {
        return;
    }
    avahi_threaded_poll_lock(m_Stack->poll);
    // Stored first, and even when nothing is advertised yet: Publish reads it after a reset or a
    // rename. Without a running stack the call has no effect, and the next Start brings its own
    // TXT.
    m_Stack->settings.txt = txt;
    if (m_Stack->group != nullptr && !avahi_s_entry_group_is_empty(m_Stack->group))
    {
        AvahiStringList* list = TxtList(txt);
        // Replaces the TXT of the published service in place; interface, protocol, name and type
        // must be those Publish used, or the service is not found.
        const int error = avahi_server_update_service_txt_strlst(
            m_Stack->server, m_Stack->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
            m_Stack->serviceName.c_str(), NODE_TYPE, nullptr, list);
        avahi_string_list_free(list);
        if (error != AVAHI_OK)
        {
            DnsSdLog().warn("UpdateTxt(): %s", avahi_strerror(error));
        }
    }
    avahi_threaded_poll_unlock(m_Stack->poll);
}

bool NmosDnsSd::IsRunning() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Stack != nullptr;
}

std::string NmosDnsSd::ServiceName() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Stack || !m_Stack->settings.multicast)
    {
        return "";
    }
    // OnGroup may rename the service on the stack's thread, so the copy is made under that
    // thread's lock.
    avahi_threaded_poll_lock(m_Stack->poll);
    std::string name = m_Stack->serviceName;
    avahi_threaded_poll_unlock(m_Stack->poll);
    return name;
}

}  // namespace Nmos
