#pragma once
// What the parser learned of one attached USB audio device, carried from UacDevice (which builds
// the gadget's UAC1 function) to UacFunction (which bridges its sound once the gadget is bound):
// whether each direction exists, the format chosen for it, and the device's ids. A plain record,
// copied by value.

#include <cstdint>
#include <vector>

#include "usb/UacParser.h"
#include "usb/UsbCommon.h"

struct UacFuncConfig
{
    static constexpr uint32_t DEFAULT_RATE = 48000;  // Hz, for a format that lists no rate

    bool micPresent = false;  // the parser's SupportsMicrophone
    bool spkPresent = false;  // the parser's SupportsSpeaker
    StreamFormatInfo micFormat;
    StreamFormatInfo spkFormat;
    UsbDeviceId_t deviceId;

    // The format a direction runs with: the last format of its last stream; when that stream has
    // none, the last format of the stream nearest before it that has one. nullptr when no stream
    // of the direction has a format.
    static const StreamFormatInfo* ChooseFormat(const std::vector<AudioStreamInfo>& streams);
    // The rate a format runs at: the last discrete rate (DEFAULT_RATE when none is listed), or
    // the upper bound of a continuous range.
    static uint32_t ChooseRate(const StreamFormatInfo& format);
    // The channel mask of `channels` channels: the low bits set (0 for none, every bit from 32).
    static int32_t ChannelMask(unsigned channels);
};
