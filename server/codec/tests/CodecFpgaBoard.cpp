/*
 * Gives the codec tests a simulated FPGA board and raw 1080p frames, set up once per test process.
 * A global gtest environment makes the frames, writes a board description into a temporary root,
 * starts the board and installs it together with a memory policy for the codec unit. All of this
 * is held in one shared state, which the accessors at the end read, so the board can be reached
 * only between SetUp and TearDown. Separately, HostRoot switches the root directory to that of the
 * host for as long as it lives.
 */
#include "codec/tests/CodecFpgaBoard.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "cmf/tests/MediaTools.h"
#include "codecunit/CodecUnitPolicy.h"
#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "sim/models/SimFrameBufferReader.h"
#include "sim/models/SimFrameBufferWriter.h"
#include "testing/TestBoardRoot.h"
#include "xp/CRootDir.h"

namespace
{
struct State_t
{
    // Both maps are keyed by pixel format: "nv12", "yuv422p" and the derived "nv16".
    std::map<std::string, std::string> framePaths;
    std::map<std::string, std::vector<uint8_t>> frames;
    std::unique_ptr<TestBoardRoot> root;
    std::unique_ptr<SimBoard> board;
};

// A local static is built on first use, so it does not depend on the order in which globals are
// initialised.
State_t& State()
{
    static State_t state;
    return state;
}

class Environment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        State_t& state = State();
        for (const std::string format : {"nv12", "yuv422p"})
        {
            const std::string path =
                Cmf::Test::MakeClip("fb-testsrc2-1080p-" + format + ".raw",
                                    {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v", "1",
                                     "-pix_fmt", format, "-f", "rawvideo"});
            state.framePaths[format] = path;
            state.frames[format] = Cmf::Test::ReadBytes(path);
        }
        // ffmpeg's scaler writes no NV16: its planar 4:2:2 frame with the chroma interleaved is
        // the same picture in the input's layout.
        const std::vector<uint8_t>& planar = state.frames["yuv422p"];
        const size_t luma = size_t{CodecFpgaBoard::FRAME_WIDTH} * CodecFpgaBoard::FRAME_HEIGHT;
        // 4:2:2 has as many chroma bytes as luma bytes: 2073600 + 2073600 for 1920x1080. The check
        // stops SetUp on a missing or short clip before the copies below read past its end.
        ASSERT_EQ(planar.size(), luma * 2);
        std::vector<uint8_t> nv16(planar.begin(), planar.begin() + static_cast<std::ptrdiff_t>(luma));
        nv16.resize(luma * 2);
        // The planar frame holds all of the first chroma plane, then all of the second. For i = 0,
        // bytes 2073600 and 3110400 become the neighbours 2073600 and 2073601.
        for (size_t i = 0; i < luma / 2; ++i)
        {
            nv16[luma + 2 * i] = planar[luma + i];
            nv16[luma + 2 * i + 1] = planar[luma + luma / 2 + i];
        }
        // Every test runs in a process of its own, several at once: each writes its copy aside and
        // renames it into place, so a reader never sees half a file.
        const std::string nv16Path = state.framePaths["yuv422p"] + ".nv16";
        const std::string partial = nv16Path + "." + std::to_string(::getpid());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the rename.
        std::ofstream(partial, std::ios::binary)
            .write(reinterpret_cast<const char*>(nv16.data()), static_cast<std::streamsize>(nv16.size()));
        std::filesystem::rename(partial, nv16Path);
        state.framePaths["nv16"] = nv16Path;
        state.frames["nv16"] = std::move(nv16);

        state.root = std::make_unique<TestBoardRoot>(TestBoardRoot::Tree_e::Empty, "qvl-codec-fpga");
        const nlohmann::json description = {
            {"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
            {"memory",
             {{{"name", "codec-cma"}, {"base", CodecFpgaBoard::CMA_BASE}, {"size", CodecFpgaBoard::CMA_SIZE}},
              {{"name", "codec-ddr"}, {"base", "0x87B000000"}, {"size", "0x3000000"}}}},
            {"models",
             {{{"name", "framebufwriter"}, {"type", "framebufwriter"}},
              {{"name", "framebufreader"}, {"type", "framebufreader"}},
              {{"name", "mediaclock"}, {"type", "mediaclock"}},
              {{"name", "ippacketengine"}, {"type", "ippacketengine"}},
              {{"name", "txring"}, {"type", "txring"}},
              {{"name", "rxring"}, {"type", "rxring"}}}},
            // Port 0 sends on loopback only; the others stay silent.
            {"network",
             {{{"name", "eth0"}, {"simInterface", "lo"}}, {{"name", "eth1"}}, {{"name", "eth2"}}}}};
        // The description and the device nodes must be in the root before the board is created on
        // it and started.
        state.root->Write(SimBoard::kDescriptionPath, description.dump());
        for (const char* node : {"/dev/allegroIP", "/dev/allegroDecodeIP"})
        {
            state.root->Write(node, "");
        }
        state.board = std::make_unique<SimBoard>(state.root->Root());
        ASSERT_TRUE(state.board->Start());
        HW::CHardwareSeam::Install(state.board.get());
        CodecUnitPolicy policy;
        // The same range as the "codec-cma" memory in the description, so the codec unit's
        // addresses fall into memory that the board simulates.
        policy.memoryBase = CodecFpgaBoard::CMA_BASE;
        policy.memorySize = CodecFpgaBoard::CMA_SIZE;
        CodecUnitPolicy::Install(policy);
    }

    // Undoes SetUp in reverse. The seam was given a plain pointer, so it is cleared before the
    // board is destroyed, and the board goes before the root directory it was built on.
    void TearDown() override
    {
        State_t& state = State();
        CodecUnitPolicy::Install(CodecUnitPolicy());
        HW::CHardwareSeam::Install(nullptr);
        state.board.reset();
        state.root.reset();
    }
};

// The initialiser registers the environment before main runs. gtest owns the object and deletes
// it.
const auto* s_environment = ::testing::AddGlobalTestEnvironment(new Environment);
}  // namespace

namespace CodecFpgaBoard
{
SimBoard& Board()
{
    return *State().board;
}

SimRegisterSpace& Fpga()
{
    return Board().Fpga();
}

// The name must match a "name" entry under "models" in the description; the result is dereferenced
// without a check.
SimFrameBufferWriter& Writer()
{
    return *Board().ModelAs<SimFrameBufferWriter>("framebufwriter");
}

SimFrameBufferReader& Reader()
{
    return *Board().ModelAs<SimFrameBufferReader>("framebufreader");
}

// A key other than the three prepared formats adds an empty entry and returns it.
const std::vector<uint8_t>& RawFrame(const std::string& pixelFormat)
{
    return State().frames[pixelFormat];
}

std::string RawFramePath(const std::string& pixelFormat)
{
    return State().framePaths[pixelFormat];
}

// Remembers the current root so that the destructor can put it back, which also lets these objects
// nest. EXPECT is used because ASSERT cannot return from a constructor or destructor.
HostRoot::HostRoot() : m_Root(XP::CRootDir::Get())
{
    EXPECT_TRUE(XP::CRootDir::Set("/"));
}

HostRoot::~HostRoot()
{
    EXPECT_TRUE(XP::CRootDir::Set(m_Root));
}
}  // namespace CodecFpgaBoard
