#pragma once
// The compressed-audio decoder of a receiver: the group "AudioDecode" at its instance, where
// the stream side publishes the received audio's source type, codec and profile. The decoder
// controller builds it when the build has compressed audio and releases it with itself.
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

class AudioDecoderService : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    AudioDecoderService(CSF::CCsfServer& server, XP::CSchedule& schedule, CSF::COid instance);
    ~AudioDecoderService() override;

private:
    CSF::COid m_Instance;
    log4cpp::Category& m_Log;  // "qvl.decode.audio" followed by the instance
    CSF::CServerDataEngine& m_Engine;
};
