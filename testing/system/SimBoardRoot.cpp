/*
 * Installs the simulator's host policy once the base class is built; the destructor installs a
 * default-constructed one.
 */
#include "testing/system/SimBoardRoot.h"

#include "sim/SimRunPolicy.h"
#include "xp/CHostPolicy.h"

SimBoardRoot::SimBoardRoot(const std::string& prefix) : TestBoardRoot(Tree_e::SimulatedBoard, prefix)
{
    XP::CHostPolicy::Install(SimRunPolicy().host);
}

SimBoardRoot::~SimBoardRoot()
{
    XP::CHostPolicy::Install(XP::CHostPolicy());
}
