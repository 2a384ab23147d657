/*
 * Supplies the two rules, name before source URL, that NonEmptyTextValidator checks in order.
 */
#include "transport/NdiInputValidator.h"

NdiInputValidator::NdiInputValidator()
    : NonEmptyTextValidator(
          std::vector<Rule_t>{{"ndiinputName", "The ndi input name cannot be empty"},
                              {"ndiinputSourceUrl", "The ndi input source url cannot be empty"}})
{
}
