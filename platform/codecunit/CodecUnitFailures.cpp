/*
 * Answers whether an operation should fail on purpose, and with which value. IsOn looks first at
 * the values set in process, which a mutex guards, and then for the switch's file in the folder of
 * the current policy. Set, Clear and ClearAll change the in-process values only, so a switch whose
 * file exists stays on after Clear. Files are looked up anew on each such query, so adding or
 * removing one takes effect at the next call.
 */
#include "codecunit/CodecUnitFailures.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include <log4cpp/Category.hh>

#include "codecunit/AlError.h"
#include "codecunit/CodecUnitPolicy.h"
#include "xp/CFs.h"

namespace
{

struct Switch_t
{
    const char* file;
    int64_t defaultValue;
};

// Indexed by Switch_e, so the rows must keep the order of the enumerators.
constexpr std::array<Switch_t, CodecUnitFailures::SWITCH_COUNT> SWITCHES = {{
    {"dma-alloc", 1},
    {"dma-exhausted", 1},
    {"pool-empty", 1},
    {"scheduler", 1},
    {"settings-validity", 1},
    {"settings-coherency", -1},
    {"encoder-create", AL_ERR_RESOURCE_UNAVAILABLE},
    {"encoder-process", 1},
    {"encoder-error", AL_ERR_WATCHDOG_TIMEOUT},
    {"dec-settings-validity", 1},
    {"dec-settings-coherency", -1},
    {"decoder-create", AL_ERR_RESOURCE_UNAVAILABLE},
    {"decoder-push", 1},
    {"decoder-error", AL_ERR_DECODE_FAILED},
}};

// An empty optional means not set in process; a switch set to 0 is still on, with value 0.
struct InProcess_t
{
    std::mutex mutex;  // guards values
    std::array<std::optional<int64_t>, CodecUnitFailures::SWITCH_COUNT> values;
};

InProcess_t& InProcess()
{
    static InProcess_t state;
    return state;
}

// SWITCH_COUNT itself is refused too, which keeps every index inside both arrays.
bool Valid(CodecUnitFailures::Switch_e which)
{
    return which >= 0 && which < CodecUnitFailures::SWITCH_COUNT;
}

// The first line of a switch file as a number; nullopt when it holds none.
std::optional<int64_t> ParseValue(const std::string& text)
{
    const std::string line = text.substr(0, text.find('\n'));
    try
    {
        size_t used = 0;
        // Base 0 takes the base from the prefix: "0x8B" gives 139, and "010" is octal and gives 8.
        // An empty line or a number too large throws and ends as nullopt.
        const int64_t value = std::stoll(line, &used, 0);
        // Only blanks may follow the number, so "12 " gives 12 but "12ab" gives nothing.
        if (line.find_first_not_of(" \t\r", used) == std::string::npos)
        {
            return value;
        }
    }
    catch (const std::exception&)
    {
    }
    return std::nullopt;
}

}  // namespace

void CodecUnitFailures::Set(Switch_e which)
{
    if (Valid(which))
    {
        Set(which, SWITCHES[which].defaultValue);
    }
}

void CodecUnitFailures::Set(Switch_e which, int64_t value)
{
    if (!Valid(which))
    {
        return;
    }
    std::lock_guard<std::mutex> lock(InProcess().mutex);
    InProcess().values[which] = value;
}

void CodecUnitFailures::Clear(Switch_e which)
{
    if (!Valid(which))
    {
        return;
    }
    std::lock_guard<std::mutex> lock(InProcess().mutex);
    InProcess().values[which].reset();
}

void CodecUnitFailures::ClearAll()
{
    std::lock_guard<std::mutex> lock(InProcess().mutex);
    InProcess().values.fill(std::nullopt);
}

bool CodecUnitFailures::IsOn(Switch_e which, int64_t& value)
{
    if (!Valid(which))
    {
        return false;
    }
    {
        // The lock ends with this block, so it is not held during the file access below.
        std::lock_guard<std::mutex> lock(InProcess().mutex);
        if (InProcess().values[which])
        {
            value = *InProcess().values[which];
            return true;
        }
    }
    const std::string folder = CodecUnitPolicy::Current()->failureFolder;
    if (folder.empty())
    {
        return false;
    }
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + SWITCHES[which].file;
    if (!XP::CFs::FsNodeExists(path))
    {
        return false;
    }
    std::string text;
    const std::optional<int64_t> parsed =
        XP::CFs::ReadFile(path, text, 256) ? ParseValue(text) : std::nullopt;
    // The file's existence alone turns the switch on; one that cannot be read or holds no number
    // gives the default.
    value = parsed.value_or(SWITCHES[which].defaultValue);
    log4cpp::Category::getInstance("qvl.codecunit.CodecUnitFailures")
        .debug("IsOn(): %s is on with %lld", path.c_str(), static_cast<long long>(value));
    return true;
}

bool CodecUnitFailures::IsOn(Switch_e which)
{
    int64_t ignored = 0;
    return IsOn(which, ignored);
}

const char* CodecUnitFailures::FileName(Switch_e which)
{
    return Valid(which) ? SWITCHES[which].file : nullptr;
}

int64_t CodecUnitFailures::DefaultValue(Switch_e which)
{
    return Valid(which) ? SWITCHES[which].defaultValue : 0;
}
