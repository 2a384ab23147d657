#pragma once
// The on-screen display. The server root links the video path controller's switch to
// EnableOsd through the composition root.
//
// Threads: construction and destruction on the main thread; EnableOsd on the thread that fires
// the switch; the state is atomic, so it may be read from any thread.

#include <atomic>

#include "xp/CUncopyable.h"

namespace CSF
{
class CServerDataEngine;
}
namespace log4cpp
{
class Category;
}
class Lt8668sxControlHal;

class OsdGenerator : private XP::CUncopyable
{
public:
    OsdGenerator(CSF::CServerDataEngine& engine, Lt8668sxControlHal& receiverChip);
    ~OsdGenerator();

    // Records whether the display is to be shown.
    void EnableOsd(bool enable);
    bool IsEnabled() const { return m_Enabled.load(); }

private:
    log4cpp::Category& m_Log;
    std::atomic<bool> m_Enabled{false};
};
