#pragma once
// The display type a case table's number stands for, any number of the underlying type included
// (the format tests' one helper for it).

#include "formats/IpmxCommon.h"

inline DisplayType_e Type(int v)
{
    return static_cast<DisplayType_e>(v);
}
