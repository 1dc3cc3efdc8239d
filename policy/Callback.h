#pragma once
#include "policy/PolicyCallback.h"
#include "policy/StateReporter.h"

// Applies each policy the channel library delivers: a repeated version is ignored; any other
// replaces every running collector by one collector per task. States go to `reporter`, which
// must outlive the callback.
class CCallback : public COnPolicyResultCallback
{
public:
    explicit CCallback(IStateReporter& reporter) : m_objReporter(reporter) {}
    void OnPolicyResult(const PolicyResult* policy) override;

private:
    IStateReporter& m_objReporter;
};

// Stops every running collector and refuses every later policy; for the end of the process or
// the unload of the module. Waits at most `timeoutMs` in all for the threads to end. False when
// a collector's thread had not ended by then (it is left running).
bool StopCollectorsForExit(long timeoutMs);
