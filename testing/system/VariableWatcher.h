#pragma once
// The values one variable takes, in order, as a watching client of a running daemon hears them
// on a connection of its own. Not thread-safe: one test thread drives an object.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csfclient/CCsfConnection.h"
#include "testing/system/CDaemonHarness.h"

class VariableWatcher
{
public:
    // pattern: a variable name, optionally with an instance ("uploadFileStatus.1").
    VariableWatcher(const CSF::CDaemonHarness& daemon, const std::string& pattern)
    {
        EXPECT_TRUE(m_Client.Connect(daemon.SocketPath())) << m_Client.LastError();
        EXPECT_TRUE(m_Client.Watch({pattern})) << m_Client.LastError();
    }
    // The values of the next `count` notices; fewer when they do not come within 60 s each. On a
    // loaded machine a transmitter's schedule can be held for many seconds by a 4K encoder still
    // being set up when a commit replaces it (15 s seen).
    std::vector<std::string> Next(size_t count)
    {
        std::vector<std::string> values;
        CSF::CsfEvent event;
        while (values.size() < count && m_Client.NextEvent(event, 60000) == 1)
        {
            values.push_back(event.newValue);
        }
        return values;
    }
    // True when no notice comes within `ms`.
    bool Silent(int ms)
    {
        CSF::CsfEvent event;
        return m_Client.NextEvent(event, ms) == 0;
    }
    // Forgets the notices that came so far, until none comes for 300 ms.
    void Drain()
    {
        while (!Silent(300))
        {
        }
    }

private:
    CSF::CCsfConnection m_Client;
};
