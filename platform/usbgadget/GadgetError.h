#pragma once
// The result codes of the configfs gadget layer, one for one those of libusbgx (usbg_error), so
// a caller reads and logs them as it would the library's: 0 for success, a negative code for a
// failure, with a name and a text for the log line.

namespace UsbGadget
{

enum GadgetError_e : int
{
    USBG_SUCCESS = 0,
    USBG_ERROR_NO_MEM = -1,
    USBG_ERROR_NO_ACCESS = -2,
    USBG_ERROR_INVALID_PARAM = -3,
    USBG_ERROR_NOT_FOUND = -4,
    USBG_ERROR_IO = -5,
    USBG_ERROR_EXIST = -6,
    USBG_ERROR_NO_DEV = -7,
    USBG_ERROR_BUSY = -8,
    USBG_ERROR_NOT_SUPPORTED = -9,
    USBG_ERROR_PATH_TOO_LONG = -10,
    USBG_ERROR_INVALID_FORMAT = -11,
    USBG_ERROR_MISSING_TAG = -12,
    USBG_ERROR_INVALID_TYPE = -13,
    USBG_ERROR_INVALID_VALUE = -14,
    USBG_ERROR_NOT_EMPTY = -15,
    USBG_ERROR_OTHER_ERROR = -99,
};

// "USBG_ERROR_BUSY" (usbg_error_name); "UNKNOWN" for a code that is none of the above.
const char* ErrorName(int error);
// "Busy (gadget enabled)" (usbg_strerror); "Unknown error" for a code that is none of the above.
const char* StrError(int error);
// The code of an errno value, as libusbgx translates it (EBUSY gives USBG_ERROR_BUSY).
int ErrorFromErrno(int errnoValue);

}  // namespace UsbGadget
