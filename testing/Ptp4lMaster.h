#pragma once
// linuxptp's ptp4l as a master of domain 127 on side B of a namespace pair: IPv4, software time
// stamps, the SMPTE ST 2059-2 rates (announce 2^-2 s, sync and delay request 2^-3 s,
// announce-receipt time-out 3), master only (it ignores other masters' Announce messages); and
// pmc on its management socket to ask it what it announces. Its files live in a folder the
// caller owns. Several may run on one side at once, each with its own name, identity and
// priority: they share side B's "eth0".
//
// The destructor stops ptp4l (ChildProcess does). Use from one thread.

#include <cstdint>
#include <string>

#include "testing/ChildProcess.h"

class NetnsPair;

class Ptp4lMaster
{
public:
    // What sets one master apart from another on the same side.
    struct Options
    {
        std::string name;           // of its files in the folder
        unsigned priority1;         // 0 (best) .. 255
        std::string clockIdentity;  // "0a0b0c.fffe.0d0e0f"; empty: from side B's MAC address
    };
    static Options DefaultOptions() { return Options{"ptp4l", 128, ""}; }

    // The pair and the folder must outlive the object.
    Ptp4lMaster(const NetnsPair& pair, const std::string& folder, Options options = DefaultOptions());

    // Starts ptp4l; false with the reason in Process().Error().
    [[nodiscard]] bool Start();
    ChildProcess& Process() { return m_Process; }

    // pmc's answer to "GET <dataset>" ("DEFAULT_DATA_SET"); false with pmc's error in answer.
    [[nodiscard]] bool Get(const std::string& dataset, std::string& answer) const;

    // The value of a "key value" line of a pmc answer; "" when none.
    static std::string Field(const std::string& answer, const std::string& key);
    // "e65d36.fffe.49e57e", as pmc and ptp4l print a clock identity, as a number; 0 when it is not one.
    static uint64_t ParseIdentity(const std::string& text);

private:
    const NetnsPair& m_Pair;
    std::string m_Folder;
    Options m_Options;
    ChildProcess m_Process;
};
