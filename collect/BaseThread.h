#pragma once
#include "policy/LogTaskConfig.h"

// What the policy callback sees of a collector besides its own class. Despite its name it is no
// thread: the collector owns its thread (CCollectTesselLog::m_thread).
class CBaseThread
{
public:
    virtual void refreshPolicy(const LogTaskConfig& task) { (void)task; }
    virtual void notifyStop() {}
};
