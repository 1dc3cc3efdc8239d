#pragma once
#include <cstdint>
#include <string>

enum class ForwardProtocol
{
    Tcp,  // syslog over TCP, clear text
    Tls,  // syslog over TLS: the collector's certificate checked against a CA file and a name
    Relp,  // RELP: a record is taken once the collector answered it; over TLS when "tls" is given
};

// The TLS settings of "forward": {"tls": {"caFile": ..., "name": ..., "certFile": ..., "keyFile": ...}}.
struct ForwardTls
{
    std::string caFile;    // the collector's certificate must chain up to one of these
    std::string name;      // the name (or address) its certificate must carry; empty: the host
    std::string certFile;  // this side's certificate and key, for collectors that ask for one
    std::string keyFile;
};

// Where records are forwarded to, as "forward" in tavrix.json:
// {"forward": {"host": "127.0.0.1", "port": 5140}}, with "protocol": "tcp" (the default),
// "tls" and then "tls" as above, or "relp" and "tls" only for RELP over TLS.
struct ForwardConfig
{
    std::string host;  // a name or a numeric address
    std::uint16_t port = 0;
    ForwardProtocol protocol = ForwardProtocol::Tcp;
    ForwardTls tls;

    // Whether the connection is TLS: always for "tls", for "relp" when "tls" is given (a
    // given "tls" always has a CA file).
    bool UsesTls() const
    {
        return protocol == ForwardProtocol::Tls || (protocol == ForwardProtocol::Relp && !tls.caFile.empty());
    }
    // The name the collector's certificate is checked against.
    const std::string& VerifiedName() const { return tls.name.empty() ? host : tls.name; }
    bool operator==(const ForwardConfig& other) const;
    bool operator!=(const ForwardConfig& other) const { return !(*this == other); }
};

// "host:port" and, past plain TCP, the protocol: "127.0.0.1:6514 over TLS".
std::string ForwardDestination(const ForwardConfig& config);

enum class ForwardConfigStatus
{
    Absent,   // no tavrix.json, or one without "forward": nothing is forwarded
    Read,
    Invalid,  // the reason is in `error`
};

// "<home>/tavrix.json".
std::string ForwardConfigPath(const std::string& home);

// Reads the "forward" member of the file at `path`. Comments are allowed and other members
// are ignored. Invalid when the file cannot be read or is not one JSON object, or when
// "forward" is not an object with a non-empty "host" text and a "port" from 1 to 65535
// written as a whole number, when "protocol" is not "tcp", "tls" or "relp", for "tcp" when
// "tls" is given, and for "tls" (or "relp" with "tls") when "tls" is not an object with a non-empty
// "caFile" text, an optional "name" text and "certFile" and "keyFile" texts both or neither;
// the reason (one line) is then in `error`. Never throws.
ForwardConfigStatus ReadForwardConfig(const std::string& path, ForwardConfig& config, std::string& error);

// The same for the file's text. Absent when it has no "forward" member. Never throws.
ForwardConfigStatus ParseForwardConfig(const std::string& text, ForwardConfig& config, std::string& error);
