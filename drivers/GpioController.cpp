/*
 * Drives and samples single GPIO lines by reading and writing small text files under sysfs.
 * SetValue and GetValue both start in PrepareLine, which turns a pin and type into a kernel line
 * number and exports the line if its folder is missing; they then set the direction and only after
 * that touch the value file. Attribute writes share WriteText, which logs a failure but returns
 * nothing, so a zero result from SetValue means the line number was accepted, not that the level
 * was taken.
 */
#include "drivers/GpioController.h"

#include <log4cpp/Category.hh>

#include "xp/CFile.h"
#include "xp/CFs.h"
#include "xp/Str.h"

const std::string GpioController::GPIO_SYSFS_ROOT_PATH = "/sys/class/gpio";
const std::string GpioController::GPIO_EXPORT_FILE_PATH = "/sys/class/gpio/export";

namespace
{

// 334 + 78 + 96 - 1 = 507, the last EMIO line.
constexpr unsigned MAX_GPIO_NUM =
    GpioController::ZYNQMP_GPIO_BASE + GpioController::ZYNQMP_MIO_NUM + GpioController::ZYNQMP_EMIO_NUM - 1;

const char* DirectionText(GpioController::GpioDirectionType_e direction)
{
    return direction == GpioController::GPIO_DIRECTION_IN ? "in" : "out";
}

const char* EdgeText(GpioController::GpioPinEdgeType_e edge)
{
    switch (edge)
    {
        case GpioController::GPIO_PIN_EDGE_RISING:
            return "rising";
        case GpioController::GPIO_PIN_EDGE_FALLING:
            return "falling";
        case GpioController::GPIO_PIN_EDGE_BOTH:
            return "both";
        // GPIO_PIN_EDGE_NONE and values outside the enum end here, which turns edge reporting off.
        default:
            return "none";
    }
}

}  // namespace

GpioController::GpioController() : m_Log(log4cpp::Category::getInstance("qvl.gpiocontroller")) {}

GpioController::~GpioController() = default;

std::string GpioController::LinePath(unsigned number)
{
    return GPIO_SYSFS_ROOT_PATH + "/gpio" + XP::Str::ToStr(number);
}

std::string GpioController::AttributePath(unsigned number, const char* attribute)
{
    return LinePath(number) + "/" + attribute;
}

int GpioController::GetGpioNum(unsigned pin, GpioPinType_e type, unsigned& number)
{
    // EMIO lines follow the 78 MIO lines: MIO 3 is 337, EMIO 0 is 412 and EMIO 95 is 507, while
    // EMIO 96 gives 508 and is refused. A type other than EMIO counts as MIO.
    number = type == GPIO_PIN_TYPE_EMIO ? ZYNQMP_GPIO_BASE + ZYNQMP_MIO_NUM + pin : ZYNQMP_GPIO_BASE + pin;
    if (number > MAX_GPIO_NUM)
    {
        m_Log.error("GetGpioNum(): Get GPIO num failed, gpio num %d is greater than the max num",
                    static_cast<int>(number));
        return -1;
    }
    return 0;
}

// sysfs attributes take one write of the whole text from offset 0; O_TRUNC is what a shell
// redirection uses and keeps a plain file (a simulated board) holding only the last value.
void GpioController::WriteText(const std::string& path, const std::string& text)
{
    // A file that cannot be opened is logged by CFile; the callers' later steps show the rest.
    XP::CFile file(path, XP::CFile::MODE_WRITE, XP::CFile::ACCESS_CREATE_ALWAYS);
    if (file.IsValid() && file.Write(text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    {
        log4cpp::Category::getInstance("qvl.gpiocontroller")
            .error("WriteText(): writing \"%s\" to %s failed", text.c_str(), path.c_str());
    }
}

int GpioController::ExportGpio(unsigned number)
{
    WriteText(GPIO_EXPORT_FILE_PATH, XP::Str::ToStr(number));
    return 0;
}

int GpioController::SetDirection(unsigned number, GpioDirectionType_e direction)
{
    const std::string wanted = DirectionText(direction);
    const std::string path = AttributePath(number, "direction");
    std::string current;
    {
        XP::CFile file(path, XP::CFile::MODE_READ, XP::CFile::ACCESS_OPEN_EXISTING);
        char buffer[32];
        ssize_t n = 0;
        while (file.IsValid() && (n = file.Read(buffer, sizeof(buffer))) > 0)
        {
            current.append(buffer, static_cast<size_t>(n));
        }
    }
    // A search rather than a comparison, because sysfs ends the text with a newline. An unreadable
    // file leaves current empty and so leads to a write. Skipping the needless write matters for
    // outputs: writing "out" again makes the kernel drive the line low, a glitch before SetValue
    // writes its level.
    if (current.find(wanted) == std::string::npos)
    {
        WriteText(path, wanted);
    }
    return 0;
}

int GpioController::SetGpioEdge(unsigned number, GpioPinEdgeType_e edge)
{
    WriteText(AttributePath(number, "edge"), EdgeText(edge));
    return 0;
}

bool GpioController::PrepareLine(const char* function, unsigned pin, GpioPinType_e type, const char* action,
                                 unsigned& number)
{
    if (GetGpioNum(pin, type, number) != 0)
    {
        m_Log.error("%s(): Get GPIO num failed", function);
        return false;
    }
    // The kernel refuses to export a line twice, so only a missing folder leads to an export.
    if (!XP::CFs::IsDirectory(LinePath(number)))
    {
        m_Log.debug("%s(): Export gpio %d before %s", function, static_cast<int>(number), action);
        // Always 0: a failed export shows as the failed access that follows.
        static_cast<void>(ExportGpio(number));
    }
    return true;
}

int GpioController::SetValue(unsigned pin, GpioPinType_e type, bool value)
{
    unsigned number = 0;
    if (!PrepareLine(__func__, pin, type, "set", number))
    {
        return -1;
    }
    // Always 0, as ExportGpio above.
    static_cast<void>(SetDirection(number, GPIO_DIRECTION_OUT));
    // Must follow the direction change, since the kernel rejects a value written to an input line.
    WriteText(AttributePath(number, "value"), value ? "1" : "0");
    return 0;
}

// Sampling turns the line into an input, so a line SetValue was driving stays undriven until the
// next SetValue.
int GpioController::GetValue(unsigned pin, GpioPinType_e type, bool& value)
{
    unsigned number = 0;
    if (!PrepareLine(__func__, pin, type, "get", number))
    {
        return -1;
    }
    // Always 0: an unreadable value file below is what reports a line that is not there.
    static_cast<void>(SetDirection(number, GPIO_DIRECTION_IN));
    XP::CFile file(AttributePath(number, "value"), XP::CFile::MODE_READ, XP::CFile::ACCESS_OPEN_EXISTING);
    char digit = 0;
    // One byte is enough, as the digit precedes the newline.
    if (!file.IsValid() || file.Read(&digit, 1) != 1 || digit < '0' || digit > '9')
    {
        m_Log.error("GetValue(): cannot read the value of gpio %u", number);
        return -1;
    }
    value = digit != '0';
    return 0;
}
