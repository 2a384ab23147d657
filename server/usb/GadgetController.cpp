/*
 * Builds and tears down a composite USB gadget in configfs. CreateGadget opens a state and keeps
 * two handles into it; AddFunction uses them to link functions into the configuration while
 * counting them and folding their kinds into the product id; EnableGadget writes the ids, binds
 * the gadget and lets the handles go. RemoveGadget opens a fresh state, so it also works on a
 * gadget whose handles are long released. The count and the product id carry over between calls
 * until RemoveGadget has removed a gadget.
 */
#include "usb/GadgetController.h"

#include <cstdio>

#include <log4cpp/Category.hh>

#include "usbgadget/CGadget.h"
#include "usbgadget/CGadgetConfig.h"
#include "usbgadget/CGadgetState.h"
#include "usbgadget/GadgetError.h"
#include "xp/CFs.h"

namespace
{
// A USB string descriptor holds at most 126 UTF-16 characters; configfs refuses a longer one.
constexpr size_t kMaxUsbString = 126;

// EnableGadget rewrites the vendor id as well, from m_vendorId, which SetVendorId may have
// changed.
const UsbGadget::GadgetAttrs kGadgetAttrs = {
    0x0200,  // bcdUSB
    0xEF,    // miscellaneous device class: functions grouped by interface associations
    0x02,
    0x01,
    64,  // bMaxPacketSize0
    GadgetController::VENDOR_ID,
    0x0000,  // idProduct, set by EnableGadget
    0x0001,  // bcdDevice
};

// Self-powered, 100 mA.
const UsbGadget::ConfigAttrs kConfigAttrs = {0xC0, 0x32};
// libusbgx names the configuration's folder from label and id, here "one.1".
const char* const kConfigLabel = "one";
constexpr int kConfigId = 1;
}  // namespace

// The path below repeats this directory and the gadget name instead of being joined from them. All
// three must change together: RemoveGadget tests the path, while CreateGadget works with the
// directory and the name.
const std::string GadgetController::CONFIGFS_DIR = "/sys/kernel/config";
const std::string GadgetController::CONFIGFS_USB_GADGET_PATH = "/sys/kernel/config/usb_gadget/dorvin_gadget";
const std::string GadgetController::CONFIGFS_USB_GADGET_NAME = "dorvin_gadget";
const std::string GadgetController::MANUFACTURER = "dorvinAV";
const std::string GadgetController::SERIAL_NO = "0123456789";
const std::string GadgetController::CONFIG_NAME = "composite";

GadgetController::GadgetController() : m_log(log4cpp::Category::getInstance("qvl.usbgdgtctrl"))
{
    InitKernelModules();
}

GadgetController::~GadgetController()
{
    UninitKernelModules();
}

void GadgetController::InitKernelModules()
{
    RunModprobe(m_log, {"modprobe", "libcomposite"});
    RunModprobe(m_log, {"modprobe", "usb_f_hid"});
    RunModprobe(m_log, {"modprobe", "usb_f_uvc"});
    m_log.debug("InitKernelModules(): Load modules for USB gadget done");
}

void GadgetController::UninitKernelModules()
{
    // modprobe -r refuses a module that is in use, and both function modules use libcomposite, so
    // it has to go last.
    RunModprobe(m_log, {"modprobe", "-r", "usb_f_uvc"});
    RunModprobe(m_log, {"modprobe", "-r", "usb_f_hid"});
    RunModprobe(m_log, {"modprobe", "-r", "libcomposite"});
    m_log.debug("UninitKernelModules(): Unload modules for USB gadget done");
}

void GadgetController::SetUnitModel(const std::string& model)
{
    // Only CreateGadget reads the model, so a new one shows after the next rebuild, not on a
    // gadget that already exists.
    m_unitModel = model;
}

void GadgetController::ReleaseState()
{
    // Both raw pointers refer to objects owned through m_state, so they are cleared before the
    // owner is destroyed and do not dangle. Calling this with nothing held does no harm.
    m_config = nullptr;
    m_gadget = nullptr;
    m_state.reset();
}

int GadgetController::CreateGadget()
{
    using namespace UsbGadget;
    ReleaseState();
    std::string product = "Transceiver-" + m_unitModel;
    // The prefix takes 12 characters, so a model of up to 114 bytes is kept whole and a longer one
    // is cut. Counting bytes is enough for the limit: UTF-8 needs at least one byte for each
    // UTF-16 unit.
    if (product.size() > kMaxUsbString)
        product.resize(kMaxUsbString);
    const GadgetStrings strings = {MANUFACTURER, product, SERIAL_NO};
    const ConfigStrings configStrings = {CONFIG_NAME};

    int rc = CGadgetState::Init(CONFIGFS_DIR, m_state);
    if (rc != USBG_SUCCESS)
    {
        m_log.error("CreateGadget(): usbg_init(create) failed: %s : %s", ErrorName(rc), StrError(rc));
        return rc;
    }
    rc = m_state->CreateGadget(CONFIGFS_USB_GADGET_NAME, &kGadgetAttrs, &strings, m_gadget);
    if (rc != USBG_SUCCESS)
    {
        m_log.error("CreateGadget(): Create gadget failed: %s : %s", ErrorName(rc), StrError(rc));
        return rc;
    }
    rc = m_gadget->CreateConfig(kConfigId, kConfigLabel, &kConfigAttrs, &configStrings, m_config);
    if (rc != USBG_SUCCESS)
    {
        m_log.error("CreateGadget(): Create config failed: %s : %s", ErrorName(rc), StrError(rc));
        return rc;
    }
    m_log.debug("CreateGadget(): Create USB gadget successful");
    return USBG_SUCCESS;
}

int GadgetController::AddFunction(const UsbGadget::FunctionAttrs* attrs, UsbGadget::FunctionType_e type,
                                  const UsbDeviceId_t& id, std::string& instanceName, UsbDeviceType_e kind)
{
    using namespace UsbGadget;
    char name[32];
    // Ids 0x1234 and 0x00ab with a count of 2 give "1234_00ab_2". Two four-digit ids, two
    // underscores and a count of at most 10 digits make 20 characters, well within the buffer.
    std::snprintf(name, sizeof(name), "%04x_%04x_%d", id.vendorId, id.productId, m_functionCount);
    // The number is used up whatever happens next: a partial function may be left in configfs.
    ++m_functionCount;
    if (!m_gadget || !m_config)
    {
        m_log.error("AddFunction(): Create function %s failed: no gadget was created", name);
        return USBG_ERROR_INVALID_PARAM;
    }
    CGadgetFunction* function = nullptr;
    int rc = m_gadget->CreateFunction(type, name, attrs, function);
    if (rc != USBG_SUCCESS)
    {
        m_log.error("AddFunction(): Create function %s failed: %s : %s", name, ErrorName(rc), StrError(rc));
        return rc;
    }
    rc = m_config->AddFunction(name, *function);
    if (rc != USBG_SUCCESS)
    {
        m_log.error("AddFunction(): Add function %s failed: %s : %s", name, ErrorName(rc), StrError(rc));
        return rc;
    }
    // Reached only once the function is linked, so a failed one leaves the product id alone,
    // although its number is used up.
    CalculateProductId(kind);
    instanceName = name;
    m_log.debug("AddFunction(): Add function %s successful", name);
    return USBG_SUCCESS;
}

int GadgetController::EnableGadget()
{
    using namespace UsbGadget;
    if (!m_gadget)
    {
        m_log.error("EnableGadget(): Enable gadget failed: no gadget was created");
        return USBG_ERROR_INVALID_PARAM;
    }
    // The product id is written this late because each AddFunction changes it; it is final only
    // after the last one.
    int rc = m_gadget->SetProductId(m_productId);
    if (rc != USBG_SUCCESS)
        m_log.error("EnableGadget(): Set productId failed: %s : %s", ErrorName(rc), StrError(rc));
    rc = m_gadget->SetVendorId(m_vendorId);
    if (rc != USBG_SUCCESS)
        m_log.error("EnableGadget(): Set vendorId failed: %s : %s", ErrorName(rc), StrError(rc));
    rc = m_gadget->Enable();
    if (rc != USBG_SUCCESS)
    {
        m_log.error("EnableGadget(): Enable gadget failed: %s : %s", ErrorName(rc), StrError(rc));
    }
    else
    {
        m_log.debug("EnableGadget(): Enable USB gadget successful");
        m_log.debug("EnableGadget(): Now there are %d functions on the gadget", m_functionCount);
    }
    ReleaseState();
    return rc;
}

int GadgetController::RemoveGadget()
{
    using namespace UsbGadget;
    if (!XP::CFs::FsNodeExists(CONFIGFS_USB_GADGET_PATH))
        return USBG_SUCCESS;
    // Handles left from an unfinished build are dropped, and Init then reads the gadget tree as
    // configfs holds it now.
    ReleaseState();
    int rc = CGadgetState::Init(CONFIGFS_DIR, m_state);
    if (rc != USBG_SUCCESS)
    {
        m_log.error("RemoveGadget(): usbg_init(remove) failed: %s : %s", ErrorName(rc), StrError(rc));
        return rc;
    }
    CGadget* gadget = m_state->GetFirstGadget();
    if (!gadget)
    {
        m_log.debug("RemoveGadget(): There is no gadget");
        ReleaseState();
        return USBG_SUCCESS;
    }
    std::string udc;
    rc = gadget->GetUdc(udc);
    // An empty UDC name means the gadget is not bound, so there is nothing to disable. A failed
    // read of the name skips the unbind too and goes on to the removal, whose result replaces rc.
    // A failed unbind ends the attempt with the gadget still in configfs.
    if (rc == USBG_SUCCESS && !udc.empty())
    {
        rc = gadget->Disable();
        if (rc != USBG_SUCCESS)
        {
            m_log.error("RemoveGadget(): Disable UDC failed: %s : %s", ErrorName(rc), StrError(rc));
            ReleaseState();
            return rc;
        }
    }
    rc = m_state->RemoveGadget(gadget);
    if (rc != USBG_SUCCESS)
    {
        m_log.error("RemoveGadget(): Remove gadget failed: %s : %s", ErrorName(rc), StrError(rc));
        ReleaseState();
        return rc;
    }
    m_log.debug("RemoveGadget(): Remove USB gadget successful");
    // Starting from zero again gives the same devices, added in the same order, the same function
    // names and product id in the next build.
    m_functionCount = 0;
    m_productId = 0;
    m_vendorId = VENDOR_ID;
    ReleaseState();
    return USBG_SUCCESS;
}

void GadgetController::ResetGadget()
{
    // RemoveGadget logs its own failure; the modules are reloaded regardless.
    static_cast<void>(RemoveGadget());
    // The gadget is removed first because its functions keep the modules in use; while it exists,
    // unloading them is refused.
    UninitKernelModules();
    InitKernelModules();
}

// Kinds 1, 2 and 3 added in that order give 1, then 1 * 8 + 2 = 10, then 10 * 8 + 3 = 83 (0x53);
// another order gives another id. Sixteen bits hold five whole kinds, and a sixth pushes the upper
// bits of the first out.
void GadgetController::CalculateProductId(UsbDeviceType_e kind)
{
    m_productId = static_cast<uint16_t>((m_productId << 3) | (kind & 0x7));
}
