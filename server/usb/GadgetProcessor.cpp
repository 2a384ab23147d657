/*
 * Rebuilds the USB gadget from scratch on a worker thread, woken through a semaphore by a new
 * device list or by a retry timer. A pass clears the function builders, removes the old gadget,
 * sorts the latest list by kind of function, then creates, fills and enables a new gadget; a
 * failed build is undone and tried again later, up to a limit. Callers only store their list and
 * post, so the slow work stays off their thread. The list and the retry event each have a mutex,
 * and the failure count is atomic, because callers and worker share them.
 */
#include "usb/GadgetProcessor.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <utility>

#include "usb/GadgetController.h"
#include "usb/HidDevice.h"
#include "usb/UacDevice.h"
#include "usb/UvcDevice.h"

GadgetProcessor::Parts_t GadgetProcessor::MakeUnitParts()
{
    // Moving the unique_ptr into parts below does not move the controller itself, so a reference
    // kept by a builder stays valid.
    auto controller = std::make_unique<GadgetController>();
    Parts_t parts;
    parts.hid = std::make_unique<HidDevice>(*controller);
    parts.uvc = std::make_unique<UvcDevice>(*controller);
    parts.uac = std::make_unique<UacDevice>(*controller);
    parts.controller = std::move(controller);
    return parts;
}

GadgetProcessor::GadgetProcessor(XP::CSchedule& schedule) : GadgetProcessor(schedule, MakeUnitParts()) {}

GadgetProcessor::GadgetProcessor(XP::CSchedule& schedule, Parts_t parts)
    : m_schedule(schedule),
      m_controller(std::move(parts.controller)),
      m_hid(std::move(parts.hid)),
      m_uvc(std::move(parts.uvc)),
      m_uac(std::move(parts.uac)),
      m_thread(XP::MakeFunctor(&GadgetProcessor::UpdateGadget, this), "QVL-GdgtProc",
               XP::CThread::GetPriority(), XP::CThread::GetPolicy()),
      m_log(log4cpp::Category::getInstance("qvl.usbgdgtproc"))
{
    // Started in the constructor's body, when all members are initialised, because UpdateGadget
    // uses them from the new thread.
    if (!m_thread.Run())
        m_log.error("GadgetProcessor(): the worker thread did not start: the gadget is never built");
}

GadgetProcessor::~GadgetProcessor()
{
    // The worker first: from here on this thread is the only one touching the parts.
    m_thread.Cancel();
    RemoveGadget();
    std::lock_guard<std::mutex> lock(m_eventMutex);
    // Cancelled after the worker has ended, since a failing build could schedule a retry until
    // then. An event left behind would call ScheduleRecreateGadget on a destroyed object.
    m_retryEvent.Cancel();
    m_retryEvent = XP::CSchedule::CEvent();
}

void GadgetProcessor::SetUnitModel(const std::string& model)
{
    m_controller->SetUnitModel(model);
}

void GadgetProcessor::GetUsbDeviceList(const std::vector<UsbDeviceId_t>& devices)
{
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        // A waiting retry is dropped because the post below starts a rebuild anyway. With the
        // count back at 0, the new list gets the full number of retries.
        m_retryEvent.Cancel();
    }
    m_failureCount = 0;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_devices = devices;
    }
    // Posted only after the list is stored, so the worker wakes to this list or a newer one.
    m_semaphore.Post();
}

void GadgetProcessor::ScheduleRecreateGadget()
{
    // The timer's callback does no more than post: the rebuild runs on the worker thread and uses
    // the list stored last.
    m_semaphore.Post();
}

void GadgetProcessor::RemoveGadget()
{
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        // Emptied first, so a rebuild still to come finds no devices and creates no gadget.
        m_devices.clear();
    }
    ClearAllFunctions();
    if (m_controller->RemoveGadget() != 0)
        m_log.error("RemoveGadget(): the gadget could not be removed");
}

void GadgetProcessor::ClearAllFunctions()
{
    m_hid->ClearFunctions();
    m_uvc->ClearFunctions();
    m_uac->ClearFunctions();
}

bool GadgetProcessor::UpdateGadget()
{
    if (!m_semaphore.Wait())
        return false;

    ClearAllFunctions();
    // A gadget that cannot be removed makes the creation below fail, which is retried.
    static_cast<void>(m_controller->RemoveGadget());
    ClassifyDevices();
    // The old gadget is already gone here, so an empty list, or one without usable functions,
    // leaves no gadget at all. That counts as done, not as a failure, and no retry follows.
    if (m_hidDevices.empty() && m_uvcDevices.empty() && m_uacDevices.empty())
        return true;

    if (BuildGadget())
    {
        m_failureCount = 0;
        m_log.debug("UpdateGadget(): create gadget success");
    }
    else
    {
        HandleBuildFailure();
    }
    return true;
}

bool GadgetProcessor::BuildGadget()
{
    if (m_controller->CreateGadget() != 0)
        return false;
    // Each builder is asked even after another failed: each logs what it could not add.
    const bool uvcAdded = m_uvc->AddFunctions(m_uvcDevices);
    // The order of these three calls matters beyond logging: the controller numbers functions and
    // folds the product id in the order they are added, so swapping the calls changes both.
    const bool hidAdded = m_hid->AddFunctions(m_hidDevices);
    const bool uacAdded = m_uac->AddFunctions(m_uacDevices);
    if (!uvcAdded || !hidAdded || !uacAdded)
        return false;
    // All functions must be in place by now, because EnableGadget releases the handles that
    // AddFunction needs.
    if (m_controller->EnableGadget() != 0)
        return false;
    // The host enumerates the bound gadget before the relays start writing to it. A cancelled
    // sleep (shutdown) still lets this rebuild finish: the destructor clears the relays.
    static_cast<void>(XP::CThread::Sleep(BIND_SETTLE_MS));
    const bool hidEnabled = m_hid->EnableFunctions();
    const bool uacEnabled = m_uac->EnableFunctions();
    const bool uvcEnabled = m_uvc->EnableFunctions();
    // One kind that fails to enable fails the whole build, although the gadget is already bound;
    // UpdateGadget then has it torn down and retried.
    return hidEnabled && uacEnabled && uvcEnabled;
}

void GadgetProcessor::HandleBuildFailure()
{
    // Load, compare and store in one step: a new list may reset the count meanwhile, and then
    // its own first attempt is the one being counted.
    unsigned count = m_failureCount.load();
    // A failed exchange puts the current value into count, so the limit is tested again with a
    // fresh number and the body can stay empty. After a successful one, count still holds the old
    // value: 2 was read, 3 is stored, and ++count below brings the local copy to 3.
    while (count < FAILURE_RETRY_LIMIT && !m_failureCount.compare_exchange_weak(count, count + 1))
    {
    }
    // At the limit no retry is scheduled; the worker rests until a new device list resets the
    // count and posts.
    if (count >= FAILURE_RETRY_LIMIT)
    {
        m_log.debug("UpdateGadget(): create gadget failure %u times", count);
        return;
    }
    ++count;
    m_log.debug("UpdateGadget(): create gadget failure %u times", count);
    // The builders let go of their functions before ResetGadget, which removes the gadget and
    // unloads the modules behind it.
    m_uvc->ClearFunctions();
    m_hid->ClearFunctions();
    m_uac->ClearFunctions();
    m_controller->ResetGadget();
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        // The previous event is cancelled before it is overwritten, so at most one retry is
        // pending. The mutex is needed because GetUsbDeviceList cancels the same event from its
        // caller's thread.
        m_retryEvent.Cancel();
        m_retryEvent = m_schedule.AddEvent(XP::MakeFunctor(&GadgetProcessor::ScheduleRecreateGadget, this),
                                           RETRY_DELAY_MS);
    }
    m_log.debug("UpdateGadget(): create gadget failure %u times", count);
}

void GadgetProcessor::ClassifyDevices()
{
    std::vector<UsbDeviceId_t> devices;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        // Copied under the lock, so that sorting and logging do not hold up a caller delivering a
        // new list.
        devices = m_devices;
    }
    SortedDevices_t sorted = SortDevices(devices, m_log);
    m_hidDevices = std::move(sorted.hid);
    m_uvcDevices = std::move(sorted.uvc);
    m_uacDevices = std::move(sorted.uac);
}

// A device may land in several lists. With A offering HID and audio, B only audio, and A listed
// twice, the result is hid {A}, uac {A} and an empty uvc.
GadgetProcessor::SortedDevices_t GadgetProcessor::SortDevices(const std::vector<UsbDeviceId_t>& devices,
                                                              log4cpp::Category& log)
{
    SortedDevices_t sorted;
    for (const UsbDeviceId_t& id : devices)
    {
        if (HasHidFunctions(id))
        {
            log.debug("ClassifyDevices(): found out HID functions in device %04x:%04x", id.vendorId,
                      id.productId);
            // Ids that compare equal are taken once, so two attached devices with equal ids share
            // one HID entry.
            if (std::find(sorted.hid.begin(), sorted.hid.end(), id) == sorted.hid.end())
            {
                sorted.hid.push_back(id);
                log.debug("ClassifyDevices(): add HID device %04x:%04x", id.vendorId, id.productId);
            }
        }
        // Tested for every device, so each audio device is logged; only the first is used.
        if (HasUacFunctions(id))
        {
            log.debug("ClassifyDevices(): Found out UAC functions in device %04x:%04x ", id.vendorId,
                      id.productId);
            if (sorted.uac.empty())
                sorted.uac.push_back(id);
        }
        if (HasUvcFunctions(id))
        {
            log.debug("ClassifyDevices(): found out UVC functions in device %04x:%04x", id.vendorId,
                      id.productId);
            // Here too the first device in list order wins; a later camera is logged as found but
            // not added.
            if (sorted.uvc.empty())
            {
                sorted.uvc.push_back(id);
                log.debug("ClassifyDevices(): add UVC device %04x:%04x", id.vendorId, id.productId);
            }
        }
    }
    return sorted;
}
