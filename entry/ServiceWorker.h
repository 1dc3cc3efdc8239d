#pragma once

class CCallback;

// Binds the module to the channel library: loads it, registers the policy callback under the
// module tag and starts the channel.
class CServiceWorker
{
public:
    static CServiceWorker* GetInstance();
    void Start();

private:
    CServiceWorker();
    CCallback* m_pCallback;
};
