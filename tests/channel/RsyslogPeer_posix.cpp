/*
 * Runs a real rsyslogd as a child process for tests and makes the certificates its TLS inputs use.
 * Start writes a configuration into the peer's directory, forks the daemon and waits until the
 * loopback port accepts a connection; matching messages then land in a file that Received splits
 * into lines. Stop and Kill end the child and reap it, with m_pid and m_bExited carrying its state
 * from call to call. CCertificates::Make has to succeed before a TLS input is started, because the
 * configuration only names the certificate files.
 */
#include "channel/RsyslogPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace testsupport {

namespace {

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Gives two openssl commands joined by "&&": one makes a key and a signing request, the other
// signs it with the test CA. The "@ " marks where WithOpenssl puts the program for the second
// command. File names are relative, so the line has to run in the certificate directory, after
// ca.pem and ca.key exist.
std::string Signed(const std::string& name, const std::string& extensions, const std::string& days)
{
    return "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
           ".csr -subj /CN=" + name + " && @ x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " +
           name + ".pem -days " + days + " -extfile " + extensions;
}

// With /usr/bin/openssl, "req A && @ x509 B" becomes "/usr/bin/openssl req A && /usr/bin/openssl
// x509 B". A command without a mark only gets the prefix.
std::string WithOpenssl(std::string command, const std::string& openssl)
{
    command = openssl + " " + command;
    for (std::size_t at; (at = command.find("@ ")) != std::string::npos;)
        command.replace(at, 2, openssl + " ");
    return command;
}

}  // namespace

std::string FindProgram(const std::string& name)
{
    std::string directories = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // Daemons often live in sbin directories that an ordinary user's PATH lacks. They are
    // appended, so a match in PATH itself wins.
    directories += ":/usr/sbin:/sbin:/usr/bin";
    std::istringstream list(directories);
    std::string directory;
    while (std::getline(list, directory, ':'))
        if (!directory.empty() && ::access((directory + "/" + name).c_str(), X_OK) == 0)
            return directory + "/" + name;
    return std::string();
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning so that another process can bind the port; nothing reserves it
// in between. 0 means that a step failed.
std::uint16_t FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// A completed connect shows that something listens on the port. Nothing is sent, so the listener
// just sees a connection that closes again.
bool CanConnect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

pid_t StartRsyslogd(const std::string& rsyslogd, const std::string& config, const std::string& pidFile,
                    const std::string& output)
{
    // argv points into these strings, so they have to stay alive and unchanged until execv. Both
    // vectors are built before the fork, which leaves the child no memory to allocate. "-n" keeps
    // rsyslogd in the foreground: the forked pid stays the daemon's own and can be waited for.
    std::vector<std::string> arguments = {rsyslogd, "-n", "-f", config, "-i", pidFile};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. A changed parent pid shows
        // that it died earlier, so the child ends itself instead of running on alone.
        if (::getppid() != parent)
            ::_exit(127);
        // Appending keeps the output of earlier starts in the same directory. The copies made by
        // dup2 lack the close-on-exec flag and survive execv, while fd itself is closed.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Only the parent gets here, with -1 if the fork failed. A failed execv does not show here: it
    // appears later as a child that exited with 127.
    return pid;
}

bool CCertificates::Make(std::string& failure)
{
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty())
    {
        failure = "the openssl command is not installed; scripts/deps.sh installs it";
        return false;
    }
    const std::string d = m_strDirectory;
    WriteFile(d + "/good.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    WriteFile(d + "/other.ext", "subjectAltName=DNS:other.example\n");
    WriteFile(d + "/client.ext", "subjectAltName=DNS:client.example\nextendedKeyUsage=clientAuth\n");
    const std::string ecKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The two CAs come first because the signed certificates need ca.pem and ca.key. A lifetime of
    // -1 days puts the end of "expired" in the past, while it otherwise matches "server".
    const std::vector<std::string> commands = {
        "req -x509 " + ecKey + " -keyout ca.key -out ca.pem -days 2 -subj /CN=HarvexTestCA",
        "req -x509 " + ecKey + " -keyout otherca.key -out otherca.pem -days 2 -subj /CN=OtherCA",
        Signed("server", "good.ext", "2"),
        Signed("other", "other.ext", "2"),
        Signed("expired", "good.ext", "-1"),
        Signed("client", "client.ext", "2"),
    };
    for (const std::string& command : commands)
    {
        // The parentheses make the redirection cover both halves of a joined command. Output is
        // appended, so a failure text also holds what the earlier commands printed.
        const std::string line = "cd " + d + " && (" + WithOpenssl(command, openssl) + ") >>openssl.out 2>&1";
        if (std::system(line.c_str()) != 0)
        {
            failure = line + ": " + ReadFile(d + "/openssl.out");
            return false;
        }
    }
    return true;
}

CRsyslogPeer::CRsyslogPeer(const std::string& directory, const CCertificates& certificates)
    : m_strDirectory(directory), m_objCertificates(certificates)
{
    MakeDirectories(m_strDirectory + "/work");
}

// The assertions return from this function only, so a caller that must not go on without a daemon
// has to check for fatal failures itself.
void CRsyslogPeer::Start(std::uint16_t port, const Settings& settings)
{
    const std::string rsyslogd = FindProgram("rsyslogd");
    ASSERT_FALSE(rsyslogd.empty()) << "rsyslogd is not installed; scripts/deps.sh installs the rsyslog packages";
    const std::string ca = m_objCertificates.Path("ca.pem");
    const std::string cert = m_objCertificates.Path(settings.certificate + ".pem");
    const std::string key = m_objCertificates.Path(settings.certificate + ".key");
    // Left without its closing parenthesis so that the TcpTls case can add driver settings; the
    // parenthesis is added when the file is written.
    std::string global = "global(workDirectory=\"" + m_strDirectory + "/work\" maxMessageSize=\"64k\" net.enableDNS=\"off\"";
    std::string input;
    switch (settings.input)
    {
    case Input::Tcp:
        input = "module(load=\"imtcp\")\ninput(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(port) + "\")\n";
        break;
    case Input::TcpTls:
        global += " DefaultNetstreamDriver=\"ossl\" DefaultNetstreamDriverCAFile=\"" + ca +
                  "\" DefaultNetstreamDriverCertFile=\"" + cert + "\" DefaultNetstreamDriverKeyFile=\"" + key + "\"";
        input = std::string("module(load=\"imtcp\" StreamDriver.Name=\"ossl\" StreamDriver.Mode=\"1\" StreamDriver.AuthMode=\"") +
                (settings.clientCertificateRequired ? "x509/certvalid" : "anon") + "\")\n" +
                "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(port) + "\")\n";
        break;
    case Input::Relp:
        input = "module(load=\"imrelp\")\ninput(type=\"imrelp\" address=\"127.0.0.1\" port=\"" + std::to_string(port) +
                "\" maxDataSize=\"64k\")\n";
        break;
    case Input::RelpTls:
        input = "module(load=\"imrelp\" tls.tlslib=\"openssl\")\ninput(type=\"imrelp\" address=\"127.0.0.1\" port=\"" +
                std::to_string(port) + "\" maxDataSize=\"64k\" tls=\"on\" tls.cacert=\"" + ca + "\" tls.mycert=\"" + cert +
                "\" tls.myprivkey=\"" + key + "\"" + (settings.clientCertificateRequired ? " tls.authmode=\"certvalid\"" : "") +
                ")\n";
        break;
    }
    const std::string config = m_strDirectory + "/rsyslog.conf";
    // The main queue hands each message straight to the action: what the collector read is in
    // received.log at once.
    WriteFile(config, global + ")\nmain_queue(queue.type=\"Direct\")\n" + input +
                          "template(name=\"harvexMessage\" type=\"string\" string=\"%msg%\\n\")\n"
                          "if $app-name == \"harvex\" then {\n"
                          "  action(type=\"omfile\" file=\"" + ReceivedPath() + "\" template=\"harvexMessage\")\n"
                          "}\n");
    const std::string pidFile = m_strDirectory + "/rsyslogd.pid";
    const std::string output = m_strDirectory + "/rsyslogd.out";
    // Cleared before each start, or a peer that ended earlier would count as ended again at once.
    m_bExited = false;
    m_pid = StartRsyslogd(rsyslogd, config, pidFile, output);
    ASSERT_GT(m_pid, 0) << "cannot start " << rsyslogd;
    // Exited is part of the condition so that a daemon that refuses its configuration ends the
    // wait early. The next assertion then tells the two outcomes apart and shows the daemon's
    // output.
    ASSERT_TRUE(WaitFor([&] { return Exited() || CanConnect(port); }, 20s)) << "rsyslogd does not listen";
    ASSERT_FALSE(Exited()) << "rsyslogd ended: " << Output();
}

void CRsyslogPeer::Stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    if (!WaitFor([&] { return Exited(); }, 20s))
    {
        ADD_FAILURE() << "rsyslogd did not end on SIGTERM";
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // Makes a second Stop or Kill return at once instead of signalling a pid that was already
    // reaped.
    m_pid = -1;
}

void CRsyslogPeer::Kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    // Left behind by the kill; the next start writes its own.
    ::unlink((m_strDirectory + "/rsyslogd.pid").c_str());
}

// Text after the last newline is left out, so a message still being written is not returned cut
// short: "a\nb" gives only "a".
std::vector<std::string> CRsyslogPeer::Received() const
{
    const std::string text = ReadFile(ReceivedPath());
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string CRsyslogPeer::Output() const
{
    return ReadFile(m_strDirectory + "/rsyslogd.out");
}

// A child can be reaped only once, and a later waitpid would fail. The first success is therefore
// remembered in m_bExited.
bool CRsyslogPeer::Exited()
{
    int status = 0;
    if (!m_bExited && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
        m_bExited = true;
    return m_bExited;
}

}  // namespace testsupport
