#pragma once
// A board root holding a copy of the simulated board, with the host policy the daemon runs on
// it with (the board's stub programs, no real network) while the object lives; the unit's
// policy comes back afterwards. For tests that run daemon code in process on the board.

#include "testing/TestBoardRoot.h"

class SimBoardRoot : public TestBoardRoot
{
public:
    explicit SimBoardRoot(const std::string& prefix = "qvl-board");
    ~SimBoardRoot();
};
