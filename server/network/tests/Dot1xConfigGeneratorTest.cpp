/*
 * Runs the generator of the supplicant's configuration against an empty board tree and compares
 * what lands on disk with literal expected text. The table test covers the layout of the network
 * block per EAP type, the escaping test calls the quoting helper directly, and the last test looks
 * at the file itself: its type, mode and a missing folder. Paths handed to the generator are unit
 * paths, which the board maps to host paths for the direct system calls.
 */
#include "network/Dot1xConfigGenerator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/TestBoardRoot.h"

namespace
{

// One case per method and per kind of value: the whole file, line for line.
TEST(Dot1xConfigGeneratorTest, WritesTheBlockOfEachMethod)
{
    const struct
    {
        const char* name;
        // Rows are filled by position, in the order the generator takes its arguments. An empty
        // string must leave its line out, while a value the method has no use for, such as the
        // password under TLS or the client certificate under PEAP, must not appear either.
        std::string identity, password, caCert, clientCert, privateKey, keyPassword;
        // 1 gives PEAP, 2 TLS and 3 TTLS; 0 stands for an unsupported type, for which the call
        // still returns true.
        uint32_t eapType;
        std::string expected;
    } cases[] = {
        {"TLS, a backslash in the identity and a quote in the key password", "DOMAIN\\user", "unused",
         "/var/config/access/caCert/ca.pem", "/var/config/access/clientCert/c.pem",
         "/var/config/access/privateKey/k.pem", "pa\"ss", 2,
         "network={\n"
         "    key_mgmt=IEEE8021X\n"
         "    ca_cert=P\"/var/config/access/caCert/ca.pem\"\n"
         "    identity=P\"DOMAIN\\\\user\"\n"
         "    eap=TLS\n"
         "    client_cert=P\"/var/config/access/clientCert/c.pem\"\n"
         "    private_key=P\"/var/config/access/privateKey/k.pem\"\n"
         "    private_key_passwd=P\"pa\\\"ss\"\n"
         "    phase2=\"\"\n"
         "}\n"},
        {"PEAP with no password and no CA: only the fixed lines and the identity", "user", "", "", "/c.pem",
         "/k.pem", "secret", 1,
         "network={\n"
         "    key_mgmt=IEEE8021X\n"
         "    identity=P\"user\"\n"
         "    eap=PEAP\n"
         "    phase2=P\"auth=MSCHAPV2\"\n"
         "}\n"},
        {"TTLS; control bytes cannot make lines of their own", "", "a\nb\tc\x7f", "/ca.pem", "", "", "", 3,
         "network={\n"
         "    key_mgmt=IEEE8021X\n"
         "    ca_cert=P\"/ca.pem\"\n"
         "    eap=TTLS\n"
         "    password=P\"a\\nb\\x09c\\x7f\"\n"
         "    phase2=P\"auth=PAP\"\n"
         "}\n"},
        {"EAP type 0: the error comment instead of the method's lines", "user", "pw", "", "", "", "", 0,
         "network={\n"
         "    key_mgmt=IEEE8021X\n"
         "    identity=P\"user\"\n"
         "    # ERROR: Unsupported EAP type (0)\n"
         "}\n"},
    };
    TestBoardRoot board(TestBoardRoot::Tree_e::Empty);
    // Gives the empty tree its /tmp, since the generator fails when the target folder does not
    // exist.
    board.Write("/tmp/.keep", "");
    for (const auto& c : cases)
    {
        // Each case writes to the same path, so text left from the longer TLS block would break
        // the comparison of the shorter PEAP one.
        ASSERT_TRUE(Dot1xConfigGenerator::GenerateDotx1Config("/tmp/ieee8021x.conf", c.identity, c.password,
                                                              c.caCert, c.clientCert, c.privateKey,
                                                              c.keyPassword, c.eapType))
            << c.name;
        EXPECT_EQ(board.Read("/tmp/ieee8021x.conf"), c.expected) << c.name;
    }
}

TEST(Dot1xConfigGeneratorTest, EscapesOnlyWhatTheParserReads)
{
    EXPECT_EQ(Dot1xConfigGenerator::EscapeConfigValue("p\"a s\\w"), "p\\\"a s\\\\w");
    // The explicit length of 7 keeps the NUL byte, at which a plain literal would end. CR becomes
    // \x0d, LF \n and NUL \x00, while #, = and the two UTF-8 bytes pass unchanged.
    EXPECT_EQ(Dot1xConfigGenerator::EscapeConfigValue(std::string("\r\n\0#=\xc3\xa9", 7)),
              "\\x0d\\n\\x00#=\xc3\xa9");
    EXPECT_EQ(Dot1xConfigGenerator::EscapeConfigValue(""), "");
}

// The file holds passwords: private, and never written through a link planted at its path.
TEST(Dot1xConfigGeneratorTest, FileIsPrivateAndReplacesAPlantedLink)
{
    TestBoardRoot board(TestBoardRoot::Tree_e::Empty);
    board.Write("/etc/shadow", "root:x:\n");
    board.Write("/tmp/.keep", "");
    ASSERT_EQ(::symlink("/etc/shadow", board.Host("/tmp/ieee8021x.conf").c_str()), 0);
    ASSERT_TRUE(Dot1xConfigGenerator::GenerateDotx1Config("/tmp/ieee8021x.conf", "user", "secret", "", "", "",
                                                          "", 1));
    EXPECT_EQ(board.Read("/etc/shadow"), "root:x:\n");
    struct stat st = {};
    // lstat looks at the path itself; stat would follow a remaining link and report its target as
    // a regular file.
    ASSERT_EQ(::lstat(board.Host("/tmp/ieee8021x.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(board.Read("/tmp/ieee8021x.conf").find("password=P\"secret\""), std::string::npos);

    // No folder: the caller hears of it.
    EXPECT_FALSE(
        Dot1xConfigGenerator::GenerateDotx1Config("/nowhere/ieee8021x.conf", "", "", "", "", "", "", 1));
}

}  // namespace
