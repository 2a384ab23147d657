#pragma once
// The start-up firmware update the bridge-chip drivers share: the chip's Intel HEX file is
// found in "/srv/lontium/" by its name prefix, the version its name carries is read, and the
// file is converted into a private scratch image (LtImageFile) that the chip's programmer
// then writes. Only an image this run converted is ever flashed.

#include <functional>

#include <log4cpp/Category.hh>

#include "drivers/DataConvertor.h"

class LtFirmwareUpdate
{
public:
    // The chip's programmer: the image's unit path and the version bytes the file name
    // carries, in the order of the name pattern's fields. 0 means the chip was programmed.
    using Programmer = std::function<int(const char* imagePath, const char* version)>;

    // chip: the file name's prefix ("LT8668SX"); its lower-case form names the scratch image.
    // namePattern: the sscanf pattern of the file name with up to three %d version fields.
    // log: the calling driver's category, for the one line when the file does not convert.
    LtFirmwareUpdate(const char* chip, const char* namePattern, log4cpp::Category& log);

    // True when a file was found, converted and programmed (the caller then resets the
    // chip); false when there is no file, it does not convert or the programmer refuses.
    [[nodiscard]] bool Run(const DataConvertor& convertor, const Programmer& program) const;

private:
    const char* m_Chip;
    const char* m_NamePattern;
    log4cpp::Category& m_Log;
};
