/*
 * Gives the kernel's folder prefix for a function kind; callers must check for null before
 * building a string.
 */
#include "usbgadget/GadgetAttrs.h"

namespace UsbGadget
{

const char* FunctionTypeName(int type)
{
    switch (type)
    {
        case USBG_F_HID:
            return "hid";
        case USBG_F_UAC1:
            return "uac1";
        case USBG_F_UVC:
            return "uvc";
        default:
            return nullptr;
    }
}

}  // namespace UsbGadget
