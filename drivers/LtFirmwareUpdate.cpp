/*
 * Finds a chip's firmware file in a fixed folder, takes the version from its name, converts it to
 * a binary image and hands that to the chip's programmer. The result is true only when the
 * programmer returns 0, so a chip already running the version (2) and a failure both give false.
 */
#include "drivers/LtFirmwareUpdate.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "drivers/LtImageFile.h"
#include "xp/CDirectory.h"

namespace
{
const char* const kFirmwareFolder = "/srv/lontium/";
}  // namespace

LtFirmwareUpdate::LtFirmwareUpdate(const char* chip, const char* namePattern, log4cpp::Category& log)
    : m_Chip(chip), m_NamePattern(namePattern), m_Log(log)
{
}

bool LtFirmwareUpdate::Run(const DataConvertor& convertor, const Programmer& program) const
{
    char version[3] = {0, 0, 0};
    std::string hexPath;
    XP::CDirectory folder;
    if (folder.Open(kFirmwareFolder))
    {
        for (std::string name = folder.GetNextFile(); !name.empty(); name = folder.GetNextFile())
        {
            // A prefix test; the first match in the folder's listing order wins and ends the
            // search.
            if (name.rfind(m_Chip, 0) == 0)
            {
                // A pattern with fewer fields leaves the later ones 0.
                int parts[3] = {0, 0, 0};
                // With the LT9611UXC pattern, a name starting LT9611UXC_DSI_V3.2.5_ gives 3, 2, 5;
                // fields that do not match stay 0.
                sscanf(name.c_str(), m_NamePattern, &parts[0], &parts[1], &parts[2]);
                for (int i = 0; i < 3; ++i)
                {
                    version[i] = static_cast<char>(parts[i]);
                }
                hexPath = kFirmwareFolder + name;
                break;
            }
        }
        folder.Close();
    }
    if (hexPath.empty())
    {
        return false;
    }
    std::string prefix(m_Chip);
    for (char& c : prefix)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    LtImageFile image(prefix);
    if (!image.IsValid() || convertor.HexToBin(hexPath, image.Path()) <= 0)
    {
        m_Log.error("UpdateFirmware(): %s does not convert to a firmware image, nothing flashed",
                    hexPath.c_str());
        return false;
    }
    return program(image.Path().c_str(), version) == 0;
}
