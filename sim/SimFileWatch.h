#pragma once
// Tells a model when a file of the board root changes, as a unit's hardware would see a level
// the moment a driver writes it: a thread of its own sleeps on inotify over the file's folder and
// calls the function after every write to the file, its creation, a rename onto it and its
// removal. The function reads the file itself (a write in progress may show it empty).
//
// Thread rules: Start and Stop come from one owner thread, never from the function; the function
// runs on the watch's thread with no lock of the watch held. The destructor stops the thread; a
// model whose function touches its members stops the watch before they go.

#include <functional>
#include <string>
#include <thread>

#include "xp/CUncopyable.h"

class SimFileWatch : private XP::CUncopyable
{
public:
    explicit SimFileWatch(std::function<void()> changed);
    ~SimFileWatch();

    // Watches hostPath (a host path; its folder must exist, the file need not). False, nothing
    // watched, when the folder cannot be watched; *error says why.
    [[nodiscard]] bool Start(const std::string& hostPath, std::string* error);
    void Stop();

private:
    void Run(const std::string& name);

    const std::function<void()> m_Changed;
    int m_Notify = -1;  // the inotify descriptor while watching
    int m_Stop = -1;    // eventfd that ends the thread
    std::thread m_Thread;
};
