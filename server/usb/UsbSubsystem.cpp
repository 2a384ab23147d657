/*
 * Builds the unit's USB role around one private schedule thread. Construction starts the thread,
 * reads the unit mode, then wires and starts either the export server or the import client with
 * its gadget worker. Server notices pass through UpdateUsbIpServerStatus to the subscribers of the
 * status delegate. Destruction cancels the thread, stops the role, cuts the links and only then
 * frees the objects.
 */
#include "usb/UsbSubsystem.h"

#include <log4cpp/Category.hh>

#include "csf/CDbThread.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"
#include "usb/GadgetProcessor.h"
#include "usb/UsbIpClient.h"
#include "usb/UsbIpServer.h"
#include "xp/CThread.h"

UsbSubsystem::UsbSubsystem(CSF::CCsfServer& server, XP::CSchedule& /*mainSchedule*/)
    : UsbSubsystem(server.GetDataEngine())
{
}

UsbSubsystem::UsbSubsystem(CSF::CServerDataEngine& engine)
    : m_log(log4cpp::Category::getInstance("qvl.usbsubsystem")),
      m_schedule("QVL-Usb"),
      m_thread(std::make_unique<CSF::CDbThread>(engine,
                                                XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_schedule),
                                                XP::CThread::GetPriority(), "QVL-Usb"))
{
    // Running before the role is built, so the jobs its constructors and starts post run at once.
    if (!m_thread->Run())
        m_log.error("UsbSubsystem(): the schedule thread did not start: no USB job will run");

    if (CommonInterface::GetUnitMode(engine, m_log) == UNIT_MODE_RECEIVER)
    {
        m_server = std::make_unique<UsbIpServer>(engine, m_schedule);
        // Subscribed before StartServer, so a notice for a device found during the start is
        // relayed too.
        m_server->SubscribeUsbStatus(XP::MakeFunctor(&UsbSubsystem::UpdateUsbIpServerStatus, this));
        m_server->StartServer();
        return;
    }
    // A unit whose mode is invalid takes the transmitter's role too.
    m_client = std::make_unique<UsbIpClient>(engine, m_schedule);
    m_gadget = std::make_unique<GadgetProcessor>(m_schedule);
    // No value, or a refused read, leaves the model empty.
    const CSF::CRet model = engine.GetVar(DB_AUTH_USER, "unitModel", ".0");
    m_gadget->SetUnitModel(model.Success() ? model.Val().ToString() : std::string());
    // The functor holds a raw pointer to the gadget worker: the worker must exist by now and may
    // go only after the destructor's unsubscribe. Model and link are both in place before
    // StartClient.
    m_client->SubscribeDeviceList(XP::MakeFunctor(&GadgetProcessor::GetUsbDeviceList, m_gadget.get()));
    m_client->StartClient();
}

UsbSubsystem::~UsbSubsystem()
{
    m_thread->Cancel();
    if (m_server)
    {
        m_server->StopServer();
        m_server->UnsubscribeUsbStatus(XP::MakeFunctor(&UsbSubsystem::UpdateUsbIpServerStatus, this));
    }
    if (m_client)
    {
        m_client->StopClient();
        m_client->UnsubscribeDeviceList(XP::MakeFunctor(&GadgetProcessor::GetUsbDeviceList, m_gadget.get()));
    }
    m_statusDelegate.Clear();
    m_gadget.reset();
    m_client.reset();
    m_server.reset();
    // The thread's functor points at m_schedule, a member that outlives this reset.
    m_thread.reset();
}

size_t UsbSubsystem::SubscribeUsbIpServerStatus(const XP::CFunctor<void()>& functor)
{
    return m_statusDelegate.Subscribe(functor);
}

size_t UsbSubsystem::UnsubscribeUsbIpServerStatus(const XP::CFunctor<void()>& functor)
{
    return m_statusDelegate.Unsubscribe(functor);
}

void UsbSubsystem::UpdateUsbIpServerStatus()
{
    m_statusDelegate.Fire();
}
