#pragma once
// The rule of an NDI input row: a name and a source URL, neither empty; the name is tested
// first.

#include "transport/NonEmptyTextValidator.h"

class NdiInputValidator : public NonEmptyTextValidator
{
public:
    NdiInputValidator();
};
