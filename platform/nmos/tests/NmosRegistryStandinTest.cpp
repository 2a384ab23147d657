// The node against the registry stand-in (tests/nmos_registry_standin.py) over loopback, in real
// time and through the real HTTP client: every POST valid against the AMWA schema and parents
// first, heartbeats every five seconds, everything again after a heartbeat answered 404, and the
// withdrawal in reverse order at StopNmos.
#include "nmos/NmosRegistration.h"

#include <gtest/gtest.h>

#include <time.h>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos/NmosConfigurator.h"
#include "nmos/NmosHttpClient.h"
#include "nmos/NmosNodeApi.h"
#include "nmos/tests/NmosRegistryStandin.h"
#include "nmos/tests/NmosSampleRecords.h"
#include "testing/Eventually.h"
#include "xp/CHostPolicy.h"

namespace
{

double MonotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The sample node, set to register with the stand-in: the number of resources it registers.
size_t RegisterWith(Nmos::NmosConfigurator& node, const NmosRegistryStandin& standin)
{
    Nmos::NmosSampleRecords::Load(node, 0);
    Nmos::GeneralConfig_t config = Nmos::NmosSampleRecords::Config(0);
    config.manualRegistration = 1;
    config.registryAddress = "127.0.0.1";
    config.registryPort = standin.Port();
    node.SetGeneralConfig(config);
    const auto resources = Nmos::NmosNodeApi::Build(node.GetSnapshot(), 0);
    return 1 + resources.devices.size() + resources.sources.size() + resources.flows.size() +
           resources.senders.size() + resources.receivers.size();
}

TEST(NmosRegistryStandinTest, RegistersParentsFirstBeatsRegistersAgainAfterA404AndWithdraws)
{
    XP::CHostPolicy policy;
    policy.loopbackOnly = true;
    XP::CHostPolicy::Install(policy);
    NmosRegistryStandin standin;
    ASSERT_NE(standin.Port(), 0) << standin.Stderr();

    Nmos::NmosConfigurator node;
    const size_t total = RegisterWith(node, standin);

    const double started = MonotonicSeconds();
    node.StartNmos();
    ASSERT_TRUE(standin.WaitForRequests(total, std::chrono::seconds(20))) << standin.Stderr();
    auto requests = standin.Requests();
    NmosRegistryStandin::ExpectRegistration(requests, 0, total);
    EXPECT_EQ(requests[total - 1]["type"], "receiver");
    const double lastPost = requests[total - 1]["t"].get<double>();
    std::cout << "StartNmos to the last registration POST: " << (lastPost - started) * 1000.0 << " ms\n";

    // A heartbeat five seconds later; at the next, five seconds on, the registry has forgotten
    // the node: everything again, parents first (real time: tolerance for a busy machine).
    ASSERT_TRUE(standin.WaitForRequests(total + 1, std::chrono::seconds(20)));
    standin.SetMode("expire");
    ASSERT_TRUE(standin.WaitForRequests(total + 2 + total, std::chrono::seconds(20)));
    requests = standin.Requests();
    EXPECT_EQ(requests[total]["type"], "health");
    EXPECT_EQ(requests[total]["status"], 200);
    EXPECT_EQ(requests[total + 1]["type"], "health");
    EXPECT_EQ(requests[total + 1]["status"], 404);
    EXPECT_GT(requests[total]["t"].get<double>() - lastPost, 4.9);
    const double period = requests[total + 1]["t"].get<double>() - requests[total]["t"].get<double>();
    // Measured where the registry handles them: a beat the load delayed shortens the next.
    EXPECT_GT(period, 3.5);
    EXPECT_LT(period, 7.5);
    NmosRegistryStandin::ExpectRegistration(requests, total + 2, total);
    EXPECT_EQ(requests[2 * total + 1]["type"], "receiver");
    ASSERT_TRUE(Eventually([&] { return node.RegistryInUse(); }));

    // Withdrawal: every resource deleted, children first, before StopNmos returns.
    node.StopNmos();
    EXPECT_FALSE(node.RegistryInUse());
    requests = standin.Requests();
    std::vector<std::string> kinds;
    size_t deletes = 0;
    for (const auto& request : requests)
    {
        if (request["method"] != "DELETE")
        {
            continue;
        }
        ++deletes;
        EXPECT_EQ(request["status"], 204) << request;
        if (kinds.empty() || kinds.back() != request["type"])
        {
            kinds.push_back(request["type"]);
        }
    }
    EXPECT_EQ(deletes, total);
    EXPECT_EQ(kinds, (std::vector<std::string>{"receiver", "sender", "flow", "source", "device", "node"}));
}

// An IS-05 activation gives the receiver a new version and posts it to the registry again: the
// registry's copy carries that version and the new subscription.
TEST(NmosRegistryStandinTest, AnActivationPostsTheResourceAgainWithItsNewVersion)
{
    XP::CHostPolicy policy;
    policy.loopbackOnly = true;
    XP::CHostPolicy::Install(policy);
    NmosRegistryStandin standin;
    ASSERT_NE(standin.Port(), 0) << standin.Stderr();

    Nmos::NmosConfigurator node;
    const size_t total = RegisterWith(node, standin);
    node.StartNmos();
    ASSERT_TRUE(standin.WaitForRequests(total, std::chrono::seconds(20))) << standin.Stderr();
    ASSERT_TRUE(Eventually([&] { return node.RegistryInUse(); }));

    using Nmos::NmosNodeApi;
    const std::string nodeId = NmosNodeApi::NodeId(node.GetSnapshot().generalConfig);
    const std::string receiverId = NmosNodeApi::ResourceId(nodeId, NmosNodeApi::RESOURCE_RECEIVER, "Video_receiver.1");
    const std::string senderId = NmosNodeApi::ResourceId(nodeId, NmosNodeApi::RESOURCE_SENDER, "Video_sender.1");
    const auto version = [&]
    {
        const auto response = node.HandleHttp({"GET", "/x-nmos/node/v1.3/receivers/" + receiverId, {}, ""});
        return nlohmann::json::parse(response.body, nullptr, false).value("version", "");
    };
    const std::string before = version();
    const auto patched = node.HandleHttp(
        {"PATCH", "/x-nmos/connection/v1.1/single/receivers/" + receiverId + "/staged",
         {{"Content-Type", "application/json"}},
         nlohmann::json{{"sender_id", senderId}, {"master_enable", true}, {"activation", {{"mode", "activate_immediate"}}}}
             .dump()});
    ASSERT_EQ(patched.status, 200u) << patched.body;
    const std::string after = version();
    // "<seconds>:<nanoseconds>", later than before.
    const auto ns = [](const std::string& text)
    {
        const size_t colon = text.find(':');
        return colon == std::string::npos ? 0.0L
                                          : std::stold(text.substr(0, colon)) * 1e9L + std::stold(text.substr(colon + 1));
    };
    EXPECT_GT(ns(after), ns(before)) << before << " -> " << after;

    // The receiver posted again (an update, 200), after the first registration.
    const auto reposted = [&]
    {
        const auto requests = standin.Requests();
        for (size_t i = total; i < requests.size(); ++i)
        {
            if (requests[i]["method"] == "POST" && requests[i]["type"] == "receiver" && requests[i]["id"] == receiverId)
            {
                return requests[i]["status"] == 200;
            }
        }
        return false;
    };
    ASSERT_TRUE(Eventually(reposted, std::chrono::seconds(20))) << standin.Stderr();

    // The registry's copy, read through its Query API (paged).
    Nmos::NmosHttpClient client;
    nlohmann::json registered;
    for (size_t since = 0; registered.is_null();)
    {
        std::promise<Nmos::NmosRegistration::Answer_t> promise;
        client.Send("127.0.0.1", standin.Port(),
                    {"GET", "/x-nmos/query/v1.3/receivers?paging.since=" + std::to_string(since) + ":0", {}, ""},
                    std::chrono::milliseconds(5000),
                    [&promise](const Nmos::NmosRegistration::Answer_t& answer) { promise.set_value(answer); });
        const auto answer = promise.get_future().get();
        ASSERT_EQ(answer.status, 200u) << answer.error;
        const auto page = nlohmann::json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(page.is_array() && !page.empty()) << "receiver " << receiverId << " not in the registry";
        for (const auto& receiver : page)
        {
            if (receiver.value("id", "") == receiverId)
            {
                registered = receiver;
            }
        }
        since += page.size();
    }
    EXPECT_EQ(registered["version"], after);
    EXPECT_EQ(registered["subscription"]["sender_id"], senderId);
    EXPECT_EQ(registered["subscription"]["active"], true);
    node.StopNmos();
}

// A registry that takes the request and never answers: the real client gives up after its
// second and the node moves on to the next registry.
TEST(NmosRegistryStandinTest, ARegistryThatNeverAnswersIsLeftAfterTheTimeOut)
{
    XP::CHostPolicy policy;
    policy.loopbackOnly = true;
    XP::CHostPolicy::Install(policy);
    NmosRegistryStandin silent;
    NmosRegistryStandin answering;
    ASSERT_NE(silent.Port(), 0) << silent.Stderr();
    ASSERT_NE(answering.Port(), 0) << answering.Stderr();
    silent.SetMode("silent");

    Nmos::NmosConfigurator node;
    Nmos::NmosSampleRecords::Load(node, 0);
    Nmos::NmosHttpClient client;
    Nmos::NmosRegistration registration(
        [&] { return Nmos::NmosNodeApi::Build(node.GetSnapshot(), 8181); },
        [&](const Nmos::Registry_t& registry, const Nmos::HttpRequest_t& request, Nmos::NmosRegistration::Done_t done)
        {
            client.Send(registry.host, registry.port, request,
                        std::chrono::milliseconds(Nmos::NmosConfigurator::REQUEST_TIMEOUT_MS), std::move(done));
        });
    registration.SetRegistries({{"127.0.0.1", silent.Port()}, {"127.0.0.1", answering.Port()}});
    registration.Start();
    ASSERT_TRUE(answering.WaitForRequests(1, std::chrono::seconds(20))) << answering.Stderr();
    const auto asked = silent.Requests();
    ASSERT_EQ(asked.size(), 1u) << "one request, never answered";
    EXPECT_EQ(asked[0]["path"], "/x-nmos/registration/v1.3/resource");
    const auto first = answering.Requests().front();
    EXPECT_EQ(first["type"], "node") << first << asked[0];
    // The node waited for its time-out rather than moving on at once (the two stand-ins stamp on
    // the same monotonic clock; each stamps after reading the request, so a slow read of the
    // silent one's shortens the span a little below the second, hence the margin).
    EXPECT_GE(first["t"].get<double>() - asked[0]["t"].get<double>(), 0.5);
    EXPECT_TRUE(Eventually([&] { return registration.RegistryInUse(); }));
    EXPECT_EQ(registration.Current().port, answering.Port());
    registration.Halt();
}

}  // namespace
