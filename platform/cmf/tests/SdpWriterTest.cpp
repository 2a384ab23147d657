// The SDP writer checked against sdp-transform (an outside parser): for a table of
// descriptions, the names of the ST 2110 codes, ports, payload types, rtpmap, fmtp keys,
// source filters, reference clocks, media clocks and groups are as sdp-transform reads them;
// then the text round-trips through this framework's parser field for field.
#include "cmf/Sdp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cmf/tests/MediaTools.h"
#include "cmf/tests/Printers.h"
#include "cmf/tests/SdpTransform.h"
#include "testing/TempFolder.h"

namespace Cmf
{
namespace Test
{
namespace
{

using Params = std::map<std::string, std::string>;

// One description to write and what an outside reader must find in it. The expectation lists run
// parallel to the media parts, all videos first and then all audios, so each needs video.size() +
// audio.size() elements; the tests index them without a bounds check. The cases fill this struct
// by position, so a new or moved member means changing each initializer.
struct WriterCase_t
{
    const char* name;
    Sdp::SessionInfo_t session;
    bool redundancy;
    std::vector<Sdp::VideoInfo_t> video;
    std::vector<Sdp::AudioInfo_t> audio;
    // What sdp-transform must read of each media description, in the order of the text:
    // fmtp parameters, rtpmap ("codec/rate[/channels]"), ptime and mid.
    std::vector<Params> fmtp;
    // With two videos and two audios, element 2 describes the first audio part. Video has no
    // channel part, as in "raw/90000"; audio does, as in "L24/48000/2".
    std::vector<std::string> rtpmap;
    // An empty string means that no ptime line may be present, which is what the video parts
    // expect.
    std::vector<std::string> ptime;
    std::vector<std::string> mids;
    // Whole group lines in the form "DUP primary secondary"; empty when the description is not
    // redundant.
    std::vector<std::string> groups;
};

// Keeps failure messages to the case name instead of a byte dump of the struct.
void PrintTo(const WriterCase_t& c, std::ostream* os)
{
    *os << c.name;
}

// A complete raw 1080-line record at 60000/1001 frames per second, matching VIDEO_1080P59 below: a
// change to a format field here needs the same change there. Cases overwrite the fields in which
// they differ. An empty ttl leaves the "/ttl" off the connection address.
Sdp::VideoInfo_t Video(const std::string& address, const std::string& ttl, int32_t path)
{
    Sdp::VideoInfo_t v;
    v.port = "5004";
    v.payloadType = "112";
    v.address = address;
    v.ttl = ttl;
    v.sourceAddress = "192.168.1.10";
    v.sampling = Sdp::SAMPLING_YCBCR_422;
    v.depth = "10";
    v.width = "1920";
    v.height = "1080";
    v.exactFrameRate = "60000/1001";
    v.colorimetry = Sdp::COLORIMETRY_BT709;
    v.tcs = Sdp::TCS_SDR;
    v.range = Sdp::RANGE_NARROW;
    v.refClockKind = Sdp::REF_CLOCK_LOCAL_MAC;
    v.refClock = "CA-FE-01-02-03-04";
    v.tp = "2110TPN";
    v.pathIndex = path;
    // A flag without a value; sdp-transform's output shows it as "IPMX" with the value "true",
    // just as for interlace and segmented.
    v.keyword = "IPMX";
    v.measuredPixClock = "148351648";
    v.vTotal = "1125";
    v.hTotal = "2200";
    // The codes of the attribute lines to write, in that order. The parser returns them in the
    // order it meets them, so the round trip checks the order too.
    v.attributes = {0, 1, 2, 3, 4};
    v.packingMode = Sdp::PACKING_MODE_GPM;
    return v;
}

// Only the transport fields of a video record: what a description of another encoding shares.
Sdp::VideoInfo_t Transport(const Sdp::VideoInfo_t& v)
{
    // Starts from a default record, so sampling, size, packing mode and the other raw-video fields
    // stay unset and no such key reaches the fmtp line. The encoding is not copied either; the
    // caller sets it afterwards.
    Sdp::VideoInfo_t t;
    t.port = v.port;
    t.payloadType = v.payloadType;
    t.address = v.address;
    t.ttl = v.ttl;
    t.sourceAddress = v.sourceAddress;
    t.refClockKind = v.refClockKind;
    t.refClock = v.refClock;
    t.pathIndex = v.pathIndex;
    t.attributes = v.attributes;
    return t;
}

// An empty attribute list is allowed and makes the writer use its default order, which AsWritten
// fills in for the comparison.
Sdp::AudioInfo_t Audio(const std::string& address, int32_t path, std::vector<int32_t> attributes)
{
    Sdp::AudioInfo_t a;
    a.port = "5006";
    a.payloadType = "97";
    a.address = address;
    a.ttl = "32";
    a.sourceAddress = "192.168.1.10";
    a.bitDepth = Sdp::AUDIO_BIT_DEPTH_24;
    a.sampleRate = Sdp::AUDIO_SAMPLE_RATE_48000;
    a.channelCount = Sdp::AUDIO_CHANNEL_COUNT_2;
    a.channelOrder = {Sdp::CHANNEL_GROUP_ST};
    a.mediaClockOffset = "0";
    a.packetTime = Sdp::AUDIO_PACKET_TIME_125US;
    a.refClockKind = Sdp::REF_CLOCK_LOCAL_MAC;
    a.refClock = "CA-FE-01-02-03-04";
    a.pathIndex = path;
    a.attributes = std::move(attributes);
    return a;
}

// The fmtp parameters expected for an unchanged Video() record. Maps are compared whole, so a
// surplus key in the text fails just as a missing one does. PM and SSN have no counterpart of the
// same spelling in the record: PM follows from the packing mode, and SSN is supplied by the
// writer.
const Params VIDEO_1080P59 = {{"sampling", "YCbCr-4:2:2"},
                              {"width", "1920"},
                              {"height", "1080"},
                              {"exactframerate", "60000/1001"},
                              {"depth", "10"},
                              {"TCS", "SDR"},
                              {"colorimetry", "BT709"},
                              {"PM", "2110GPM"},
                              {"SSN", "ST2110-20:2017"},
                              {"TP", "2110TPN"},
                              {"RANGE", "NARROW"},
                              {"IPMX", "true"},
                              {"measuredpixclk", "148351648"},
                              {"vtotal", "1125"},
                              {"htotal", "2200"}};

// Position matters to the tests further down: they take the first case for two raw video paths and
// the last for JPEG XS and ancillary data. New cases therefore belong in between.
std::vector<WriterCase_t> WriterCases()
{
    std::vector<WriterCase_t> cases;

    // What a transmitter announces: two video paths, two audio paths, local-MAC clock.
    {
        WriterCase_t c{"Transmitter", {}, false, {}, {}, {}, {}, {}, {}, {}};
        c.session.originUserName = "enc-7";
        c.session.sessionId = "1804289383";
        c.session.sessionVersion = "1";
        c.session.originAddress = "192.168.1.10";
        c.session.sessionName = "username";
        c.video = {Video("239.10.1.1", "32", 0), Video("239.20.1.1", "32", 1)};
        // The first audio gives an order of its own and the second gives none, so both the
        // caller's order and the writer's default are covered.
        c.audio = {Audio("239.10.1.2", 0, {1, 2, 5, 3, 4, 0}), Audio("239.20.1.2", 1, {})};
        c.fmtp = {VIDEO_1080P59,
                  VIDEO_1080P59,
                  {{"channel-order", "SMPTE2110.(ST)"}},
                  {{"channel-order", "SMPTE2110.(ST)"}}};
        c.rtpmap = {"raw/90000", "raw/90000", "L24/48000/2", "L24/48000/2"};
        c.ptime = {"", "", "0.125", "0.125"};
        // The number at the end counts the parts that share a path across video and audio
        // together: the first audio on path 0 is the second "primary" in the text and becomes
        // "primary2". The first of each has no number.
        c.mids = {"primary", "secondary", "primary2", "secondary2"};
        cases.push_back(c);
    }
    // Interlaced RGB to a unicast address with a PTP clock; other codes and an attribute order of
    // the caller's; session information, bandwidth and attributes.
    {
        WriterCase_t c{"UnicastPtpInterlaced", {}, false, {}, {}, {}, {}, {}, {}, {}};
        c.session.sessionId = "42";
        c.session.originAddress = "192.168.1.10";
        c.session.sessionVersion = "3";
        c.session.originAddress = "10.0.0.2";
        c.session.sessionName = "Studio B";
        c.session.sessionInformation = "Camera 3";
        c.session.bandwidthKbps = 150000;
        // The sdp-transform test does not look at these; the session comparison in the round trip
        // covers them.
        c.session.attributes = {"recvonly", "tool:quorvale"};
        Sdp::VideoInfo_t v = Video("10.0.0.5", "", 0);
        v.port = "20000";
        v.payloadType = "98";
        v.sourceAddress = "10.0.0.2";
        v.sampling = Sdp::SAMPLING_RGB;
        v.depth = "12";
        v.exactFrameRate = "25";
        v.colorimetry = Sdp::COLORIMETRY_BT2020;
        v.tcs = Sdp::TCS_PQ;
        v.range = Sdp::RANGE_FULL;
        v.refClockKind = Sdp::REF_CLOCK_PTP;
        v.refClock = "IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0";
        // Written behind the clock with a colon, so the whole clock text ends in ":127". The audio
        // record below sets no domain, and its text ends in "traceable".
        v.refClockDomain = "127";
        v.interlace = "interlace";
        v.tp = "2110TPW";
        v.par = "12:11";
        // Clearing these four fields removes their keys from the fmtp line, so the expected map
        // below has no IPMX, measuredpixclk, vtotal or htotal.
        v.keyword = "";
        v.measuredPixClock = "";
        v.vTotal = "";
        v.hTotal = "";
        v.attributes = {2, 1, 0, 4, 3};
        v.packingMode = Sdp::PACKING_MODE_BPM;
        Sdp::AudioInfo_t a = Audio("10.0.0.6", 0, {0, 1, 2, 5, 3, 4});
        a.ttl = "";
        a.bitDepth = Sdp::AUDIO_BIT_DEPTH_16;
        a.sampleRate = Sdp::AUDIO_SAMPLE_RATE_44100;
        a.channelCount = Sdp::AUDIO_CHANNEL_COUNT_8;
        // The group 71 stands for eight channels and so agrees with the channel count above.
        a.channelOrder = {Sdp::CHANNEL_GROUP_71};
        a.mediaClockOffset = "1234";
        a.packetTime = Sdp::AUDIO_PACKET_TIME_1MS;
        a.refClockKind = Sdp::REF_CLOCK_PTP;
        a.refClock = "IEEE1588-2008:traceable";
        c.video = {v};
        c.audio = {a};
        c.fmtp = {{{"sampling", "RGB"},
                   {"width", "1920"},
                   {"height", "1080"},
                   {"exactframerate", "25"},
                   {"depth", "12"},
                   {"TCS", "PQ"},
                   {"colorimetry", "BT2020"},
                   {"PM", "2110BPM"},
                   {"SSN", "ST2110-20:2017"},
                   {"TP", "2110TPW"},
                   {"interlace", "true"},
                   {"RANGE", "FULL"},
                   {"PAR", "12:11"}},
                  {{"channel-order", "SMPTE2110.(71)"}}};
        c.rtpmap = {"raw/90000", "L16/44100/8"};
        // One millisecond is written as a plain "1", while fractions carry three decimals, as in
        // "0.125" and "0.250".
        c.ptime = {"", "1"};
        c.mids = {"primary", "primary2"};
        cases.push_back(c);
    }
    // Segmented frames over IPv6, two redundant pairs grouped.
    {
        WriterCase_t c{"RedundantIp6Segmented", {}, true, {}, {}, {}, {}, {}, {}, {}};
        // 1 selects IP6 in the origin line; the test below expects "6" for this value and "4" for
        // others.
        c.session.originAddressType = 1;
        c.session.originAddress = "2001:db8::2";
        c.session.sessionId = "7";
        // No ttl is given because SDP has no TTL part in IPv6 connection addresses.
        Sdp::VideoInfo_t v = Video("ff0e::10", "", 0);
        v.sourceAddress = "2001:db8::2";
        v.sampling = Sdp::SAMPLING_YCBCR_420;
        v.depth = "8";
        v.width = "1280";
        v.height = "720";
        v.exactFrameRate = "50";
        v.colorimetry = Sdp::COLORIMETRY_BT601;
        v.tcs = Sdp::TCS_HLG;
        v.interlace = "interlace";
        // Segmented frames carry both flags: the segmented flag goes together with interlace, the
        // pair that GetInterlace and GetSegmented also give for such a picture.
        v.segmented = "segmented";
        v.tp = "2110TPNL";
        v.measuredPixClock = "74250000";
        v.vTotal = "750";
        v.hTotal = "1980";
        // The second path carries the same picture, so it is copied after all format fields are
        // set; only the address and the path differ.
        Sdp::VideoInfo_t v2 = v;
        v2.address = "ff0e::11";
        v2.pathIndex = 1;
        Sdp::AudioInfo_t a = Audio("ff0e::12", 0, {0, 1, 2, 5, 3, 4});
        a.ttl = "";
        a.sourceAddress = "2001:db8::2";
        a.sampleRate = Sdp::AUDIO_SAMPLE_RATE_96000;
        a.channelCount = Sdp::AUDIO_CHANNEL_COUNT_4;
        // Two mono groups and one stereo group make 1 + 1 + 2 = 4 channels, the count set above.
        a.channelOrder = {Sdp::CHANNEL_GROUP_M, Sdp::CHANNEL_GROUP_M, Sdp::CHANNEL_GROUP_ST};
        a.packetTime = Sdp::AUDIO_PACKET_TIME_250US;
        Sdp::AudioInfo_t a2 = a;
        a2.address = "ff0e::13";
        a2.pathIndex = 1;
        c.video = {v, v2};
        c.audio = {a, a2};
        const Params video = {
            {"sampling", "YCbCr-4:2:0"}, {"width", "1280"},     {"height", "720"},
            {"exactframerate", "50"},    {"depth", "8"},        {"TCS", "HLG"},
            {"colorimetry", "BT601"},    {"PM", "2110GPM"},     {"SSN", "ST2110-20:2017"},
            {"TP", "2110TPNL"},          {"interlace", "true"}, {"segmented", "true"},
            {"RANGE", "NARROW"},         {"IPMX", "true"},      {"measuredpixclk", "74250000"},
            {"vtotal", "750"},           {"htotal", "1980"}};
        const Params audio = {{"channel-order", "SMPTE2110.(M,M,ST)"}};
        c.fmtp = {video, video, audio, audio};
        c.rtpmap = {"raw/90000", "raw/90000", "L24/96000/4", "L24/96000/4"};
        c.ptime = {"", "", "0.250", "0.250"};
        c.mids = {"primary", "secondary", "primary2", "secondary2"};
        // One group for each pair, holding the mid tags of its two paths. They must match the tags
        // above, as the tags are what ties a media part to its group.
        c.groups = {"DUP primary secondary", "DUP primary2 secondary2"};
        cases.push_back(c);
    }
    // H.265 on two paths: rtpmap only, as fragmentation units need no parameter (no fmtp line).
    {
        WriterCase_t c{"H265Redundant", {}, true, {}, {}, {}, {}, {}, {}, {}};
        c.session.sessionId = "43";
        c.session.originAddress = "192.168.1.10";
        Sdp::VideoInfo_t h265 = Transport(Video("239.10.1.5", "32", 0));
        h265.encoding = Sdp::VIDEO_ENCODING_H265;
        h265.payloadType = "99";
        // ATTRIBUTE_FMTP is left out here, which together with the empty maps below makes the test
        // expect zero fmtp lines.
        h265.attributes = {Sdp::ATTRIBUTE_SOURCE_FILTER, Sdp::ATTRIBUTE_RTPMAP, Sdp::ATTRIBUTE_TS_REFCLK,
                           Sdp::ATTRIBUTE_MEDIACLK};
        Sdp::VideoInfo_t second = h265;
        second.address = "239.10.2.5";
        second.pathIndex = 1;
        c.video = {h265, second};
        c.fmtp = {{}, {}};
        c.rtpmap = {"H265/90000", "H265/90000"};
        c.ptime = {"", ""};
        c.mids = {"primary", "secondary"};
        c.groups = {"DUP primary secondary"};
        cases.push_back(c);
    }
    // The compressed encodings and ancillary data beside PCM with a 1 ms packet time: JPEG XS with
    // its bandwidth line, H.264 with base64 parameter sets (which hold '='), two DID_SDID entries.
    {
        WriterCase_t c{"JpegXsH264Ancillary", {}, false, {}, {}, {}, {}, {}, {}, {}};
        c.session.sessionId = "42";
        c.session.originAddress = "192.168.1.10";
        // Built from Video() and not from Transport(), since JPEG XS keeps the picture parameters
        // such as sampling and size beside its own.
        Sdp::VideoInfo_t jxsv = Video("239.10.1.1", "32", 0);
        jxsv.encoding = Sdp::VIDEO_ENCODING_JXSV;
        // With -1 no PM key is written; it is erased from the expected map as well.
        jxsv.packingMode = -1;
        jxsv.packetMode = "0";
        jxsv.profile = "High444.12";
        jxsv.level = "2k-1";
        jxsv.sublevel = "Sublev3bpp";
        jxsv.bandwidthKbps = 150000;
        Sdp::VideoInfo_t h264 = Transport(Video("239.10.1.3", "16", 0));
        h264.encoding = Sdp::VIDEO_ENCODING_H264;
        h264.payloadType = "96";
        h264.profileLevelId = "42e01f";
        h264.packetizationMode = "1";
        h264.spropParameterSets = "Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==";
        Sdp::VideoInfo_t anc = Transport(Video("239.10.1.4", "32", 0));
        anc.encoding = Sdp::VIDEO_ENCODING_SMPTE291;
        anc.payloadType = "100";
        // Held without braces; the writer adds them, and the parser takes them off again.
        anc.didSdid = {"0x61,0x02", "0x41,0x05"};
        anc.vpidCode = "132";
        Sdp::AudioInfo_t a = Audio("239.10.1.2", 0, {});
        a.packetTime = Sdp::AUDIO_PACKET_TIME_1MS;
        c.video = {jxsv, h264, anc};
        c.audio = {a};
        // Derived from the raw parameters: PM goes, SSN names ST 2110-22, and four JPEG XS keys
        // are added. SSN is set through operator[] because insert() would leave the value of an
        // existing key as it is.
        Params jxsvParams = VIDEO_1080P59;
        jxsvParams.erase("PM");
        jxsvParams["SSN"] = "ST2110-22:2022";
        jxsvParams.insert(
            {{"packetmode", "0"}, {"profile", "High444.12"}, {"level", "2k-1"}, {"sublevel", "Sublev3bpp"}});
        c.fmtp = {jxsvParams,
                  {{"profile-level-id", "42e01f"},
                   {"packetization-mode", "1"},
                   {"sprop-parameter-sets", "Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg=="}},
                  // sdp-transform keeps the last of a repeated key; the text holds both (below).
                  {{"DID_SDID", "{0x41,0x05}"}, {"VPID_Code", "132"}},
                  {{"channel-order", "SMPTE2110.(ST)"}}};
        c.rtpmap = {"jxsv/90000", "H264/90000", "smpte291/90000", "L24/48000/2"};
        c.ptime = {"", "", "", "1"};
        // All four parts are on path 0, so each one takes the next number after "primary".
        c.mids = {"primary", "primary2", "primary3", "primary4"};
        cases.push_back(c);
    }
    return cases;
}

// Videos are added before audios, the order in which the expectation lists are indexed. Both test
// suites and the text tests below get their descriptions through this function.
Sdp Build(const WriterCase_t& c)
{
    Sdp sdp(c.session);
    sdp.SetRedundancy(c.redundancy);
    for (const Sdp::VideoInfo_t& v : c.video)
    {
        sdp.AddVideoInfo(v);
    }
    for (const Sdp::AudioInfo_t& a : c.audio)
    {
        sdp.AddAudioInfo(a);
    }
    return sdp;
}

// A record as the parser reads it back: the writer's documented defaults filled in.
Sdp::AudioInfo_t AsWritten(Sdp::AudioInfo_t a)
{
    // Only an empty list is replaced. Comparing the unfilled record would fail, because the parser
    // lists the attributes it really finds in the text.
    if (a.attributes.empty())
    {
        a.attributes = {0, 1, 2, 5, 3, 4};
    }
    return a;
}

class SdpWriterTest : public ::testing::TestWithParam<WriterCase_t>
{
};

// Compares the written text with the case through an outside parser, so an error that writer and
// parser have in common cannot hide here as it could in a round trip.
TEST_P(SdpWriterTest, SdpTransformReadsWhatWasWritten)
{
    const WriterCase_t& c = GetParam();
    const std::string text = Build(c).GetMessage();
    // A path that is absent reads as "(none)", so a missing line fails the comparisons below with
    // a readable value. Where absence is allowed, Has() is asked first.
    const SdpTransform j(text);

    EXPECT_EQ(j["version"], "0");
    EXPECT_EQ(j["origin.username"], c.session.originUserName);
    EXPECT_EQ(j["origin.sessionId"], c.session.sessionId);
    EXPECT_EQ(j["origin.sessionVersion"], c.session.sessionVersion);
    EXPECT_EQ(j["origin.ipVer"], c.session.originAddressType == 1 ? "6" : "4");
    EXPECT_EQ(j["origin.address"], c.session.originAddress);
    EXPECT_EQ(j["name"], c.session.sessionName);
    // An empty session information must leave no i= line, and so absence is treated as the empty
    // string.
    EXPECT_EQ(j.Has("description") ? j["description"] : "", c.session.sessionInformation);
    EXPECT_EQ(j["timing.start"], c.session.startTime);
    EXPECT_EQ(j["timing.stop"], c.session.stopTime);
    // A negative bandwidth means that none was set.
    if (c.session.bandwidthKbps >= 0)
    {
        EXPECT_EQ(j["bandwidth.0.type"], "AS");
        EXPECT_EQ(j["bandwidth.0.limit"], std::to_string(c.session.bandwidthKbps));
    }
    std::vector<std::string> groups;
    for (size_t g = 0; g < j.Count("groups"); ++g)
    {
        const std::string group = "groups." + std::to_string(g) + ".";
        // sdp-transform gives the tags of a group as one text with spaces, so type and tags join
        // into "DUP primary secondary".
        groups.push_back(j[group + "type"] + " " + j[group + "mids"]);
    }
    EXPECT_EQ(groups, c.groups);

    // Must end the test on a mismatch, since the loop reads the case's lists by media index.
    ASSERT_EQ(j.Count("media"), c.video.size() + c.audio.size()) << text;
    for (size_t i = 0; i < c.video.size() + c.audio.size(); ++i)
    {
        SCOPED_TRACE(i);
        const std::string m = "media." + std::to_string(i) + ".";
        const bool video = i < c.video.size();
        // The fields both kinds share.
        const Sdp::VideoInfo_t* v = video ? &c.video[i] : nullptr;
        // Audio indexes start again behind the videos: with two videos, i = 3 is audio 1. Exactly
        // one of the two pointers is set, and each choice below follows the same flag.
        const Sdp::AudioInfo_t* a = video ? nullptr : &c.audio[i - c.video.size()];
        const std::string& port = video ? v->port : a->port;
        const std::string& pt = video ? v->payloadType : a->payloadType;
        const std::string& address = video ? v->address : a->address;
        const std::string& ttl = video ? v->ttl : a->ttl;
        const std::string& source = video ? v->sourceAddress : a->sourceAddress;
        // The IP version is told from the address text; a colon occurs only in IPv6 addresses.
        const bool ip6 = address.find(':') != std::string::npos;

        EXPECT_EQ(j[m + "type"], video ? "video" : "audio");
        EXPECT_EQ(j[m + "port"], port);
        EXPECT_EQ(j[m + "payloads"], pt);
        EXPECT_EQ(j[m + "connection.version"], ip6 ? "6" : "4");
        EXPECT_EQ(j[m + "connection.ip"], ttl.empty() ? address : address + "/" + ttl);
        const int32_t bandwidth = video ? v->bandwidthKbps : -1;
        // A missing bandwidth line is mapped to "-1", the record's value for none. Audio parts
        // must not have one.
        EXPECT_EQ(j.Has(m + "bandwidth.0.limit") ? j[m + "bandwidth.0.limit"] : "-1",
                  std::to_string(bandwidth));
        EXPECT_EQ(j[m + "sourceFilter.filterMode"], "incl");
        EXPECT_EQ(j[m + "sourceFilter.addressTypes"], ip6 ? "IP6" : "IP4");
        EXPECT_EQ(j[m + "sourceFilter.destAddress"], address);
        EXPECT_EQ(j[m + "sourceFilter.srcList"], source);
        ASSERT_EQ(j.Count(m + "rtp"), 1u);
        EXPECT_EQ(j[m + "rtp.0.payload"], pt);
        std::string rtpmap = j[m + "rtp.0.codec"] + "/" + j[m + "rtp.0.rate"];
        // For audio the third rtpmap part is the channel count; sdp-transform calls it "encoding"
        // and leaves it out when the text has none.
        if (j.Has(m + "rtp.0.encoding"))
        {
            rtpmap += "/" + j[m + "rtp.0.encoding"];
        }
        EXPECT_EQ(rtpmap, c.rtpmap[i]);
        ASSERT_EQ(j.Count(m + "fmtp"), c.fmtp[i].empty() ? 0u : 1u);
        if (!c.fmtp[i].empty())
        {
            EXPECT_EQ(j[m + "fmtp.0.payload"], pt);
            // Compares the complete set of keys, so a parameter written without being asked for is
            // caught.
            EXPECT_EQ(j.Under(m + "fmtp.0.params"), c.fmtp[i]);
        }
        EXPECT_EQ(j.Has(m + "ptime") ? j[m + "ptime"] : "", c.ptime[i]);
        const int32_t clockKind = video ? v->refClockKind : a->refClockKind;
        const std::string& clock = video ? v->refClock : a->refClock;
        const std::string& domain = video ? v->refClockDomain : a->refClockDomain;
        ASSERT_EQ(j.Count(m + "tsRefClocks"), 1u);
        EXPECT_EQ(j[m + "tsRefClocks.0.clksrc"], clockKind == Sdp::REF_CLOCK_PTP ? "ptp" : "localmac");
        EXPECT_EQ(j[m + "tsRefClocks.0.clksrcExt"], domain.empty() ? clock : clock + ":" + domain);
        EXPECT_EQ(j[m + "mediaClk.mediaClockName"], "direct");
        // Video is expected to announce a zero offset, while audio announces the one in its
        // record.
        EXPECT_EQ(j[m + "mediaClk.mediaClockValue"], video ? "0" : a->mediaClockOffset);
        EXPECT_EQ(j[m + "mid"], c.mids[i]);
        // sdp-transform collects the lines it cannot make sense of under "invalid", so this must
        // be empty for each part.
        EXPECT_TRUE(j.Under(m + "invalid").empty()) << text;
    }
}

// The records are compared whole, so a field that the writer omits or the parser misreads shows up
// even if no other check names it.
TEST_P(SdpWriterTest, ParserReadsBackEveryField)
{
    const WriterCase_t& c = GetParam();
    Sdp parsed;
    ASSERT_TRUE(parsed.SetMessage(Build(c).GetMessage()));
    EXPECT_EQ(parsed.GetSessionInfo(), c.session);
    EXPECT_EQ(parsed.GetRedundancy(), c.redundancy);
    // Compared without a helper, because each video record in the table lists its attributes
    // explicitly; a record with an empty list would need a counterpart of AsWritten.
    EXPECT_EQ(parsed.GetVideoInfo(), c.video);
    ASSERT_EQ(parsed.GetAudioInfo().size(), c.audio.size());
    for (size_t i = 0; i < c.audio.size(); ++i)
    {
        EXPECT_EQ(parsed.GetAudioInfo()[i], AsWritten(c.audio[i]));
    }
    // The video and audio texts each carry the session part and only their own media.
    Sdp video, audio;
    ASSERT_TRUE(video.SetMessage(Build(c).GetVideoMessage()));
    ASSERT_TRUE(audio.SetMessage(Build(c).GetAudioMessage()));
    EXPECT_EQ(video.GetSessionInfo(), c.session);
    EXPECT_EQ(video.GetVideoInfo(), c.video);
    EXPECT_TRUE(video.GetAudioInfo().empty());
    EXPECT_EQ(audio.GetSessionInfo(), c.session);
    EXPECT_TRUE(audio.GetVideoInfo().empty());
    EXPECT_EQ(audio.GetAudioInfo().size(), c.audio.size());
}

// The case names serve as test name suffixes and must be unique, with letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Descriptions, SdpWriterTest, ::testing::ValuesIn(WriterCases()),
                         [](const ::testing::TestParamInfo<WriterCase_t>& info)
                         { return std::string(info.param.name); });

// A reader may edit the raw-video text as the transmitter's file step once did: a bandwidth line
// in front of each source-filter line, "raw" to "jxsv", the format signalling to ST 2110-22. The
// edited text is still well-formed SDP in RFC 4566 order (b= directly after c=).
TEST(SdpVideoTextTest, CarriesTheTokensTheFileStepEdits)
{
    const std::string text = Build(WriterCases()[0]).GetVideoMessage();
    std::string edited;
    size_t from = 0;
    // Each round copies the text up to the next source-filter line and adds the bandwidth line. As
    // from then points at that source-filter line, the next round, or the append after the loop,
    // copies it unchanged.
    for (size_t at = text.find("a=source-filter:"); at != std::string::npos;
         at = text.find("a=source-filter:", at + 1))
    {
        edited += text.substr(from, at - from) + "b=AS:150000\r\n";
        from = at;
    }
    edited += text.substr(from);
    auto replaceAll = [](std::string s, const std::string& what, const std::string& with)
    {
        // The search goes on behind the inserted text, so a replacement that contained the
        // searched text would not be replaced again.
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        {
            s.replace(at, what.size(), with);
        }
        return s;
    };
    // This relies on "raw" standing only in the rtpmap lines of this case, and on a semicolon
    // right behind the SSN value. A session name with "raw" in it would be changed too.
    edited = replaceAll(replaceAll(edited, "raw", "jxsv"), "SSN=ST2110-20:2017;", "SSN=ST2110-22:2022;");
    // Fails if none of the edits found its text. The checks on each media part below then show
    // that the separate replacements took effect in both.
    ASSERT_NE(edited, text);
    EXPECT_NE(edited.find("\r\nc=IN IP4 239.10.1.1/32\r\nb=AS:150000\r\na=source-filter:"), std::string::npos)
        << edited;

    const SdpTransform j(edited);
    ASSERT_EQ(j.Count("media"), 2u);
    for (const std::string m : {"media.0.", "media.1."})
    {
        EXPECT_EQ(j[m + "bandwidth.0.type"], "AS");
        EXPECT_EQ(j[m + "bandwidth.0.limit"], "150000");
        EXPECT_EQ(j[m + "rtp.0.codec"], "jxsv");
        EXPECT_EQ(j[m + "fmtp.0.params.SSN"], "ST2110-22:2022");
    }
}

// What sdp-transform's map of fmtp keys hides: the ancillary fmtp keeps both DID_SDID entries in
// order; and the JPEG XS bandwidth line stands between c= and the source filter.
TEST(SdpVideoTextTest, AncillaryEntriesAndBandwidthLineInPlace)
{
    // Uses the last case of the table, whose first video is JPEG XS with a bandwidth and whose
    // third is the ancillary data.
    const std::string text = Build(WriterCases().back()).GetMessage();
    EXPECT_NE(text.find("\r\nc=IN IP4 239.10.1.1/32\r\nb=AS:150000\r\na=source-filter:"), std::string::npos)
        << text;
    const SdpTransform j(text);
    // The config value is the unparsed parameter text, so the separators are fixed here as well: a
    // semicolon and a space between parameters, and a semicolon after the last.
    EXPECT_EQ(j["media.2.fmtp.0.config"], "DID_SDID={0x61,0x02}; DID_SDID={0x41,0x05}; VPID_Code=132;");
}

// Text from outside (a host name, a clock text) cannot add lines: line breaks in fields are
// dropped, so the description keeps its lines.
TEST(SdpVideoTextTest, FieldsCannotBreakLines)
{
    WriterCase_t c = WriterCases()[0];
    c.session.originUserName = "evil\r\nm=audio 9 RTP/AVP 0";
    c.session.sessionName = "name\nc=IN IP4 1.2.3.4";
    c.video[0].refClock = "CA-FE\r\na=x-injected";
    c.audio[0].port = "5006\r\nm=application 9 TCP x";
    const std::string text = Build(c).GetMessage();
    // The real audio parts use port 5006, so port 9 at the start of a line could only come from
    // the user name field.
    EXPECT_EQ(text.find("\r\nm=audio 9"), std::string::npos);
    EXPECT_EQ(text.find("\na=x-injected"), std::string::npos);
    EXPECT_EQ(text.find("\nm=application"), std::string::npos);
    // Only CRLF line ends, each line one SDP field.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    {
        // Guards the read of the preceding character when the text starts with a line feed.
        ASSERT_GT(at, 0u);
        EXPECT_EQ(text[at - 1], '\r');
        if (at + 1 < text.size())
        {
            // A line must be one type letter and '='. The index is in bounds whenever a character
            // follows the line feed: at worst it equals the size, where std::string gives a NUL
            // and the check simply fails.
            EXPECT_EQ(text[at + 2], '=') << text.substr(at + 1, 20);
        }
    }
    // Still the two videos and two audios of the case; a field that opened a media line of its own
    // would raise the count.
    EXPECT_EQ(SdpTransform(text).Count("media"), 4u);
}

// The codes of plain numbers, the listed ones and their neighbours.
TEST(SdpAudioCodeTest, CodesOfPlainNumbers)
{
    EXPECT_EQ(Sdp::ChannelCountOf(1), Sdp::AUDIO_CHANNEL_COUNT_1);
    EXPECT_EQ(Sdp::ChannelCountOf(16), Sdp::AUDIO_CHANNEL_COUNT_16);
    EXPECT_EQ(Sdp::ChannelCountOf(64), Sdp::AUDIO_CHANNEL_COUNT_64);
    // Channel counts outside the list give the UNKNOWN code, whereas rates and packet times
    // outside theirs give -1, so callers must test for different values.
    EXPECT_EQ(Sdp::ChannelCountOf(0), Sdp::AUDIO_CHANNEL_COUNT_UNKNOWN);
    EXPECT_EQ(Sdp::ChannelCountOf(3), Sdp::AUDIO_CHANNEL_COUNT_UNKNOWN);
    EXPECT_EQ(Sdp::SampleRateOf(48000), Sdp::AUDIO_SAMPLE_RATE_48000);
    EXPECT_EQ(Sdp::SampleRateOf(96000), Sdp::AUDIO_SAMPLE_RATE_96000);
    EXPECT_EQ(Sdp::SampleRateOf(32000), -1);
    // The argument is in microseconds: 125 is the 0.125 ms that the writer puts into ptime, and
    // 1000 is 1 ms.
    EXPECT_EQ(Sdp::PacketTimeOf(125), Sdp::AUDIO_PACKET_TIME_125US);
    EXPECT_EQ(Sdp::PacketTimeOf(1000), Sdp::AUDIO_PACKET_TIME_1MS);
    EXPECT_EQ(Sdp::PacketTimeOf(333), Sdp::AUDIO_PACKET_TIME_333US);
    EXPECT_EQ(Sdp::PacketTimeOf(500), -1);
}

// The text helpers of a picture format.
TEST(SdpPictureTextTest, FrameRateInterlaceAndSegmented)
{
    struct Row_t
    {
        uint64_t num, den;
        PictureInfo_t::ScanType_e scan;
        const char* rate;
        const char* interlace;
        const char* segmented;
    };
    // A rate is reduced to a whole number where it divides evenly, so 30000/1000 gives "30", while
    // 60000/1001 stays a fraction. A zero numerator or denominator gives an empty text, and an
    // unknown scan type is treated like progressive, with neither flag.
    const Row_t rows[] = {
        {60000, 1001, PictureInfo_t::SCAN_TYPE_PROGRESSIVE, "60000/1001", "", ""},
        {30000, 1000, PictureInfo_t::SCAN_TYPE_INTERLACED, "30", "interlace", ""},
        {50, 1, PictureInfo_t::SCAN_TYPE_PROGRESSIVE_SEGMENTED, "50", "interlace", "segmented"},
        {24000, 1001, PictureInfo_t::SCAN_TYPE_UNKNOWN, "24000/1001", "", ""},
        {0, 1, PictureInfo_t::SCAN_TYPE_PROGRESSIVE, "", "", ""},
        {25, 0, PictureInfo_t::SCAN_TYPE_PROGRESSIVE, "", "", ""},
    };
    for (const Row_t& row : rows)
    {
        PictureInfo_t picture;
        picture.frameRateNum = row.num;
        picture.frameRateDen = row.den;
        picture.scanType = row.scan;
        EXPECT_EQ(Sdp::TranslateFrameRate(picture), row.rate) << row.num << "/" << row.den;
        EXPECT_EQ(Sdp::GetInterlace(picture), row.interlace) << row.scan;
        EXPECT_EQ(Sdp::GetSegmented(picture), row.segmented) << row.scan;
    }
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
