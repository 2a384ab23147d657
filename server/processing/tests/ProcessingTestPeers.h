#pragma once
// Test and benchmark access to the video path controller: its notices fired as the
// composition would, and its jobs run on the caller's thread (which then stands
// in for the schedule's thread: nothing else may run the controller's jobs meanwhile).

#include <mutex>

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
