/*
 * Parses a JSON file once into an order-keeping document, notes the child keys of each top-level
 * object, then converts the document into the lookup tree.
 */
#include "server/OrderedJsonFile.h"

#include <log4cpp/Category.hh>

#include <nlohmann/json.hpp>

#include "xp/CFs.h"

OrderedJsonFile::OrderedJsonFile() : m_Log(log4cpp::Category::getInstance("qvl.server.OrderedJsonFile")) {}

bool OrderedJsonFile::Read(const std::string& path)
{
    // Cleared before reading, so a failed Read leaves nothing of an earlier file behind.
    m_Tree = CSF::CParam();
    m_KeyOrder.clear();
    std::string text;
    if (!XP::CFs::ReadFile(path, text))
    {
        m_Log.error("Read(): cannot read %s", path.c_str());
        return false;
    }
    // With exceptions switched off, a syntax error yields a discarded value, which is tested next.
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (document.is_discarded())
    {
        m_Log.error("Read(): %s is not valid JSON", path.c_str());
        return false;
    }
    if (document.is_object())
    {
        for (const auto& [key, member] : document.items())
        {
            if (!member.is_object())
            {
                continue;
            }
            std::vector<std::string>& keys = m_KeyOrder[key];
            for (const auto& child : member.items())
            {
                keys.push_back(child.key());
            }
        }
    }
    // nlohmann::json sorts object keys, so the order has to be collected from the ordered document
    // above.
    m_Tree = CSF::CParam::FromJsonValue(nlohmann::json(document));
    return true;
}

std::vector<std::string> OrderedJsonFile::KeysInFileOrder(const std::string& key) const
{
    const auto it = m_KeyOrder.find(key);
    return it == m_KeyOrder.end() ? std::vector<std::string>() : it->second;
}
