/*
 * Turns format and frame records into a configfs tree of folders, attributes and links, and takes
 * that tree down again. Write works towards the class links: settings and control header first,
 * then each format with its frames, then the streaming header that links the formats, and last the
 * links to that header. RemoveTree goes the other way and finds its work by listing folders, so it
 * needs no record of what was written. Both stop at the first failure and undo nothing.
 */
#include "usbgadget/UvcFunctionAttrs.h"

#include <algorithm>
#include <cstdio>

#include "usbgadget/CConfigFsTree.h"
#include "usbgadget/GadgetError.h"

namespace UsbGadget
{

namespace
{
const char* const HEADER = "h";
// Paths below the function folder. Write links into these folders without making them, so each
// must also be in DEFAULT_GROUPS.
const std::vector<std::string> CONTROL_CLASSES = {"control/class/fs", "control/class/ss"};
const std::vector<std::string> STREAMING_CLASSES = {"streaming/class/fs", "streaming/class/hs",
                                                    "streaming/class/ss"};
// Write refuses other kinds, and RemoveTree looks for formats only under these. A new kind needs
// its folder in DEFAULT_GROUPS too.
const std::vector<std::string> FORMAT_KINDS = {"uncompressed", "mjpeg"};

// Position 0 gives "frame001" and position 11 "frame012"; the zero padding keeps name order equal
// to frame order up to 999 frames.
std::string FrameName(size_t position)
{
    char name[32];  // "frame" and any size_t
    std::snprintf(name, sizeof(name), "frame%03zu", position + 1);
    return name;
}

// Runs the steps in order; the first failure ends them.
template <class... Steps>
int First(Steps... steps)
{
    // The comma fold runs left to right: with steps that would return 0, -5 and 0, the second sets
    // rc to -5 and the third is never called.
    int rc = USBG_SUCCESS;
    ((rc == USBG_SUCCESS ? (rc = steps()) : rc), ...);
    return rc;
}
}  // namespace

const std::vector<std::string> UvcFunctionAttrs::DEFAULT_GROUPS = {
    "control",
    "control/header",
    "control/processing",
    "control/processing/default",
    "control/terminal",
    "control/terminal/camera",
    "control/terminal/camera/default",
    "control/terminal/output",
    "control/terminal/output/default",
    "control/class",
    "control/class/fs",
    "control/class/ss",
    "streaming",
    "streaming/header",
    "streaming/uncompressed",
    "streaming/mjpeg",
    "streaming/color_matching",
    "streaming/color_matching/default",
    "streaming/class",
    "streaming/class/fs",
    "streaming/class/hs",
    "streaming/class/ss",
};

// A failure leaves what was made so far in place; RemoveTree can take down such a partial tree,
// since it goes by what it finds.
int UvcFunctionAttrs::Write(const CConfigFsTree& tree, const std::string& functionPath) const
{
    const auto attribute = [&](const std::string& path, uint32_t value)
    { return tree.WriteAttribute(path, std::to_string(value) + "\n"); };
    const std::string& f = functionPath;
    if (const int rc = First([&] { return attribute(f + "/streaming_maxburst", streaming_maxburst); },
                             [&] { return attribute(f + "/streaming_maxpacket", streaming_maxpacket); },
                             [&] { return attribute(f + "/streaming_interval", streaming_interval); },
                             [&] { return tree.MakeGroup(f + "/control/header/" + HEADER, {}); });
        rc != USBG_SUCCESS)
        return rc;
    for (const auto& cls : CONTROL_CLASSES)
    {
        // Link takes the target first and the path of the new link second.
        if (const int rc = tree.Link(f + "/control/header/" + HEADER, f + "/" + cls + "/" + HEADER);
            rc != USBG_SUCCESS)
            return rc;
    }

    std::vector<std::string> made;  // format folders, in order
    for (const UvcFormatAttrs& format : formats)
    {
        const size_t slash = format.format.find('/');
        // Without a slash, substr returns the whole text, so a bare "mjpeg" would pass as a kind;
        // the separate npos test refuses it. A bad name is found only at its turn, when earlier
        // formats are already on the tree.
        const std::string kind = format.format.substr(0, slash);
        if (slash == std::string::npos ||
            std::find(FORMAT_KINDS.begin(), FORMAT_KINDS.end(), kind) == FORMAT_KINDS.end())
            return USBG_ERROR_INVALID_PARAM;
        const std::string base = f + "/streaming/" + format.format;
        std::string path = base;
        // Three formats named "mjpeg/m" get the folders m, m2 and m3: the suffix starts at 2 and
        // grows until the path is not in the list.
        for (int n = 2; std::find(made.begin(), made.end(), path) != made.end(); ++n)
            path = base + std::to_string(n);
        if (const int rc = tree.MakeGroup(path, {}); rc != USBG_SUCCESS)
            return rc;
        made.push_back(path);
        if (const int rc = attribute(path + "/bDefaultFrameIndex", format.bDefaultFrameIndex);
            rc != USBG_SUCCESS)
            return rc;
        // The kernel numbers the formats in the order they are linked into the header, and each
        // format's frames in the order they are made; a plain folder keeps no order, so the
        // numbers are written as the kernel would give them.
        if (!tree.IsKernelConfigFs())
        {
            // The path was appended just above, so the size is this format's number counted from
            // 1.
            if (const int rc = attribute(path + "/bFormatIndex", static_cast<uint32_t>(made.size()));
                rc != USBG_SUCCESS)
                return rc;
        }
        // The GUID is raw bytes, so it is written without the newline that the numbers get.
        if (kind == "uncompressed" && !format.guidFormat.empty())
        {
            if (const int rc = tree.WriteAttribute(path + "/guidFormat", format.guidFormat);
                rc != USBG_SUCCESS)
                return rc;
        }
        for (size_t i = 0; i < format.frames.size(); ++i)
        {
            const UvcFrameAttrs& frame = format.frames[i];
            const std::string fp = path + "/" + FrameName(i);
            // One interval to a line: 333333 and 666666 (about 30 and 15 frames a second) give two
            // lines in a single write.
            std::string intervals;
            for (const uint32_t interval : frame.dwFrameInterval)
                intervals += std::to_string(interval) + "\n";
            // The frame's folder comes first, as the attributes that follow are files in it.
            if (const int rc = First(
                    [&] { return tree.MakeGroup(fp, {}); },
                    [&] { return attribute(fp + "/bmCapabilities", frame.bmCapabilities); },
                    [&] { return attribute(fp + "/dwMinBitRate", frame.dwMinBitRate); },
                    [&] { return attribute(fp + "/dwMaxBitRate", frame.dwMaxBitRate); },
                    [&]
                    { return attribute(fp + "/dwMaxVideoFrameBufferSize", frame.dwMaxVideoFrameBufferSize); },
                    [&] { return attribute(fp + "/dwDefaultFrameInterval", frame.dwDefaultFrameInterval); },
                    [&] { return tree.WriteAttribute(fp + "/dwFrameInterval", intervals); },
                    [&] { return attribute(fp + "/wWidth", frame.wWidth); },
                    [&] { return attribute(fp + "/wHeight", frame.wHeight); },
                    [&]
                    {
                        return tree.IsKernelConfigFs()
                                   ? int(USBG_SUCCESS)
                                   : attribute(fp + "/bFrameIndex", static_cast<uint32_t>(i + 1));
                    });
                rc != USBG_SUCCESS)
                return rc;
        }
    }

    const std::string header = f + "/streaming/header/" + HEADER;
    if (const int rc = tree.MakeGroup(header, {}); rc != USBG_SUCCESS)
        return rc;
    for (const std::string& path : made)
    {
        // The link takes the last part of the format's path: ".../streaming/mjpeg/m2" is linked as
        // "m2".
        if (const int rc = tree.Link(path, header + "/" + path.substr(path.rfind('/') + 1));
            rc != USBG_SUCCESS)
            return rc;
    }
    // Done last, so that the classes point to a header that already holds its formats.
    for (const auto& cls : STREAMING_CLASSES)
    {
        if (const int rc = tree.Link(header, f + "/" + cls + "/" + HEADER); rc != USBG_SUCCESS)
            return rc;
    }
    return USBG_SUCCESS;
}

// The order matters: configfs does not remove an item that still holds links or user-made folders,
// or that another item links to. So class links go first, then the streaming header with its
// format links, then frames before their format.
int UvcFunctionAttrs::RemoveTree(const CConfigFsTree& tree, const std::string& functionPath)
{
    const std::string& f = functionPath;
    for (const auto* classes : {&STREAMING_CLASSES, &CONTROL_CLASSES})
        for (const auto& cls : *classes)
            for (const auto& link : tree.ListLinks(f + "/" + cls))
                if (const int rc = tree.Unlink(f + "/" + cls + "/" + link); rc != USBG_SUCCESS)
                    return rc;
    for (const auto& header : tree.ListFolders(f + "/streaming/header"))
    {
        const std::string path = f + "/streaming/header/" + header;
        for (const auto& link : tree.ListLinks(path))
            if (const int rc = tree.Unlink(path + "/" + link); rc != USBG_SUCCESS)
                return rc;
        if (const int rc = tree.RemoveGroup(path, {}); rc != USBG_SUCCESS)
            return rc;
    }
    for (const auto& kind : FORMAT_KINDS)
    {
        const std::string kindPath = f + "/streaming/" + kind;
        for (const auto& format : tree.ListFolders(kindPath))
        {
            for (const auto& frame : tree.ListFolders(kindPath + "/" + format))
                if (const int rc = tree.RemoveGroup(kindPath + "/" + format + "/" + frame, {});
                    rc != USBG_SUCCESS)
                    return rc;
            if (const int rc = tree.RemoveGroup(kindPath + "/" + format, {}); rc != USBG_SUCCESS)
                return rc;
        }
    }
    // The first loop has already removed the class links that pointed to these headers, so they
    // can go now.
    for (const auto& header : tree.ListFolders(f + "/control/header"))
        if (const int rc = tree.RemoveGroup(f + "/control/header/" + header, {}); rc != USBG_SUCCESS)
            return rc;
    return USBG_SUCCESS;
}

}  // namespace UsbGadget
