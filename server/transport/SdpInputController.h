#pragma once
// Applies SDP files uploaded to a receiver to its receive stream rows. On a receiver the
// composition root links UpdateSdpSettings to the RTCP controller's reception notice.
//
// Threads: construction and destruction on the main thread; UpdateSdpSettings on the thread
// of the RTCP receive poll (the main schedule's).

#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
}
namespace log4cpp
{
class Category;
}

class SdpInputController : private XP::CUncopyable
{
public:
    explicit SdpInputController(CSF::CCsfServer& server);
    ~SdpInputController();

    // The outcome of one RTCP receive poll: whether audio and video media information arrived,
    // for the audio and the video group index (the IP group minus one).
    void UpdateSdpSettings(bool audioValid, unsigned audioGroupIndex, bool videoValid,
                           unsigned videoGroupIndex);

private:
    log4cpp::Category& m_Log;
};
