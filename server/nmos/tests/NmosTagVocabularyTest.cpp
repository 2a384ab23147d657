// The node's tag vocabulary: which tags exist in which group, which variable feeds each in each
// unit mode, and that reading the tables never changes them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "nmos/NmosSubsystemController.h"

namespace
{

using C = NmosSubsystemController;

// Checks the tables as a whole first (sizes, key order, both modes present) and then single rows
// through the lookup functions. Adding or removing a tag or a register entry means updating each
// count below that it touches.
TEST(NmosTagVocabularyTest, GroupsKeysAndFeedingVariables)
{
    // Both maps are copied, not referenced: the last two checks compare the live static maps with
    // these copies, and a reference would compare each map with itself and miss an inserted entry.
    const C::TagsKeyMap_t names = C::m_TagsKeyMap;
    const C::TagsRegisterMap_t feeds = C::m_TagsRegisterMap;

    // Tags and register entries per group; keys run from 0 in walk order.
    const std::map<C::TagType_e, std::pair<size_t, size_t>> sizes = {
        {C::TAG_TYPE_DEVICE, {103, 93}},
        {C::TAG_TYPE_STREAM, {9, 7}},
        {C::TAG_TYPE_VIDEO, {26, 26}},
        {C::TAG_TYPE_AUDIO, {19, 19}},
    };
    // The counter is not reset between groups, so keys must run on without a gap or duplicate from
    // one group into the next. The groups are walked in the order of their enumerator values,
    // since the size table is a sorted map.
    int expectedKey = 0;
    for (const auto& [type, size] : sizes)
    {
        ASSERT_EQ(names.at(type).size(), size.first) << type;
        EXPECT_EQ(feeds.at(type).size(), size.second) << type;
        for (const auto& [key, name] : names.at(type))
        {
            EXPECT_EQ(key, expectedKey++) << name;
        }
    }
    // The four groups add up to 103 + 9 + 26 + 19 = 157 keys, which the count constant must equal.
    EXPECT_EQ(expectedKey, C::TAGS_KEY_COUNT);

    // The walk of each unit mode: every entry has both modes, the non-empty names counted, nmosNic
    // feeding two device tags.
    for (const auto& [mode, fed] :
         std::map<UnitMode_e, size_t>{{UNIT_MODE_RECEIVER, 119}, {UNIT_MODE_TRANSMITTER, 115}})
    {
        size_t entries = 0;
        size_t named = 0;
        size_t nmosNic = 0;
        for (const auto& [type, keys] : feeds)
        {
            for (const auto& [key, modes] : keys)
            {
                ASSERT_EQ(modes.size(), 2u) << C::TagName(type, key);
                ++entries;
                // An empty name marks an entry that nothing feeds in this mode. Of the 145
                // entries, 26 are empty for the receiver and 30 for the transmitter.
                named += modes.at(mode).empty() ? 0 : 1;
                nmosNic += modes.at(mode) == "nmosNic" ? 1 : 0;
            }
        }
        // The total is 93 + 7 + 26 + 19. This walk goes over the map itself, so it also notices a
        // group that the size table above does not list.
        EXPECT_EQ(entries, 145u) << mode;
        EXPECT_EQ(named, fed) << mode;
        EXPECT_EQ(nmosNic, 2u) << mode;
    }

    struct Case_t
    {
        C::TagType_e type;
        C::TagsKey_e key;
        const char* name;      // "" when the key is not in that group
        const char* receiver;  // feeding variable, "" when none
        const char* transmitter;
    };
    // The rows mix plain tags with the edge cases: a device key asked for in the stream group,
    // tags without a feeding variable, and tags fed in one mode only.
    const Case_t cases[] = {
        {C::TAG_TYPE_DEVICE, C::TAG_DEVICE_UNIT_MODEL, "deviceUnitModel", "unitModel", "unitModel"},
        {C::TAG_TYPE_STREAM, C::TAG_DEVICE_UNIT_MODEL, "", "", ""},
        {C::TAG_TYPE_DEVICE, C::TAG_DEVICE_TYPE, "deviceType", "", ""},
        {C::TAG_TYPE_STREAM, C::TAG_STREAM_TYPE, "streamType", "", ""},
        {C::TAG_TYPE_DEVICE, C::TAG_DEVICE_TEST_MODE_CTL, "deviceTestModeCtl", "testmodedecodeEnable",
         "testmodeencodeEnable"},
        {C::TAG_TYPE_STREAM, C::TAG_STREAM_DST_IP_ADDRESS, "streamDstIpAddress", "ipmxinputIpAddress",
         "ipmxoutputDestinationIpAddress"},
        {C::TAG_TYPE_DEVICE, C::TAG_DEVICE_IGMP_VERSION, "deviceIgmpVersion", "igmpVersion", ""},
        {C::TAG_TYPE_VIDEO, C::TAG_VIDEO_STREAM_BITRATE, "videoStreamBitrate", "", "videoencodeBitrate"},
        {C::TAG_TYPE_DEVICE, C::TAG_DEVICE_NMOS_IP_ADDRESS, "deviceNmosIpAddress", "", ""},
        {C::TAG_TYPE_VIDEO, C::TAG_VIDEO_STREAM_OUTPUT_STATE, "videoStreamOutputState", "", ""},
        {C::TAG_TYPE_DEVICE, C::TAG_DEVICE_CONTROL_NIC, "deviceControlNic", "nmosNic", "nmosNic"},
        {C::TAG_TYPE_DEVICE, C::TAG_VIDEOWALL_MODE, "videowallMode", "videowallMode", ""},
        {C::TAG_TYPE_DEVICE, C::TAG_VIDEO_WALL_MATRIX_SIZE, "videoWallMatrixSize", "videowallMatrix", ""},
        {C::TAG_TYPE_DEVICE, C::TAG_HDBT_CONNECT_LINK_STATUS, "hdbtConnectLinkStatus",
         "hdbtConnectLinkStatus", "hdbtConnectLinkStatus"},
        {C::TAG_TYPE_DEVICE, C::TAG_HDMI_INPUT_AUDIO_SAMPLE_RATE, "hdmiInputAudioSampleRate", "",
         "hdmiinputAudioChannelSamples"},
        {C::TAG_TYPE_VIDEO, C::TAG_VIDEO_STREAM_ASPECT_RATIO_MODE, "videoStreamAspectRatioMode",
         "videodecodeAspectRatioMode", "videoencodeAspectRatioMode"},
        {C::TAG_TYPE_AUDIO, C::TAG_AUDIO_IP_INPUT_STREAM_TYPE, "audioIpInputStreamType",
         "inputselectionAudioIpGroup", ""},
    };
    for (const Case_t& c : cases)
    {
        EXPECT_EQ(C::TagName(c.type, c.key), c.name) << c.key;
        EXPECT_EQ(C::TagVariable(c.type, c.key, UNIT_MODE_RECEIVER), c.receiver) << c.key;
        EXPECT_EQ(C::TagVariable(c.type, c.key, UNIT_MODE_TRANSMITTER), c.transmitter) << c.key;
        // Each entry holds exactly the receiver and transmitter modes, so this asks for a missing
        // mode. The lookup must answer with an empty name and must not add the mode to the map.
        EXPECT_EQ(C::TagVariable(c.type, c.key, UNIT_MODE_NONE), "") << c.key;
    }

    // Nothing above inserted an entry.
    EXPECT_EQ(C::m_TagsKeyMap, names);
    EXPECT_EQ(C::m_TagsRegisterMap, feeds);
}

}  // namespace
