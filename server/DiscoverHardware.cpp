/*
 * Publishes the unit's boards, models, serial number and compliance status in the data engine.
 * SystemConfig supplies the boards and the serial number, models.json the model descriptions, and
 * the version file the firmware's product. The constructor creates the tables and the group first,
 * then fills them. The compliance check reads a board name back from the engine, so it has to run
 * after the hardware table is filled.
 */
#include "server/DiscoverHardware.h"

#include <log4cpp/Category.hh>
#include <vector>

#include "csf/CCsfFile.h"
#include "server/CommonInterface.h"
#include "update/UpdateFiles.h"
#include "xp/CEnvBlock.h"

namespace
{

// Board indexes start at 0 and rows at 1, so index 0 becomes ".1". Both tables take their row from
// here, which keeps a board's hardware row and model row under the same number.
CSF::COid RowOfBoard(unsigned index)
{
    return CSF::COid(std::vector<uint32_t>{index + 1});
}

}  // namespace

DiscoverHardware::DiscoverHardware(CSF::CServerDataEngine& engine)
    : m_Engine(engine), m_Log(log4cpp::Category::getInstance("qvl.DiscoverHardware"))
{
    // Results of table, row and status writes are not examined here or below: the engine logs
    // what it refuses (a schema without the table), and the inventory publishes what it can.
    static_cast<void>(m_Engine.CreateList("ModelTable", ".0", this));
    static_cast<void>(m_Engine.CreateList("HardwareTable", ".0", this));
    static_cast<void>(m_Engine.CreateGroup("Unit", ".0", this));
    SetUnitSerial();
    UpdateHardwareTable();
    UpdateModelTable();
    // Last on purpose: it reads "hardwareName" at ".1", which UpdateHardwareTable has just
    // written.
    SetUnitComplianceStatus();
}

DiscoverHardware::~DiscoverHardware()
{
    // The engine outlives this object and keeps serving clients while the server shuts down:
    // it must not call a handler that is gone.
    m_Engine.ForgetHandler(this);
}

void DiscoverHardware::Initialize()
{
    // Same order as in the constructor, for the same reason; the tables are not created again,
    // only their values are written.
    SetUnitSerial();
    UpdateHardwareTable();
    UpdateModelTable();
    SetUnitComplianceStatus();
}

std::string DiscoverHardware::GetFirmwareProductId() const
{
    // A missing file or key gives the empty text, which GetUnitModel maps to the default model.
    std::string productId;
    static_cast<void>(XP::CEnvBlock(VERSION_FILE).GetValue("productId", productId));
    return productId;
}

std::string DiscoverHardware::GetUnitModel() const
{
    const std::string productId = GetFirmwareProductId();
    // Only the published model name gets this default. SetUnitComplianceStatus works with the
    // unmapped identifier from GetFirmwareProductId.
    if (productId.empty() || productId == "QUORVALE-LITE")
    {
        return "QV-RLT-4";
    }
    return productId;
}

void DiscoverHardware::SetUnitSerial()
{
    std::string serial;
    // On failure the variable is not written, so it keeps whatever value it had.
    if (!m_SystemConfig.GetUnitSerial(serial))
    {
        m_Log.debug("SetUnitSerial(): Get unit seriral number failed");
        return;
    }
    static_cast<void>(m_Engine.UpdateVar("unitSerialNumber", ".0", serial));
}

void DiscoverHardware::UpdateHardwareTable()
{
    const unsigned count = m_SystemConfig.GetBoardCount();
    for (unsigned i = 0; i < count; ++i)
    {
        SystemConfig::Hardware_t hardware;
        // A board that cannot be read leaves a gap instead of moving the others up: if index 1 of
        // three boards fails, the rows are ".1" and ".3".
        if (!m_SystemConfig.GetHwInfoAtIndex(i, hardware))
        {
            continue;
        }
        CSF::CParam row(CSF::CParam::TYPE_OBJECT);
        row.Set("hardwareAssembly", hardware.assembly);
        row.Set("hardwareBcs", hardware.bcs);
        row.Set("hardwareName", hardware.board);
        row.Set("hardwarePI", hardware.pi);
        row.Set("hardwareRev", hardware.rev);
        row.Set("hardwareRun", hardware.run);
        row.Set("hardwareSerial", hardware.serial);
        row.Set("hardwareLocation", hardware.location);
        m_Log.debug("UpdateHardwareTable(): Adding new hardware %s into HardwareTable",
                    hardware.board.c_str());
        static_cast<void>(
            m_Engine.InsertRow("HardwareTable", ".0", RowOfBoard(i), row, CSF::CParam(), CSF::CParam()));
    }
}

void DiscoverHardware::UpdateModelTable()
{
    const CSF::CCsfFile file(MODELS_FILE);
    const CSF::CParam modules = file.Body().Get("Modules");
    // Without a "Modules" array there is nothing to match against, so the table is left as it is.
    if (modules.Type() != CSF::CParam::TYPE_ARRAY)
    {
        return;
    }
    const unsigned count = m_SystemConfig.GetBoardCount();
    for (unsigned i = 0; i < count; ++i)
    {
        SystemConfig::Hardware_t hardware;
        if (!m_SystemConfig.GetHwInfoAtIndex(i, hardware))
        {
            continue;
        }
        // The search does not stop at the first match: each module whose "HardwareId" equals the
        // board name is written to the same row, so the last match in the array is written last.
        for (size_t m = 0; m < modules.Size(); ++m)
        {
            const CSF::CParam module = modules.Get(m);
            if (module.Get("HardwareId").ToString() != hardware.board)
            {
                continue;
            }
            CSF::CParam row(CSF::CParam::TYPE_OBJECT);
            row.Set("modelId", module.Get("Key"));
            row.Set("modelName", module.Get("Model"));
            row.Set("modelType", module.Get("Description"));
            m_Log.debug("UpdateModelTable(): Adding new model %s into ModelTable",
                        module.Get("Key").ToString().c_str());
            // A second description of the same board updates the board's one row.
            static_cast<void>(
                m_Engine.InsertRow("ModelTable", ".0", RowOfBoard(i), row, CSF::CParam(), CSF::CParam()));
        }
    }
}

void DiscoverHardware::SetUnitComplianceStatus()
{
    const std::string firmwareProduct = GetFirmwareProductId();

    // Starts as the firmware's own product, so without a usable "Unit" object the firmware is
    // compared with itself. When the object is there, its "ProductID" replaces this value.
    std::string unitProduct = firmwareProduct;
    CSF::CParam unitInfo;
    if (unitInfo.DeserializeFile(UNIT_INFO_FILE) && unitInfo.Get("Unit").Type() == CSF::CParam::TYPE_OBJECT)
    {
        unitProduct = unitInfo.Get("Unit").Get("ProductID").ToString();
    }

    // Only the first board counts, and its name comes from the published table, not from
    // SystemConfig.
    const std::string board =
        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "hardwareName", ".1").Val().ToString();

    // The product is judged first; the board is checked only when the products match, so a unit
    // failing both reports 2, not 3. The status is published as decimal text, such as "1" for
    // UNIT_COMPLIANT.
    UnitCompliance_e status = UNIT_PRODUCT_MISMATCH;
    if (CommonInterface::IsProductIdMatch(firmwareProduct, unitProduct))
    {
        status = CommonInterface::IsHardwareBoardIdMatch(board, firmwareProduct) ? UNIT_COMPLIANT
                                                                                 : UNIT_BOARD_MISMATCH;
    }
    static_cast<void>(m_Engine.UpdateVar("unitComplianceStatus", ".0", std::to_string(status)));
}
