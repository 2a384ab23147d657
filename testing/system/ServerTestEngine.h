#pragma once
// A memory-only data engine over the daemon's schema, for tests of the system's components
// that need one. The test thread is attached to the engine while the object lives; an
// engine that does not open records a test failure.

#include <string>

#include "csf/CServerDataEngine.h"

class ServerTestEngine
{
public:
    ServerTestEngine();
    ~ServerTestEngine();
    ServerTestEngine(const ServerTestEngine&) = delete;
    ServerTestEngine& operator=(const ServerTestEngine&) = delete;

    CSF::CServerDataEngine& operator*() { return m_Engine; }
    CSF::CServerDataEngine* operator->() { return &m_Engine; }
    // Writes a value as its owner would.
    void Set(const std::string& name, const std::string& instance, const std::string& value);

private:
    CSF::CServerDataEngine m_Engine;
};
