#pragma once
// Everything the entry point hands the layers below when the daemon runs on the simulated
// board, decided here and nowhere else: the layers ask their policy, never whether they run
// on models. A stand-in that needs a setting of the run (a folder of failure switches under
// "/var/lib/qvl-sim/") gets a field here and is handed it the same way.
//
//   if (options.m_Simulated)
//   {
//       const SimRunPolicy modelRun;
//       XP::CHostPolicy::Install(modelRun.host);   // before any thread, right after the options
//       CodecUnitPolicy::Install(modelRun.codecUnit);
//       ...
//   }
//
// Tests that run daemon code in process on a copy of sim/board install the same policy.

#include "codecunit/CodecUnitPolicy.h"
#include "xp/CHostPolicy.h"

struct SimRunPolicy
{
    SimRunPolicy();

    // The board root hides the host: the kernel folders of the network namespace and the
    // pseudo-terminals (a test's serial line) pass through, programs are the board's stubs
    // (which find the board in QVL_ROOT), sends leave only on loopback unless the daemon has a
    // network namespace of its own, and no thread runs in a real-time class.
    XP::CHostPolicy host;

    // The codec unit's control software reads its failure switches from
    // "/var/lib/qvl-sim/codecunit/" and carves its buffers out of the board's "codec-cma" memory
    // region (1 GiB from 0x40000000, as the shipped description declares it), which the frame
    // writer and reader models reach by physical address.
    CodecUnitPolicy codecUnit;
};
