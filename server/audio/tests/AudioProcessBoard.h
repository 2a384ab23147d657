#pragma once
// One simulated unit of the audio process tests: quorvaled on a fresh copy of sim/board (a
// receiver, or a transmitter when asked) with the simulation's control socket, and the helpers
// the tests drive it with. Made and used on the test thread.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

class AudioProcessBoard
{
public:
    ::testing::AssertionResult Start(bool transmitter)
    {
        CSF::CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        if (!m_Daemon.Start(options))
        {
            return ::testing::AssertionFailure() << m_Daemon.Log();
        }
        if (transmitter)
        {
            if (::testing::AssertionResult became = m_Daemon.BecomeTransmitter(); !became)
            {
                return became << m_Daemon.Log();
            }
        }
        if (!m_Sim.ConnectRoot(m_Daemon.Root(), 30000))
        {
            return ::testing::AssertionFailure() << "no simulation socket under " << m_Daemon.Root();
        }
        return ::testing::AssertionSuccess();
    }

    std::string Host(const std::string& unitPath) const { return m_Daemon.Root() + unitPath; }
    // The bytes of a file of the board.
    std::string Read(const std::string& unitPath) const
    {
        std::ifstream in(Host(unitPath), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    // One request to a model of the board; a refused one fails the test.
    nlohmann::json Model(const std::string& model, const nlohmann::json& request)
    {
        nlohmann::json r = request;
        r["model"] = model;
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call(r, &reply)) << reply.dump();
        return reply;
    }

    unsigned Register(unsigned offset)
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call({{"op", "fpga.read"}, {"offset", offset}}, &reply)) << reply.dump();
        return reply.value("value", 0u);
    }

    // Reaches with a longer bound: a sanitizer build of the whole daemon on a loaded machine can
    // hold the main schedule (the video encoder's set-up) for longer than the usual bound.
    ::testing::AssertionResult ReachesSlowly(const std::string& name, const std::string& value)
    {
        std::string last;
        if (Eventually(
                [&]
                {
                    last = m_Daemon.Get(name);
                    return last == value;
                },
                std::chrono::seconds(120), std::chrono::milliseconds(100)))
        {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << name << " stays \"" << last << "\", not \"" << value << "\"";
    }

    CSF::CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};
