#pragma once
// The fake peer node (nmos_fake_peer.py) as a test runs it: started on construction from a
// fixture of peer_fixtures/ (Port() 0 when it did not start; Stderr() says why), stopped with
// SIGTERM by the destructor, which withdraws its DNS-SD service. Its control file and PATCH log
// are files of a private folder (see the script).
//
// Not thread-safe: one test thread drives an object.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/TempFolder.h"

class NmosFakePeer
{
public:
    struct Options_t
    {
        std::string fixture = "transmitter.json";  // a file of peer_fixtures/
        std::string address = "127.0.0.1";
        std::vector<std::string> prefix;  // what it runs under (a namespace's "ip netns exec NAME")
        bool advertise = false;           // "_nmos-node._tcp" by mDNS
        std::string registry;             // "HOST:PORT" to register with; "" for none
        std::string idSalt;               // another set of ids for the same fixture
    };

    explicit NmosFakePeer(const Options_t& options);
    ~NmosFakePeer();
    NmosFakePeer(const NmosFakePeer&) = delete;
    NmosFakePeer& operator=(const NmosFakePeer&) = delete;

    uint16_t Port() const { return m_Port; }
    std::string Stderr() const { return m_Process.Stderr() + m_Process.Stdout(); }
    // Writes the control document the script reads at every request.
    void Control(const nlohmann::json& control) const;
    // Every PATCH so far, as the script logged it.
    std::vector<nlohmann::json> Patches() const;
    // The fixture as the script serves it, with the peer's address and port, and no salt.
    nlohmann::json Fixture() const { return LoadFixture(m_Options.fixture, m_Options.address, m_Port); }
    static nlohmann::json LoadFixture(const std::string& name, const std::string& address, uint16_t port);
    int Stop();

private:
    TempFolder m_Folder{"qvl-nmos-fakepeer"};
    ChildProcess m_Process;
    Options_t m_Options;
    uint16_t m_Port = 0;
};
