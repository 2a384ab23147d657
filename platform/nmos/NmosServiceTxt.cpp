/*
 * Builds the TXT record of the node's service from fixed entries, plus the snapshot's change
 * counters while the node runs peer-to-peer.
 */
#include "nmos/NmosServiceTxt.h"

#include <array>

#include "nmos/NmosNodeApi.h"

namespace Nmos
{

NmosServiceTxt::Txt_t NmosServiceTxt::Node(const NmosConfigurator::Snapshot_t& snapshot, bool peerToPeer)
{
    Txt_t txt = {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "false"}};
    if (!peerToPeer)
    {
        return txt;
    }
    // The array has RESOURCE_COUNT rows, so a new resource kind needs its row here: a missing one
    // would leave a null key.
    const std::array<std::pair<const char*, NmosNodeApi::Resource_e>, NmosNodeApi::RESOURCE_COUNT> counters = {{
        {"ver_slf", NmosNodeApi::RESOURCE_NODE},
        {"ver_src", NmosNodeApi::RESOURCE_SOURCE},
        {"ver_flw", NmosNodeApi::RESOURCE_FLOW},
        {"ver_dvc", NmosNodeApi::RESOURCE_DEVICE},
        {"ver_snd", NmosNodeApi::RESOURCE_SENDER},
        {"ver_rcv", NmosNodeApi::RESOURCE_RECEIVER},
    }};
    for (const auto& [key, kind] : counters)
    {
        txt.emplace_back(key, std::to_string(snapshot.peerCounters[kind]));
    }
    return txt;
}

}  // namespace Nmos
