#pragma once
// Helpers of the Dante tests: names no other test (or test process) uses for its host-wide
// segments, and what the process has mapped or open of them.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "xp/CHostPolicy.h"

namespace DanteTest
{

// "QvlDt<pid>_<n>": at most 22 characters, so "Tx"/"Rx" and "Sem" still fit.
inline std::string UniqueName()
{
    static std::atomic<unsigned> s_Next{0};
    return "QvlDt" + std::to_string(::getpid()) + "_" + std::to_string(s_Next++);
}

// Mappings of the segment "/dev/shm/<name>" in this process.
inline int Mappings(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    const std::string path = "/dev/shm/" + name;
    int count = 0;
    std::string line;
    while (std::getline(maps, line))
    {
        const size_t at = line.find(path);
        if (at != std::string::npos &&
            (at + path.size() == line.size() || line.compare(at + path.size(), 2, " (") == 0))
        {
            ++count;
        }
    }
    return count;
}

// Open descriptors of this process.
inline int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd"))
    {
        while (readdir(dir) != nullptr)
        {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// The bridge's workers ask for real-time scheduling; tests run them as the simulated board
// does, in the time-sharing class, while the object lives.
struct NoRealTimeThreads
{
    NoRealTimeThreads()
    {
        XP::CHostPolicy policy;
        policy.realTimeThreads = false;
        XP::CHostPolicy::Install(policy);
    }
    ~NoRealTimeThreads() { XP::CHostPolicy::Install(XP::CHostPolicy()); }
    NoRealTimeThreads(const NoRealTimeThreads&) = delete;
    NoRealTimeThreads& operator=(const NoRealTimeThreads&) = delete;
};

}  // namespace DanteTest
