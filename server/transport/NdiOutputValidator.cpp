/*
 * Gives NonEmptyTextValidator its single rule, on the output's stream name.
 */
#include "transport/NdiOutputValidator.h"

NdiOutputValidator::NdiOutputValidator()
    : NonEmptyTextValidator(
          std::vector<Rule_t>{{"ndioutputStreamName", "The ndi output stream name cannot be empty"}})
{
}
