#pragma once
// What the unit is made of: the "HardwareTable" and "ModelTable" lists and, in the "Unit"
// group, the unit's serial number and whether the installed firmware fits the unit. Everything
// is read and published once, at construction, before any driver is built; afterwards the
// object only answers GetUnitModel.

#include <cstdint>
#include <string>

#include "csf/CServerDataEngine.h"
#include "csf/ICsfHandler.h"
#include "server/SystemConfig.h"

namespace log4cpp
{
class Category;
}

class DiscoverHardware : public CSF::ICsfHandler
{
public:
    // Models the build knows, by the board they belong to.
    static constexpr const char* MODELS_FILE = "/usr/share/oem/models.json";
    // key=value lines of the installed firmware; "productId" is the product it was built for.
    static constexpr const char* VERSION_FILE = "/rfs/active/etc/version";

    // The value of unitComplianceStatus.
    enum UnitCompliance_e : uint32_t
    {
        UNIT_COMPLIANT = 1,
        UNIT_PRODUCT_MISMATCH = 2,  // the firmware's product does not fit the unit's
        UNIT_BOARD_MISMATCH = 3,    // products fit, the first board does not fit the firmware's product
    };

    // Creates "ModelTable", "HardwareTable" and "Unit" at ".0" and fills them. Logs and carries
    // on: a description file that is missing or unreadable leaves its rows or values out (the
    // readers log why), and the tables hold what could be read.
    explicit DiscoverHardware(CSF::CServerDataEngine& engine);
    // Leaves the tables and their values in the data model.
    ~DiscoverHardware() override;
    DiscoverHardware(const DiscoverHardware&) = delete;
    DiscoverHardware& operator=(const DiscoverHardware&) = delete;

    // The installed firmware's product identifier; "QV-RLT-4" when unknown or "QUORVALE-LITE".
    std::string GetUnitModel() const;

    void SetUnitSerial();
    // Row ".n" is the board at index n - 1 of the system configuration.
    void UpdateHardwareTable();
    // Every model description of a board addresses that board's row.
    void UpdateModelTable();
    void SetUnitComplianceStatus();
    // Publishes everything again; the system never calls it.
    void Initialize();
    // Option cards are not detected; kept for the interface.
    void DiscoverOptionCards() {}

private:
    std::string GetFirmwareProductId() const;

    SystemConfig m_SystemConfig;
    CSF::CServerDataEngine& m_Engine;
    log4cpp::Category& m_Log;
};
