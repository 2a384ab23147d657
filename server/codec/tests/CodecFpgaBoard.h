#pragma once
// The board the frame-buffer and hardware-picture tests run on: a simulated board with the FPGA
// block (the frame-buffer write and read cores, the timing block's media clock, the IP packet
// engine with port 0 on the host's "lo", the transmit ring's packetiser and the receive ring's
// depacketiser), the codec
// unit's contiguous memory "codec-cma" and the frame writer's safe buffers in "codec-ddr", the
// codec unit's device nodes, and the codec unit's policy pointing at the memory. The cores
// answer and the writer makes frames only on request.
//
// One board for the whole test program, set up before the first test: the FPGA window
// (FpgaMemAdapter::Instance()) is mapped once per process. The raw frames ffmpeg makes for the
// writer are made first, while XP's root is still the host's, so ffmpeg is found.

#include <cstdint>
#include <string>
#include <vector>

class SimBoard;
class SimFrameBufferReader;
class SimFrameBufferWriter;
class SimRegisterSpace;

namespace CodecFpgaBoard
{
constexpr uint64_t CMA_BASE = 0x40000000;
constexpr uint64_t CMA_SIZE = 0x10000000;
constexpr uint32_t FRAME_WIDTH = 1920;
constexpr uint32_t FRAME_HEIGHT = 1080;

SimBoard& Board();
SimRegisterSpace& Fpga();
SimFrameBufferWriter& Writer();
SimFrameBufferReader& Reader();
// One 1920x1080 frame of ffmpeg's testsrc2 as ffmpeg writes it raw: "nv12", "yuv422p", or "nv16"
// (the 4:2:2 frame with its chroma interleaved).
const std::vector<uint8_t>& RawFrame(const std::string& pixelFormat);
// The raw frame's file on the host.
std::string RawFramePath(const std::string& pixelFormat);

// The board's XP root hides the host's programs: outside tools run with the host's root while
// one of these lives.
class HostRoot
{
public:
    HostRoot();
    ~HostRoot();
    HostRoot(const HostRoot&) = delete;
    HostRoot& operator=(const HostRoot&) = delete;

private:
    std::string m_Root;
};
}  // namespace CodecFpgaBoard
