// libFuzzer target: the node's router (the Node API, the Connection API and the IS-11 API, whose
// PATCHes and PUTs change the node's state from one input to the next, and the private-control
// path) on any request, no socket and no Beast. The input is the method, a newline, the target, a
// newline and the body; "{sender}", "{receiver}", "{input}" and "{output}" in the target (and
// "{receiver}" in the body) become the ids of the first sample sender, receiver, input and
// output, so seeds reach their resources. Base EDIDs go to a folder of the fuzzer's own under
// /tmp, removed at exit. Every answer carries the CORS headers and a status of the APIs' set; its body is
// JSON unless it is an EDID (application/octet-stream), and empty only for OPTIONS and 204; an error's has
// the error schema's three fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <stdlib.h>

#include "nmos/NmosNodeApi.h"
#include "nmos/NmosStreamCompatibilityApi.h"
#include "nmos/tests/NmosSampleRecords.h"

namespace
{

// The base EDIDs' folder; empty until made.
std::string g_EdidFolder;

void Replace(std::string& text, const std::string& placeholder, const std::string& value)
{
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Nmos::NmosConfigurator* NODE = []
    {
        auto* node = new Nmos::NmosConfigurator();
        Nmos::NmosSampleRecords::Load(*node, 8181);
        char folder[] = "/tmp/qvl-nmos-fuzz-XXXXXX";
        if (mkdtemp(folder) != nullptr)
        {
            g_EdidFolder = folder;
            node->InitializeBaseEdidPaths(folder);
        }
        return node;
    }();
    static const Nmos::NmosNodeApi::Resources_t RESOURCES = []
    {
        Nmos::NmosNodeApi::Resources_t resources = Nmos::NmosNodeApi::Build(NODE->GetSnapshot(), 8181);
        // The node goes first at exit, its threads (a scheduled activation's timer among them)
        // joined while everything they use is still there.
        std::atexit(
            []
            {
                delete NODE;
                NODE = nullptr;
                if (!g_EdidFolder.empty())
                {
                    std::error_code ignored;
                    std::filesystem::remove_all(g_EdidFolder, ignored);
                }
            });
        return resources;
    }();

    const std::string input(reinterpret_cast<const char*>(data), size);
    Nmos::HttpRequest_t request;
    const size_t methodEnd = input.find('\n');
    request.method = input.substr(0, methodEnd);
    if (methodEnd != std::string::npos)
    {
        const size_t targetEnd = input.find('\n', methodEnd + 1);
        request.target = input.substr(
            methodEnd + 1, targetEnd == std::string::npos ? std::string::npos : targetEnd - methodEnd - 1);
        if (targetEnd != std::string::npos)
        {
            request.body = input.substr(targetEnd + 1);
        }
    }

    Replace(request.target, "{sender}", RESOURCES.senders.front()["id"].get<std::string>());
    Replace(request.target, "{receiver}", RESOURCES.receivers.front()["id"].get<std::string>());
    const std::string nodeId = Nmos::NmosNodeApi::NodeId(Nmos::NmosSampleRecords::Config(8181));
    Replace(request.target, "{input}", Nmos::NmosStreamCompatibilityApi::InputId(nodeId, "HDMI_Input.1"));
    Replace(request.target, "{output}", Nmos::NmosStreamCompatibilityApi::OutputId(nodeId, "HDMI_Output.1"));
    Replace(request.body, "{receiver}", RESOURCES.receivers.front()["id"].get<std::string>());

    const Nmos::HttpResponse_t response = NODE->HandleHttp(request);
    bool cors = false;
    bool octets = false;
    bool sdp = false;
    for (const auto& [name, value] : response.headers)
    {
        cors = cors || (name == "Access-Control-Allow-Origin" && value == "*");
        octets = octets || (name == "Content-Type" && value == "application/octet-stream");
        sdp = sdp || (name == "Content-Type" && value == "application/sdp");
    }
    const unsigned status = response.status;
    static const std::set<unsigned> STATUSES = {200, 202, 204, 400, 403, 404, 405, 413, 422, 423};
    if (!cors || STATUSES.count(status) == 0)
    {
        std::abort();
    }
    if (response.body.empty())
    {
        if (request.method != "OPTIONS" && status != 204)
        {
            std::abort();
        }
        return 0;
    }
    if (octets)
    {
        return status == 200 ? 0 : (std::abort(), 0);
    }
    // A sender's transport file: SDP text, not JSON.
    if (sdp)
    {
        return status == 200 && response.body.rfind("v=0", 0) == 0 ? 0 : (std::abort(), 0);
    }
    const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    // 200 and 202 (a scheduled activation) answer with the resource; every refusal with an error.
    if (body.is_discarded() || (response.status >= 400 &&
                                !(body.contains("code") && body.contains("error") && body.contains("debug"))))
    {
        std::abort();
    }
    return 0;
}
