/*
 * Binds the list name "NdiInput" to its validator; NdiConfigTable does the rest.
 */
#include "transport/NdiInput.h"

#include "transport/NdiInputValidator.h"

NdiInput::NdiInput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& /*schedule*/)
    : NdiConfigTable(server, "NdiInput", instance, std::make_unique<NdiInputValidator>())
{
}
