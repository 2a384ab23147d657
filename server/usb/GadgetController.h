#pragma once
// The transmitter's one composite USB gadget "dorvin_gadget": loads the gadget kernel modules,
// creates the gadget with its device descriptor, strings and single configuration, adds the
// functions the function builders ask for (HID, camera, audio), folds each added function's
// device kind into the product id, binds the finished gadget to a USB device controller, and
// removes it again. The configfs work goes through the configfs gadget layer (platform/usbgadget),
// whose calls map one for one onto libusbgx's.
//
// Lifecycle: built (modules loaded) -> CreateGadget -> AddFunction... -> EnableGadget (bound; the
// layer's handles released, so any further change starts again with RemoveGadget and
// CreateGadget) -> RemoveGadget -> destroyed (modules unloaded). The gadget stays in configfs after
// EnableGadget and after a failed step, until the next RemoveGadget.
//
// Errors: the gadget operations return 0 or a UsbGadget::GadgetError_e and log one line ending in
// "failed: <error name> : <error text>"; nothing is retried here (the rebuild worker retries). A
// module command only logs.
//
// Threads: not thread-safe. The rebuild worker's thread makes every call while it runs, the
// function builders' included; construction and the final removal run on the owner's thread
// while the worker is stopped.

#include <cstdint>
#include <memory>
#include <string>

#include "usb/IGadgetControl.h"
#include "usb/UsbCommon.h"
#include "usbgadget/GadgetAttrs.h"

namespace log4cpp
{
class Category;
}

namespace UsbGadget
{
class CGadget;
class CGadgetConfig;
class CGadgetState;
class FunctionAttrs;
}  // namespace UsbGadget

class GadgetController : public IGadgetControl
{
public:
    static const std::string CONFIGFS_DIR;
    static const std::string CONFIGFS_USB_GADGET_PATH;
    static const std::string CONFIGFS_USB_GADGET_NAME;
    static const std::string MANUFACTURER;
    static const std::string SERIAL_NO;
    static const std::string CONFIG_NAME;
    static constexpr uint16_t VENDOR_ID = 0x1d6b;

    // Loads the kernel modules (InitKernelModules).
    GadgetController();
    // Unloads them (UninitKernelModules). The gadget is left as it is.
    ~GadgetController() override;
    GadgetController(const GadgetController&) = delete;
    GadgetController& operator=(const GadgetController&) = delete;

    // "modprobe libcomposite", "modprobe usb_f_hid", "modprobe usb_f_uvc", each run even when the
    // one before failed (logged).
    void InitKernelModules();
    // The same modules removed, in reverse order.
    void UninitKernelModules();

    // The unit model ending the product string "Transceiver-<model>".
    void SetUnitModel(const std::string& model) override;

    // Creates the gadget and its configuration 1 "one". Any earlier gadget of the name must have
    // been removed first (RemoveGadget).
    [[nodiscard]] int CreateGadget() override;
    // Creates one function of `type` named "<vendor>_<product>_<count>" (four hex digits each,
    // the function count before this call) with `attrs` (nullptr: the kernel's defaults), links it
    // into the configuration and folds `kind` into the product id. The count advances before the
    // attempt, so a failed one still uses up its number. instanceName receives the name on
    // success.
    [[nodiscard]] int AddFunction(const UsbGadget::FunctionAttrs* attrs, UsbGadget::FunctionType_e type,
                                  const UsbDeviceId_t& id, std::string& instanceName, UsbDeviceType_e kind);
    // Writes the ids (a failed write is logged and the bind still tried) and binds the gadget to
    // the first free USB device controller; releases the layer's handles either way. The bind's
    // result.
    [[nodiscard]] int EnableGadget() override;
    // Unbinds the gadget and removes it with everything in it; 0 at once when there is no gadget
    // folder. On success the function count and product id are 0 and the vendor id VENDOR_ID again.
    [[nodiscard]] int RemoveGadget() override;
    // RemoveGadget, then the modules unloaded and loaded again.
    void ResetGadget() override;

    // The folding step: product id shifted left by 3 bits, kind in the low 3, cut to 16 bits.
    void CalculateProductId(UsbDeviceType_e kind);
    void SetProductId(uint16_t productId) { m_productId = productId; }
    uint16_t GetProductId() const { return m_productId; }
    void SetVendorId(uint16_t vendorId) { m_vendorId = vendorId; }
    uint16_t GetVendorId() const { return m_vendorId; }
    int GetFunctionCount() const { return m_functionCount; }

private:
    void ReleaseState();

    uint16_t m_productId = 0;
    uint16_t m_vendorId = VENDOR_ID;
    std::string m_unitModel;
    // The layer's state and handles of the gadget being built: from CreateGadget until
    // EnableGadget or RemoveGadget releases them.
    std::unique_ptr<UsbGadget::CGadgetState> m_state;
    UsbGadget::CGadget* m_gadget = nullptr;        // owned by m_state
    UsbGadget::CGadgetConfig* m_config = nullptr;  // owned by m_gadget
    int m_functionCount = 0;
    log4cpp::Category& m_log;
};
