#pragma once
// Our stand-in for the UVC gadget support library: the configuration of one UVC gadget function
// read back from the gadget's configfs tree (under the board root): its formats with index and
// V4L2 pixel format, their frames with index, size and discrete intervals, and the function's
// control and streaming interface numbers.
//
// The tree is the kernel's UVC function's: "functions/uvc.<instance>/" holding
// "control/bInterfaceNumber" and "streaming/bInterfaceNumber", the formats under
// "streaming/uncompressed/<name>/" (pixel format from "guidFormat") and "streaming/mjpeg/<name>/",
// each with one folder per frame ("wWidth", "wHeight", "dwFrameInterval" one per line). Only formats
// linked into a streaming header count. Indexes come from "bFormatIndex" and "bFrameIndex", which
// the kernel numbers when the function is bound; where they still read 0 (or are missing, on a
// plain folder) formats are numbered uncompressed first, then by name, and frames by name order.
//
// Errors: nullptr when the function or a required attribute is missing (one debug line under
// "qvl.uvcgadget"). Stateless; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace UvcGadget
{

struct uvc_function_config_frame
{
    unsigned int index = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    std::vector<unsigned int> intervals;  // 100 ns units, in the function's order
};

struct uvc_function_config_format
{
    unsigned int index = 0;
    uint32_t fcc = 0;  // V4L2 pixel format
    std::vector<uvc_function_config_frame> frames;
};

struct uvc_function_config
{
    unsigned int control_interface = 0;
    unsigned int streaming_interface = 0;
    std::vector<uvc_function_config_format> formats;  // by index
};

// The function named name ("uvc.<instance>") of any gadget in "/sys/kernel/config/usb_gadget/";
// nullptr when there is none. Release the result with configfs_free_uvc_function.
uvc_function_config* configfs_parse_uvc_function(const std::string& name);
void configfs_free_uvc_function(uvc_function_config* config);

}  // namespace UvcGadget
