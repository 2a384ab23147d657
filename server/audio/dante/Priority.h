#pragma once
// Real-time scheduling of the calling thread for the Dante period loops.
//
// setDantePriority: as root, a thread in SCHED_FIFO or SCHED_RR is raised by one step (up to
// the policy's maximum), any other thread is moved to SCHED_FIFO at its minimum priority.
// Without root it changes nothing and writes a warning naming `name` ("The application" when
// null) to the standard error stream; failures go there too. Under a host policy without
// real-time threads (a daemon on the simulated board) it changes nothing and logs that once
// per process. Acts on the calling thread only.

namespace Dante
{

void setDantePriority(const char* name);
// Nothing to undo; kept for the engine's interface.
void cleanupDantePriority();

}  // namespace Dante
