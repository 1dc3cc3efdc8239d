#include "policy/Callback.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <Poco/Exception.h>

#include "CommonUtil/Log.h"
#include "collect/CollectTesselLog.h"
#include "collect/TaskMetrics.h"
#include "policy/CollectorRegistry.h"
#include "policy/PolicyJson.h"
#include "policy/PolicyStore.h"
#include "policy/PolicyCheck.h"

namespace {

const char* const kTag = "CCallback::OnPolicyResult";

// State codes reported to the channel.
constexpr std::int32_t kStateApplied = 4;
constexpr std::int32_t kStateTaskFailed = 5;

// Serialises a policy delivery against the stop at the end of the process; made on first
// use and never destroyed, since the end of the process still takes it.
struct CApplyGuard
{
    std::mutex mutex;
    bool shuttingDown = false;
};

CApplyGuard& ApplyGuard()
{
    static CApplyGuard* guard = new CApplyGuard;
    return *guard;
}

void RefuseTask(IStateReporter& reporter, const PolicyResult& policy, const LogTaskConfig& task,
                const std::string& reason)
{
    LogLine(kTag, "task refused, ReportDataTyPe: " + task.ReportDataTyPe + ", reason: " + reason, LOG_LEVEL_ERROR);
    reporter.SendState(policy.id, policy.version, kStateTaskFailed);
}

// Creates, registers and starts the collector of an accepted task. Returns an empty text, or
// why the collector could not be started; it is then neither registered nor running.
std::string StartCollector(const LogTaskConfig& task)
{
    CCollectorRegistry* registry = CCollectorRegistry::GetInstance();
    bool registered = false;
    try
    {
        std::unique_ptr<CCollectTesselLog> collector(new CCollectTesselLog());
        registry->AddCollector(task.ReportDataTyPe, collector.get());
        registered = true;
        collector->refreshPolicy(task);
        collector->start();
        collector.release();
        return "";
    }
    catch (const Poco::Exception& error)
    {
        if (registered)
            registry->Collectors().erase(task.ReportDataTyPe);
        return error.displayText();
    }
    catch (const std::exception& error)
    {
        if (registered)
            registry->Collectors().erase(task.ReportDataTyPe);
        return error.what();
    }
}

void ApplyTask(IStateReporter& reporter, const PolicyResult& policy, CPolicyCheck& check, const LogTaskConfig& read)
{
    LogTaskConfig task = read;
    const std::string reason = check.CheckTask(task);
    if (!reason.empty())
    {
        RefuseTask(reporter, policy, task, reason);
        return;
    }
    // One failure (no thread left, no memory) must not keep the tasks after it from running.
    const std::string failure = StartCollector(task);
    if (!failure.empty())
    {
        LogLine(kTag, "task not started, ReportDataTyPe: " + task.ReportDataTyPe + ", reason: " + failure,
                LOG_LEVEL_ERROR);
        reporter.SendState(policy.id, policy.version, kStateTaskFailed);
    }
}

void TakeDownCollectors()
{
    auto& collectors = CCollectorRegistry::GetInstance()->Collectors();
    for (auto& entry : collectors)
    {
        CCollectTesselLog* collector = entry.second;
        collector->notifyStop();
        collector->stop();
        delete collector;  // waits for a thread that outlived stop()'s 30 ms
    }
    collectors.clear();
    // The metrics file shows the tasks of the policy applied, not of the one it replaced.
    CTaskMetricsBoard::Instance().Clear();
}

}  // namespace

void CCallback::OnPolicyResult(const PolicyResult* policy)
{
    if (policy == nullptr)
        return;
    CApplyGuard& guard = ApplyGuard();
    std::lock_guard<std::mutex> lock(guard.mutex);
    if (guard.shuttingDown)
        return;

    CPolicyStore* store = CPolicyStore::GetInstance();
    const std::optional<std::int32_t> applied = store->GetVersion();
    if (applied && *applied == policy->version)
        return;

    // Nothing may escape into the channel library: a failure is logged and the policy still
    // counts as processed, with exactly the collectors that run registered.
    try
    {
        // Empty while no policy has been applied.
        TakeDownCollectors();

        LogLine(kTag, "receive policy, id: " + std::to_string(policy->id) + ", version: " + std::to_string(policy->version),
                LOG_LEVEL_INFO);
        LogLine(kTag, "receive policy :" + policy->content, LOG_LEVEL_INFO);

        CPolicyCheck check;
        unsigned beyondCap = 0;
        ReadPolicyTasks(policy->content, [this, policy, &check, &beyondCap](unsigned index, const LogTaskConfig* task) {
            if (!CPolicyCheck::CheckElementIndex(index).empty())
            {
                // One line for all of them below; a state for each, as for every task not used.
                ++beyondCap;
                m_objReporter.SendState(policy->id, policy->version, kStateTaskFailed);
                return;
            }
            if (task == nullptr)
            {
                LogLine(kTag, "JsonStringToMap error. content:" + policy->content, LOG_LEVEL_ERROR);
                m_objReporter.SendState(policy->id, policy->version, kStateTaskFailed);
                return;
            }
            ApplyTask(m_objReporter, *policy, check, *task);
        });
        if (beyondCap != 0)
            LogLine(kTag, std::to_string(beyondCap) + " tasks refused: " + CPolicyCheck::CheckElementIndex(kMaxTasksPerPolicy),
                    LOG_LEVEL_ERROR);
    }
    catch (const Poco::Exception& error)
    {
        LogLine(kTag, "policy not fully applied: " + error.displayText(), LOG_LEVEL_ERROR);
    }
    catch (const std::exception& error)
    {
        LogLine(kTag, std::string("policy not fully applied: ") + error.what(), LOG_LEVEL_ERROR);
    }
    catch (...)
    {
        LogLine(kTag, "policy not fully applied: unknown error", LOG_LEVEL_ERROR);
    }

    store->SetVersion(policy->version);
    m_objReporter.SendState(policy->id, policy->version, kStateApplied);
}

bool StopCollectorsForExit(long timeoutMs)
{
    bool allEnded = true;
    CApplyGuard& guard = ApplyGuard();
    std::lock_guard<std::mutex> lock(guard.mutex);
    guard.shuttingDown = true;

    auto& collectors = CCollectorRegistry::GetInstance()->Collectors();
    for (auto& entry : collectors)
        entry.second->notifyStop();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto& entry : collectors)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (entry.second->WaitForEnd(left.count() > 0 ? static_cast<long>(left.count()) : 0))
        {
            delete entry.second;
        }
        else
        {
            // Its thread is still in a read; releasing the object now would pull its members
            // from under it. The process is ending: leave it.
            LogLine("StopCollectorsForExit", "collector still running at exit: " + entry.first, LOG_LEVEL_WARN);
            allEnded = false;
        }
    }
    collectors.clear();
    return allEnded;
}
