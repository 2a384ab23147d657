#pragma once
// The data-model controller of the unit's audio routing. It creates its groups at its
// instance (".1"): "AnalogAudio" always, "St2110OutputAudio" on a transmitter and
// "St2110InputAudio" on a receiver (neither in an invalid unit mode), whose variables clients
// and the stream side write.
//
// Threads: construction and destruction on the main thread; ResetConfig on whichever thread
// fires the HDMI output's reset notice; the engine calls the handler on its own thread.

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "formats/UnitTypes.h"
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
class AnalogAudioHal;
class DanteAudioHal;
class DigitalAudioHal;
class IpmxFpgaHal;

class AudioController : public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    AudioController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                    IpmxFpgaHal& ipmxFpga, DigitalAudioHal& digitalAudio, AnalogAudioHal& analogAudio,
                    DanteAudioHal& danteAudio);
    ~AudioController() override;

    // The HDMI output's bridge chips were switched back on: the digital audio set-up has to be
    // made again. On a transmitter the composition root links it to the output's reset notice.
    void ResetConfig();

private:
    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    CSF::COid m_Instance;
    UnitMode_e m_UnitMode;
};
