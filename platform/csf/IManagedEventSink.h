#pragma once

#include <string>

#include "csf/COid.h"
#include "csf/CParam.h"

namespace CSF
{

// Receiver of variable-change events (CDataEngine::SubscribeVar). HandleEvent comes on the engine's
// thread, in write order, never under an engine lock. A sink must be unsubscribed before it is
// destroyed; UnsubscribeVar waits for a delivery to it that is under way on another thread.
class IManagedEventSink
{
public:
    explicit IManagedEventSink(const std::string& name = "<CNotSet>") : m_SinkName(name) {}
    virtual ~IManagedEventSink() = default;

    virtual void HandleEvent(const std::string& /*label*/, const COid& /*instance*/,
                             const std::string& /*oldVal*/, const std::string& /*newVal*/,
                             const CParam& /*param*/)
    {
    }

    const std::string& SinkName() const { return m_SinkName; }

private:
    std::string m_SinkName;
};

}  // namespace CSF
