#pragma once
// Keeps the transmitter's composite USB gadget in line with the list of ready devices the import
// client publishes. Every list makes the worker thread "QVL-GdgtProc" tear the gadget down and
// build it again from scratch: the devices are sorted into HID sources (every distinct id), one
// camera and one audio device (the first of each in list order; a device may be in several
// lists), the builders add their functions to a new gadget, the gadget is bound, and 200 ms later
// the relays start. A failed build is retried every 2000 ms, at most FAILURE_RETRY_LIMIT times
// per list, each after a reset of the gadget machinery (modules reloaded); after that the host
// sees no gadget until the next list.
//
// Every signal of the semaphore is one complete rebuild from the list held at that moment: a
// burst of lists during a rebuild gives as many rebuilds after it, the last from the newest list.
// The gadget is rebuilt even when the list did not change.
//
// Ownership: the controller and the three builders belong to this object; the schedule (the USB
// extension's private one, for the retry event) outlives it.
//
// Threads: GetUsbDeviceList and ScheduleRecreateGadget run on the schedule's thread and only
// copy, cancel and signal; everything else runs on the worker thread, and on the owner's thread
// in the destructor once the worker is cancelled. The list lock guards the received list only;
// the event lock the retry event; the failure count is atomic, since both threads write it.
// Failures are logged by the controller and the builders; nothing is reported to the caller.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/IGadgetControl.h"
#include "usb/IGadgetFunctions.h"
#include "usb/UsbCommon.h"
#include "xp/CSchedule.h"
#include "xp/CSemaphore.h"
#include "xp/CThread.h"

namespace log4cpp
{
class Category;
}

class GadgetProcessor
{
public:
    static constexpr unsigned FAILURE_RETRY_LIMIT = 4;
    static constexpr uint32_t RETRY_DELAY_MS = 2000;
    // Between binding the gadget and starting the relays.
    static constexpr uint32_t BIND_SETTLE_MS = 200;

    // The controller and the builders the worker drives; the builders may refer to the
    // controller, which therefore goes last.
    struct Parts_t
    {
        std::unique_ptr<IGadgetControl> controller;
        std::unique_ptr<IGadgetFunctions> hid;
        std::unique_ptr<IGadgetFunctions> uvc;
        std::unique_ptr<IGadgetFunctions> uac;
    };
    // The unit's: GadgetController (building it loads the gadget kernel modules), HidDevice,
    // UvcDevice, UacDevice.
    static Parts_t MakeUnitParts();

    explicit GadgetProcessor(XP::CSchedule& schedule);
    // The same over other parts (tests); each must be set.
    GadgetProcessor(XP::CSchedule& schedule, Parts_t parts);
    // Cancels the worker, removes the gadget and its functions, drops the retry event; the
    // controller goes last (unloading the modules).
    ~GadgetProcessor();
    GadgetProcessor(const GadgetProcessor&) = delete;
    GadgetProcessor& operator=(const GadgetProcessor&) = delete;

    void SetUnitModel(const std::string& model);
    // The import client's device-list callback: cancels a pending retry, starts the failure
    // count again, keeps a copy of the list and asks for one rebuild.
    void GetUsbDeviceList(const std::vector<UsbDeviceId_t>& devices);
    // The retry event's action: one more rebuild.
    void ScheduleRecreateGadget();
    // Forgets the received list and removes the gadget with its functions. Not for use while the
    // worker runs.
    void RemoveGadget();

    struct SortedDevices_t
    {
        std::vector<UsbDeviceId_t> hid;  // every distinct id with a HID interface, in list order
        std::vector<UsbDeviceId_t> uvc;  // the first camera
        std::vector<UsbDeviceId_t> uac;  // the first audio device
    };
    // The sorting rule of a rebuild over any list, asking the USB host for each device's classes;
    // what it finds is logged at debug on `log`. A device may land in several lists.
    static SortedDevices_t SortDevices(const std::vector<UsbDeviceId_t>& devices, log4cpp::Category& log);

    unsigned FailureCount() const { return m_failureCount.load(); }

private:
    // Worker body: one rebuild per signal; false (the thread ends) when the wait is cancelled.
    bool UpdateGadget();
    // Sorts a copy of the received list into the three lists.
    void ClassifyDevices();
    // Create, add, bind, settle, start the relays: true when every step worked.
    bool BuildGadget();
    void HandleBuildFailure();
    void ClearAllFunctions();

    XP::CSchedule& m_schedule;
    // The builders may refer to the controller: declared after it, they are destroyed before it.
    std::unique_ptr<IGadgetControl> m_controller;
    std::unique_ptr<IGadgetFunctions> m_hid;
    std::unique_ptr<IGadgetFunctions> m_uvc;
    std::unique_ptr<IGadgetFunctions> m_uac;
    std::vector<UsbDeviceId_t> m_devices;     // the received list; guarded by m_listMutex
    std::vector<UsbDeviceId_t> m_hidDevices;  // the three sorted lists: worker thread only
    std::vector<UsbDeviceId_t> m_uvcDevices;
    std::vector<UsbDeviceId_t> m_uacDevices;
    std::mutex m_listMutex;  // the list lock
    XP::CSemaphore m_semaphore{0};
    XP::CThread m_thread;
    std::mutex m_eventMutex;             // guards m_retryEvent
    XP::CSchedule::CEvent m_retryEvent;  // guarded by m_eventMutex
    std::atomic<unsigned> m_failureCount{0};
    log4cpp::Category& m_log;
};
