// The JPEG XS core control stand-in driving the board's encoder and decoder core models in the
// order the core controllers use: the cores end up configured and started as the calls said, and
// the status registers the controllers read answer for that configuration. The models push back
// like the cores: a step skipped, a command not waited for, or the wrong core fails.
#include "jpegxscore/IpxCore.h"

#include <gtest/gtest.h>

#include "sim/SimRegisterSpace.h"
#include "sim/tests/SimBoardFixture.h"

namespace
{

class IpxCoreTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        ASSERT_TRUE(StartBoard({{{"name", "xsenc"}, {"type", "jpegxsencoder"}, {"frameRate", 60}},
                                {{"name", "xsdec"}, {"type", "jpegxsdecoder"}}}));
        HW::CHardwareSeam::Install(m_board.get());
    }

    SimRegisterSpace& Fpga() { return m_board->Fpga(); }
    nlohmann::json State(const char* model)
    {
        return m_board->HandleControl({{"model", model}, {"op", "jpegxs.state"}});
    }

    // The encoder's reset as its controller pulses it.
    void ResetEncoder()
    {
        for (const uint32_t reg : {0x91030u, 0x91034u})
        {
            Fpga().Write32(reg, 0);
            Fpga().Write32(reg, 1);
        }
        Fpga().Write32(0x91038, 0);
        Fpga().Write32(0x91038, 1);
        for (const uint32_t reg : {0x91030u, 0x91034u, 0x91038u})
        {
            Fpga().Write32(reg, 0);
        }
    }
};

TEST_F(IpxCoreTest, EncoderIsConfiguredLoadedAndStarted)
{
    ResetEncoder();
    ASSERT_EQ(ipx_enc_send_cfg(IPX_ENCODER_CORE, 3840, 2160, IPX_ENC_COLORMODE_YUV422, 10, 1036800, 1,
                               IPX_ENC_CS_PROFILE_FIP, 0x4A50, 0x2406),
              0);
    // A header of 70 words goes in as (70 mod 64) x 4 bytes, as the controller passes it.
    std::vector<uint32_t> header(70);
    for (uint32_t i = 0; i < header.size(); ++i)
    {
        header[i] = 0xFF100000 + i;
    }
    ASSERT_EQ(ipx_enc_load_pre_header(IPX_ENCODER_CORE, header.data(), 70 % 64 * 4, 1, 26), 0);
    EXPECT_EQ(Fpga().Read32(0x91054), 0u) << "no output before the start";
    ASSERT_EQ(ipx_enc_start(IPX_ENCODER_CORE), 0);

    const nlohmann::json state = State("xsenc");
    EXPECT_EQ(state["running"], true);
    EXPECT_EQ(state["width"], 3840);
    EXPECT_EQ(state["height"], 2160);
    EXPECT_EQ(state["colorMode"], 1);
    EXPECT_EQ(state["colorDepth"], 10);
    EXPECT_EQ(state["budget"], 1036800);
    EXPECT_EQ(state["weightType"], 1);
    EXPECT_EQ(state["csProfile"], 60);
    EXPECT_EQ(state["profile"], 0x4A50);
    EXPECT_EQ(state["level"], 0x2406);
    EXPECT_EQ(state["headerLength"], 24);
    EXPECT_EQ(state["headerSettings"], (nlohmann::json{1, 26}));
    EXPECT_EQ(state["header"], (nlohmann::json(std::vector<uint32_t>(header.begin(), header.begin() + 6))));
    // Rates of the configuration at 60 frames per second: 20 bits per 4:2:2 10-bit pixel in, the
    // budget out once a frame went out with the video output on.
    EXPECT_EQ(Fpga().Read32(0x91050), uint64_t{3840} * 2160 * 60 * 20 / 144);
    Fpga().Write32(0x9A144, 1);
    ASSERT_EQ(m_board->HandleControl({{"model", "xsenc"}, {"op", "jpegxs.frame"}})["bytes"], 1036800);
    EXPECT_EQ(Fpga().Read32(0x91054), 1036800u * 8 * 60 / 64);

    // A reset leaves the core idle and unconfigured: starting again needs a configuration.
    ResetEncoder();
    EXPECT_EQ(Fpga().Read32(0x91054), 0u);
    EXPECT_EQ(ipx_enc_start(IPX_ENCODER_CORE), -1);
    EXPECT_EQ(State("xsenc")["resets"], 2);
    EXPECT_EQ(ipx_enc_load_pre_header(IPX_ENCODER_CORE, header.data(), 300, 1, 26), -1)
        << "longer than the core's";
}

TEST_F(IpxCoreTest, DecoderStatusAnswersForItsConfigurationAndStream)
{
    // As the decoder controller configures: stop, configuration with the line times, start.
    ASSERT_EQ(ipx_dec_stop(IPX_DECODER_CORE), 0);
    ASSERT_EQ(ipx_dec_send_cfg(IPX_DECODER_CORE, 1920, 1080, 3086, 3858, 0, 0, 11), 0);
    EXPECT_EQ(Fpga().Read32(0x95014), 0u) << "nothing shown before the start";
    ASSERT_EQ(ipx_dec_start(IPX_DECODER_CORE), 0);
    EXPECT_EQ(State("xsdec")["settings"], (nlohmann::json{0, 0, 11}));

    EXPECT_EQ(Fpga().Read32(0x95014), 1920u);
    EXPECT_EQ(Fpga().Read32(0x9501C), 1080u);
    EXPECT_EQ(Fpga().Read32(0x9502C), 1u);
    EXPECT_EQ(Fpga().Read32(0x95048), 10u);
    EXPECT_EQ(Fpga().Read32(0x91838), 0x4A50u);
    EXPECT_EQ(Fpga().Read32(0x91834), 60u << 24 | 1) << "the rate 200 MHz lines of 3086 cycles give";
    EXPECT_EQ(Fpga().Read32(0x918A4) * 64, 1920u * 1080 * 60 * 4);
    EXPECT_EQ(Fpga().Read32(0x918A8) * 4, 1920u * 1080 * 60);
    EXPECT_EQ(Fpga().Read32(0x91890), 0u);
    EXPECT_EQ(Fpga().Read32(0x91898), 1u);

    // Control requests set the stream, the error state and count, and the lock.
    const auto control = [this](nlohmann::json request)
    {
        request["model"] = "xsdec";
        return m_board->HandleControl(request)["ok"].get<bool>();
    };
    ASSERT_TRUE(
        control({{"op", "jpegxs.stream"}, {"colorMode", "0x12"}, {"bitDepth", 8}, {"profile", "0x4240"}}));
    EXPECT_EQ(Fpga().Read32(0x9502C), 0x12u);
    EXPECT_EQ(Fpga().Read32(0x91838), 0x4240u);
    ASSERT_TRUE(control({{"op", "jpegxs.error"}, {"state", 3}, {"count", 7}}));
    EXPECT_EQ(Fpga().Read32(0x91890), 3u);
    EXPECT_EQ(Fpga().Read32(0x91894), 7u);
    ASSERT_TRUE(control({{"op", "jpegxs.lock"}, {"locked", false}}));
    EXPECT_EQ(Fpga().Read32(0x91898), 0u);
    EXPECT_EQ(Fpga().Read32(0x95014), 0u);
    EXPECT_EQ(Fpga().Read32(0x91890), 3u) << "the error shows while unlocked";
    ASSERT_TRUE(control({{"op", "jpegxs.lock"}, {"locked", true}}));
    ASSERT_TRUE(control({{"op", "jpegxs.rates"}, {"input", 640000}, {"output", 400}}));
    EXPECT_EQ(Fpga().Read32(0x918A4), 10000u);
    EXPECT_FALSE(control({{"op", "jpegxs.lock"}, {"locked", 1}}));

    // The controller's reset: held, the core shows nothing; released, it runs on without its error.
    for (const uint32_t reg : {0x91880u, 0x91884u})
    {
        Fpga().Write32(reg, 0);
        Fpga().Write32(reg, 1);
    }
    EXPECT_EQ(Fpga().Read32(0x91898), 0u);
    Fpga().Write32(0x91880, 0);
    Fpga().Write32(0x91884, 0);
    EXPECT_EQ(Fpga().Read32(0x91898), 1u);
    EXPECT_EQ(Fpga().Read32(0x91890), 0u);
    EXPECT_EQ(Fpga().Read32(0x91894), 7u);
    EXPECT_EQ(Fpga().Read32(0x95014), 1920u);
    EXPECT_EQ(State("xsdec")["resets"], 1);
}

TEST_F(IpxCoreTest, CoresPushBackLikeTheChip)
{
    // A configuration while the decoder runs is refused: the stop step cannot be skipped.
    ASSERT_EQ(ipx_dec_send_cfg(IPX_DECODER_CORE, 1920, 1080, 3086, 3858, 0, 0, 11), 0);
    ASSERT_EQ(ipx_dec_start(IPX_DECODER_CORE), 0);
    EXPECT_EQ(ipx_dec_send_cfg(IPX_DECODER_CORE, 1280, 720, 4629, 5787, 0, 0, 11), -1);
    EXPECT_EQ(Fpga().Read32(0x95014), 1920u);

    // A command written while the core is busy with the last one is refused.
    Fpga().Write32(0x95000, 3);
    Fpga().Write32(0x95000, 2);
    EXPECT_NE(Fpga().Read32(0x95004) & 0x100, 0u);
    EXPECT_EQ(State("xsdec")["running"], false) << "the stop was taken, the start refused";

    // Encoder commands to the decoder, and a start without a configuration, are refused.
    EXPECT_EQ(ipx_enc_start(IPX_DECODER_CORE), -1);
    EXPECT_EQ(ipx_enc_start(IPX_ENCODER_CORE), -1);
    EXPECT_EQ(ipx_dec_start(0x97000), -1) << "no core there";
}

}  // namespace
