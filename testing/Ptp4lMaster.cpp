/*
 * Writes a configuration file for ptp4l, runs it in side B, and queries it with pmc over a local
 * socket. Start() must come before Get(), since the running ptp4l answers the query. Field() and
 * ParseIdentity() then pick values out of the answer text.
 */
#include "testing/Ptp4lMaster.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "testing/NetnsPair.h"

Ptp4lMaster::Ptp4lMaster(const NetnsPair& pair, const std::string& folder, Options options)
    : m_Pair(pair), m_Folder(folder), m_Options(std::move(options))
{
}

bool Ptp4lMaster::Start()
{
    const std::string config = m_Folder + "/" + m_Options.name + ".conf";
    std::ofstream out(config);
    out << "[global]\n"
        << "priority1 " << m_Options.priority1 << "\n"
        << "domainNumber 127\n"
        << "logAnnounceInterval -2\n"
        << "logSyncInterval -3\n"
        << "logMinDelayReqInterval -3\n"
        << "announceReceiptTimeout 3\n"
        << "masterOnly 1\n"
        << "uds_address " << m_Folder << "/" << m_Options.name << "\n";
    if (!m_Options.clockIdentity.empty())
    {
        out << "clockIdentity " << m_Options.clockIdentity << "\n";
    }
    // Closing flushes the file, so ptp4l finds it complete when it starts.
    out.close();
    return m_Process.Start(
        m_Pair.InB({"ptp4l", "-4", "-E", "-S", "-i", NetnsPair::kInterface, "-f", config, "-m"}));
}

bool Ptp4lMaster::Get(const std::string& dataset, std::string& answer) const
{
    ChildProcess pmc;
    // The -s path must equal the uds_address written by Start(); it selects this master among
    // several on the side.
    const int status = pmc.Run(
        m_Pair.InB({"pmc", "-u", "-b", "0", "-d", "127", "-s", m_Folder + "/" + m_Options.name, "GET " + dataset}));
    answer = status == 0 ? pmc.Stdout() : pmc.Stderr();
    return status == 0;
}

std::string Ptp4lMaster::Field(const std::string& answer, const std::string& key)
{
    std::istringstream in(answer);
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream words(line);
        std::string name;
        std::string value;
        // The first matching line wins and only its second word is returned: key "priority1" on a
        // line "priority1 128" gives "128".
        if (words >> name >> value && name == key)
        {
            return value;
        }
    }
    return "";
}

uint64_t Ptp4lMaster::ParseIdentity(const std::string& text)
{
    std::string hex;
    for (char c : text)
    {
        if (c != '.')
        {
            hex += c;
        }
    }
    // "e65d36.fffe.49e57e" becomes the 16 digits e65d36fffe49e57e, which just fill 64 bits.
    // Checking length and digits first keeps std::stoull from throwing.
    return hex.size() == 16 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
               ? std::stoull(hex, nullptr, 16)
               : 0;
}
