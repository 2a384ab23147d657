#pragma once
// Base of a unit's firmware update handler: the progress of one installation as a percentage
// and a stage, with the values last published, so that a subclass publishes each change once.
//
// The base publishes nothing and starts nothing. Its fields start at 0 and at
// UPDATE_STAGE_START, the values a reader sees before the first publication, and are never
// reset between installations.
//
// Threads: the fields belong to the thread that runs installations (and to a test calling
// Progress); they take no lock.

#include <cstdint>

class CUpdate
{
public:
    enum UpdateStages_e : uint32_t
    {
        UPDATE_STAGE_START = 0,    // an installation has started
        UPDATE_STAGE_INSTALL = 1,  // the new firmware tree is being installed
        // 2 is not used.
        UPDATE_STAGE_END = 3,  // the installation has ended, successfully or not
    };

    CUpdate() = default;
    virtual ~CUpdate() = default;
    CUpdate(const CUpdate&) = delete;
    CUpdate& operator=(const CUpdate&) = delete;

    // Progress callback: `done` of `total` steps. The base stores done * 100 / total, computed
    // in 32-bit unsigned arithmetic (so a `done` above 42949672 wraps), in m_Percentage; a total
    // of 0 gives 0. An override that publishes calls this first.
    virtual void Progress(unsigned int done, unsigned int total);

protected:
    unsigned int m_Percentage = 0;
    UpdateStages_e m_Stage = UPDATE_STAGE_START;
    unsigned int m_LastPublishedPercentage = 0;
    UpdateStages_e m_LastPublishedStage = UPDATE_STAGE_START;
};
