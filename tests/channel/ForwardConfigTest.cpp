// The protocol and TLS settings of tavrix.json's "forward", as the channel reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/ForwardConfig.h"

namespace {

// A row whose status is Read leaves error empty; an Invalid row has to name a part of the reason,
// because a search for an empty text succeeds in any message.
struct Row
{
    const char* name;
    // Begins with its own comma, as it is pasted straight after the port number; an empty text
    // adds no member.
    std::string forward;  // the "forward" object's members after host and port
    ForwardConfigStatus status;
    std::string error;  // a part of the reason, for Invalid
};

}  // namespace

// Runs each row through the parser with a fresh config. For accepted rows only the status, the
// empty error and the host are checked here; where the protocol and TLS values end up is left to
// the two tests below.
TEST(ForwardConfigTest, ReadsTheProtocolAndItsTlsSettings)
{
    // Protocol tls demands a "tls" object with a caFile; relp may go without the object but holds
    // a given one to the same checks; tcp, named or implied, refuses it. certFile and keyFile come
    // together or not at all. Protocol names are compared with case, so "RELP" is refused.
    const std::vector<Row> rows = {
        {"no protocol is tcp", "", ForwardConfigStatus::Read, ""},
        {"tcp", R"(, "protocol": "tcp")", ForwardConfigStatus::Read, ""},
        {"tls with a CA file", R"(, "protocol": "tls", "tls": {"caFile": "/ca.pem"})", ForwardConfigStatus::Read, ""},
        {"tls, name and client pair",
         R"(, "protocol": "tls", "tls": {"caFile": "/ca.pem", "name": "logs.example", "certFile": "/c.pem", "keyFile": "/c.key"})",
         ForwardConfigStatus::Read, ""},
        {"tls without settings", R"(, "protocol": "tls")", ForwardConfigStatus::Invalid, "\"tls\" is missing"},
        {"tls settings not an object", R"(, "protocol": "tls", "tls": "/ca.pem")", ForwardConfigStatus::Invalid,
         "\"tls\" is not an object"},
        {"tls without a CA file", R"(, "protocol": "tls", "tls": {"name": "x"})", ForwardConfigStatus::Invalid,
         "\"caFile\" is missing"},
        {"CA file empty", R"(, "protocol": "tls", "tls": {"caFile": ""})", ForwardConfigStatus::Invalid,
         "\"caFile\" is not a non-empty text"},
        {"name not a text", R"(, "protocol": "tls", "tls": {"caFile": "/ca.pem", "name": 7})",
         ForwardConfigStatus::Invalid, "\"name\" is not a text"},
        {"certificate without key", R"(, "protocol": "tls", "tls": {"caFile": "/ca.pem", "certFile": "/c.pem"})",
         ForwardConfigStatus::Invalid, "give both or neither"},
        {"key without certificate", R"(, "protocol": "tls", "tls": {"caFile": "/ca.pem", "keyFile": "/c.key"})",
         ForwardConfigStatus::Invalid, "give both or neither"},
        {"tls settings with tcp", R"(, "protocol": "tcp", "tls": {"caFile": "/ca.pem"})", ForwardConfigStatus::Invalid,
         "\"protocol\" is not \"tls\""},
        {"tls settings without protocol", R"(, "tls": {"caFile": "/ca.pem"})", ForwardConfigStatus::Invalid,
         "\"protocol\" is not \"tls\""},
        {"relp", R"(, "protocol": "relp")", ForwardConfigStatus::Read, ""},
        {"relp over tls", R"(, "protocol": "relp", "tls": {"caFile": "/ca.pem", "name": "logs.example"})",
         ForwardConfigStatus::Read, ""},
        {"relp with tls without a CA file", R"(, "protocol": "relp", "tls": {"name": "x"})", ForwardConfigStatus::Invalid,
         "\"caFile\" is missing"},
        {"relp with tls not an object", R"(, "protocol": "relp", "tls": true)", ForwardConfigStatus::Invalid,
         "\"tls\" is not an object"},
        {"relp with half a client pair", R"(, "protocol": "relp", "tls": {"caFile": "/ca.pem", "keyFile": "/c.key"})",
         ForwardConfigStatus::Invalid, "give both or neither"},
        {"unknown protocol", R"(, "protocol": "udp")", ForwardConfigStatus::Invalid, "is not \"tcp\", \"tls\" or \"relp\""},
        {"protocol upper case", R"(, "protocol": "RELP")", ForwardConfigStatus::Invalid, "is not \"tcp\", \"tls\" or \"relp\""},
        {"protocol not a text", R"(, "protocol": true)", ForwardConfigStatus::Invalid, "\"protocol\" is not a text"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ForwardConfig config;
        // A marker that the JSON never contains: finding it afterwards shows that a refused text
        // wrote no host into the caller's config.
        config.host = "unchanged";
        std::string error;
        const std::string text = R"({"forward": {"host": "127.0.0.1", "port": 6514)" + row.forward + "}}";
        EXPECT_EQ(ParseForwardConfig(text, config, error), row.status);
        if (row.status == ForwardConfigStatus::Invalid)
        {
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
            EXPECT_EQ(config.host, "unchanged") << "nothing of an invalid file is taken";
        }
        else
        {
            EXPECT_EQ(error, "");
            EXPECT_EQ(config.host, "127.0.0.1");
        }
    }
}

// The JSON gives no name, so VerifiedName() must fall back to the host, while the destination text
// is made of host, port and protocol.
TEST(ForwardConfigTest, TlsSettingsReachTheConfigAndTheNameDefaultsToTheHost)
{
    ForwardConfig config;
    std::string error;
    // An ASSERT, since after a failed parse the field checks below would only repeat the failure.
    ASSERT_EQ(ParseForwardConfig(R"({"forward": {"host": "logs.example", "port": 6514, "protocol": "tls",
                                      "tls": {"caFile": "/ca.pem", "certFile": "/c.pem", "keyFile": "/c.key"}}})",
                                 config, error),
              ForwardConfigStatus::Read)
        << error;
    EXPECT_EQ(config.protocol, ForwardProtocol::Tls);
    EXPECT_EQ(config.tls.caFile, "/ca.pem");
    EXPECT_EQ(config.tls.certFile, "/c.pem");
    EXPECT_EQ(config.tls.keyFile, "/c.key");
    EXPECT_EQ(config.VerifiedName(), "logs.example");
    EXPECT_EQ(ForwardDestination(config), "logs.example:6514 over TLS");

    // The copy differs in tls.name alone, so the inequality below holds only if comparing configs
    // looks inside the TLS settings too.
    ForwardConfig named = config;
    named.tls.name = "collector.example";
    EXPECT_EQ(named.VerifiedName(), "collector.example");
    EXPECT_NE(named, config) << "a changed name is a changed config, which the watch applies";
}

// The protocol stays Relp in both cases; whether TLS is used follows from the "tls" member, unlike
// protocol "tls", which is refused without it.
TEST(ForwardConfigTest, RelpUsesTlsOnlyWhenTlsIsGiven)
{
    struct Case
    {
        const char* name;
        // Has no leading comma, since the text it is added to already ends in one.
        const char* forward;
        bool tls;
        const char* destination;
    };
    const Case cases[] = {
        {"plain", R"("protocol": "relp")", false, "logs.example:2514 over RELP"},
        {"over tls", R"("protocol": "relp", "tls": {"caFile": "/ca.pem"})", true, "logs.example:2514 over RELP and TLS"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ForwardConfig config;
        std::string error;
        // The std::string is needed here: c.forward is a plain pointer, and two pointers cannot be
        // added.
        ASSERT_EQ(ParseForwardConfig(std::string(R"({"forward": {"host": "logs.example", "port": 2514, )") + c.forward + "}}",
                                     config, error),
                  ForwardConfigStatus::Read)
            << error;
        EXPECT_EQ(config.protocol, ForwardProtocol::Relp);
        EXPECT_EQ(config.UsesTls(), c.tls);
        EXPECT_EQ(ForwardDestination(config), c.destination);
    }
}
