// The registration with a fake transport under the XP manual clock: the order of the POSTs, the
// heartbeat period, re-registration after a 404, failover and its back-off, changes, removals,
// the withdrawal, and the host policy's refusal of a registry off loopback.
#include "nmos/NmosRegistration.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "nmos/tests/NmosSampleRecords.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"

namespace
{

using Nmos::NmosNodeApi;
using Nmos::NmosRegistration;
using Nmos::Registry_t;

// One request in the order the transport saw it. It is recorded before the rule is asked, so a
// refused request counts as sent too.
struct Sent_t
{
    // Milliseconds on the XP clock since SetOrigin(), so under the manual clock a test can compare
    // exact values such as 0 or 5000.
    int64_t atMs;
    std::string registry;
    std::string method;
    std::string target;
    std::string type;  // of a POSTed resource
};

// The registries' side: answers each request at once, by the rule the test sets.
class FakeRegistries
{
public:
    using Rule_t = std::function<NmosRegistration::Answer_t(const Registry_t&, const Nmos::HttpRequest_t&)>;

    // By default the registries accept everything: 204 to a DELETE, 200 to a heartbeat, 201 to a
    // posted resource. A test that needs a failure replaces the rule.
    FakeRegistries()
    {
        m_Rule = [](const Registry_t&, const Nmos::HttpRequest_t& request)
        { return Answer(request.method == "DELETE" ? 204 : request.target.find("/health/") != std::string::npos ? 200 : 201); };
    }

    static NmosRegistration::Answer_t Answer(unsigned status) { return {true, status, "{}", "", {}}; }
    // No answer at all: the first member is false and the status 0, unlike Answer(500), where the
    // registry did reply.
    static NmosRegistration::Answer_t Refused() { return {false, 0, "", "connect: Connection refused", {}}; }

    NmosRegistration::Transport_t Transport()
    {
        return [this](const Registry_t& registry, const Nmos::HttpRequest_t& request, NmosRegistration::Done_t done)
        {
            NmosRegistration::Answer_t answer;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                std::string type;
                // A DELETE or a POST without a body leaves the type empty. A body that is no JSON
                // makes parse() throw.
                if (request.method == "POST" && !request.body.empty())
                {
                    type = nlohmann::json::parse(request.body).value("type", "");
                }
                m_Sent.push_back({XP::CClock::NowMs() - m_OriginMs, registry.host + ":" + std::to_string(registry.port),
                                  request.method, request.target, type});
                // The rule runs with the mutex held, so it must not call Sent(), Count() or
                // SetRule(), which would lock it again.
                answer = m_Rule(registry, request);
            }
            // Called after the lock is released: done may send the next request on this same
            // thread, and that enters this lambda again and takes the mutex, which is not
            // recursive.
            done(answer);
        };
    }

    // Sent_t::atMs counts from here.
    void SetOrigin(int64_t originMs) { m_OriginMs = originMs; }
    void SetRule(Rule_t rule)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Rule = std::move(rule);
    }
    // Returns a copy, so a test can index it while further requests arrive, but it has to call
    // again to see them.
    std::vector<Sent_t> Sent() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sent;
    }
    size_t Count() const { return Sent().size(); }
    // Waits (real time, bounded) until `count` requests were sent.
    [[nodiscard]] bool WaitFor(size_t count) const
    {
        // More than `count` requests also satisfy this; a test that needs an exact number follows
        // it with StaysAt().
        return Eventually([&] { return Count() >= count; });
    }
    // No request beyond `count` comes within a moment: the schedule had its chance to run.
    [[nodiscard]] bool StaysAt(size_t count) const
    {
        // This is also true when fewer than `count` were sent, so it proves an exact number only
        // after a WaitFor() with the same count. The 100 ms are real time, and each passing call
        // waits them out.
        return !Eventually([&] { return Count() > count; }, std::chrono::milliseconds(100));
    }

private:
    mutable std::mutex m_Mutex;  // guards both below
    Rule_t m_Rule;
    std::vector<Sent_t> m_Sent;
    // Not guarded by the mutex, so it has to be set before the first request; the fixture does so
    // in its constructor.
    int64_t m_OriginMs = 0;
};

// The resources of the sample unit, changeable by the test.
class Resources
{
public:
    Resources()
    {
        Nmos::NmosSampleRecords::Load(m_Node, 8181);
    }
    NmosRegistration::Source_t Source()
    {
        // Builds from a fresh snapshot at each call, so a change made to the node shows the next
        // time the registration asks for its resources.
        return [this] { return NmosNodeApi::Build(m_Node.GetSnapshot(), 8181); };
    }
    Nmos::NmosConfigurator& Node() { return m_Node; }
    // Resources in the order the registration posts them.
    size_t Total()
    {
        const auto resources = NmosNodeApi::Build(m_Node.GetSnapshot(), 8181);
        // The 1 is the node itself, which is not in a list. The tests take this number before they
        // start, as it falls once a sender is removed.
        return 1 + resources.devices.size() + resources.sources.size() + resources.flows.size() +
               resources.senders.size() + resources.receivers.size();
    }

private:
    Nmos::NmosConfigurator m_Node;
};

class NmosRegistrationTest : public ::testing::Test
{
protected:
    NmosRegistrationTest()
    {
        // m_Clock is already built here, so the origin is a manual clock time and whatever is sent
        // before the first Advance() has atMs 0.
        m_Registries.SetOrigin(XP::CClock::NowMs());
        XP::CHostPolicy policy;
        policy.loopbackOnly = true;
        XP::CHostPolicy::Install(policy);
    }

    // Waits (real time, bounded) until `count` requests were sent and their answers handled.
    [[nodiscard]] bool WaitFor(size_t count) const
    {
        // The count is reached inside the transport, before the answer is handed on. Without the
        // wait for Idle() a test could advance the clock while the registration still handles that
        // answer.
        return m_Registries.WaitFor(count) && Eventually([&] { return m_Registration.Idle(); });
    }

    // The order of these members matters. The clock comes first so that the others live under
    // manual time; the registration comes last, and so is destroyed first, because its source and
    // transport hold pointers into m_Resources and m_Registries.
    ManualClockScope m_Clock;
    Resources m_Resources;
    FakeRegistries m_Registries;
    NmosRegistration m_Registration{m_Resources.Source(), m_Registries.Transport()};
};

// The three differ only in their loopback address, which is how the recorded "host:port" text
// tells them apart.
const Registry_t A{"127.0.0.1", 3210};
const Registry_t B{"127.0.0.2", 3210};
const Registry_t C{"127.0.0.3", 3210};

TEST_F(NmosRegistrationTest, PostsParentsFirstThenBeatsEveryFiveSecondsAndA404RegistersAgain)
{
    const size_t total = m_Resources.Total();
    // The node occurs once and there are five other kinds, so more than six resources means that
    // some kind occurs at least twice, and the order check below meets neighbours of one kind.
    ASSERT_GT(total, 6u);
    m_Registration.SetRegistries({A});
    m_Registration.Start();
    ASSERT_TRUE(WaitFor(total));
    ASSERT_TRUE(Eventually([&] { return m_Registration.RegistryInUse(); }));
    auto sent = m_Registries.Sent();
    for (size_t index = 0; index < total; ++index)
    {
        EXPECT_EQ(sent[index].method + " " + sent[index].target, "POST /x-nmos/registration/v1.3/resource");
        EXPECT_EQ(sent[index].atMs, 0);
        if (index > 0)
        {
            // Kinds are numbered from parent to child. Equal neighbours are allowed, as a kind may
            // have several resources.
            EXPECT_LE(NmosNodeApi::KindOf(sent[index - 1].type), NmosNodeApi::KindOf(sent[index].type)) << index;
        }
    }
    EXPECT_EQ(sent[0].type, "node");
    EXPECT_EQ(sent[total - 1].type, "receiver");

    const std::string nodeId = NmosNodeApi::NodeId(m_Resources.Node().GetSnapshot().generalConfig);
    const std::string heartbeat = "/x-nmos/registration/v1.3/health/nodes/" + nodeId;
    for (int beat = 1; beat <= 3; ++beat)
    {
        XP::CClock::Advance(NmosRegistration::HEARTBEAT_MS - 1);
        // Expected so far are the resources and the earlier beats: before the second beat that is
        // total + 1.
        ASSERT_TRUE(m_Registries.StaysAt(total + beat - 1)) << "a heartbeat before its period";
        XP::CClock::Advance(1);
        ASSERT_TRUE(WaitFor(total + beat));
        sent = m_Registries.Sent();
        EXPECT_EQ(sent.back().method + " " + sent.back().target, "POST " + heartbeat);
        EXPECT_EQ(sent.back().atMs, beat * int64_t(NmosRegistration::HEARTBEAT_MS));
    }

    // The registry forgot the node: everything again, parents first, and heartbeats after.
    m_Registries.SetRule([](const Registry_t&, const Nmos::HttpRequest_t& request)
                         { return FakeRegistries::Answer(request.target.find("/health/") != std::string::npos ? 404 : 201); });
    XP::CClock::Advance(NmosRegistration::HEARTBEAT_MS);
    // The count is total resources, three good heartbeats, the fourth that gets the 404, and total
    // resources again. The fourth heartbeat has index total + 3, so the new round starts at total
    // + 4. The rule goes on answering 404, but with the clock standing still no further heartbeat
    // falls due.
    ASSERT_TRUE(WaitFor(2 * total + 4));
    sent = m_Registries.Sent();
    EXPECT_EQ(sent[total + 4].type, "node");
    EXPECT_EQ(sent[2 * total + 3].type, "receiver");
    for (size_t index = total + 4; index < 2 * total + 4; ++index)
    {
        EXPECT_EQ(sent[index].target, "/x-nmos/registration/v1.3/resource") << index;
    }
}

TEST_F(NmosRegistrationTest, BacksOffFromOneSecondByHalfAgainUpToThirtyWhileNoneAnswers)
{
    m_Registries.SetRule([](const Registry_t&, const Nmos::HttpRequest_t&) { return FakeRegistries::Refused(); });
    m_Registration.SetRegistries({A});
    m_Registration.Start();
    ASSERT_TRUE(WaitFor(1));
    // Each wait is the last one times 1.5, rounded down: 3375 gives 5062, not 5062.5. After 25624
    // the next would be 38436, which the limit cuts to 30000.
    const std::vector<uint32_t> waits = {1000, 1500, 2250, 3375, 5062, 7593, 11389, 17083, 25624, 30000, 30000};
    for (size_t round = 0; round < waits.size(); ++round)
    {
        XP::CClock::Advance(waits[round] - 1);
        // With one registry a round is one request, so the first try and `round` repeats have been
        // sent by now.
        ASSERT_TRUE(m_Registries.StaysAt(round + 1)) << "round " << round << " came early";
        XP::CClock::Advance(1);
        ASSERT_TRUE(WaitFor(round + 2)) << "round " << round;
    }
    EXPECT_FALSE(m_Registration.RegistryInUse());

    // An answer resets the wait.
    m_Registries.SetRule([](const Registry_t&, const Nmos::HttpRequest_t&) { return FakeRegistries::Answer(201); });
    XP::CClock::Advance(30000);
    ASSERT_TRUE(Eventually([&] { return m_Registration.RegistryInUse(); }));
    m_Registries.SetRule([](const Registry_t&, const Nmos::HttpRequest_t&) { return FakeRegistries::Answer(503); });
    const size_t before = m_Registries.Count();
    XP::CClock::Advance(NmosRegistration::HEARTBEAT_MS);
    ASSERT_TRUE(WaitFor(before + 1));
    // Had the answer not reset the wait, the next try would come after 30000 ms; it comes after
    // exactly 1000.
    XP::CClock::Advance(999);
    EXPECT_TRUE(m_Registries.StaysAt(before + 1));
    XP::CClock::Advance(1);
    EXPECT_TRUE(WaitFor(before + 2));
}

TEST_F(NmosRegistrationTest, FailsOverInListOrderAndWaitsOnlyAfterAWholeRoundFailed)
{
    const size_t total = m_Resources.Total();
    // A answers 500, B refuses, C takes the node; later C fails its heartbeat too.
    m_Registries.SetRule([](const Registry_t& registry, const Nmos::HttpRequest_t& request)
                         {
                             if (registry == A)
                             {
                                 return FakeRegistries::Answer(500);
                             }
                             if (registry == B)
                             {
                                 return FakeRegistries::Refused();
                             }
                             return FakeRegistries::Answer(request.target.find("/health/") != std::string::npos ? 500 : 201);
                         });
    m_Registration.SetRegistries({A, B, C});
    m_Registration.Start();
    // One request to A and one to B, then all resources to C. A status of 500 moves on to the next
    // registry just as a refused connection does.
    ASSERT_TRUE(WaitFor(2 + total));
    auto sent = m_Registries.Sent();
    EXPECT_EQ(sent[0].registry, "127.0.0.1:3210");
    EXPECT_EQ(sent[1].registry, "127.0.0.2:3210");
    for (size_t index = 2; index < 2 + total; ++index)
    {
        EXPECT_EQ(sent[index].registry, "127.0.0.3:3210");
        EXPECT_EQ(sent[index].atMs, 0);
    }
    ASSERT_TRUE(Eventually([&] { return m_Registration.RegistryInUse(); }));
    EXPECT_EQ(m_Registration.Current(), C);

    // C's heartbeat fails: A and B at once (A's round had not failed since C answered), then,
    // the round over, C again after the first back-off.
    XP::CClock::Advance(NmosRegistration::HEARTBEAT_MS);
    // The three are C's failed heartbeat at index 2 + total, then one try each at A and B, all at
    // 5000 ms.
    ASSERT_TRUE(WaitFor(2 + total + 3));
    sent = m_Registries.Sent();
    EXPECT_EQ(sent[2 + total + 1].registry, "127.0.0.1:3210");
    EXPECT_EQ(sent[2 + total + 2].registry, "127.0.0.2:3210");
    EXPECT_EQ(sent[2 + total + 2].atMs, 5000);
    EXPECT_FALSE(m_Registration.RegistryInUse());
    ASSERT_TRUE(m_Registries.StaysAt(2 + total + 3));
    XP::CClock::Advance(NmosRegistration::BACKOFF_FIRST_MS);
    ASSERT_TRUE(WaitFor(2 + total + 4));
    sent = m_Registries.Sent();
    EXPECT_EQ(sent[2 + total + 3].registry, "127.0.0.3:3210");
    // C took the node before, yet it is registered from the start again, not just sent a
    // heartbeat.
    EXPECT_EQ(sent[2 + total + 3].type, "node");
}

TEST_F(NmosRegistrationTest, ChangesArePostedRemovalsDeletedAndStopWithdrawsChildrenFirst)
{
    const size_t total = m_Resources.Total();
    m_Registration.SetRegistries({A});
    m_Registration.Start();
    ASSERT_TRUE(WaitFor(total));
    ASSERT_TRUE(Eventually([&] { return m_Registration.RegistryInUse(); }));

    // A tags-only change reposts only that sender.
    auto sender = Nmos::NmosSampleRecords::VideoSender(".1");
    sender.tags["urn:x-nmos:tag:grouphint/v1.0"] = {"Studio:Video 1"};
    m_Resources.Node().UpdateVideoSender(Nmos::UPDATE_MODIFY, sender, true, false);
    // The test itself tells the registration that the node changed; nothing in this fixture links
    // the two.
    m_Registration.Changed();
    ASSERT_TRUE(WaitFor(total + 1));
    EXPECT_TRUE(m_Registries.StaysAt(total + 1));
    EXPECT_EQ(m_Registries.Sent().back().type, "sender");

    // A removed sender: its sender, flow and source are deleted, in that order; the device,
    // which lists its senders, is posted again first.
    m_Resources.Node().UpdateVideoSender(Nmos::UPDATE_REMOVE, sender, false, false);
    m_Registration.Changed();
    // The reposted sender from above, the device and three deletions make five.
    ASSERT_TRUE(WaitFor(total + 5));
    EXPECT_TRUE(m_Registries.StaysAt(total + 5));
    auto sent = m_Registries.Sent();
    EXPECT_EQ(sent[total + 1].type, "device");
    EXPECT_EQ(sent[total + 2].target.substr(0, 43), "/x-nmos/registration/v1.3/resource/senders/");
    EXPECT_EQ(sent[total + 3].target.substr(0, 41), "/x-nmos/registration/v1.3/resource/flows/");
    EXPECT_EQ(sent[total + 4].target.substr(0, 43), "/x-nmos/registration/v1.3/resource/sources/");

    // Sent() is read right after this without waiting, so the deletions have to be finished when
    // Stop() returns.
    m_Registration.Stop(std::chrono::milliseconds(5000));
    EXPECT_FALSE(m_Registration.RegistryInUse());
    sent = m_Registries.Sent();
    // The sender, flow and source removed above are already deleted; the device was only posted
    // again and still counts.
    const size_t remaining = total - 3;
    ASSERT_EQ(sent.size(), total + 5 + remaining);
    std::vector<std::string> kinds;
    for (size_t index = total + 5; index < sent.size(); ++index)
    {
        EXPECT_EQ(sent[index].method, "DELETE");
        const std::string path = sent[index].target.substr(std::string("/x-nmos/registration/v1.3/resource/").size());
        // Takes the text before the slash without its plural s: "receivers/<id>" gives "receiver".
        const std::string kind = path.substr(0, path.find('/') - 1);
        // Only a change of kind is added, so kinds that were mixed would appear twice and fail the
        // comparison below.
        if (kinds.empty() || kinds.back() != kind)
        {
            kinds.push_back(kind);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"receiver", "sender", "flow", "source", "device", "node"}));
    XP::CClock::Advance(NmosRegistration::HEARTBEAT_MS * 2);
    EXPECT_TRUE(m_Registries.StaysAt(sent.size())) << "no heartbeat after the withdrawal";
}

TEST_F(NmosRegistrationTest, ARegistryOffLoopbackGetsNoRequestOnAHostThatIsNotTheUnits)
{
    LogCapture warnings("qvl.nmos.NmosRegistration", log4cpp::Priority::WARN);
    m_Registration.SetRegistries({Registry_t{"10.231.0.2", 8235}});
    m_Registration.Start();
    // Twice the longest back-off, so a retry would have shown. The fake transport checks no
    // address and records every request, so a count of 0 means the registration refused before it
    // sent.
    XP::CClock::Advance(60000);
    EXPECT_TRUE(m_Registries.StaysAt(0));
    // One line in all that time: the refusal is not logged again at each period.
    EXPECT_EQ(warnings.Count("registry 10.231.0.2:8235 refused"), 1u);
    EXPECT_FALSE(m_Registration.RegistryInUse());
}

}  // namespace
