// libFuzzer target: the server's view of a client's byte stream. Frames are cut, parsed and
// decoded as requests; every accepted request is encoded again and must decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "csfproto/CCsfProtocol.h"
#include "csfproto/CFrameReader.h"

namespace
{

bool SameRequest(const CSF::CsfRequest& a, const CSF::CsfRequest& b)
{
    return a.op == b.op && a.names == b.names && a.principal == b.principal && a.writes == b.writes &&
           a.table == b.table && a.instance == b.instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CSF::CFrameReader reader(CSF::CCsfProtocol::MAX_MESSAGE);
    // Feed in two pieces so the split handling is exercised too.
    size_t half = size / 2;
    reader.Feed(reinterpret_cast<const char*>(data), half);
    reader.Feed(reinterpret_cast<const char*>(data) + half, size - half);
    std::string body;
    while (reader.Next(body) == CSF::CFrameReader::Result_e::Frame)
    {
        nlohmann::json message;
        std::string error;
        if (!CSF::CCsfProtocol::ParseBody(body, message, error))
            continue;
        CSF::CsfRequest request;
        if (!CSF::CCsfProtocol::DecodeRequest(message, request, error))
            continue;
        CSF::CsfRequest again;
        if (!CSF::CCsfProtocol::DecodeRequest(CSF::CCsfProtocol::EncodeRequest(request), again, error) ||
            !SameRequest(request, again))
            std::abort();
    }
    // The same bytes as a text value must survive the round trip.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string decoded;
    if (!CSF::CCsfProtocol::DecodeText(CSF::CCsfProtocol::EncodeText(bytes), decoded) || decoded != bytes)
        std::abort();
    return 0;
}
