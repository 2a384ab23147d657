/*
 * Walks one UVC function's folder in configfs and builds a heap-allocated configuration from it.
 * configfs_parse_uvc_function finds the function by name, reads its interface numbers and collects
 * the linked formats of both kinds, with ReadFrames filling in each format's frames. Frames are
 * sorted within their format, formats once both kinds are in. The caller owns the result and hands
 * it back to configfs_free_uvc_function.
 */
#include "uvcgadget/UvcGadgetConfig.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include <log4cpp/Category.hh>

#include "usbgadget/CConfigFsTree.h"
#include "usbgadget/GadgetError.h"
#include "xp/Str.h"

namespace UvcGadget
{

namespace
{
const std::string GADGETS = "/sys/kernel/config/usb_gadget";

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qvl.uvcgadget");
}

// A decimal attribute; false when it is missing or not a number.
bool ReadNumber(const UsbGadget::CConfigFsTree& tree, const std::string& path, unsigned int& value)
{
    std::string text;
    return tree.ReadAttribute(path, text) == UsbGadget::USBG_SUCCESS && XP::Str::FromStr(text, value);
}

// An uncompressed format's pixel format from the first four bytes of its GUID; the kernel's
// default GUID is YUY2's.
uint32_t UncompressedFourcc(const UsbGadget::CConfigFsTree& tree, const std::string& format)
{
    std::string guid;
    // YUY2 needs its own case because V4L2 spells that format's code YUYV; other GUIDs such as
    // NV12's carry over letter by letter. A missing or short GUID counts as the default.
    if (tree.ReadAttribute(format + "/guidFormat", guid) != UsbGadget::USBG_SUCCESS || guid.size() < 4 ||
        guid.compare(0, 4, "YUY2") == 0)
        return V4L2_PIX_FMT_YUYV;
    return v4l2_fourcc(guid[0], guid[1], guid[2], guid[3]);
}

// The formats linked into any streaming header.
std::vector<std::string> LinkedNames(const UsbGadget::CConfigFsTree& tree, const std::string& streaming)
{
    std::vector<std::string> names;
    for (const std::string& header : tree.ListFolders(streaming + "/header"))
        for (const std::string& link : tree.ListLinks(streaming + "/header/" + header))
            names.push_back(link);
    // A format linked into two headers appears twice, which does no harm as the list is only
    // searched.
    return names;
}

template <class T>
void NumberAndSort(std::vector<T>& items)
{
    // An index of 0 becomes the item's position plus one, so 0, 0, 0 turns into 1, 2, 3. The
    // position is the one before sorting, and the stable sort keeps that order between equal
    // indexes.
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].index == 0)
            items[i].index = static_cast<unsigned int>(i + 1);
    std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.index < b.index; });
}

bool ReadFrames(const UsbGadget::CConfigFsTree& tree, const std::string& format,
                uvc_function_config_format& out)
{
    // Each subfolder is taken for a frame, so one without a size fails the whole function rather
    // than being skipped. A missing index or interval list is tolerated.
    for (const std::string& name : tree.ListFolders(format))
    {
        const std::string path = format + "/" + name;
        uvc_function_config_frame frame;
        if (!ReadNumber(tree, path + "/wWidth", frame.width) ||
            !ReadNumber(tree, path + "/wHeight", frame.height))
        {
            Log().debug("ReadFrames(): %s has no size", path.c_str());
            return false;
        }
        (void)ReadNumber(tree, path + "/bFrameIndex", frame.index);
        std::string intervals;
        if (tree.ReadAttribute(path + "/dwFrameInterval", intervals) == UsbGadget::USBG_SUCCESS)
        {
            std::istringstream lines(intervals);
            // Stops at the end of the text or at the first thing that is no number:
            // "333333\n666666\n" gives two intervals.
            for (unsigned int interval = 0; lines >> interval;)
                frame.intervals.push_back(interval);
        }
        out.frames.push_back(std::move(frame));
    }
    NumberAndSort(out.frames);
    return true;
}
}  // namespace

uvc_function_config* configfs_parse_uvc_function(const std::string& name)
{
    const UsbGadget::CConfigFsTree tree("/sys/kernel/config");
    std::string function;
    // If several gadgets have a function of this name, the first one listed is used.
    for (const std::string& gadget : tree.ListFolders(GADGETS))
    {
        const std::string path = GADGETS + "/" + gadget + "/functions/" + name;
        if (tree.Exists(path))
        {
            function = path;
            break;
        }
    }
    // The prefix check keeps out functions of other kinds that do exist under the given name.
    if (function.empty() || name.compare(0, 4, "uvc.") != 0)
    {
        Log().debug("configfs_parse_uvc_function(): no function %s", name.c_str());
        return nullptr;
    }
    // Held by a unique_ptr so that the early returns below free it; release() passes it to the
    // caller at the end.
    auto config = std::make_unique<uvc_function_config>();
    if (!ReadNumber(tree, function + "/control/bInterfaceNumber", config->control_interface) ||
        !ReadNumber(tree, function + "/streaming/bInterfaceNumber", config->streaming_interface))
    {
        Log().debug("configfs_parse_uvc_function(): %s has no interface numbers", name.c_str());
        return nullptr;
    }
    const std::string streaming = function + "/streaming";
    const std::vector<std::string> linked = LinkedNames(tree, streaming);
    for (const char* kind : {"uncompressed", "mjpeg"})
    {
        for (const std::string& formatName : tree.ListFolders(streaming + "/" + kind))
        {
            // Skipped before its attributes are read, so a half-written format that no header
            // links can't fail the parse.
            if (std::find(linked.begin(), linked.end(), formatName) == linked.end())
                continue;
            const std::string path = streaming + "/" + kind + "/" + formatName;
            uvc_function_config_format format;
            (void)ReadNumber(tree, path + "/bFormatIndex", format.index);
            format.fcc = std::string(kind) == "mjpeg" ? V4L2_PIX_FMT_MJPEG : UncompressedFourcc(tree, path);
            if (!ReadFrames(tree, path, format))
                return nullptr;
            config->formats.push_back(std::move(format));
        }
    }
    // Numbered across both kinds at once: done per kind, an unnumbered uncompressed and an
    // unnumbered mjpeg format would both become 1.
    NumberAndSort(config->formats);
    return config.release();
}

void configfs_free_uvc_function(uvc_function_config* config)
{
    // Matches the make_unique in the parser; a null pointer is allowed and does nothing.
    delete config;
}

}  // namespace UvcGadget
