#pragma once
// While it lives, XP's root is the host's "/", so outside tools (ffprobe, ffmpeg) run from the
// host: a simulated board's root hides the host's programs. The root before comes back at the
// end. Made and dropped on the test thread, as XP's root is process-wide.

#include <gtest/gtest.h>

#include <string>

#include "xp/CRootDir.h"

class HostRoot
{
public:
    HostRoot() : m_Root(XP::CRootDir::Get()) { EXPECT_TRUE(XP::CRootDir::Set("/")); }
    ~HostRoot() { EXPECT_TRUE(XP::CRootDir::Set(m_Root)); }
    HostRoot(const HostRoot&) = delete;
    HostRoot& operator=(const HostRoot&) = delete;

private:
    std::string m_Root;
};
