#pragma once
#include "policy/PolicyResult.h"

// What the channel library calls with each policy for this module. No virtual destructor:
// the channel library never destroys it.
class COnPolicyResultCallback
{
public:
    virtual void OnPolicyResult(const PolicyResult* policy) = 0;
};
