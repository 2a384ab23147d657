/*
 * Attaches the calling thread before it opens the engine, and detaches it before the engine member
 * is destroyed.
 */
#include "testing/system/ServerTestEngine.h"

#include <gtest/gtest.h>

#include "csf/CDataEngine.h"
#include "testing/TestPaths.h"

ServerTestEngine::ServerTestEngine()
{
    CSF::CDataEngine::AttachThread();
    std::string error;
    EXPECT_TRUE(m_Engine.Open({{QVL_SCHEMA_DIR}, ""}, error)) << error;
}

ServerTestEngine::~ServerTestEngine()
{
    CSF::CDataEngine::DetachThread();
}

void ServerTestEngine::Set(const std::string& name, const std::string& instance, const std::string& value)
{
    // ASSERT_TRUE leaves only this method, so the calling test goes on after a failed write.
    ASSERT_TRUE(m_Engine.UpdateVar(name, instance, value).Success());
}
