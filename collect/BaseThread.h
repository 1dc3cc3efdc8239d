#pragma once
#include "policy/LogTaskConfig.h"

// What the policy callback sees of a collector besides its own class.
class CBaseThread
{
public:
    virtual void refreshPolicy(const LogTaskConfig& task) { (void)task; }
    virtual void notifyStop() {}
};
