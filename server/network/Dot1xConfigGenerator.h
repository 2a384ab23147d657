#pragma once
// The wpa_supplicant network block for one wired 802.1X method, written as the configuration
// file that every supplicant of the unit reads.
//
// Quoted values are written in wpa_supplicant's printf-escaped form, P"...": its plain "..."
// form takes everything up to the last double quote literally, so a password holding a quote
// or a backslash could not be written in it, and a line feed in any value would start a line
// of configuration of its own. EscapeConfigValue gives the escaped text.
//
// The file holds passwords: it is written with mode 0600 through a temporary file renamed into
// place, and a symbolic link found at the path is replaced, never written through.
//
// Stateless; any thread.

#include <cstdint>
#include <string>

class Dot1xConfigGenerator
{
public:
    enum EapType : uint32_t
    {
        EAP_TYPE_PEAP = 1,
        EAP_TYPE_TLS = 2,
        EAP_TYPE_TTLS = 3,
    };

    // Writes the block for eapType at path (a unit path). Empty values leave their lines out
    // (the phase2 line is always written); a type other than the three writes an error comment
    // in place of the method's lines, and the file is still written. False when the file could
    // not be written (logged by XP::CFs; the caller says what it gave up).
    [[nodiscard]] static bool GenerateDotx1Config(const std::string& path, const std::string& identity,
                                                  const std::string& password, const std::string& caCert,
                                                  const std::string& clientCert,
                                                  const std::string& privateKey,
                                                  const std::string& privateKeyPassword, uint32_t eapType);

    // The text of the block GenerateDotx1Config writes.
    static std::string BuildConfig(const std::string& identity, const std::string& password,
                                   const std::string& caCert, const std::string& clientCert,
                                   const std::string& privateKey, const std::string& privateKeyPassword,
                                   uint32_t eapType);

    // value for the inside of P"...": '\\' and '"' get a backslash, a line feed becomes "\n",
    // every other control byte "\xNN" (lower-case hex); all other bytes stay as they are.
    static std::string EscapeConfigValue(const std::string& value);
};
