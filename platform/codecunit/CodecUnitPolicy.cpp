/*
 * Keeps the process's one current policy behind a mutex; Install replaces the pointer rather than
 * the policy it points to, so snapshots handed out earlier keep their values.
 */
#include "codecunit/CodecUnitPolicy.h"

#include <mutex>

namespace
{

struct Installed_t
{
    std::mutex mutex;  // guards policy
    // Starts as a default policy, so Current() has one to give before any Install.
    std::shared_ptr<const CodecUnitPolicy> policy = std::make_shared<const CodecUnitPolicy>();
};

Installed_t& Installed()
{
    static Installed_t installed;
    return installed;
}

}  // namespace

void CodecUnitPolicy::Install(const CodecUnitPolicy& policy)
{
    auto copy = std::make_shared<const CodecUnitPolicy>(policy);
    std::lock_guard<std::mutex> lock(Installed().mutex);
    Installed().policy = std::move(copy);
}

std::shared_ptr<const CodecUnitPolicy> CodecUnitPolicy::Current()
{
    std::lock_guard<std::mutex> lock(Installed().mutex);
    return Installed().policy;
}
