/*
 * Checks the values a transaction would give to certain text variables and refuses it at the first
 * empty one. The constructor fixes the rules; ValidateOpDependency fetches the written instances
 * of all the rules' variables in one query, then walks the answer rule by rule.
 */
#include "transport/NonEmptyTextValidator.h"

#include <utility>

#include "csf/CDBImage.h"
#include "csf/CDataEngine.h"

NonEmptyTextValidator::NonEmptyTextValidator(std::vector<Rule_t> rules) : m_Rules(std::move(rules)) {}

CSF::CRet NonEmptyTextValidator::ValidateOpDependency(CSF::CDBImage& image, ValidateCondition_e /*condition*/,
                                                      ActionOnInvalid_e /*action*/)
{
    // One pattern per rule: "ndiinputName" becomes "ndiinputName.%".
    std::vector<std::string> patterns;
    for (const Rule_t& rule : m_Rules)
    {
        patterns.push_back(rule.variable + ".%");
    }
    CSF::CParam written;
    // A query that fails refuses: a transaction the validator could not see must not pass.
    if (!image.GetVarInstances(CSF::CDataEngine::DB_AUTH_USER, patterns, written).Success())
    {
        return CSF::CRet::Failure("Could not query database in validator.");
    }
    // The transaction writes none of the texts, so there is nothing to refuse.
    if (written.IsNull())
    {
        return CSF::CRet(true);
    }
    for (const Rule_t& rule : m_Rules)
    {
        const CSF::CParam instances = written.Get(rule.variable);
        for (const std::string& instance : instances.Keys())
        {
            if (instances.Get(instance).ToString().empty())
            {
                return CSF::CRet::Failure(rule.message);
            }
        }
    }
    return CSF::CRet(true);
}
