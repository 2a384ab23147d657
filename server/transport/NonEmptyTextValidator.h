#pragma once
// A dependency validator that refuses a client transaction which sets one of its texts to the
// empty text. It looks only at the instances the transaction writes, with the values they
// will have: a row stored earlier with an empty text is not tested again. The texts are
// tested in the order of the rules, so the first rule's message wins when several are empty.
//
// Holds no state; the engine calls it on its own thread. Registered by its owner, which
// unregisters it before it goes.

#include <string>
#include <vector>

#include "csf/ICsfHandler.h"

class NonEmptyTextValidator : public CSF::ICsfHandler
{
public:
    struct Rule_t
    {
        std::string variable;  // every instance of it that a transaction writes
        std::string message;   // the refusal the client gets
    };

    explicit NonEmptyTextValidator(std::vector<Rule_t> rules);

    // The condition and the action are not consulted: every check refuses the transaction.
    CSF::CRet ValidateOpDependency(CSF::CDBImage& image, ValidateCondition_e condition,
                                   ActionOnInvalid_e action) override;

private:
    const std::vector<Rule_t> m_Rules;
};
