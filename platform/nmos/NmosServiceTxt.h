#pragma once
// The TXT record of the node's "_nmos-node._tcp" service: api_proto "http", api_ver "v1.3",
// api_auth "false", and while the node runs peer-to-peer (no registry in use) the six 8-bit
// change counters ver_slf, ver_src, ver_flw, ver_dvc, ver_snd and ver_rcv in decimal, which
// peers browsing the node watch to learn that its resources changed.
//
// Thread rules: stateless; every operation may be called from any thread.
#include <string>
#include <utility>
#include <vector>

#include "nmos/NmosConfigurator.h"

namespace Nmos
{

class NmosServiceTxt
{
public:
    using Txt_t = std::vector<std::pair<std::string, std::string>>;

    static Txt_t Node(const NmosConfigurator::Snapshot_t& snapshot, bool peerToPeer);
};

}  // namespace Nmos
