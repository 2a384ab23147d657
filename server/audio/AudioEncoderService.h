#pragma once
// The compressed-audio encoder of a transmitter: the group "AudioEncode" at its instance,
// whose output codec and profile the RTCP media-info blocks carry. The encoder controller
// builds it (".1") when the build has compressed audio and releases it with itself.
//
// Threads: construction and destruction on the main thread; the engine calls the handler on
// its own thread.

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
}
namespace XP
{
class CSchedule;
}
namespace log4cpp
{
class Category;
}

class AudioEncoderService : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    AudioEncoderService(CSF::CCsfServer& server, XP::CSchedule& schedule, CSF::COid instance);
    ~AudioEncoderService() override;

private:
    CSF::COid m_Instance;
    log4cpp::Category& m_Log;  // "qvl.encode.audio" followed by the instance
    CSF::CServerDataEngine& m_Engine;
};
