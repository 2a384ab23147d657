/*
 * Builds, keys and inserts stream rows, relying throughout on one digit order: group, path, type
 * and a final 1.
 */
#include "transport/StreamRow.h"

#include "csf/CServerDataEngine.h"
#include "xp/CIpAddress.h"

CSF::COid StreamRow::Instance(const CSF::COid& group, unsigned type, unsigned path)
{
    // Works on a copy, so the caller's group is unchanged. Group .2 with type 3 and path 2 becomes
    // .2.2.3.1.
    CSF::COid row = group;
    row.Append(path);
    row.Append(type);
    row.Append(1);
    return row;
}

// Reads digits 1 and 2, so the instance must have at least three.
unsigned StreamRow::Key(const CSF::COid& instance)
{
    return IpmxCommon::GetChannelId(static_cast<unsigned char>(instance[2]),
                                    static_cast<unsigned char>(instance[1]));
}

void StreamRow::Insert(CSF::CServerDataEngine& engine, const std::string& list, const CSF::COid& listInstance,
                       const CSF::COid& row, const std::string& prefix, const std::string& addressVariable,
                       uint8_t groupIndex)
{
    const auto type = static_cast<IpmxCommon::IpmxType_e>(row[2]);
    const auto path = static_cast<IpmxCommon::PathChannel_e>(row[1]);
    static_cast<void>(engine.InsertRow(list, listInstance, row));
    static_cast<void>(engine.UpdateVar(prefix + "Label", row, IpmxCommon::GetIpmxTypeLabel(type)));
    const XP::CIpAddress stored(
        engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, addressVariable, row).Val().ToString());
    // An address already stored survives; only an unreadable or zero one is replaced.
    if (!stored.IsValid() || stored.GetIpInt() == 0)
    {
        static_cast<void>(engine.UpdateVar(
            addressVariable, row, IpmxCommon::GetDefaultIpAddress(groupIndex, type, path).ToString()));
    }
}
