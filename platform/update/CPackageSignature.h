#pragma once
// Authenticity of a firmware package, a tar archive (XP::CTarBall) whose member "manifest"
// holds one sha256sum line for each other member and whose member "manifest.sig" is a detached
// CMS signature, in DER, over "manifest" (openssl cms -sign -binary -outform DER).
//
// The rule Check applies:
//   - a package with "manifest.sig" passes when the signature over "manifest" verifies, and
//     "manifest" names every other member exactly once, with its digest, and nothing else;
//   - the signature verifies against the unit's trust store when the unit has one (the
//     trust file exists): the signer chains to one of its certificates, and a signer whose
//     certificate restricts its use must allow code signing. A unit without a trust store
//     can only check the signature against the signer certificate the package carries,
//     which proves the package intact but not who made it;
//   - a package without "manifest.sig" passes only on a unit without a trust store.
// A trust file that exists but holds no readable certificate fails every package: the unit
// asked for signed packages and cannot tell a good one.
//
// Certificate validity dates are not checked: a unit whose clock lost its time (no RTC
// battery, no time server) must still take the update that mends it.
//
// Nothing in the package is written, extracted or run; members are read through the archive's
// checked index, so a digest covers exactly the bytes an extraction writes.
//
// Threads: the object holds only the trust file's name; Check reads the trust file at each
// call and may run on several threads at once. Errors: Check returns false with one log line
// that says why (category qvl.update.CPackageSignature).

#include <string>

#include "update/UpdateFiles.h"

namespace XP
{
class CTarBall;
}

class CPackageSignature
{
public:
    static constexpr const char* MANIFEST = "manifest";
    static constexpr const char* SIGNATURE = "manifest.sig";

    // trustFile: unit path of the trust store, the platform's by default.
    explicit CPackageSignature(const std::string& trustFile = UPDATE_TRUST_FILE);

    // True when the package passes the rule above. The archive must have passed IsFileOk().
    [[nodiscard]] bool Check(const XP::CTarBall& package) const;

    // True when the unit has a trust store, so that every package must be signed.
    bool HasTrustStore() const;

private:
    [[nodiscard]] bool VerifySignature(const std::string& manifest, const std::string& signature,
                                       bool trustStore) const;
    [[nodiscard]] static bool VerifyManifest(const XP::CTarBall& package, const std::string& manifest);

    std::string m_TrustFile;
};
