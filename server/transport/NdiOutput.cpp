/*
 * Passes the list name "NdiOutput" and its validator to NdiConfigTable; the schedule goes unused.
 */
#include "transport/NdiOutput.h"

#include "transport/NdiOutputValidator.h"

NdiOutput::NdiOutput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& /*schedule*/)
    : NdiConfigTable(server, "NdiOutput", instance, std::make_unique<NdiOutputValidator>())
{
}
