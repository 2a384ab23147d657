#pragma once
// The namespace pair of a test fixture's SetUp. Where this machine cannot make one (not root, a
// tool the test names missing, no network namespaces) the test is skipped; under CI, which runs
// as root after tools/install-deps, that is a failure instead. Either way GoogleTest then runs no
// test body, and `pair` stays empty.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "testing/NetnsPair.h"

inline void MakeNetnsPairOrSkip(std::unique_ptr<NetnsPair>& pair,
                                std::initializer_list<const char*> tools = {})
{
    const bool ci = std::getenv("CI") != nullptr;
    for (const char* tool : tools)
    {
        if (::getuid() != 0 || ::access(tool, X_OK) != 0)
        {
            if (ci)
            {
                FAIL() << "CI runs this test as root with " << tool << " (tools/install-deps installs it)";
            }
            GTEST_SKIP() << "needs root and " << tool << " (tools/install-deps installs it)";
        }
    }
    try
    {
        pair = std::make_unique<NetnsPair>();
    }
    catch (const std::runtime_error& error)
    {
        if (ci)
        {
            FAIL() << "CI must be able to make network namespaces: " << error.what();
        }
        GTEST_SKIP() << "no network namespaces here (needs root): " << error.what();
    }
}
