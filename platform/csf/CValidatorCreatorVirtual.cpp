#include "csf/CValidatorCreatorVirtual.h"

#include "csf/CValidatorFactory.h"

namespace CSF
{

CValidatorCreatorVirtual::CValidatorCreatorVirtual(const std::string& name) : m_Name(name)
{
    std::lock_guard<std::mutex> lock(CValidatorFactory::Mutex());
    CValidatorFactory::GetValidatorMap()[m_Name] = this;
}

CValidatorCreatorVirtual::~CValidatorCreatorVirtual()
{
    std::lock_guard<std::mutex> lock(CValidatorFactory::Mutex());
    auto& map = CValidatorFactory::GetValidatorMap();
    auto it = map.find(m_Name);
    // A creator replaced by a later one must not take the later one's entry with it.
    if (it != map.end() && it->second == this)
    {
        map.erase(it);
    }
}

}  // namespace CSF
