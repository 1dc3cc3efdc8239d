#pragma once
#include "entry/TavrixAdapter.h"
#include "policy/StateReporter.h"

// Reports policy states to the channel through the service worker's adapter ("sendState").
class CChannelStateReporter : public IStateReporter
{
public:
    bool SendState(std::int32_t id, std::int32_t version, std::int32_t code) override
    {
        return CTavrixAdapter::ServiceAdapter().SendState(id, version, code);
    }
};
