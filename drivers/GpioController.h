#pragma once
// Discrete control lines of the system-on-chip's GPIO controller, through sysfs GPIO.
//
// Stateless: every access opens the line's attribute files again, so any number of
// instances may be used from any thread; each call is one self-contained sequence of file
// operations on one line. A line is exported on first use and never unexported.

#include <string>

namespace log4cpp
{
class Category;
}

class GpioController
{
public:
    enum GpioPinType_e : int
    {
        GPIO_PIN_TYPE_MIO = 1,
        GPIO_PIN_TYPE_EMIO = 2,  // routed through the programmable logic
    };

    enum GpioDirectionType_e : int
    {
        GPIO_DIRECTION_OUT = 1,
        GPIO_DIRECTION_IN = 2,
    };

    enum GpioPinEdgeType_e : int
    {
        GPIO_PIN_EDGE_NONE = 1,
        GPIO_PIN_EDGE_RISING = 2,
        GPIO_PIN_EDGE_FALLING = 3,
        GPIO_PIN_EDGE_BOTH = 4,
    };

    static const std::string GPIO_SYSFS_ROOT_PATH;
    static const std::string GPIO_EXPORT_FILE_PATH;
    static constexpr unsigned ZYNQMP_GPIO_BASE = 334;
    static constexpr unsigned ZYNQMP_MIO_NUM = 78;
    static constexpr unsigned ZYNQMP_EMIO_NUM = 96;

    GpioController();
    ~GpioController();

    // Stores the kernel number also when refusing it; -1 above the controller's last line.
    // The pin is not checked against its own type's count (MIO 80 is kernel line 414).
    [[nodiscard]] int GetGpioNum(unsigned pin, GpioPinType_e type, unsigned& number);
    // The next three write sysfs attributes without checking the write and always return 0:
    // a line that did not take a setting shows in the access that follows.
    [[nodiscard]] int ExportGpio(unsigned number);
    // Writes only when the direction file does not already hold the wanted text.
    [[nodiscard]] int SetDirection(unsigned number, GpioDirectionType_e direction);
    [[nodiscard]] int SetGpioEdge(unsigned number, GpioPinEdgeType_e edge);
    // 0, or -1 for a refused line number (nothing is written then; the refusal is logged).
    [[nodiscard]] int SetValue(unsigned pin, GpioPinType_e type, bool value);
    // 0, or -1 for a refused line number or an unreadable value file (value untouched).
    [[nodiscard]] int GetValue(unsigned pin, GpioPinType_e type, bool& value);

    // "/sys/class/gpio/gpio" + number, and an attribute file in it.
    static std::string LinePath(unsigned number);
    static std::string AttributePath(unsigned number, const char* attribute);

private:
    // Refuses a line number with both messages; exports a line whose folder is missing.
    // function and action ("set", "get") name the caller in the messages.
    [[nodiscard]] bool PrepareLine(const char* function, unsigned pin, GpioPinType_e type, const char* action,
                                   unsigned& number);
    static void WriteText(const std::string& path, const std::string& text);

    log4cpp::Category& m_Log;
};
