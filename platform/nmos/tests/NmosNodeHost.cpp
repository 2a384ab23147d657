// The test host of the Node API: the node with the sample records, serving on a free loopback
// port (or the port given as the first argument), registered with the registry at the loopback
// address and port of the second argument ("127.0.0.1:8235") when one is given. It prints
// "port N" once it listens and runs until its standard input closes.
#include <cstdio>
#include <cstdlib>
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
    return 0;
}
