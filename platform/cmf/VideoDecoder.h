#pragma once
// The scope of the video decoders' configuration record. The system's decoders derive their
// own records from Config_t and recognise them by dynamic type, so the record is handed over
// by reference to this base and has a virtual destructor.

#include <cstdint>

namespace Cmf
{

class VideoDecoder
{
public:
    VideoDecoder() = delete;

    struct Config_t
    {
        Config_t() = default;
        Config_t(const Config_t&) = default;
        Config_t(Config_t&&) = default;
        Config_t& operator=(const Config_t&) = default;
        Config_t& operator=(Config_t&&) = default;
        virtual ~Config_t() = default;

        // Decoding threads; 0 leaves the choice to the decoder.
        uint32_t threadCount = 0;
        // Hand each picture out as soon as it is decoded rather than in a reordering window.
        bool lowDelay = false;
    };
};

}  // namespace Cmf
