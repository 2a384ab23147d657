#pragma once
// The registry stand-in (nmos_registry_standin.py) as a test runs it: started on construction
// (Port() 0 when it did not start; Stderr() says why), stopped with SIGTERM by the destructor.
// Its request log and fault mode are files of a private folder (see the script).
//
// Not thread-safe: one test thread drives an object.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"
#include "testing/TempFolder.h"

class NmosRegistryStandin
{
public:
    struct Options_t
    {
        std::string address = "127.0.0.1";
        uint16_t port = 0;  // 0: any free port
        // What the stand-in runs under (a namespace's "ip netns exec NAME").
        std::vector<std::string> prefix;
        // Further arguments (--advertise NAME --txt KEY=VALUE ...).
        std::vector<std::string> extra;
    };

    NmosRegistryStandin() : NmosRegistryStandin(Options_t()) {}
    explicit NmosRegistryStandin(const Options_t& options);
    ~NmosRegistryStandin();
    NmosRegistryStandin(const NmosRegistryStandin&) = delete;
    NmosRegistryStandin& operator=(const NmosRegistryStandin&) = delete;

    uint16_t Port() const { return m_Port; }
    std::string Stderr() const { return m_Process.Stderr(); }
    // "expire", "500", "silent"; "" for normal.
    void SetMode(const std::string& mode) const;
    // Every request so far, as the stand-in logged it (the Query API's apart).
    std::vector<nlohmann::json> Requests() const { return Read(LogPath()); }
    std::vector<nlohmann::json> Queries() const { return Read(m_Folder.Path() + "/queries.log"); }
    [[nodiscard]] bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;
    // Stops it now (SIGTERM): the exit status.
    int Stop();

    // Test failures unless requests [from, from + count) are valid POSTs of new resources, the
    // node first and parents before children.
    static void ExpectRegistration(const std::vector<nlohmann::json>& requests, size_t from, size_t count);
    // Test failures unless requests [from, to) are valid POSTs that register resources as new
    // (201), the node first and parents before children, any later POST of one of them being
    // an update (200). The ids registered, in their order.
    static std::vector<std::string> ExpectRegistered(const std::vector<nlohmann::json>& requests, size_t from,
                                                     size_t to);

private:
    static std::vector<nlohmann::json> Read(const std::string& path);
    std::string LogPath() const { return m_Folder.Path() + "/requests.log"; }
    std::string ModePath() const { return m_Folder.Path() + "/mode"; }

    TempFolder m_Folder{"qvl-nmos-standin"};
    ChildProcess m_Process;
    uint16_t m_Port = 0;
};
