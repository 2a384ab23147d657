// libFuzzer target: the node's router (the Node API and the Connection API, whose PATCHes
// change the node's state from one input to the next) on any request, no socket and no Beast.
// The input is the method, a newline, the target, a newline and the body; "{sender}" and
// "{receiver}" in the target (and "{receiver}" in the body) become the ids of the first sample sender and receiver, so seeds
// reach their resources. Every answer carries the CORS headers, a status of the APIs' set, and
// a JSON body (or none for OPTIONS), an error's with the error schema's three fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "nmos/NmosNodeApi.h"
#include "nmos/tests/NmosSampleRecords.h"

namespace
{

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
    Replace(request.body, "{receiver}", RESOURCES.receivers.front()["id"].get<std::string>());

    const Nmos::HttpResponse_t response = NODE->HandleHttp(request);
    bool cors = false;
    for (const auto& [name, value] : response.headers)
    {
        cors = cors || (name == "Access-Control-Allow-Origin" && value == "*");
    }
    const unsigned status = response.status;
    if (!cors || (status != 200 && status != 202 && status != 400 && status != 404 && status != 405 && status != 423))
    {
        std::abort();
    }
    if (response.body.empty())
    {
        if (request.method != "OPTIONS")
        {
            std::abort();
        }
        return 0;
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
