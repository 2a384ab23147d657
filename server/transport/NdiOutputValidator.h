#pragma once
// The rule of an NDI output row: a stream name that is not empty.

#include "transport/NonEmptyTextValidator.h"

class NdiOutputValidator : public NonEmptyTextValidator
{
public:
    NdiOutputValidator();
};
