/*
 * Builds the text of a supplicant network block in memory and writes it out in a single call. The
 * lines common to all methods come first, then a switch on the EAP type adds the method's own, and
 * the closing brace ends the block in every case. Values from the caller pass through the escaping
 * on their way into a quoted line. No state is kept between calls.
 */
#include "network/Dot1xConfigGenerator.h"

#include "xp/CFs.h"

namespace
{

constexpr mode_t CONFIG_MODE = 0600;
const char* const INDENT = "    ";

// A quoted line; nothing for an empty value.
void AppendQuoted(std::string& text, const char* key, const std::string& value)
{
    if (value.empty())
    {
        return;
    }
    text += INDENT;
    text += key;
    text += "=P\"";
    text += Dot1xConfigGenerator::EscapeConfigValue(value);
    text += "\"\n";
}

// The phase2 line is written even when empty, in the plain form (an empty P"" reads the same).
void AppendPhase2(std::string& text, const std::string& value)
{
    // AppendQuoted() would drop an empty value together with its line, so this case is written out
    // here.
    if (value.empty())
    {
        text += INDENT;
        text += "phase2=\"\"\n";
        return;
    }
    AppendQuoted(text, "phase2", value);
}

}  // namespace

std::string Dot1xConfigGenerator::EscapeConfigValue(const std::string& value)
{
    static const char HEX[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value)
    {
        // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative, count as
        // below 0x20 and index HEX out of range.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well as the quote; otherwise one in the value would join
        // with the character after it to form an escape.
        if (c == '\\' || c == '"')
        {
            escaped += '\\';
            escaped += c;
        }
        else if (c == '\n')
        {
            // Tested before the control range, which also covers the line feed and would give
            // "\x0a".
            escaped += "\\n";
        }
        else if (byte < 0x20 || byte == 0x7F)
        {
            // Always two digits, high half first: byte 0x1B gives HEX[1] and HEX[11], so "\x1b".
            escaped += "\\x";
            escaped += HEX[byte >> 4];
            escaped += HEX[byte & 0x0F];
        }
        else
        {
            escaped += c;
        }
    }
    return escaped;
}

std::string Dot1xConfigGenerator::BuildConfig(const std::string& identity, const std::string& password,
                                              const std::string& caCert, const std::string& clientCert,
                                              const std::string& privateKey,
                                              const std::string& privateKeyPassword, uint32_t eapType)
{
    std::string text = "network={\n";
    text += INDENT;
    text += "key_mgmt=IEEE8021X\n";
    AppendQuoted(text, "ca_cert", caCert);
    AppendQuoted(text, "identity", identity);
    // TLS identifies itself with certificate and key and leaves password unused; TTLS and PEAP use
    // password and ignore the client certificate and key.
    switch (eapType)
    {
        case EAP_TYPE_TLS:
            text += INDENT;
            text += "eap=TLS\n";
            AppendQuoted(text, "client_cert", clientCert);
            AppendQuoted(text, "private_key", privateKey);
            AppendQuoted(text, "private_key_passwd", privateKeyPassword);
            AppendPhase2(text, "");
            break;
        case EAP_TYPE_TTLS:
            text += INDENT;
            text += "eap=TTLS\n";
            AppendQuoted(text, "password", password);
            AppendPhase2(text, "auth=PAP");
            break;
        case EAP_TYPE_PEAP:
            text += INDENT;
            text += "eap=PEAP\n";
            AppendQuoted(text, "password", password);
            AppendPhase2(text, "auth=MSCHAPV2");
            break;
        default:
            text += INDENT;
            // Only the number goes into the comment line, so nothing here needs escaping.
            text += "# ERROR: Unsupported EAP type (" + std::to_string(eapType) + ")\n";
            break;
    }
    text += "}\n";
    return text;
}

bool Dot1xConfigGenerator::GenerateDotx1Config(const std::string& path, const std::string& identity,
                                               const std::string& password, const std::string& caCert,
                                               const std::string& clientCert, const std::string& privateKey,
                                               const std::string& privateKeyPassword, uint32_t eapType)
{
    return XP::CFs::WriteFile(
        path, BuildConfig(identity, password, caCert, clientCert, privateKey, privateKeyPassword, eapType),
        CONFIG_MODE);
}
