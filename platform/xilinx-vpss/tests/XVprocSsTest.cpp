// The scaler layer over a fake register port: the one configuration record, what each operation
// writes, in order, and the refusals that write nothing.
#include "xilinx-vpss/XVprocSs.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "xilinx-vpss/XilIo.h"

namespace
{
using Writes = std::vector<std::pair<uintptr_t, uint32_t>>;
// Collects the register writes of the running test as address and value pairs, in call order.
Writes s_Writes;
}  // namespace

// The driver code only writes registers, so no expectation depends on this value.
extern "C" uint32_t Xil_In32(uintptr_t)
{
    return 0;
}

extern "C" void Xil_Out32(uintptr_t address, uint32_t value)
{
    s_Writes.emplace_back(address, value);
}

namespace
{
// Must equal the base address in the driver's configuration record, because the expected addresses
// are built from it.
constexpr uintptr_t BASE = 0x80400000;

// Gives each test an initialised instance and an empty write log.
class XVprocSsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        XVprocSs_Config* config = XVprocSs_LookupConfig(0);
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(XVprocSs_CfgInitialize(&m_Instance, config, config->BaseAddress), 0);
        // The log outlives a single test, so writes left by an earlier one have to be dropped
        // here.
        s_Writes.clear();
    }
    // Sets just the fields the driver reads from a stream: active width, active height and colour
    // format. The rest stays zero.
    static XVidC_VideoStream Stream(uint16_t width, uint16_t height)
    {
        XVidC_VideoStream stream{};
        stream.Timing.HActive = width;
        stream.Timing.VActive = height;
        stream.ColorFormatId = XVIDC_CSF_YCRCB_422;
        return stream;
    }

    XVprocSs m_Instance{};
};

TEST_F(XVprocSsTest, TheOneConfiguration)
{
    const XVprocSs_Config* config = XVprocSs_LookupConfig(0);
    EXPECT_EQ(config->BaseAddress, BASE);
    EXPECT_EQ(config->HighAddress, 0x805FFFFFU);
    EXPECT_EQ(config->Topology, XVPROCSS_TOPOLOGY_SCALER_ONLY);
    EXPECT_EQ(config->PixPerClock, 2);
    EXPECT_EQ(config->ColorDepth, 12);
    EXPECT_EQ(config->NumVidComponents, 3);
    EXPECT_EQ(config->MaxWidth, 4096);
    EXPECT_EQ(config->MaxHeight, 2880);
    EXPECT_EQ(config->HScale.AddrOffset, 0U);
    EXPECT_EQ(config->RstAxis.AddrOffset, 0x10000U);
    EXPECT_EQ(config->RstAxis.DeviceId, 1U);
    EXPECT_EQ(config->VScale.AddrOffset, 0x20000U);
    EXPECT_EQ(XVprocSs_LookupConfig(1), nullptr);

    // The shared record is copied before its topology is changed, so later lookups still see the
    // scaler-only value.
    XVprocSs_Config video = *config;
    video.Topology = 1;
    XVprocSs instance{};
    EXPECT_NE(XVprocSs_CfgInitialize(&instance, &video, BASE), 0);
    EXPECT_NE(XVprocSs_CfgInitialize(&instance, nullptr, BASE), 0);
    // Neither refused call may mark the instance as ready.
    EXPECT_EQ(instance.IsReady, 0U);
}

// Reset is a pulse, stop clears both start bits, and a configuration writes each scaler's
// sizes, colour and 16.16 step before the two starts.
TEST_F(XVprocSsTest, ResetStopAndConfigure)
{
    XVprocSs_Reset(&m_Instance);
    XVprocSs_Stop(&m_Instance);
    // The reset line at 0x10000 goes low, then high, and only then are the horizontal and vertical
    // control registers cleared.
    EXPECT_EQ(s_Writes,
              (Writes{{BASE + 0x10000, 0}, {BASE + 0x10000, 1}, {BASE + 0x00, 0}, {BASE + 0x20000, 0}}));

    s_Writes.clear();
    const XVidC_VideoStream in = Stream(3840, 2160);
    const XVidC_VideoStream out = Stream(1280, 720);
    XVprocSs_SetVidStreamIn(&m_Instance, &in);
    XVprocSs_SetVidStreamOut(&m_Instance, &out);
    ASSERT_EQ(XVprocSs_SetSubsystemConfig(&m_Instance), 0);
    // The first scaler narrows 3840 to 1280 and keeps 2160 lines; the second takes 1280x2160 down
    // to 720 lines. Both ratios are 3, which is 0x30000 in 16.16, and the colour value 2 is
    // XVIDC_CSF_YCRCB_422. Because the vectors are compared whole, a missing, extra or reordered
    // write fails the test.
    const Writes expected = {
        {BASE + 0x10, 3840},    {BASE + 0x14, 2160},    {BASE + 0x18, 1280},    {BASE + 0x1C, 2160},
        {BASE + 0x20, 2},       {BASE + 0x24, 0x30000}, {BASE + 0x20010, 1280}, {BASE + 0x20014, 2160},
        {BASE + 0x20018, 1280}, {BASE + 0x2001C, 720},  {BASE + 0x20020, 2},    {BASE + 0x20024, 0x30000},
        {BASE + 0x00, 1},       {BASE + 0x20000, 1},
    };
    EXPECT_EQ(s_Writes, expected);
}

TEST_F(XVprocSsTest, RefusedStreamsWriteNothing)
{
    // One bad size per pair: zero input width, zero output height, input width 4100 above 4096,
    // and output height 2900 above 2880. Together they show that both streams and both directions
    // are checked.
    const std::pair<XVidC_VideoStream, XVidC_VideoStream> refused[] = {
        {Stream(0, 1080), Stream(1920, 1080)},
        {Stream(1920, 1080), Stream(1920, 0)},
        {Stream(4100, 2160), Stream(1920, 1080)},
        {Stream(1920, 1080), Stream(3840, 2900)},
    };
    for (const auto& [in, out] : refused)
    {
        XVprocSs_SetVidStreamIn(&m_Instance, &in);
        XVprocSs_SetVidStreamOut(&m_Instance, &out);
        EXPECT_NE(XVprocSs_SetSubsystemConfig(&m_Instance), 0);
    }
    // Value-initialised and never passed to XVprocSs_CfgInitialize, so IsReady is still 0.
    XVprocSs unready{};
    XVprocSs_Reset(&unready);
    XVprocSs_Stop(&unready);
    EXPECT_NE(XVprocSs_SetSubsystemConfig(&unready), 0);
    // The log was last cleared in SetUp, so this one check covers the refused streams and the
    // unready instance alike.
    EXPECT_TRUE(s_Writes.empty());
}

TEST(XVidCTest, RegisteredModesAreLookedUpBySizeRateAndScan)
{
    XVidC_VideoTimingMode modes[2] = {};
    modes[0].VmId = 7;
    modes[0].Width = 1920;
    modes[0].Height = 1080;
    modes[0].FrameRate = 60;
    modes[0].Timing.HActive = 1920;
    modes[0].Timing.HTotal = 2200;
    // The second mode keeps the size and rate of the first and differs in id and scan, so only the
    // interlace flag can tell the two apart in a lookup.
    modes[1] = modes[0];
    modes[1].VmId = 8;
    modes[1].IsInterlaced = 1;
    ASSERT_EQ(XVidC_RegisterVideoModes(modes, 2), 0);
    EXPECT_EQ(XVidC_GetVideoModeId(1920, 1080, 60, 0), 7U);
    EXPECT_EQ(XVidC_GetVideoModeId(1920, 1080, 60, 1), 8U);
    // Size and scan match a registered mode, but no mode has a rate of 50, and a near match does
    // not count.
    EXPECT_EQ(XVidC_GetVideoModeId(1920, 1080, 50, 0), static_cast<XVidC_VideoMode>(XVIDC_VM_NOT_SUPPORTED));
    ASSERT_NE(XVidC_GetTimingInfo(7), nullptr);
    EXPECT_EQ(XVidC_GetTimingInfo(7)->HTotal, 2200);
    EXPECT_EQ(XVidC_GetTimingInfo(9), nullptr);

    // A table holding the "not supported" id is refused whole; the earlier one stays.
    modes[1].VmId = XVIDC_VM_NOT_SUPPORTED;
    EXPECT_NE(XVidC_RegisterVideoModes(modes, 2), 0);
    EXPECT_EQ(XVidC_GetVideoModeId(1920, 1080, 60, 1), 8U);
    // An empty registration succeeds and clears the table, so a size found earlier is no longer
    // known.
    ASSERT_EQ(XVidC_RegisterVideoModes(nullptr, 0), 0);
    EXPECT_EQ(XVidC_GetVideoModeId(1920, 1080, 60, 0), static_cast<XVidC_VideoMode>(XVIDC_VM_NOT_SUPPORTED));
}
}  // namespace
