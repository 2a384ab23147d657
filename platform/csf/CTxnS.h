#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "csf/COpS.h"

namespace CSF
{

// A transaction: who wrote it and its operations in write order.
class CTxnS
{
public:
    CTxnS() = default;
    CTxnS(const std::string& user, std::vector<COpS> ops, uint64_t id = 0)
        : m_User(user), m_Ops(std::move(ops)), m_Id(id)
    {
    }

    const std::string& User() const { return m_User; }
    std::vector<COpS>& Ops() { return m_Ops; }
    const std::vector<COpS>& Ops() const { return m_Ops; }
    uint64_t Id() const { return m_Id; }

private:
    std::string m_User;
    std::vector<COpS> m_Ops;
    uint64_t m_Id = 0;
};

}  // namespace CSF
