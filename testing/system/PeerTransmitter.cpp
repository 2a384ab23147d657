/*
 * Brings up a transmitter in side B and waits until its encoder sends frames. Start works in a
 * fixed order, since the later steps need the earlier ones: board, daemon and role, encoder
 * format, control connection, HDMI source, then polling of the encoder model. A failed step may
 * leave the daemon running, and Stop or the destructor ends it.
 */
#include "testing/system/PeerTransmitter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/system/NetnsDaemonBoard.h"
#include "testing/system/SimHdmiSource.h"

using CSF::CDaemonHarness;

PeerTransmitter::~PeerTransmitter()
{
    // After an explicit Stop the pointer is null and nothing is left to do here.
    if (m_Daemon)
    {
        static_cast<void>(Stop());
    }
}

bool PeerTransmitter::Start(const NetnsPair& pair, const std::string& boardDir, const std::string& daemonPath,
                            const std::string& qvlctlPath)
{
    CDaemonHarness::Options options;
    if (!NetnsDaemonBoard::Lay(pair, boardDir, options))
    {
        return false;
    }
    // Lay sets the launcher for side A, so this line has to come after it to put the daemon in
    // side B.
    options.launcher = CDaemonHarness::InNamespace(pair.NameB());
    options.daemonPath = daemonPath;
    options.qvlctlPath = qvlctlPath;
    m_Daemon = std::make_unique<CDaemonHarness>();
    if (!m_Daemon->Start(options) || !m_Daemon->BecomeTransmitter())
    {
        ADD_FAILURE() << "the transmitter in side B did not start: " << m_Daemon->Log();
        return false;
    }
    if (!m_Daemon->Set({"videoencodeFormatMode.1=2", "videoencodeManualResolution.1=1",
                        "videoencodeManualFrameRate.1=8"}))
    {
        ADD_FAILURE() << "the transmitter refused its encoder format: " << m_Daemon->Log();
        return false;
    }
    if (!EventuallyFromProcess([&] { return m_Sim.ConnectRoot(m_Daemon->Root(), 5000); }))
    {
        ADD_FAILURE() << "no simulation control socket under " << m_Daemon->Root();
        return false;
    }
    // The JPEG XS core encodes only what its input brings.
    if (!SimHdmiSource(m_Sim, SIM_HDMI_720P30))
    {
        return false;
    }
    // Declared outside the lambda so that the failure message can show the last reply.
    nlohmann::json state;
    if (!EventuallyFromProcess(
            [&]
            {
                return m_Sim.Call({{"model", "jpegxsencoder"}, {"op", "jpegxs.state"}}, &state) &&
                       state.value("running", false) && state.value("headerLoaded", false) &&
                       state.value("width", 0) == 1280 && state.value("frames", 0) > 0;
            }))
    {
        ADD_FAILURE() << "the transmitter's core never sent 1280x720: " << state.dump() << m_Daemon->Log();
        return false;
    }
    return true;
}

int PeerTransmitter::Stop()
{
    m_Sim.Close();
    // Without a daemon, as on a second call, the status is 0.
    const int status = m_Daemon ? m_Daemon->Stop() : 0;
    m_Daemon.reset();
    return status;
}
