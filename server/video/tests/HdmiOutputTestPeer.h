#pragma once
// Test access to the HDMI output: its reset-chip notice, fired as a switch-on fires it, and its
// jobs, run once on the caller's thread.

#include "video/HdmiOutput.h"

class HdmiOutputTestPeer
{
public:
    static void FireResetChip(HdmiOutput& output) { output.m_ResetChip.Fire(); }
    static void UpdateStatus(HdmiOutput& output) { output.UpdateStatus(); }
};
