#pragma once
// The NDI input list "NdiInput" at an instance (".1"): rows of a name and a source URL, neither
// empty (NdiInputValidator). The input controller builds one in both unit modes.

#include "transport/NdiConfigTable.h"

namespace XP
{
class CSchedule;
}

class NdiInput : public NdiConfigTable
{
public:
    NdiInput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule);
};
