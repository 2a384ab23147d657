#pragma once
// Test and benchmark access to the video path controller and the HDR router: their notices
// fired as the composition would, and their jobs run on the caller's thread (which then stands
// in for the schedule's thread: nothing else may run the controller's jobs meanwhile).

#include <mutex>

#include "processing/HdrController.h"
#include "processing/ProcessingController.h"

class ProcessingControllerTestPeer
{
public:
    static void FireOsdControl(ProcessingController& c, bool on) { c.m_OsdControl.Fire(on); }
    // One full commit, as after a change of a watched format.
    static void Commit(ProcessingController& c)
    {
        {
            std::lock_guard<std::mutex> lock(c.m_Mutex);
            c.m_CommitFlag = true;
        }
        c.CommitConfig();
    }
};

class HdrControllerTestPeer
{
public:
    // One periodic refresh.
    static void Refresh(HdrController& c) { c.UpdateHdrConfig(); }
};
