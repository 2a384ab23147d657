// The HDR10 router in process, on the simulated board under the manual clock: the source's
// InfoFrame set on the receiver chip model or in the IPMX engine's receive mailbox, or handed
// over as the decoder does; what it published, wrote into the transmit mailbox, commanded the
// HDMI output chip and handed to the encoders.
#include "processing/HdrController.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/SimBoard.h"
#include "sim/models/SimIpmxEngine.h"
#include "sim/models/SimLt86121ex.h"
#include "sim/models/SimLt8668sx.h"
#include "testing/LogCapture.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"

namespace
{
// A PQ Dynamic Range and Mastering InfoFrame: BT.2020 primaries (G, B, R in 0.00002 units),
// D65, 1000 / 0.005 cd/m2, MaxCLL 1000, MaxFALL 400.
std::vector<uint8_t> PqInfoFrame(uint16_t maxCll = 1000)
{
    // Type, version, length, checksum, EOTF (2 is PQ) and descriptor type. The length 26 counts
    // what follows the checksum: 2 bytes here and 12 values of 2 bytes. The checksum stays 0,
    // which the conversion test relies on when it compares whole records.
    std::vector<uint8_t> bytes = {0x87, 1, 26, 0, 2, 0};
    const uint16_t values[] = {8500, 39850, 6550, 2300, 35400, 14600, 15635, 16450, 1000, 50, maxCll, 400};
    for (uint16_t v : values)
    {
        // Low byte first: 8500 is 0x2134 and goes out as 34 21.
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    return bytes;
}
LtCommon::HdrMetaData_t Record(const std::vector<uint8_t>& bytes)
{
    // Bytes beyond a short input stay zero. The copy has no bound of its own, so the input must
    // not be longer than the record.
    LtCommon::HdrMetaData_t record{};
    std::copy(bytes.begin(), bytes.end(), record.Bytes());
    return record;
}
std::vector<uint32_t> Words(const XP::CSlice<unsigned>& packet)
{
    return {packet.GetData(), packet.GetData() + packet.GetLength()};
}
// The receive mailbox as the engine stores it: three words before the packet.
std::vector<uint32_t> Mailbox(std::vector<uint32_t> packet)
{
    packet.insert(packet.begin(), {0, 0, 0});
    return packet;
}

// The decoder's counterpart of PqInfoFrame, with the same colours and light levels. A part whose
// flag is false keeps its default values.
Hdr10Meta_t DecoderMeta(bool mastering, bool lightLevel)
{
    Hdr10Meta_t meta;
    meta.masteringDisplayValid = mastering;
    if (mastering)
    {
        // Red first here; the conversion test replaces this with the green-first order that
        // ConvertLtHdrToHdrMeta yields.
        meta.displayPrimaries = {{{35400, 14600}, {8500, 39850}, {6550, 2300}}};
        meta.whitePoint = {15635, 16450};
        // In units of 0.0001 cd/m2: 10000000 is 1000 cd/m2, and the minimum of 50 is 0.005 cd/m2.
        meta.maxDisplayMasteringLuminance = 10000000;
        meta.minDisplayMasteringLuminance = 50;
    }
    meta.contentLightLevelValid = lightLevel;
    if (lightLevel)
    {
        meta.maxContentLightLevel = 1000;
        meta.maxPicAverageLightLevel = 400;
    }
    return meta;
}

// One object write, passed as it stands to the bench's Set.
struct HdrWrite_t
{
    std::string name;
    std::string instance;
    std::string value;
};

// What one step does, then what must hold (only the probes named).
struct HdrStep_t
{
    // The defaults describe a step that does nothing and checks nothing, so a case spells out
    // arguments only up to the last one it needs. An answer of -1 leaves the output chip as it
    // was.
    HdrStep_t(std::vector<HdrWrite_t> w, uint64_t ms = 0, std::map<std::string, std::string> e = {},
              std::vector<uint8_t> chip = {}, std::vector<uint32_t> packet = {},
              std::vector<Hdr10Meta_t> metas = {}, int answer = -1)
        : writes(std::move(w)),
          advanceMs(ms),
          expect(std::move(e)),
          chipInfoFrame(std::move(chip)),
          receivePacket(std::move(packet)),
          decoded(std::move(metas)),
          answering(answer)
    {
    }

    std::vector<HdrWrite_t> writes;
    uint64_t advanceMs;
    // Keys must be probe names that Run fills in; an unknown one makes its seen.at throw.
    std::map<std::string, std::string> expect;
    std::vector<uint8_t> chipInfoFrame;   // set on the receiver chip when not empty
    std::vector<uint32_t> receivePacket;  // put in the receive mailbox when not empty
    std::vector<Hdr10Meta_t> decoded;     // handed over as the decoder does
    int answering;                        // the output chip stops (0) or resumes (1) answering
};

// The steps run in order on one router, so each starts from the state the one before it left.
struct HdrCase_t
{
    const char* what;
    UnitMode_e mode;
    std::vector<HdrWrite_t> before;  // status of the unit before the router is built
    std::vector<HdrStep_t> steps;
};

class HdrControllerTest : public ::testing::Test
{
protected:
    // The router goes first because it was built on the bench's server and schedule. A second call
    // finds both pointers empty and does nothing, which matters because RoutingCases calls this
    // after each case and the framework calls it again at the end.
    void TearDown() override
    {
        m_Hdr.reset();
        m_Bench.reset();
    }

    // The order counts: the case's initial status is written and the clock started before the
    // router is constructed, so the router meets them at start-up. The subscription comes after
    // construction, and the settling at the end keeps start-up work out of the first step.
    void Build(const HdrCase_t& c)
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{c.mode, ""});
        BoardDrivers& drivers = BenchDrivers();
        for (const HdrWrite_t& w : c.before)
        {
            m_Bench->Set(w.name, w.instance, w.value);
        }
        m_Bench->StartClock();
        m_Hdr = std::make_unique<HdrController>(m_Bench->Server(), m_Bench->Schedule(), drivers.Lt8668sx(),
                                                drivers.Lt86121ex(), drivers.IpmxFpga());
        m_Hdr->SubscribeHdr10Meta(
            [this](const Hdr10Meta_t& meta)
            {
                std::lock_guard<std::mutex> lock(m_MetaMutex);
                m_Metas.push_back(meta);
            });
        ASSERT_TRUE(m_Bench->Settle());
    }

    // Applies one step and compares the named probes. The stimuli go in first, then the bench
    // settles, then the clock moves, so a step with 0 ms sees only what happens without waiting.
    void Run(const HdrStep_t& step)
    {
        // Both captures live for this call, so the log counts below are per step, not totals for
        // the case.
        LogCapture log("qvl.hdrController", log4cpp::Priority::DEBUG);
        LogCapture chipLog("qvl.lt86121excontrolhal", log4cpp::Priority::ERROR);
        SimLt86121ex* output = m_Bench->Board().ModelAs<SimLt86121ex>("lt86121ex");
        // The chip model keeps its whole command history; this mark separates the commands of this
        // step.
        const size_t commandsBefore = output->Commands().size();
        {
            // Cleared before any stimulus, so that metadata published in an earlier step is not
            // counted again.
            std::lock_guard<std::mutex> lock(m_MetaMutex);
            m_Metas.clear();
        }
        if (step.answering >= 0)
        {
            output->SetAnswering(step.answering != 0);
        }
        // The chip and the mailbox are loaded before the object writes, because a write can make
        // the router read its source at once: the first IPMX step expects status 1 after 0 ms.
        if (!step.chipInfoFrame.empty())
        {
            m_Bench->Board().ModelAs<SimLt8668sx>("lt8668sx")->SetHdrInfoFrame(step.chipInfoFrame);
        }
        if (!step.receivePacket.empty())
        {
            m_Bench->Board().ModelAs<SimIpmxEngine>("ipmxengine")->SetHdrRx(Mailbox(step.receivePacket));
        }
        for (const HdrWrite_t& w : step.writes)
        {
            m_Bench->Set(w.name, w.instance, w.value);
        }
        // Called directly on the test's thread. Each hand-over counts, even of equal metadata: the
        // decoder case expects command 55 again for the second identical record.
        for (const Hdr10Meta_t& meta : step.decoded)
        {
            m_Hdr->ReceiveHdr10Meta(meta);
        }
        ASSERT_TRUE(m_Bench->Settle());
        if (step.advanceMs != 0)
        {
            ASSERT_TRUE(m_Bench->Advance(step.advanceMs));
        }

        std::map<std::string, std::string> seen;
        seen["status"] = m_Bench->Get("hdrStatus", ".0");
        std::string commands;
        const std::vector<SimLt86121ex::Command> all = output->Commands();
        // Codes are joined by commas, so a command sent twice would read 55,55 and fail a check
        // for 55. In the cases 55 goes with status 1 and 56 with status 2.
        for (size_t i = commandsBefore; i < all.size(); ++i)
        {
            commands += (commands.empty() ? "" : ",") + std::to_string(all[i].code);
        }
        seen["commands"] = commands;
        const std::vector<uint32_t> packet =
            m_Bench->Board().ModelAs<SimIpmxEngine>("ipmxengine")->GetHdrTxWords();
        // The first two words in hexadecimal: 8 87011A02 is the length 8, then type 87, version 1,
        // length 1A (26) and EOTF 2. A mailbox of fewer than two words gives an empty string.
        char head[32] = "";
        if (packet.size() >= 2)
        {
            snprintf(head, sizeof head, "%X %X", packet[0], packet[1]);
        }
        seen["packet"] = head;
        std::string metas;
        {
            std::lock_guard<std::mutex> lock(m_MetaMutex);
            for (const Hdr10Meta_t& meta : m_Metas)
            {
                // An entry equal to a default record reads zero, one with both flags set reads
                // both, and anything else reads part. No entry at all gives an empty string, which
                // means nothing was published.
                metas += (metas.empty() ? "" : ",") +
                         std::string(meta == Hdr10Meta_t{}                                       ? "zero"
                                     : meta.masteringDisplayValid && meta.contentLightLevelValid ? "both"
                                                                                                 : "part");
            }
        }
        seen["metas"] = metas;
        seen["errors"] = std::to_string(log.Count("ConfigLt86121: Failed to configure HDR ON/OFF."));
        // Counted in the chip driver's log, one line per refused attempt, while errors counts the
        // router's own message about giving up.
        seen["tries"] = std::to_string(chipLog.Count("i2c not ready"));
        seen["unsupported"] = std::to_string(log.Count("Unsupport input source 1 2"));
        for (const auto& [probe, value] : step.expect)
        {
            EXPECT_EQ(seen.at(probe), value) << probe;
        }
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<HdrController> m_Hdr;
    std::mutex m_MetaMutex;  // the subscriber runs on the schedule's thread
    std::vector<Hdr10Meta_t> m_Metas;
};

const std::vector<HdrWrite_t> HDMI_CONNECTED = {{"hdmiinputConnectionStatus", ".1", "1"}};

TEST_F(HdrControllerTest, RoutingCases)
{
    const std::vector<uint32_t> pqPacket = Words(HdrController::BuildPacket(Record(PqInfoFrame())));
    // Only the length word differs from the good packet, so a change of status can come from
    // nothing else.
    std::vector<uint32_t> lengthNine = pqPacket;
    lengthNine[0] = 9;
    // The receivers' primary input, the IP stream (3), is active from the start, with the
    // H.264/H.265 group until a step chooses the group (so that choosing IPMX is a change).
    const std::vector<HdrWrite_t> ipActive = {{"inputSelectionActive", ".0", "1"},
                                              {"inputselectionIpGroup", ".0", "2"}};
    const std::vector<HdrWrite_t> ipmx = {{"ipmxinputConnectionStatus", ".1.1.1.1", "1"},
                                          {"inputselectionIpGroup", ".0", "1"}};
    const std::vector<HdrWrite_t> avcHevc = {{"ipmxinputConnectionStatus", ".2.1.1.1", "1"},
                                             {"inputselectionIpGroup", ".0", "2"}};

    // Steps that change only the chip or the mailbox advance 2000 ms, as no object write announces
    // the change. A disconnected IPMX row keeps status 1 after 4000 ms and reaches 2 within the
    // next 2000. With the output chip refusing, the first step sees one attempt and no error; the
    // following 8000 ms bring four more attempts and a single error. In the transmitter case the
    // first step sends no command, and 55 appears only once hdmioutputEnable is written as 1.
    const HdrCase_t cases[] = {
        {"transmitter, PQ from the chip, then SDR",
         UNIT_MODE_TRANSMITTER,
         {{"hdmiinputConnectionStatus", ".1", "1"}, {"hdmioutputEnable", ".1", "2"}},
         {{{{"inputselectionPrimary", ".0", "1"}},
           0,
           {{"status", "1"}, {"packet", "8 87011A02"}, {"commands", ""}, {"metas", "both"}},
           PqInfoFrame()},
          {{{"hdmioutputEnable", ".1", "1"}},
           2000,
           {{"status", "1"}, {"commands", "55"}, {"metas", "both"}},
           PqInfoFrame(1200)},
          {{}, 2000, {{"commands", ""}, {"metas", ""}}},
          {{}, 2000, {{"status", "2"}, {"packet", "8 0"}, {"commands", "56"}, {"metas", "zero"}}, {0}}}},
        {"receiver, IPMX packet with the length word 9",
         UNIT_MODE_RECEIVER,
         ipActive,
         {{ipmx, 0, {{"status", "1"}, {"commands", "55"}}, {}, pqPacket},
          {{}, 2000, {{"status", "2"}, {"commands", "56"}}, {}, lengthNine},
          {{}, 4000, {{"status", "2"}, {"commands", ""}}}}},
        {"receiver, IPMX row disconnects",
         UNIT_MODE_RECEIVER,
         ipActive,
         {{ipmx, 0, {{"status", "1"}, {"commands", "55"}}, {}, pqPacket},
          {{{"ipmxinputConnectionStatus", ".1.1.1.1", "2"}}, 4000, {{"status", "1"}, {"commands", ""}}},
          {{}, 2000, {{"status", "2"}, {"commands", "56"}}}}},
        {"receiver, H.264/H.265 decoder metadata",
         UNIT_MODE_RECEIVER,
         ipActive,
         {{avcHevc, 2000, {{"status", "2"}}},
          {{}, 0, {{"status", "1"}, {"commands", "55"}}, {}, {}, {DecoderMeta(true, true)}},
          {{}, 0, {{"status", "1"}, {"commands", "55"}}, {}, {}, {DecoderMeta(true, true)}},
          {{}, 4000, {{"status", "1"}, {"commands", ""}}},
          {{}, 0, {{"status", "2"}, {"commands", "56"}}, {}, {}, {DecoderMeta(false, false)}},
          {{}, 0, {{"status", "1"}, {"commands", "55"}}, {}, {}, {DecoderMeta(false, true)}}}},
        {"receiver, decoder metadata while the input is HDMI",
         UNIT_MODE_RECEIVER,
         HDMI_CONNECTED,
         {{{{"inputselectionIpGroup", ".0", "2"}, {"inputselectionPrimary", ".0", "1"}}, 2000, {}},
          {{},
           0,
           {{"status", "2"}, {"commands", "56"}, {"unsupported", "1"}},
           {},
           {},
           {DecoderMeta(true, true)}}}},
        {"output chip refusing",
         UNIT_MODE_RECEIVER,
         ipActive,
         {{ipmx, 0, {{"status", "2"}}, {}, lengthNine},
          {{}, 2000, {{"status", "1"}, {"errors", "0"}, {"tries", "1"}}, {}, pqPacket, {}, 0},
          {{}, 8000, {{"commands", ""}, {"errors", "1"}, {"tries", "4"}}},
          {{}, 2000, {{"status", "2"}, {"commands", "56"}, {"errors", "0"}}, {}, lengthNine, {}, 1}}},
    };
    for (const HdrCase_t& c : cases)
    {
        // Names the case, and below it the step, in any failure reported from inside Run.
        SCOPED_TRACE(c.what);
        Build(c);
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            SCOPED_TRACE("step " + std::to_string(i));
            Run(c.steps[i]);
        }
        // Needed before the next Build: assigning a new bench there would destroy the old one
        // while the old router still used it.
        TearDown();
    }
}

// The two conversions and the mailbox packet, against values written out by hand.
TEST(HdrControllerConversion, InfoFrameMetadataAndPacket)
{
    const LtCommon::HdrMetaData_t pq = Record(PqInfoFrame());
    EXPECT_TRUE(HdrController::IsHdrInputSource(pq));
    LtCommon::HdrMetaData_t hlg = pq;
    // EOTF 3 is HLG; with all else equal, the record no longer counts as an HDR source.
    hlg.eotf = 3;
    EXPECT_FALSE(HdrController::IsHdrInputSource(hlg));

    // Both orders G, B, R (CTA-861-G and the SEI message); the maximum luminance goes from
    // 1 cd/m2 to the SEI's 0.0001 cd/m2, the minimum is in that unit already.
    const Hdr10Meta_t meta = HdrController::ConvertLtHdrToHdrMeta(pq, true);
    Hdr10Meta_t expected = DecoderMeta(true, true);
    expected.displayPrimaries = {{{8500, 39850}, {6550, 2300}, {35400, 14600}}};
    expected.maxDisplayMasteringLuminance = 1000 * 10000;
    expected.minDisplayMasteringLuminance = 50;
    EXPECT_EQ(meta, expected);
    // With false as the second argument the result is empty even though the record holds valid PQ
    // data.
    EXPECT_EQ(HdrController::ConvertLtHdrToHdrMeta(pq, false), Hdr10Meta_t{});

    // Back: the luminances stay out, the primaries return to their places.
    LtCommon::HdrMetaData_t back = HdrController::ConvertHdrMetaToLtHdr(meta);
    // The comparison covers the whole record, so it also holds the conversion to restoring the PQ
    // EOTF and leaving the checksum 0.
    LtCommon::HdrMetaData_t want = pq;
    want.maxMasteringLuminance = 0;
    want.minMasteringLuminance = 0;
    EXPECT_EQ(back, want);
    // Light levels alone are enough to make an HDR record; the primaries then stay 0.
    const LtCommon::HdrMetaData_t lightOnly = HdrController::ConvertHdrMetaToLtHdr(DecoderMeta(false, true));
    EXPECT_TRUE(HdrController::IsHdrInputSource(lightOnly));
    EXPECT_EQ(lightOnly.maxCll, 1000);
    EXPECT_EQ(lightOnly.primaries[0][0], 0);
    EXPECT_EQ(HdrController::ConvertHdrMetaToLtHdr(Hdr10Meta_t{}), LtCommon::HdrMetaData_t{});

    // Word by word: the checksum is not carried; the last byte leads word 8.
    const std::vector<uint32_t> words = Words(HdrController::BuildPacket(pq));
    // The leading 8 counts the words after it. Leaving out the checksum makes 29 bytes, packed
    // with the first byte highest, so three zero bytes fill the last word. MaxFALL 400 is 0x0190:
    // its low byte 90 ends word 7 and its high byte 01 starts word 8.
    const std::vector<uint32_t> wantWords = {8,          0x87011A02, 0x003421AA, 0x9B9619FC, 0x08488A08,
                                             0x39133D42, 0x40E80332, 0x00E80390, 0x01000000};
    EXPECT_EQ(words, wantWords);

    struct ParseCase_t
    {
        const char* what;
        uint32_t word0;
        bool valid;
    };
    // 0x208 is 8 with bit 9 set and must still be read as length 8, so the parser may not compare
    // the whole word.
    const ParseCase_t parses[] = {{"length 8", 8, true},
                                  {"length 9", 9, false},
                                  {"bit 9 above the length", 0x208, true},
                                  {"length 0", 0, false}};
    for (const ParseCase_t& p : parses)
    {
        SCOPED_TRACE(p.what);
        // Built anew for each case because the next line overwrites the length word.
        XP::CSlice<unsigned> packet = HdrController::BuildPacket(pq);
        packet[0] = p.word0;
        // Filled with other bytes beforehand, so a refused packet must clear the record and not
        // merely leave it alone.
        LtCommon::HdrMetaData_t parsed = Record({1, 2, 3});
        HdrController::ParsePacket(packet, parsed);
        LtCommon::HdrMetaData_t wantParsed{};
        if (p.valid)
        {
            wantParsed = pq;
            // The packet has no checksum, so the parser is expected to calculate it; pq itself
            // holds 0 there.
            wantParsed.checksum = LtCommon::CalculateHdrDataCheckSum(pq);
        }
        EXPECT_EQ(parsed, wantParsed);
    }
}
}  // namespace
