/*
 * Translates between the three forms of a failure: the errno of a system call, the layer's own
 * code, and the name and text for a log line. The lookups share one table and fall back to a fixed
 * text, so they never return null.
 */
#include "usbgadget/GadgetError.h"

#include <cerrno>

namespace UsbGadget
{

namespace
{
// Both pointers refer to string literals, which live as long as the program; callers keep them
// freely and never free them.
struct ErrorText
{
    int code;
    const char* name;
    const char* text;
};

// Searched from start to end by code, so the order of rows carries no meaning. Several codes here,
// such as USBG_ERROR_MISSING_TAG, are never produced by ErrorFromErrno.
const ErrorText kErrors[] = {
    {USBG_SUCCESS, "USBG_SUCCESS", "Success"},
    {USBG_ERROR_NO_MEM, "USBG_ERROR_NO_MEM", "Insufficient memory"},
    {USBG_ERROR_NO_ACCESS, "USBG_ERROR_NO_ACCESS", "Access denied (insufficient permissions)"},
    {USBG_ERROR_INVALID_PARAM, "USBG_ERROR_INVALID_PARAM", "Invalid parameter"},
    {USBG_ERROR_NOT_FOUND, "USBG_ERROR_NOT_FOUND", "Not found (file or directory removed)"},
    {USBG_ERROR_IO, "USBG_ERROR_IO", "Input/output error"},
    {USBG_ERROR_EXIST, "USBG_ERROR_EXIST", "Already exist"},
    {USBG_ERROR_NO_DEV, "USBG_ERROR_NO_DEV", "No such device (illegal device name)"},
    {USBG_ERROR_BUSY, "USBG_ERROR_BUSY", "Busy (gadget enabled)"},
    {USBG_ERROR_NOT_SUPPORTED, "USBG_ERROR_NOT_SUPPORTED", "Function not supported"},
    {USBG_ERROR_PATH_TOO_LONG, "USBG_ERROR_PATH_TOO_LONG", "Created path was too long to process it."},
    {USBG_ERROR_INVALID_FORMAT, "USBG_ERROR_INVALID_FORMAT", "Given file has incompatible format."},
    {USBG_ERROR_MISSING_TAG, "USBG_ERROR_MISSING_TAG", "One of mandatory tags is missing."},
    {USBG_ERROR_INVALID_TYPE, "USBG_ERROR_INVALID_TYPE", "One of attributes has incompatible type."},
    {USBG_ERROR_INVALID_VALUE, "USBG_ERROR_INVALID_VALUE", "Incorrect value provided as attribute."},
    {USBG_ERROR_NOT_EMPTY, "USBG_ERROR_NOT_EMPTY", "Entity is not empty"},
    {USBG_ERROR_OTHER_ERROR, "USBG_ERROR_OTHER_ERROR", "Other error"},
};

const ErrorText* Find(int error)
{
    for (const auto& entry : kErrors)
    {
        if (entry.code == error)
            return &entry;
    }
    return nullptr;
}
}  // namespace

const char* ErrorName(int error)
{
    const ErrorText* entry = Find(error);
    return entry ? entry->name : "UNKNOWN";
}

const char* StrError(int error)
{
    const ErrorText* entry = Find(error);
    return entry ? entry->text : "Unknown error";
}

// Takes a positive errno, so callers holding a negative result negate it first: -EBUSY from Bind
// is passed as EBUSY. A negative value would match no case and end as USBG_ERROR_OTHER_ERROR.
int ErrorFromErrno(int errnoValue)
{
    switch (errnoValue)
    {
        case 0:
            return USBG_SUCCESS;
        case ENOMEM:
            return USBG_ERROR_NO_MEM;
        // Several errnos share one code here, so the exact cause cannot be recovered from the
        // result.
        case EACCES:
        case EROFS:
        case EPERM:
            return USBG_ERROR_NO_ACCESS;
        case ENOENT:
        case ENOTDIR:
            return USBG_ERROR_NOT_FOUND;
        case EINVAL:
        case ENOEXEC:
        case EOVERFLOW:
            return USBG_ERROR_INVALID_PARAM;
        case EIO:
            return USBG_ERROR_IO;
        case EEXIST:
            return USBG_ERROR_EXIST;
        case ENODEV:
            return USBG_ERROR_NO_DEV;
        case EBUSY:
            return USBG_ERROR_BUSY;
        // Kept apart from EBUSY: this is how a removal out of order shows itself, with a group
        // that still has content.
        case ENOTEMPTY:
            return USBG_ERROR_NOT_EMPTY;
        case ENAMETOOLONG:
            return USBG_ERROR_PATH_TOO_LONG;
        default:
            return USBG_ERROR_OTHER_ERROR;
    }
}

}  // namespace UsbGadget
