/*
 * Turns calls on one gadget into folder, attribute and link work under its configfs path, and into
 * bind and unbind requests to the hardware seam. Creating calls make the group first, then write
 * its attributes, and record a handle only once every write has succeeded. Each step returns at
 * the first failure and undoes nothing, so a partly built folder stays on disk. Removal therefore
 * works from the folders it finds, not from the recorded handles, and takes them down in the
 * reverse of their dependencies.
 */
#include "usbgadget/CGadget.h"

#include "usbgadget/UvcFunctionAttrs.h"

#include <cerrno>
#include <cstdio>

#include "hw/HardwareSeam.h"
#include "usbgadget/CConfigFsTree.h"
#include "usbgadget/FunctionAttrs.h"
#include "usbgadget/GadgetError.h"

namespace UsbGadget
{

namespace
{
// The width counts digits only, without the "0x": 0x2 with 2 digits gives "0x02\n", 0x200 with 4
// gives "0x0200\n". The line feed is part of the stored value.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x\n", digits, value);
    return text;
}

// Unpadded, unlike Hex, and without a line feed because it names a folder: 0x0409 gives "0x409".
std::string LangFolder(uint16_t lang)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", lang);
    return text;
}

// Keeps a caller's name to a single path component, so that joining it to m_path cannot reach
// another folder.
bool PlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
}  // namespace

const std::vector<std::string> CGadget::DEFAULT_GROUPS = {"configs", "functions", "strings", "os_desc"};

// Only a reference to the tree is kept, so the tree must outlive this handle. Nothing is made on
// disk here; the folder is the creator's business.
CGadget::CGadget(const CConfigFsTree& tree, std::string name, std::string path)
    : m_tree(tree), m_name(std::move(name)), m_path(std::move(path))
{
}

CGadget::~CGadget() = default;

// Writes the fields one at a time in table order; when one fails, those before it stay written.
int CGadget::SetAttrs(const GadgetAttrs& attrs) const
{
    const std::pair<const char*, std::string> values[] = {
        {"bcdUSB", Hex(attrs.bcdUSB, 4)},
        {"bDeviceClass", Hex(attrs.bDeviceClass, 2)},
        {"bDeviceSubClass", Hex(attrs.bDeviceSubClass, 2)},
        {"bDeviceProtocol", Hex(attrs.bDeviceProtocol, 2)},
        {"bMaxPacketSize0", Hex(attrs.bMaxPacketSize0, 2)},
        {"idVendor", Hex(attrs.idVendor, 4)},
        {"idProduct", Hex(attrs.idProduct, 4)},
        {"bcdDevice", Hex(attrs.bcdDevice, 4)},
    };
    for (const auto& [name, value] : values)
    {
        if (const int rc = m_tree.WriteAttribute(m_path + "/" + name, value); rc != USBG_SUCCESS)
            return rc;
    }
    return USBG_SUCCESS;
}

int CGadget::SetVendorId(uint16_t vendorId) const
{
    return m_tree.WriteAttribute(m_path + "/idVendor", Hex(vendorId, 4));
}

int CGadget::SetProductId(uint16_t productId) const
{
    return m_tree.WriteAttribute(m_path + "/idProduct", Hex(productId, 4));
}

int CGadget::WriteStrings(const std::string& folder, uint16_t lang,
                          const std::vector<std::pair<std::string, std::string>>& strings) const
{
    const std::string langFolder = folder + "/" + LangFolder(lang);
    // An existing language folder is reused, so setting the strings again overwrites them instead
    // of failing on the mkdir.
    if (!m_tree.Exists(langFolder))
    {
        if (const int rc = m_tree.MakeGroup(langFolder, {}); rc != USBG_SUCCESS)
            return rc;
    }
    // configfs drops one trailing line feed from a stored string and shows the string with one.
    for (const auto& [name, text] : strings)
    {
        if (const int rc = m_tree.WriteAttribute(langFolder + "/" + name, text + "\n"); rc != USBG_SUCCESS)
            return rc;
    }
    return USBG_SUCCESS;
}

// All three strings are written each time, an empty one as a bare line feed.
int CGadget::SetStrings(uint16_t lang, const GadgetStrings& strings) const
{
    return WriteStrings(m_path + "/strings", lang,
                        {{"manufacturer", strings.manufacturer},
                         {"product", strings.product},
                         {"serialnumber", strings.serialNumber}});
}

int CGadget::CreateConfig(int id, const std::string& label, const ConfigAttrs* attrs,
                          const ConfigStrings* strings, CGadgetConfig*& config)
{
    // The id becomes the configuration value, a byte in which USB reserves 0 for "not configured".
    // A dot in the label is refused because the dot separates label and id in the folder name, as
    // in "c.1".
    if (id < 1 || id > 255 || !PlainName(label) || label.find('.') != std::string::npos)
        return USBG_ERROR_INVALID_PARAM;
    const std::string path = m_path + "/configs/" + label + "." + std::to_string(id);
    if (const int rc = m_tree.MakeGroup(path, {"strings"}); rc != USBG_SUCCESS)
        return rc;
    if (attrs)
    {
        // configfs takes the power in mA and works out the descriptor's unit itself.
        const int rc = m_tree.WriteAttribute(path + "/bmAttributes", Hex(attrs->bmAttributes, 2));
        if (rc != USBG_SUCCESS)
            return rc;
        // The attribute record counts in units of 2 mA: 0x32 (50) is written as "100\n", and the
        // largest value, 255, as "510\n".
        const unsigned milliamperes = 2u * attrs->bMaxPower;
        if (const int power = m_tree.WriteAttribute(path + "/MaxPower", std::to_string(milliamperes) + "\n");
            power != USBG_SUCCESS)
            return power;
    }
    if (strings)
    {
        if (const int rc =
                WriteStrings(path + "/strings", LANG_US_ENG, {{"configuration", strings->configuration}});
            rc != USBG_SUCCESS)
            return rc;
    }
    // Reached only when every write succeeded. After an earlier return config is untouched and the
    // folder has no handle, but RemoveRecursive still finds it by listing.
    m_configs.push_back(std::make_unique<CGadgetConfig>(m_tree, id, label, path));
    // The object lives on the heap, so this pointer stays valid when the vector grows.
    config = m_configs.back().get();
    return USBG_SUCCESS;
}

int CGadget::CreateFunction(FunctionType_e type, const std::string& instance, const FunctionAttrs* attrs,
                            CGadgetFunction*& function)
{
    // Looked up before anything is made: an unknown type gives null, which must not reach the path
    // below.
    const char* kind = FunctionTypeName(type);
    if (!kind)
        return USBG_ERROR_NOT_SUPPORTED;
    if (!PlainName(instance) || (attrs && attrs->Type() != type))
        return USBG_ERROR_INVALID_PARAM;
    const std::string path = m_path + "/functions/" + kind + "." + instance;
    // The default groups must exist before the attributes are written, since a plain folder gets
    // them only from this call.
    if (const int rc = m_tree.MakeGroup(path, CGadgetFunction::DefaultGroups(type)); rc != USBG_SUCCESS)
        return rc;
    if (attrs)
    {
        if (const int rc = attrs->Write(m_tree, path); rc != USBG_SUCCESS)
            return rc;
    }
    m_functions.push_back(std::make_unique<CGadgetFunction>(type, instance, path));
    function = m_functions.back().get();
    return USBG_SUCCESS;
}

int CGadget::Enable() const
{
    HW::IUsbDeviceControllers& controllers = HW::CHardwareSeam::UsbDeviceControllers();
    const std::vector<std::string> names = controllers.List();
    if (names.empty())
        return USBG_ERROR_NOT_FOUND;
    for (const auto& name : names)
    {
        // Bind gives 0 or a negative errno. Only -EBUSY moves on to the next controller; success
        // or any other error ends the search. With two controllers, the first taken and the second
        // free, the results are -EBUSY and then 0, and the call returns USBG_SUCCESS.
        const int rc = controllers.Bind(m_path, name);
        if (rc != -EBUSY)
            return ErrorFromErrno(-rc);
    }
    return USBG_ERROR_BUSY;
}

int CGadget::Disable() const
{
    return ErrorFromErrno(-HW::CHardwareSeam::UsbDeviceControllers().Unbind(m_path));
}

int CGadget::GetUdc(std::string& udc) const
{
    std::string text;
    const int rc = m_tree.ReadAttribute(m_path + "/UDC", text);
    // A plain folder has no "UDC" before the first bind.
    if (rc == USBG_ERROR_NOT_FOUND)
    {
        udc.clear();
        return USBG_SUCCESS;
    }
    if (rc != USBG_SUCCESS)
        return rc;
    // Leaves the bare controller name; a file holding only a line feed, as for an unbound gadget,
    // gives "". On a read error udc keeps its old value.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    udc = text;
    return USBG_SUCCESS;
}

int CGadget::RemoveRecursive()
{
    // Handles go first, so pointers handed out earlier dangle even if a later step fails. The call
    // can be repeated after a failure, because everything below is read from the tree again.
    m_configs.clear();
    m_functions.clear();
    const std::string configs = m_path + "/configs";
    const std::vector<std::string> configNames = m_tree.ListFolders(configs);
    for (const auto& config : configNames)
    {
        // The links go before anything else: a configuration holding one is not empty, and
        // configfs refuses to remove a function that is still linked to.
        for (const auto& link : m_tree.ListLinks(configs + "/" + config))
        {
            if (const int rc = m_tree.Unlink(configs + "/" + config + "/" + link); rc != USBG_SUCCESS)
                return rc;
        }
    }
    for (const auto& config : configNames)
    {
        const std::string strings = configs + "/" + config + "/strings";
        for (const auto& lang : m_tree.ListFolders(strings))
        {
            if (const int rc = m_tree.RemoveGroup(strings + "/" + lang, {}); rc != USBG_SUCCESS)
                return rc;
        }
    }
    for (const auto& config : configNames)
    {
        if (const int rc = m_tree.RemoveGroup(configs + "/" + config, {"strings"}); rc != USBG_SUCCESS)
            return rc;
    }
    const std::string functions = m_path + "/functions";
    for (const auto& function : m_tree.ListFolders(functions))
    {
        // A kind not known here gives -1, which has no default groups, so its folder is removed
        // with a plain RemoveGroup.
        const int type = CGadgetFunction::TypeOfName(function);
        // A UVC function holds folders and links of its own, which must go before it can.
        if (type == USBG_F_UVC)
        {
            if (const int rc = UvcFunctionAttrs::RemoveTree(m_tree, functions + "/" + function);
                rc != USBG_SUCCESS)
                return rc;
        }
        const auto groups = CGadgetFunction::DefaultGroups(type);
        if (const int rc = m_tree.RemoveGroup(functions + "/" + function, groups); rc != USBG_SUCCESS)
            return rc;
    }
    const std::string strings = m_path + "/strings";
    for (const auto& lang : m_tree.ListFolders(strings))
    {
        if (const int rc = m_tree.RemoveGroup(strings + "/" + lang, {}); rc != USBG_SUCCESS)
            return rc;
    }
    // The gadget's own folder comes last, once its default groups hold nothing user-made. This
    // handle then names a folder that is gone, and its owner has to drop it.
    return m_tree.RemoveGroup(m_path, DEFAULT_GROUPS);
}

}  // namespace UsbGadget
