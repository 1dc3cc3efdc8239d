/*
 * Holds a task's settings, runs its collection on a thread of its own and ends that thread. The
 * settings are plain members that the thread reads without a lock, so refreshPolicy belongs before
 * start. The thread enters at run and passes through CollectLogAndUpdate into ReadDataFunc. To end
 * it, notifyStop asks first, then stop waits briefly and the destructor without limit.
 */
#include "collect/CollectTesselLog.h"

#include <Poco/StringTokenizer.h>

#include "CommonUtil/Log.h"
#include "CommonUtil/PathHelpers.h"
#include "collect/ExceptionLog.h"
#include "collect/TaskLocation.h"
#include "CommonUtil/TextNumber.h"

CCollectTesselLog::CCollectTesselLog() : CCollectTesselLog(ChannelRecordWriter())
{
}

// The manual-reset event stays set once set, so later waits return at once. The default builder
// gives RecordBuilder() something to dereference before refreshPolicy has run.
CCollectTesselLog::CCollectTesselLog(IRecordWriter& writer)
    : m_hStopEvent(Poco::Event::EVENT_MANUALRESET), m_objRecordWriter(writer), m_pRecordBuilder(MakeRecordBuilder(RecordTask{}))
{
}

CCollectTesselLog::~CCollectTesselLog()
{
    // The thread reads the members: never release them while it runs.
    try
    {
        // Waiting does not ask for a stop: without an earlier notifyStop this join lasts as long
        // as the cycle.
        WaitForEnd(-1);
    }
    catch (...)
    {
    }
}

void CCollectTesselLog::refreshPolicy(const LogTaskConfig& task)
{
    try
    {
        m_bEnable = task.Enable ? 1 : 0;
        m_nMobileSize = task.Mobilesize;
        m_strFileName = task.FileName;
        m_strRegistryLocation = task.RegistryLocation;
        m_strFilePath = task.FilePath;
        m_strLogName = task.LogName;
        m_strReportDataType = task.ReportDataTyPe;
        m_strSplitRule = task.SpliteStringRule;
        m_strIndex = task.Index;
        m_strMatchRule = task.Matchrule;

        m_vecIndex.clear();
        // Empty entries are dropped: "3;;5" gives the positions 3 and 5, two columns.
        Poco::StringTokenizer tokens(m_strIndex, ";",
                                     Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
        for (const std::string& token : tokens)
            m_vecIndex.push_back(token);
        // Converted once here instead of per line.
        m_vecIndexPos.clear();
        for (const std::string& entry : m_vecIndex)
            m_vecIndexPos.push_back(DecimalFromText(entry));
        ChooseRecordBuilder();
        m_objState.SetKeyName(RegistryKeyName());

        LogLine("CCollectTesselLog::refreshPolicy()", "m_strLogName :" + m_strLogName, LOG_LEVEL_INFO);
    }
    COLLECT_CATCH_AND_LOG("refreshPolicy")
}

void CCollectTesselLog::start()
{
    m_thread.start(*this);
    // Set only once the start succeeded: if Poco throws, WaitForEnd returns at once and joins
    // nothing.
    m_bStarted = true;
}

void CCollectTesselLog::notifyStop()
{
    // The flag goes first, so a thread woken by the event finds it set.
    m_bStopRequested.store(true, std::memory_order_release);
    m_hStopEvent.set();
}

void CCollectTesselLog::stop()
{
    const bool ended = WaitForEnd(30);
    LogLine("CCollectTesselLog::stop", std::string("thread stop result :") + (ended ? "1" : "0"), LOG_LEVEL_INFO);
}

bool CCollectTesselLog::WaitForEnd(long timeoutMs)
{
    // A Poco::Thread may be joined once only; remember that it was.
    if (!m_bStarted || m_bJoined)
        return true;
    if (timeoutMs < 0)
        m_thread.join();
    else if (!m_thread.tryJoin(timeoutMs))
        return false;
    // Not reached on a timeout, so the destructor can still join after stop() gave up.
    m_bJoined = true;
    return true;
}

void CCollectTesselLog::run()
{
    CollectLogAndUpdate();
}

void CCollectTesselLog::CollectLogAndUpdate()
{
    try
    {
        if (m_bEnable == 0)
        {
            LogLine("CollectLogAndUpdate()", "Enable is false, don't do job this time.", LOG_LEVEL_INFO);
            return;
        }
        ReadDataFunc();
    }
    COLLECT_CATCH_AND_LOG("CollectLogAndUpdate")
}

std::string CCollectTesselLog::LogDirectory() const
{
    return TaskLogDirectory(GetHostDirectory(), m_strFileName);
}

std::string CCollectTesselLog::DataDirectory() const
{
    return TaskDataDirectory(GetHostDirectory(), m_strFilePath);
}

std::string CCollectTesselLog::RegistryKeyName() const
{
    return TaskKeyName(m_strRegistryLocation);
}
