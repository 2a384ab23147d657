#pragma once
// The NDI output list "NdiOutput" at an instance (".1"): rows of a stream name that is not
// empty (NdiOutputValidator). The output controller builds one in both unit modes.

#include "transport/NdiConfigTable.h"

namespace XP
{
class CSchedule;
}

class NdiOutput : public NdiConfigTable
{
public:
    NdiOutput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule);
};
