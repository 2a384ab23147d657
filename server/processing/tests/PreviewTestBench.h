#pragma once
// The bench of the preview tests: a transmitter on the simulated board, its preview model reset
// (busy bits not held, the colour bars as source), since every bench of a test program shares
// one board.

#include <gtest/gtest.h>

#include <memory>

#include "sim/SimBoard.h"
#include "sim/models/SimPreviewCapture.h"
#include "testing/system/ControllerTestBench.h"

inline std::unique_ptr<ControllerTestBench> MakePreviewBench(SimPreviewCapture*& model)
{
    auto bench =
        std::make_unique<ControllerTestBench>(ControllerTestBench::Options{UNIT_MODE_TRANSMITTER, ""});
    model = bench->Board().ModelAs<SimPreviewCapture>("previewcapture");
    EXPECT_NE(model, nullptr) << "the board describes no previewcapture model";
    if (model != nullptr)
    {
        model->HoldBusy(false);
        model->SetSourcePattern();
    }
    return bench;
}
