/*
 * Turns a list of bus ids into one bracketed message and scans received bytes back into ids; each
 * call works on its arguments alone, so an announcement cut in two by TCP is not joined up here.
 */
#include "usb/UsbControlLink.h"

#include <algorithm>
#include <cstring>
#include <string_view>

std::string UsbControlLink::HeartbeatMessage()
{
    return std::string("[") + HBEAT_WORD + "]";
}

std::string UsbControlLink::BuildMessage(std::vector<std::string> busIds)
{
    if (busIds.empty())
    {
        return HeartbeatMessage();
    }
    // std::string compares bytes as unsigned char: ascending byte order.
    std::sort(busIds.begin(), busIds.end());
    std::string message;
    // Ids 1-1.2 and 1-1.1 give "[export:1-1.1][export:1-1.2]"; a repeated id is sent twice.
    for (const std::string& busId : busIds)
    {
        message += std::string("[") + EXPORT_WORD + busId + "]";
    }
    return message;
}

std::vector<std::string> UsbControlLink::ParseAnnouncements(const char* data, size_t size)
{
    std::vector<std::string> busIds;
    if (data == nullptr)
    {
        return busIds;
    }
    const std::string_view chunk(data, size);
    const std::string_view word(EXPORT_WORD);
    // In "[export:1-1.2]" the word is found at 1, the id runs from 8 to 12, and the search resumes
    // at 14.
    for (size_t at = chunk.find(word); at != std::string_view::npos; at = chunk.find(word, at))
    {
        const size_t start = at + word.size();
        const size_t end = chunk.find(']', start);
        if (end == std::string_view::npos)
        {
            break;
        }
        busIds.emplace_back(chunk.substr(start, end - start));
        at = end + 1;
    }
    return busIds;
}

bool UsbControlLink::IsDisconnect(const char* data, size_t size)
{
    // The length is compared first, so memcmp stays inside the chunk.
    return data != nullptr && size == std::strlen(DISCONNECT_WORD) &&
           std::memcmp(data, DISCONNECT_WORD, size) == 0;
}
