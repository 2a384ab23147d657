// The test host of the Node API: the node with the sample records, serving on a free loopback
// port (or the port given as the first argument), registered with the registry at the loopback
// address and port of the second argument ("127.0.0.1:8235") when one is given. It prints
// "port N" once it listens and runs until its standard input closes.
//
// IS-11 as the unit closes its loop: base EDIDs go to a folder of its own under /tmp (removed at
// exit), and a stored base EDID becomes the input's effective EDID (a report without a file
// changes nothing). Loopback clients count as
// peer units for private control, whose requests it prints as "privateCtl <body>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "nmos/tests/NmosSampleRecords.h"
#include "xp/CHostPolicy.h"

int main(int argc, char** argv)
{
    // The unit's default policy would listen on every address.
    XP::CHostPolicy policy;
    policy.loopbackOnly = true;
    XP::CHostPolicy::Install(policy);

    const uint16_t port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0;
    Nmos::NmosConfigurator node;
    Nmos::NmosSampleRecords::Load(node, port);
    char folder[] = "/tmp/qvl-nmos-host-XXXXXX";
    if (mkdtemp(folder) == nullptr)
    {
        std::cerr << "nmos_node_host: no base EDID folder\n";
        return 1;
    }
    node.InitializeBaseEdidPaths(std::string(folder) + "/");
    struct Loop
    {
        Nmos::NmosConfigurator& node;
        void OnConstraints(const Nmos::NmosBroadcaster::Is11ConstraintsStatus_t& status)
        {
            if (!status.edidFile.empty())
            {
                node.SetInputEffectiveEdidFile(status.inputName, status.edidFile);
            }
        }
        void OnPrivateCtl(const Nmos::NmosBroadcaster::PrivateCtlStatus_t& status)
        {
            std::cout << "privateCtl " << status.message << std::endl;
        }
    } loop{node};
    static_cast<void>(node.SubscribeIs11Constraints(XP::MakeFunctor(&Loop::OnConstraints, &loop)));
    static_cast<void>(node.SubscribePrivateCtl(XP::MakeFunctor(&Loop::OnPrivateCtl, &loop)));
    node.SetPeerCheck([](const std::string& address) { return address == "127.0.0.1"; });
    if (argc > 2)
    {
        const std::string registry = argv[2];
        Nmos::GeneralConfig_t config = Nmos::NmosSampleRecords::Config(port);
        config.manualRegistration = 1;
        config.registryAddress = registry.substr(0, registry.find(':'));
        config.registryPort = static_cast<uint16_t>(std::atoi(registry.substr(registry.find(':') + 1).c_str()));
        node.SetGeneralConfig(config);
    }
    node.StartNmos();
    if (node.HttpPort() == 0)
    {
        std::cerr << "nmos_node_host: the Node API does not listen\n";
        return 1;
    }
    std::cout << "port " << node.HttpPort() << std::endl;
    std::string line;
    while (std::getline(std::cin, line))
    {
    }
    node.StopNmos();
    static_cast<void>(node.UnsubscribeIs11Constraints(XP::MakeFunctor(&Loop::OnConstraints, &loop)));
    static_cast<void>(node.UnsubscribePrivateCtl(XP::MakeFunctor(&Loop::OnPrivateCtl, &loop)));
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return 0;
}
