// The node's DNS-SD TXT: the api keys, and in peer-to-peer mode the change counters, bumped by
// each change for the kinds it touches and only those.
#include "nmos/NmosServiceTxt.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nmos/tests/NmosSampleRecords.h"

namespace
{

using Nmos::NmosBroadcaster;
using Nmos::NmosConfigurator;

// The cases run in order on one node, and each is judged by the counters just before and just
// after it, so what earlier cases left behind does not matter. The wraparound and the TXT without
// counters are checked on the same node.
TEST(NmosServiceTxtTest, EachChangeBumpsTheCountersOfTheKindsItTouches)
{
    NmosConfigurator node;
    Nmos::NmosSampleRecords::Load(node, 8181);
    // Takes a new snapshot on each call and keeps the keys that start with "ver_", which drops the
    // api keys. A value that is no number makes std::stoi throw and fails the test.
    const auto counters = [&]
    {
        std::map<std::string, int> values;
        for (const auto& [key, value] : Nmos::NmosServiceTxt::Node(node.GetSnapshot(), true))
        {
            if (key.rfind("ver_", 0) == 0)
            {
                values[key] = std::stoi(value);
            }
        }
        return values;
    };
    // Starts equal to the loaded record, so a modification differs only in what the cases set. Two
    // cases share it by reference: the format case still carries the tag set before it.
    auto sender = Nmos::NmosSampleRecords::VideoSender(".1");
    Nmos::VideoReceiver_t receiver;
    receiver.name = "Video_receiver.9";
    NmosBroadcaster::PtpStatus_t ptp;
    ptp.locked = true;
    ptp.clockIdentity = "00-1B-21-FF-FE-00-00-02";  // another grandmaster than the sample node's
    struct Case_t
    {
        const char* what;
        std::function<void()> change;
        std::set<std::string> bumped;
    };
    const std::vector<Case_t> cases = {
        {"PTP status", [&] { node.SetPtpStatus(ptp); }, {"ver_slf"}},
        {"tags of a sender",
         [&]
         {
             sender.tags["urn:x-nmos:tag:grouphint/v1.0"] = {"A:1"};
             node.UpdateVideoSender(Nmos::UPDATE_MODIFY, sender, true, false);
         },
         {"ver_snd"}},
        {"a sender's format",
         [&]
         {
             sender.width = 1280;
             node.UpdateVideoSender(Nmos::UPDATE_MODIFY, sender, false, true);
         },
         {"ver_snd", "ver_src", "ver_flw"}},
        {"a new receiver", [&] { node.UpdateVideoReceiver(Nmos::UPDATE_ADD, receiver, false, false); },
         {"ver_rcv", "ver_dvc"}},
        {"device tags",
         [&]
         {
             auto device = Nmos::NmosSampleRecords::Device();
             device.tags["urn:x-nmos:tag:grouphint/v1.0"] = {"B:1"};
             node.UpdateDevice(Nmos::UPDATE_MODIFY, device, true);
         },
         {"ver_dvc"}},
        {"node name",
         [&]
         {
             auto config = Nmos::NmosSampleRecords::Config(8181);
             config.name = config.label = "Studio-A";
             node.SetGeneralConfig(config);
         },
         {"ver_slf", "ver_dvc", "ver_src", "ver_flw", "ver_snd", "ver_rcv"}},
    };
    for (const auto& entry : cases)
    {
        const auto before = counters();
        entry.change();
        const auto after = counters();
        // The loop below visits only the keys that are there, so a missing counter has to be
        // caught here.
        ASSERT_EQ(after.size(), 6u);
        for (const auto& [key, value] : after)
        {
            // Checks both directions: a listed counter must move and an unlisted one must stay. It
            // compares for difference, not for growth, because a counter at 255 goes to 0.
            EXPECT_EQ(value != before.at(key), entry.bumped.count(key) == 1) << entry.what << ": " << key;
        }
    }
    // Eight bits: 256 changes come round to the same value; a status as it was is no change.
    const int start = counters().at("ver_slf");
    for (int change = 0; change < 256; ++change)
    {
        // The first flip unlocks, as the PTP case left the status locked; after an even number of
        // flips it is locked again.
        ptp.locked = !ptp.locked;
        node.SetPtpStatus(ptp);
        node.SetPtpStatus(ptp);
    }
    EXPECT_EQ(counters().at("ver_slf"), start);

    const auto registered = Nmos::NmosServiceTxt::Node(node.GetSnapshot(), false);
    // Compares the whole TXT, so one leftover counter would fail it.
    EXPECT_EQ(registered, (Nmos::NmosServiceTxt::Txt_t{{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "false"}}));
}

}  // namespace
