#pragma once
// One gadget (usbg_gadget): the folder "usb_gadget/<name>" of configfs with its device
// descriptor attributes, strings, configurations and functions, and its binding to a USB device
// controller. Mirrors the libusbgx calls one for one; every call returns 0 or a GadgetError_e and
// logs nothing of its own (the caller names the step that failed).
//
// A handle owned by its CGadgetState, valid while the state lives; the configuration and
// function handles it hands out are valid as long as it is. Not thread-safe: one owner thread.
//
// Binding reaches the kernel (or the board's model) through the hardware seam
// (HW::CHardwareSeam::UsbDeviceControllers), which creates the functions' device nodes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usbgadget/CGadgetConfig.h"
#include "usbgadget/CGadgetFunction.h"
#include "usbgadget/GadgetAttrs.h"

namespace UsbGadget
{

class CConfigFsTree;
class FunctionAttrs;

class CGadget
{
public:
    // The folders configfs makes inside a gadget.
    static const std::vector<std::string> DEFAULT_GROUPS;

    CGadget(const CConfigFsTree& tree, std::string name, std::string path);
    ~CGadget();
    CGadget(const CGadget&) = delete;
    CGadget& operator=(const CGadget&) = delete;

    const std::string& Name() const { return m_name; }
    // Unit path of the folder.
    const std::string& Path() const { return m_path; }

    // usbg_set_gadget_attrs, usbg_set_gadget_vendor_id, usbg_set_gadget_product.
    [[nodiscard]] int SetAttrs(const GadgetAttrs& attrs) const;
    [[nodiscard]] int SetVendorId(uint16_t vendorId) const;
    [[nodiscard]] int SetProductId(uint16_t productId) const;
    // usbg_set_gadget_strs: the strings of one language ("strings/0x409"), its folder made when
    // missing.
    [[nodiscard]] int SetStrings(uint16_t lang, const GadgetStrings& strings) const;

    // usbg_create_config: "configs/<label>.<id>" (id from 1) with its attributes and, in
    // LANG_US_ENG, its string (each optional).
    [[nodiscard]] int CreateConfig(int id, const std::string& label, const ConfigAttrs* attrs,
                                   const ConfigStrings* strings, CGadgetConfig*& config);
    // usbg_create_function: "functions/<type>.<instance>" with its attributes (optional: the
    // kernel's defaults); attributes of another kind are refused (USBG_ERROR_INVALID_PARAM), as
    // is a kind the layer does not know (USBG_ERROR_NOT_SUPPORTED).
    [[nodiscard]] int CreateFunction(FunctionType_e type, const std::string& instance,
                                     const FunctionAttrs* attrs, CGadgetFunction*& function);

    // usbg_enable_gadget with no controller named: binds to the first controller (in name order)
    // that is free. USBG_ERROR_NOT_FOUND when the board has none, USBG_ERROR_BUSY when every one is
    // taken (or the gadget is bound already).
    [[nodiscard]] int Enable() const;
    // usbg_disable_gadget: unbinds; an unbound gadget is left as it is.
    [[nodiscard]] int Disable() const;
    // usbg_get_gadget_udc: the controller the gadget is bound to, "" when none.
    [[nodiscard]] int GetUdc(std::string& udc) const;

    // usbg_rm_gadget with USBG_RM_RECURSE, in the order configfs needs: the links in the
    // configurations, the configurations' strings, the configurations, the functions, the
    // gadget's strings, the gadget. Stops at the first failure, leaving the rest. The handles of
    // this gadget's configurations and functions are released.
    [[nodiscard]] int RemoveRecursive();

private:
    [[nodiscard]] int WriteStrings(const std::string& folder, uint16_t lang,
                                   const std::vector<std::pair<std::string, std::string>>& strings) const;

    const CConfigFsTree& m_tree;
    const std::string m_name;
    const std::string m_path;
    std::vector<std::unique_ptr<CGadgetConfig>> m_configs;
    std::vector<std::unique_ptr<CGadgetFunction>> m_functions;
};

}  // namespace UsbGadget
