/*
 * Builds the fallback refusal text from an operation's value, label and instance.
 */
#include "csf/CValidator.h"

namespace CSF
{

std::string CValidator::PopulateDefaultErrorMessage(const COpS& op) const
{
    return "Invalid value \"" + op.Value().ToString() + "\" for " + op.Label() + op.Instance().ToString() +
           ".";
}

}  // namespace CSF
