// libFuzzer target: the descriptor parser over arbitrary class-specific bytes.
//
// Input layout: one flag byte (bit 0: the streaming interface comes first; bit 1: a second
// endpoint; bits 2-3: the endpoint's transfer type), the lengths of the audio-control and of
// the streaming bytes (16 bits each, little-endian), then those bytes; what is left is the
// endpoint's class bytes. Run with -close_fd_mask=2: the parser traces every descriptor.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "libuac/tests/UacFixtures.h"
#include "libuac/uac_parser.h"

using namespace uac::fixtures;

namespace
{

Bytes Take(const uint8_t*& data, size_t& size, size_t wanted)
{
    size_t n = wanted < size ? wanted : size;
    Bytes out(data, data + n);
    data += n;
    size -= n;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
    {
        return 0;
    }
    uint8_t flags = data[0];
    size_t controlLength = data[1] | data[2] << 8;
    size_t streamingLength = data[3] | data[4] << 8;
    data += 5;
    size -= 5;
    Bytes control = Take(data, size, controlLength);
    Bytes streaming = Take(data, size, streamingLength);
    Bytes endpointExtra = Take(data, size, size);

    Endpoint endpoint{0x81, static_cast<uint8_t>((flags >> 2) & 0x03), 192, endpointExtra};
    std::vector<Endpoint> endpoints{endpoint};
    if (flags & 0x02)
    {
        endpoints.push_back(Endpoint{0x02, 0x11, 3, {}});
    }
    Device device{
        0x1234,
        0x0001,
        0,
        {Interface{0, {AudioControlSetting(control)}}, StreamingInterface(1, streaming, endpoints)}};
    if (flags & 0x01)
    {
        std::swap(device.interfaces[0], device.interfaces[1]);
    }
    ConfigDescriptor config(device);
    try
    {
        auto ac = uac::uac_scan_config(config.get());
        // Exercise the queries over whatever was parsed.
        (void)ac->query_audio_routes(0x0200, 0x0100);
        for (const auto& intf : ac->streaming_interfaces)
        {
            for (auto tag : intf->get_format_types())
            {
                (void)intf->get_sampling_freqs(tag);
                (void)intf->find_format(tag, 2, 48000);
            }
        }
        for (const auto& route : ac->routes)
        {
            try
            {
                (void)ac->find_stream_interface(route);
            }
            catch (const std::out_of_range&)
            {
            }
        }
    }
    catch (const std::exception&)
    {
        // Refused devices are an expected outcome.
    }
    return 0;
}
