/*
 * Builds a fixed set of records for one sample unit and feeds them to a configurator, so different
 * users start from the same node state. SampleLeg and SampleRecord fill what the senders and
 * receivers have in common, and the public methods add what is special to each kind. Load then
 * hands everything over, the configuration first and the PTP status last. Nothing is shared
 * between calls: each one returns a fresh value, which a test can alter and pass back as a
 * modification.
 */
#include "nmos/tests/NmosSampleRecords.h"

#include <string>

namespace Nmos
{

namespace
{

ConnectionConfig_t SampleLeg(const char* address, uint16_t port)
{
    ConnectionConfig_t leg;
    leg.ipAddress = XP::CIpAddress(address);
    leg.port = port;
    leg.payloadType = 112;
    leg.pathPort = 8000;
    return leg;
}

// A record of the sample device with its name and primary leg on eth0.
template <class Record>
Record SampleRecord(const std::string& name, const char* address, uint16_t port)
{
    // Record can be any type with these four members. Members not set here keep the type's own
    // defaults, so a record has no secondary leg unless its caller adds one.
    Record record;
    record.deviceName = "QV-RLT-4-1234";
    record.name = name;
    record.primary = SampleLeg(address, port);
    record.primaryInterface = "eth0";
    return record;
}

}  // namespace

// Must give the same result for the same port: the fuzz target derives the node id from a second
// call and expects it to match the node loaded earlier.
GeneralConfig_t NmosSampleRecords::Config(uint16_t httpPort)
{
    GeneralConfig_t config;
    config.name = "QV-RLT-4-1234";
    config.label = "QV-RLT-4-1234";
    config.httpPort = httpPort;
    config.nicName = "eth0";
    GeneralConfig_t::EthNic_t eth0;
    eth0.name = "eth0";
    eth0.alias = "Media 1";
    eth0.macAddress.SetMacInt(0x001b21000002ULL);
    eth0.ipAddress = XP::CIpAddress("127.0.0.1");
    // Copied from eth0 and then overwritten member by member; a member added to eth0 above carries
    // over to eth1 unless it is reset here too.
    GeneralConfig_t::EthNic_t eth1 = eth0;
    eth1.name = "eth1";
    eth1.alias = "Media 2";
    eth1.macAddress.SetMacInt(0x001b21000001ULL);
    eth1.ipAddress = XP::CIpAddress("0.0.0.0");
    config.nics = {eth0, eth1};
    config.clocks = {{"clk0", 1}, {"clk1", 0}};
    return config;
}

// The name has to equal the deviceName in the sender, receiver, input and output records.
Device_t NmosSampleRecords::Device()
{
    Device_t device;
    device.name = "QV-RLT-4-1234";
    device.label = "QV-RLT-4-1234";
    device.tags = {{"urn:x-quorvale:unitMode", {"transmitter"}}, {"urn:x-quorvale:serial", {"1234"}}};
    return device;
}

// The instance becomes the name's suffix: ".1" gives "Video_sender.1", the name from which the
// tests compute the resource id. Both instances use the same addresses and ports.
VideoSender_t NmosSampleRecords::VideoSender(const char* instance)
{
    auto sender = SampleRecord<VideoSender_t>(std::string("Video_sender") + instance, "239.10.0.1", 5004);
    sender.frameRateIndex = 6;
    sender.colorimetry = 2;
    sender.encoding = 4;
    sender.bitrateKbps = 800000;
    sender.profile = "High444.12";
    sender.level = "1k-1";
    sender.sublevel = "Sublev3bpp";
    sender.secondary = SampleLeg("239.20.0.1", 5004);
    sender.secondaryInterface = "eth1";
    // The literals join into one JSON array holding a single set. The IS-11 tests depend on these
    // values: width 3840 is accepted, while 999 or video/raw is refused with 422.
    sender.constraintSets = R"([{"urn:x-nmos:cap:format:media_type":{"enum":["video/jxsv"]},)"
                            R"("urn:x-nmos:cap:format:frame_width":{"enum":[1280,1920,3840]},)"
                            R"("urn:x-nmos:cap:format:frame_height":{"enum":[720,1080,2160]}}])";
    sender.tags = {{"urn:x-quorvale:streamName", {std::string("Video") + instance}}};
    return sender;
}

AudioSender_t NmosSampleRecords::AudioSender(const char* instance)
{
    auto sender = SampleRecord<AudioSender_t>(std::string("Audio_sender") + instance, "239.10.0.2", 5006);
    sender.channelCount = 2;
    return sender;
}

// A unicast destination, unlike the multicast groups of the video and audio senders.
AncSender_t NmosSampleRecords::AncSender(const char* instance)
{
    return SampleRecord<AncSender_t>(std::string("Anc_sender") + instance, "10.0.0.9", 5008);
}

Input_t NmosSampleRecords::Input()
{
    Input_t input;
    input.deviceName = "QV-RLT-4-1234";
    input.rowKey = ".1";
    input.name = "HDMI_Input.1";
    input.label = "HDMI Input .1";
    input.connected = true;
    input.flag3 = true;
    input.signalState = "signal_present";
    return input;
}

Output_t NmosSampleRecords::Output()
{
    Output_t output;
    output.deviceName = "QV-RLT-4-1234";
    output.name = "HDMI_Output.1";
    output.label = "HDMI Output .1";
    output.flag2 = true;
    output.properties = {{"edid_file_path", {"/var/config/edid/copy/"}}};
    return output;
}

void NmosSampleRecords::Load(NmosConfigurator& node, uint16_t httpPort)
{
    node.SetGeneralConfig(Config(httpPort));
    node.UpdateDevice(UPDATE_ADD, Device(), false);
    for (const char* instance : {".1", ".2"})
    {
        node.UpdateVideoSender(UPDATE_ADD, VideoSender(instance), false, false);
        node.UpdateAudioSender(UPDATE_ADD, AudioSender(instance), false, false);
        node.UpdateAncSender(UPDATE_ADD, AncSender(instance), false);
    }
    node.UpdateVideoReceiver(
        UPDATE_ADD, SampleRecord<VideoReceiver_t>("Video_receiver.1", "239.30.0.1", 5004), false, false);
    node.UpdateAudioReceiver(
        UPDATE_ADD, SampleRecord<AudioReceiver_t>("Audio_receiver.1", "239.30.0.2", 5006), false, false);
    node.UpdateAncReceiver(UPDATE_ADD, SampleRecord<AncReceiver_t>("Anc_receiver.1", "192.168.0.10", 5008),
                           false);
    node.UpdateIs11Input(UPDATE_ADD, Input());
    node.UpdateIs11Output(UPDATE_ADD, Output());
    // The change-counter test sets an identity ending in 02, so its first status differs from this
    // one.
    node.SetPtpStatus({true, "00-1B-21-FF-FE-00-00-01"});
}

}  // namespace Nmos
