#include "channel/Forwarder.h"

// This library exports its own "write", so this file never calls write(2): sockets get
// send(2), files pwrite(2), the wake-up an eventfd.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr auto kLookInterval = 100ms;  // how soon new records or a closed connection are seen
constexpr auto kDrainLook = 2ms;       // the first look for acknowledgements after sending
constexpr auto kStopGrace = 1000ms;    // the final flush at stop
constexpr auto kFirstRetry = 200ms;
constexpr auto kLongestRetry = 5000ms;
constexpr auto kConnectTimeout = 5000ms;
constexpr auto kSaveInterval = 200ms;  // at most this often while records flow
// A record being written is complete within microseconds; a NUL byte that stays this long
// before a newline is part of a record.
constexpr auto kNulSettle = 2000ms;
constexpr std::size_t kReadChunk = 256u << 10;
// How long acknowledged bytes must stand before they count as taken (see SettleDrained).
constexpr auto kSettle = 1000ms;
// Unacknowledged data older than this fails the connection, which is then made again.
constexpr unsigned kUserTimeoutMs = 30000;
// user.info
constexpr const char* kPriority = "<14>";

std::string ErrorText(int error)
{
    return std::generic_category().message(error);
}

int Milliseconds(std::chrono::steady_clock::duration duration)
{
    const auto count = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(count)>(count, 0, INT_MAX));
}

// RFC 5424 HOSTNAME: 1 to 255 printable US-ASCII characters, or "-".
std::string LocalHostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "-";
    std::string host;
    for (const char* c = name; *c != '\0'; ++c)
        host += (*c >= 33 && *c <= 126) ? *c : '-';
    return host.empty() ? "-" : host;
}

// RFC 3339 in UTC with microseconds: 2024-05-01T10:00:00.123456Z.
std::string Timestamp()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc = {};
    char stamp[48] = "-";
    if (::gmtime_r(&now.tv_sec, &utc) != nullptr)
    {
        const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        std::snprintf(stamp + length, sizeof stamp - length, ".%06ldZ", now.tv_nsec / 1000);
    }
    return stamp;
}

}  // namespace

std::string ForwardedOffsetPath(const std::string& recordsPath)
{
    return recordsPath + ".forwarded";
}

CForwarder::CForwarder(std::string recordsPath, ForwardConfig config, CChannelLog& log)
    : m_strRecordsPath(std::move(recordsPath)),
      m_strOffsetPath(ForwardedOffsetPath(m_strRecordsPath)),
      m_config(std::move(config)),
      m_strDestination(m_config.host + ":" + std::to_string(m_config.port)),
      m_log(log)
{
}

CForwarder::~CForwarder()
{
    Stop();
    if (m_nWake >= 0)
        ::close(m_nWake);
}

bool CForwarder::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bStarted || Stopping())
        return true;
    m_nWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_nWake < 0)
    {
        m_log.Write("cannot start the forwarding thread: " + ErrorText(errno));
        return false;
    }
    try
    {
        m_thread = std::thread(&CForwarder::RunForwarding, this);
    }
    catch (const std::exception& e)
    {
        m_log.Write(std::string("cannot start the forwarding thread: ") + e.what());
        return false;
    }
    m_bStarted = true;
    m_log.Write("forwarding records to " + m_strDestination);
    return true;
}

void CForwarder::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping.store(true);
        if (m_nWake >= 0)
            ::eventfd_write(m_nWake, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
}

void CForwarder::RunForwarding()
{
    m_strHostName = LocalHostName();
    m_nDelivered = m_nSaved = LoadOffset();
    m_lastSave = Clock::now();
    auto retry = kFirstRetry;
    std::string lastFailure;
    while (!Stopping())
    {
        std::string failure;
        if (!Connect(failure))
        {
            if (Stopping())
                break;
            // One line per kind of failure, not one per try.
            if (failure != lastFailure)
                m_log.Write("cannot connect to " + m_strDestination + ": " + failure + "; trying again");
            lastFailure = failure;
            Pause(retry);
            retry = std::min(retry * 2, kLongestRetry);
            continue;
        }
        lastFailure.clear();
        m_log.Write("connected to " + m_strDestination + ", forwarding from offset " + std::to_string(m_nDelivered));
        const Clock::time_point connected = Clock::now();
        failure = Forward();
        CloseSocket();
        SaveOffset(true);
        if (Stopping())
            break;
        m_log.Write("connection to " + m_strDestination + " lost: " + failure + "; sending again from offset " +
                    std::to_string(m_nDelivered));
        // A collector that takes the connection and drops it at once must not be hammered.
        if (Clock::now() - connected >= kLongestRetry)
            retry = kFirstRetry;
        Pause(retry);
        retry = std::min(retry * 2, kLongestRetry);
    }
    SaveOffset(true);
}

bool CForwarder::Connect(std::string& failure)
{
    struct addrinfo* addresses = nullptr;
    if (!Resolve(addresses, failure))
        return false;
    for (const struct addrinfo* address = addresses; address != nullptr && !Stopping(); address = address->ai_next)
    {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0)
        {
            failure = ErrorText(errno);
            continue;
        }
        failure.clear();
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS)
            failure = ErrorText(errno);
        else if (WaitConnected(fd, failure))
        {
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
            ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
            m_nSocket = fd;
            break;
        }
        ::close(fd);
    }
    ::freeaddrinfo(addresses);
    return m_nSocket >= 0;
}

// A numeric address needs no lookup. A name is looked up with the system's resolver, which
// cannot be interrupted: a stop that comes during a lookup waits for it, at most the
// resolver's own time-out. (getaddrinfo_a would not wait, but its helper threads, which
// glibc starts behind the thread tools' backs, break ThreadSanitizer builds.)
bool CForwarder::Resolve(struct addrinfo*& addresses, std::string& failure)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it drops loopback addresses on a machine without other addresses.
    hints.ai_flags = AI_NUMERICSERV;
    const int result = ::getaddrinfo(m_config.host.c_str(), std::to_string(m_config.port).c_str(), &hints, &addresses);
    if (result == 0)
        return true;
    failure = "cannot resolve " + m_config.host + ": " +
              (result == EAI_SYSTEM ? ErrorText(errno) : std::string(::gai_strerror(result)));
    addresses = nullptr;
    return false;
}

bool CForwarder::WaitConnected(int fd, std::string& failure)
{
    const Clock::time_point deadline = Clock::now() + kConnectTimeout;
    for (;;)
    {
        struct pollfd fds[2] = {{fd, POLLOUT, 0}, {m_nWake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, Milliseconds(deadline - Clock::now()));
        if (Stopping())
        {
            failure = "stopped";
            return false;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
        {
            failure = ready == 0 ? "no answer within 5 s" : ErrorText(errno);
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            failure = ErrorText(error);
        return error == 0;
    }
}

// Sends records while the connection stands. Returns why it ended; at stop, after the
// final flush, it returns an empty text.
std::string CForwarder::Forward()
{
    m_nSent = m_nBatchEnd = m_nDrained = m_nDelivered;
    m_deqDrained.clear();
    m_deqFrameEnds.clear();
    m_nStreamWritten = 0;
    m_strFrames.clear();
    m_nFramesWritten = 0;
    // Acknowledgements are looked for soon after sending, then less often while the
    // collector is slow to take what it was sent.
    auto drainWait = kDrainLook;
    for (;;)
    {
        if (Stopping() && !m_bFlushing)
        {
            m_bFlushing = true;
            m_flushDeadline = Clock::now() + kStopGrace;
        }
        if (m_bFlushing && Clock::now() >= m_flushDeadline)
            break;

        std::string failure;
        if (m_strFrames.empty() && !ReadBatch())
        {
            // records.log was truncated or replaced: what it holds now is new.
            m_log.Write(m_strRecordsPath + " no longer reaches the forwarded offset " + std::to_string(m_nSent) +
                        "; forwarding it from its start");
            m_nSent = m_nBatchEnd = m_nDrained = m_nDelivered = 0;
            m_deqDrained.clear();
            m_deqFrameEnds.clear();
            SaveOffset(true);
            continue;
        }
        const bool haveBatch = !m_strFrames.empty();
        if (haveBatch)
        {
            const Outcome outcome = WritePending(failure);
            if (outcome == Outcome::Failed)
                return failure;
            if (outcome == Outcome::Interrupted)
                continue;
            drainWait = kDrainLook;
        }
        CheckAcknowledged();
        SettleDrained(false);
        SaveOffset(false);
        if (haveBatch)
            continue;
        if (m_bFlushing && m_nDrained == m_nSent)
            break;

        // No new record. A closing collector shows in this wait.
        const auto wait = m_nDrained == m_nSent ? kLookInterval : drainWait;
        drainWait = std::min(drainWait * 2, kLookInterval);
        if (WaitSocket(POLLIN, wait) != 0 && !PeerStillThere(failure))
            return failure;
    }
    // We stop, not the collector: it goes on and reads what its system acknowledged.
    SettleDrained(true);
    return std::string();
}

// Reads the complete records after m_nSent (about one chunk, or one longer record) and
// frames them into m_strFrames. False when records.log no longer reaches m_nSent. A file
// that is missing holds nothing yet.
bool CForwarder::ReadBatch()
{
    const int fd = ::open(m_strRecordsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return m_nSent == 0;
    // From the byte before m_nSent, which must still be the newline that ended a record.
    const std::uint64_t from = m_nSent > 0 ? m_nSent - 1 : 0;
    const std::size_t skip = m_nSent > 0 ? 1 : 0;
    if (m_vecReadBuffer.size() < kReadChunk)
        m_vecReadBuffer.resize(kReadChunk);
    std::size_t have = 0;
    std::size_t end = 0;
    bool atEnd = false;
    while (!atEnd)
    {
        if (have == m_vecReadBuffer.size())
            m_vecReadBuffer.resize(m_vecReadBuffer.size() * 2);
        const ssize_t got = ::pread(fd, m_vecReadBuffer.data() + have, m_vecReadBuffer.size() - have,
                                    static_cast<off_t>(from + have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            atEnd = true;
        else
            have += static_cast<std::size_t>(got);
        if (have < skip)
            continue;
        end = CompleteRecordsEnd(m_vecReadBuffer.data() + skip, have - skip);
        // The buffer grows only for a record longer than itself, never over the zeros of a
        // file sized ahead of its records.
        if (end > 0 || have < m_vecReadBuffer.size() || m_vecReadBuffer[have - 1] == '\0')
            break;
    }
    ::close(fd);

    if (skip == 1 && (have == 0 || m_vecReadBuffer[0] != '\n'))
        return false;
    if (end > 0)
    {
        FrameRecords(m_vecReadBuffer.data() + skip, end);
        m_nBatchEnd = m_nSent + end;
    }
    // One long record must not keep its buffer for good.
    if (m_vecReadBuffer.size() > 4 * kReadChunk)
        std::vector<char>(kReadChunk).swap(m_vecReadBuffer);
    return true;
}

// The length of the complete records at the start of `data`: up to the last newline, but
// not past a NUL byte (the file may be sized ahead of its records and filled in later)
// unless that NUL has stood long enough to be a byte of its record.
std::size_t CForwarder::CompleteRecordsEnd(const char* data, std::size_t size)
{
    std::size_t end = 0;
    std::size_t from = 0;
    for (;;)
    {
        const void* nul = std::memchr(data + from, '\0', size - from);
        const std::size_t stop = nul != nullptr ? static_cast<const char*>(nul) - data : size;
        if (const void* newline = ::memrchr(data + from, '\n', stop - from))
            end = static_cast<const char*>(newline) - data + 1;
        if (nul == nullptr)
            return end;
        const void* lineEnd = std::memchr(data + stop, '\n', size - stop);
        if (lineEnd == nullptr)
            return end;
        const std::uint64_t at = m_nSent + stop;
        if (m_nNulAt != at)
        {
            m_nNulAt = at;
            m_nulSince = Clock::now();
        }
        if (Clock::now() - m_nulSince < kNulSettle)
            return end;
        from = end = static_cast<const char*>(lineEnd) - data + 1;
    }
}

// "LEN SP <14>1 TIMESTAMP HOSTNAME harvex - - - RECORD" for each line of `data`.
void CForwarder::FrameRecords(const char* data, std::size_t size)
{
    const std::string header = std::string(kPriority) + "1 " + Timestamp() + " " + m_strHostName + " harvex - - - ";
    m_strFrames.clear();
    m_nFramesWritten = 0;
    m_strFrames.reserve(size + (size / 64 + 1) * (header.size() + 8));
    const char* line = data;
    const char* const last = data + size;
    while (line < last)
    {
        const char* newline = static_cast<const char*>(std::memchr(line, '\n', last - line));
        const std::size_t length = newline - line;
        m_strFrames += std::to_string(header.size() + length);
        m_strFrames += ' ';
        m_strFrames += header;
        m_strFrames.append(line, length);
        line = newline + 1;
        m_deqFrameEnds.emplace_back(m_nStreamWritten + m_strFrames.size(), m_nSent + (line - data));
    }
}

CForwarder::Outcome CForwarder::WritePending(std::string& failure)
{
    while (m_nFramesWritten < m_strFrames.size())
    {
        const ssize_t sent = ::send(m_nSocket, m_strFrames.data() + m_nFramesWritten,
                                    m_strFrames.size() - m_nFramesWritten, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
        {
            m_nFramesWritten += static_cast<std::size_t>(sent);
            m_nStreamWritten += static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        {
            failure = ErrorText(errno);
            return Outcome::Failed;
        }
        // The queue is full: wait for room, and look at the peer while waiting.
        const short events = WaitSocket(POLLOUT, kLookInterval);
        if ((events & (POLLIN | POLLERR | POLLHUP)) != 0 && !PeerStillThere(failure))
            return Outcome::Failed;
        if (events == 0 && (m_bFlushing ? Clock::now() >= m_flushDeadline : Stopping()))
            return Outcome::Interrupted;
    }
    m_nSent = m_nBatchEnd;
    m_strFrames.clear();
    m_nFramesWritten = 0;
    return Outcome::Done;
}

// The send queue (SIOCOUTQ) counts the bytes written and not yet acknowledged, so every
// byte written before them has reached the collector's system and cannot be lost in ours
// any more. The count stays right after a reset, when the queue itself is dropped.
void CForwarder::CheckAcknowledged()
{
    int queued = -1;
    if (m_nSocket < 0 || m_deqFrameEnds.empty() || ::ioctl(m_nSocket, SIOCOUTQ, &queued) != 0 || queued < 0 ||
        static_cast<std::uint64_t>(queued) > m_nStreamWritten)
        return;
    const std::uint64_t acknowledged = m_nStreamWritten - static_cast<std::uint64_t>(queued);
    const std::uint64_t before = m_nDrained;
    while (!m_deqFrameEnds.empty() && m_deqFrameEnds.front().first <= acknowledged)
    {
        m_nDrained = m_deqFrameEnds.front().second;
        m_deqFrameEnds.pop_front();
    }
    if (m_nDrained != before)
        m_deqDrained.emplace_back(m_nDrained, Clock::now());
}

// TCP has no acknowledgement from the application: bytes its system acknowledged may still
// wait in its receive buffer. A collector that closes with unread bytes resets the
// connection, and those are gone; rsyslog does so when it stops while records flow, having
// stopped reading a moment before. So acknowledged bytes count as taken only once the
// connection has stood for kSettle after it (`all` counts every acknowledged byte: the
// collector closed in order, which it cannot do with unread bytes, or we are the ones who
// stop). The rest are sent again after a reset: a second copy rather than a loss.
void CForwarder::SettleDrained(bool all)
{
    // A reset or close that came in but is not handled yet decides first.
    struct pollfd ended = {m_nSocket, POLLRDHUP, 0};
    if (!all && (m_nSocket < 0 || (::poll(&ended, 1, 0) > 0 && ended.revents != 0)))
        return;
    const Clock::time_point settled = Clock::now() - kSettle;
    while (!m_deqDrained.empty() && (all || m_deqDrained.front().second <= settled))
    {
        m_nDelivered = m_deqDrained.front().first;
        m_deqDrained.pop_front();
    }
}

// A collector has nothing to say to us; what it sends anyway is dropped. False, with the
// reason, when it closed the connection or the connection failed.
bool CForwarder::PeerStillThere(std::string& failure)
{
    char scratch[4096];
    const ssize_t got = ::recv(m_nSocket, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
        return true;
    if (got == 0)
    {
        failure = "the collector closed the connection";
        CheckAcknowledged();
        SettleDrained(true);
    }
    else
        failure = ErrorText(errno);
    return false;
}

// Waits up to `timeout` for `events` on the socket and returns what happened (0 for none).
// A stop ends the wait early; during the final flush the wait ends at its deadline.
short CForwarder::WaitSocket(short events, std::chrono::milliseconds timeout)
{
    struct pollfd fds[2] = {{m_nSocket, events, 0}, {m_nWake, POLLIN, 0}};
    int milliseconds = Milliseconds(timeout);
    nfds_t count = 2;
    if (m_bFlushing)
    {
        count = 1;
        milliseconds = std::min(milliseconds, Milliseconds(m_flushDeadline - Clock::now()));
    }
    return ::poll(fds, count, milliseconds) > 0 ? fds[0].revents : 0;
}

void CForwarder::Pause(std::chrono::milliseconds duration)
{
    struct pollfd wake = {m_nWake, POLLIN, 0};
    ::poll(&wake, 1, Milliseconds(duration));
}

std::uint64_t CForwarder::LoadOffset()
{
    const int fd = ::open(m_strOffsetPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno != ENOENT)
            m_log.Write("cannot read " + m_strOffsetPath + ": " + ErrorText(errno) + "; forwarding from offset 0");
        return 0;
    }
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    std::uint64_t offset = 0;
    std::size_t digits = 0;
    for (; got > 0 && digits < static_cast<std::size_t>(got) && text[digits] >= '0' && text[digits] <= '9'; ++digits)
        offset = offset * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    if (got <= 0 || digits == 0 || digits > 19 || text[digits] != '\n')
    {
        // Sending again is better than skipping records.
        m_log.Write(m_strOffsetPath + " does not hold an offset; forwarding from offset 0");
        return 0;
    }
    return offset;
}

// Written to a temporary file, forced to disk and renamed over the old one, so that the
// file always holds a whole offset. `now` saves even if the last save was a moment ago.
void CForwarder::SaveOffset(bool now)
{
    if (m_nDelivered == m_nSaved || (!now && Clock::now() - m_lastSave < kSaveInterval))
        return;
    const std::string temporary = m_strOffsetPath + ".tmp";
    const std::string text = std::to_string(m_nDelivered) + "\n";
    std::string failure;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        failure = ErrorText(errno);
    else
    {
        if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
            failure = ErrorText(errno);
        if (::close(fd) != 0 && failure.empty())
            failure = ErrorText(errno);
    }
    if (failure.empty() && ::rename(temporary.c_str(), m_strOffsetPath.c_str()) != 0)
        failure = ErrorText(errno);
    m_lastSave = Clock::now();
    if (!failure.empty())
    {
        // Once, not every save: the records are still forwarded.
        if (!m_bSaveFailed)
            m_log.Write("cannot save the forwarded offset to " + m_strOffsetPath + ": " + failure);
        m_bSaveFailed = true;
        return;
    }
    m_bSaveFailed = false;
    m_nSaved = m_nDelivered;
}

void CForwarder::CloseSocket()
{
    if (m_nSocket < 0)
        return;
    // Bytes not yet taken are sent again after the next connect; a reset keeps the system
    // from delivering them late as well.
    if (m_nDrained != m_nSent || m_nFramesWritten > 0)
    {
        const struct linger abort = {1, 0};
        ::setsockopt(m_nSocket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(m_nSocket);
    m_nSocket = -1;
    m_deqFrameEnds.clear();
    m_strFrames.clear();
    m_nFramesWritten = 0;
}
