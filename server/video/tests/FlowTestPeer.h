#pragma once
// Fills the flow lists the unit leaves empty: a generator input in the input selection, a mock
// output in the output side (both owned by the controller from then on).

#include <memory>
#include <utility>

#include "video/GeneratorInput.h"
#include "video/InputController.h"
#include "video/MockOutput.h"
#include "video/OutputController.h"

class FlowTestPeer
{
public:
    static GeneratorInput& AddGenerator(InputController& controller)
    {
        controller.m_GeneratorInputs.push_back(std::make_unique<GeneratorInput>());
        return *controller.m_GeneratorInputs.back();
    }
    static MockOutput& AddMockOutput(OutputController& controller, std::unique_ptr<MockOutput> output)
    {
        controller.m_MockOutputs.push_back(std::move(output));
        return *controller.m_MockOutputs.back();
    }
};
