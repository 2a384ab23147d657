#pragma once
// linuxptp's ptp4l as the only master of domain 127 on side B of a namespace pair: IPv4, software
// time stamps, the SMPTE ST 2059-2 rates (announce 2^-2 s, sync and delay request 2^-3 s,
// announce-receipt time-out 3), master only; and pmc on its management socket to ask it what it
// announces. Its files live in a folder the caller owns.
//
// The destructor stops ptp4l (ChildProcess does). Use from one thread.

#include <cstdint>
#include <string>

#include "testing/ChildProcess.h"

class NetnsPair;

class Ptp4lMaster
{
public:
    // The pair and the folder must outlive the object.
    Ptp4lMaster(const NetnsPair& pair, const std::string& folder);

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
    ChildProcess m_Process;
};
