// libFuzzer target: the Node API router on any request, no socket and no Beast. The input is
// the method, a newline, the target, a newline and the body. Every answer carries the CORS
// headers, a status of the API's set, and a JSON body (or none for OPTIONS), an
// error's with the error schema's three fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "nmos/NmosNodeApi.h"
#include "nmos/tests/NmosSampleRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Nmos::NmosConfigurator::Snapshot_t SNAPSHOT = []
    {
        // Left alive: the node's callback thread would otherwise end at exit, under the fuzzer.
        auto* node = new Nmos::NmosConfigurator();
        Nmos::NmosSampleRecords::Load(*node, 8181);
        return node->GetSnapshot();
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

    const Nmos::HttpResponse_t response = Nmos::NmosNodeApi::Handle(SNAPSHOT, 8181, request);
    bool cors = false;
    for (const auto& [name, value] : response.headers)
    {
        cors = cors || (name == "Access-Control-Allow-Origin" && value == "*");
    }
    if (!cors || (response.status != 200 && response.status != 404 && response.status != 405))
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
    if (body.is_discarded() || (response.status != 200 &&
                                !(body.contains("code") && body.contains("error") && body.contains("debug"))))
    {
        std::abort();
    }
    return 0;
}
