#pragma once
// Puts the process-wide feature table back to its state before the first Init, so a test can
// read a feature file of its own.

#include "server/DiscoverFeatures.h"

class DiscoverFeaturesTestPeer
{
public:
    static void Reset() { DiscoverFeatures::Instance().m_States.fill(DiscoverFeatures::STATE_UNSET); }
};
