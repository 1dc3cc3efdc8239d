#pragma once
// rsyslog as the collector of the forwarding tests: started on a free loopback port with its own
// configuration, pid file and work directory, stopped by its process id, and the
// certificates it and the channel use, made with the openssl command. POSIX by nature.
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// The program's path from PATH and the system folders; empty when it is not installed.
std::string FindProgram(const std::string& name);
// A loopback port nobody listens on: bound, read back and released.
std::uint16_t FreeLoopbackPort();
bool CanConnect(std::uint16_t port);
// Starts `rsyslogd -n -f config -i pidFile` with its output appended to `output`; it ends with
// this test's process if the test dies before it can stop it. The child's pid, or -1.
pid_t StartRsyslogd(const std::string& rsyslogd, const std::string& config, const std::string& pidFile,
                    const std::string& output);

// A CA, a second CA that signed nothing here, and certificates signed by the first: the
// collector's ("server", for localhost and 127.0.0.1), one for another name ("other"), an
// expired one ("expired"), and a client's ("client"); each as <name>.pem and <name>.key.
class CCertificates
{
public:
    explicit CCertificates(const std::string& directory) : m_strDirectory(directory) {}
    // Makes them all; false with the failing command and its output in `failure`.
    bool Make(std::string& failure);
    std::string Path(const std::string& name) const { return m_strDirectory + "/" + name; }

private:
    std::string m_strDirectory;
};

// rsyslogd in the foreground on one loopback port, writing the message of each message from
// app-name "harvex", one a line, to received.log. Its main queue hands each message straight to
// the output, so what imrelp answered is in the file.
class CRsyslogPeer
{
public:
    enum class Input
    {
        Tcp,     // imtcp
        TcpTls,  // imtcp with its OpenSSL driver
        Relp,    // imrelp
        RelpTls, // imrelp with TLS (OpenSSL)
    };
    struct Settings
    {
        Input input = Input::Tcp;
        std::string certificate = "server";  // the collector's, for the TLS inputs
        bool clientCertificateRequired = false;
    };

    CRsyslogPeer(const std::string& directory, const CCertificates& certificates);
    ~CRsyslogPeer() { Stop(); }
    CRsyslogPeer(const CRsyslogPeer&) = delete;
    CRsyslogPeer& operator=(const CRsyslogPeer&) = delete;

    // Whether rsyslogd is installed; a test skips with a clear message when not.
    static bool Installed() { return !FindProgram("rsyslogd").empty(); }
    // Starts it and waits until it listens (gtest assertions on failure).
    void Start(std::uint16_t port, const Settings& settings);
    // SIGTERM, and waits for the end.
    void Stop();
    // SIGKILL, and waits for the end: what it has not written or answered is gone.
    void Kill();

    std::string ReceivedPath() const { return m_strDirectory + "/received.log"; }
    // The complete lines of received.log.
    std::vector<std::string> Received() const;
    std::string Output() const;

private:
    bool Exited();

    std::string m_strDirectory;
    const CCertificates& m_objCertificates;
    pid_t m_pid = -1;
    bool m_bExited = false;
};

}  // namespace testsupport
