/*
 * Reads the kernel's TCP table as text and keeps the local address of each row in the listening
 * state; AddressesOn then filters those entries by port.
 */
#include "testing/TcpListenTable.h"

#include <cstdio>
#include <fstream>
#include <sstream>

std::set<std::string> TcpListenTable::Read(pid_t pid)
{
    std::set<std::string> entries;
    std::ifstream table(pid == 0 ? std::string("/proc/self/net/tcp") : "/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A")  // TCP_LISTEN
            entries.insert(local);
    }
    return entries;
}

std::set<std::string> TcpListenTable::AddressesOn(uint16_t port, pid_t pid)
{
    char suffix[8] = {};
    // Four upper-case digits with leading zeros, as the table writes ports: 80 becomes ":0050".
    std::snprintf(suffix, sizeof(suffix), ":%04X", port);
    std::set<std::string> addresses;
    // Eight address digits, the colon and four port digits make 13.
    for (const std::string& entry : Read(pid))
        if (entry.size() == 13 && entry.compare(8, 5, suffix) == 0)
            addresses.insert(entry.substr(0, 8));
    return addresses;
}
