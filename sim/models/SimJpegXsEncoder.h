#pragma once
// The FPGA's JPEG XS encoder core (transmitters), at 0x93000 unless the entry's "base" says
// otherwise, with the command protocol of SimJpegXsCore.h. It takes a configuration at any time
// (latched by the load command), a header of at most 256 bytes, and starts only once configured.
// Its wrapper's reset registers 0x91030, 0x91034, 0x91038: while any of them is 1 the core is held
// in reset and comes out of it idle, unconfigured and without header.
//
// What it sends: while it runs, bit 0 of 0x9A144 (its video output) is set and a picture comes in,
// it puts out one frame per 1 / "frameRate" s of the XP clock (2 unless the entry says otherwise,
// so a board in CI stays light). Where pictures come from: with "input" in the entry (the name of
// the HDMI receiver chip's model, as the shipped board has it) the core encodes only while the
// chip reports a picture, as the FPGA block encodes only the frames its input delivers; without
// "input" a picture always comes. A frame is: the header the driver loaded (the video support and
// colour boxes), then a codestream whose markers are real (start of codestream, capabilities, a
// picture header with the configured width, height, profile and level, the component table, one
// slice header, end of codestream) and whose coded data is filler, the whole frame as long as the
// configured budget (up to 32 MiB: a larger budget word is taken as that).
// Debian has no JPEG XS encoder, so nothing decodes the pictures; the stream's form and rate are
// what a receiver sees. The frame goes as RTP (RFC 9134, codestream packetisation mode, sequential:
// payload type 112, the video SSRC of 0x91214, the frame's 90 kHz stamp of the XP clock, the marker
// and L bit on its last packet) on transmit channel 0 of every port of the IP packet engine model
// (entry "engine", default "ippacketengine") whose channel has a destination address and MAC; the
// engine sends through the port's host interface. A frame is put out, and counted, with no channel
// to carry it too.
//
// Rate registers, while it runs: 0x91050 the input rate (width x height x frame rate x bits per
// pixel of the colour mode and depth) / 144; 0x91054 the output rate / 64, measured: the bytes of
// the last frame put out x 8 x frame rate, so 0 before the first frame and while the output bit is
// clear. Both read 0 while no picture comes. A control request's fixed rates replace both.
//
// Control ops:
//   {"op": "jpegxs.state"} -> {"configured", "running", "headerLoaded", "width", "height",
//       "colorMode", "colorDepth", "budget", "weightType", "csProfile", "profile", "level",
//       "headerLength", "headerSettings", "header" (the words), "resets", "frameRate", "frames",
//       "packets"}
//   {"op": "jpegxs.rates", "input": bit/s, "output": bit/s}   fixed rates (SimJpegXsCore.h)
//   {"op": "jpegxs.frameRate", "value": N}                   1 to 240 frames per second
//   {"op": "jpegxs.frame"} -> {"bytes", "packets"}           one frame now (0, 0: none was due,
//                                                              no picture included)
//   {"op": "jpegxs.start", "width", "height", "colorMode", "colorDepth", "budget", "profile",
//       "level"}   configured (1920x1080 4:2:2 10 bit, 20000 bytes, 0x4A50, 0x2406 where absent)
//       and started as by the load and start commands, without header: a board whose encoder
//       controller does not run still sends (while a picture comes)
//
// Thread rules (beside the core's): frames are made on the ticker's thread or a control request's,
// one at a time under m_FrameMutex, which is taken before m_Mutex. Whether a picture comes is
// asked of the chip with none of the encoder's locks held but m_FrameMutex; the chip never calls
// the encoder.

#include <mutex>
#include <string>
#include <vector>

#include "cmf/RtpPacketWriter.h"
#include "sim/SimTicker.h"
#include "sim/models/SimJpegXsCore.h"

class SimBoard;
class SimIpPacketEngine;
class SimLt8668sx;

class SimJpegXsEncoder : public SimJpegXsCore
{
public:
    SimJpegXsEncoder(const std::string& name, const nlohmann::json& config);
    ~SimJpegXsEncoder() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    static constexpr uint8_t PAYLOAD_TYPE = 112;
    static constexpr unsigned TX_CHANNEL = 0;
    static constexpr uint64_t REG_OUTPUT_ENABLE = 0x9A144;
    static constexpr uint32_t OUTPUT_ENABLE_BIT = 1U << 0;
    static constexpr uint64_t REG_SSRC = 0x91214;
    // RTP payload per packet, the 4-byte payload header included.
    static constexpr size_t MAX_PAYLOAD = 1400;

    struct FrameResult_t
    {
        uint64_t bytes = 0;    // the frame's length; 0: none was due
        uint64_t packets = 0;  // sent on all ports
    };
    // Puts out the frame that is due now, if the core runs with its output on.
    FrameResult_t PutFrame();

    // The rate registers' values now (0 while not running).
    uint32_t InputRateWord();
    uint32_t OutputRateWord();

protected:
    [[nodiscard]] bool TakeLoad(uint32_t command) override;
    [[nodiscard]] bool AttachWrapper() override;
    SimRegisterHooks& Hooks() override { return m_Hooks; }

private:
    struct Config_t
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t colorMode = 0;
        uint32_t colorDepth = 0;
        uint32_t budget = 0;
        uint32_t weightType = 0;
        uint32_t csProfile = 0;
        uint32_t profile = 0;
        uint32_t level = 0;
    };

    void OnReset();
    // Whether a picture comes in now: always without "input"; otherwise while the chip reports a
    // frame rate. A chip that is missing sends none (one log line when first looked up). Called
    // only once the board has loaded every model (a running core, a register read).
    bool PictureComes();
    uint64_t BitsPerPixelTimes2() const;  // m_Mutex held
    // A frame's length: the budget (32 MiB at most), or the header and markers' own length when
    // longer.
    static uint64_t FrameLength(const Config_t& config, uint32_t headerLength);
    // The frame's bytes into `frame` (replacing what it held): the loaded header, then the
    // codestream, FrameLength bytes in all.
    static void BuildFrame(const Config_t& config, const std::vector<uint32_t>& header, uint32_t headerLength,
                           std::vector<uint8_t>& frame);
    // Sends a frame as RFC 9134 packets on the ports' channel 0 (m_FrameMutex held); the packets
    // the engine sent, summed over the ports.
    uint64_t SendFrame(SimIpPacketEngine& engine, const std::vector<unsigned>& ports,
                       const std::vector<uint8_t>& frame, uint32_t timestamp, uint32_t frameNumber);

    Config_t m_Config;
    uint32_t m_HeaderLength = 0;
    uint32_t m_HeaderSettings[2] = {0, 0};
    std::vector<uint32_t> m_Header;
    uint64_t m_FrameRate = 2;
    uint32_t m_Resets = 0;
    uint64_t m_LastFrameBytes = 0;  // of the last frame put out; 0 once a frame was not due
    uint64_t m_Frames = 0;
    uint64_t m_Packets = 0;
    std::vector<uint8_t> m_FrameBytes;  // m_FrameMutex: the frame being sent; its memory serves the next

    SimBoard* m_Board = nullptr;  // from Attach
    std::string m_EngineName;
    std::string m_InputName;      // the HDMI receiver chip's model; empty: a picture always comes
    std::mutex m_InputMutex;      // guards m_InputChip
    SimLt8668sx* m_InputChip = nullptr;  // looked up on first use: the chip may come later
    bool m_InputLookedUp = false;        // guarded by m_InputMutex
    std::mutex m_FrameMutex;  // one frame at a time; guards m_Rtp
    Cmf::RtpPacketWriter m_Rtp;
    SimTicker m_Ticker;        // stopped in the destructor's body, before anything it reads goes
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
