#pragma once
// What the codec unit's control software stand-in may use of the machine it runs on, handed to it
// by the entry point: where its failure switches are read, and which physical memory its DMA
// allocator carves buffers from. The library asks this policy, never whether it runs on models.
//
// The default is the unit's: no failure switch and no memory of its own (on the unit the vendor's
// software owns the codec unit's memory, so AL_DmaAlloc_Create fails rather than write to physical
// memory it was not given). A run on the simulated board installs another (see sim/SimRunPolicy.h).
//
// Thread rules: Install before the codec unit is used (tests: between tests); Current() may be
// called from any thread and hands out a snapshot that stays valid. The DMA memory is taken from
// the policy when the first DMA allocator is created and kept while any allocator or buffer of it
// lives; a later Install does not move it.

#include <cstdint>
#include <memory>
#include <string>

struct CodecUnitPolicy
{
    // Unit folder of the failure switches (see CodecUnitFailures.h), "/var/lib/qvl-sim/codecunit/"
    // on a simulated board; empty: no switch is read from files.
    std::string failureFolder;
    // Physical memory [memoryBase, memoryBase + memorySize) of the codec unit, mapped through the
    // hardware seam ("/dev/mem"); size 0: none.
    uint64_t memoryBase = 0;
    uint64_t memorySize = 0;

    static void Install(const CodecUnitPolicy& policy);
    static std::shared_ptr<const CodecUnitPolicy> Current();
};
