#pragma once

#include "csf/CDataEngine.h"

namespace CSF
{

// Attaches the calling thread to the data engine for the scope's life (calls nest), for engine
// use on threads the engine did not start:
//   { const CSF::CEngineAttach attached; engine.UpdateVar(...); }
class CEngineAttach
{
public:
    CEngineAttach() { CDataEngine::AttachThread(); }
    ~CEngineAttach() { CDataEngine::DetachThread(); }
    CEngineAttach(const CEngineAttach&) = delete;
    CEngineAttach& operator=(const CEngineAttach&) = delete;
};

}  // namespace CSF
