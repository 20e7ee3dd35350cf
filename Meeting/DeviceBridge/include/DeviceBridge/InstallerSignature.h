#pragma once
// The check an application package passes before it is opened: a detached CMS signature (DER)
// over the package's bytes, whose signer certificate chains to a trusted authority (the system's and
// the extra CA file of the network settings), is meant for code signing, and has the expected subject.
#include <string>

#include "DeviceBridge/DeviceBridgeExport.h"

class MEETINGDEVICEBRIDGE_EXPORT InstallerSignature {
public:
    static constexpr const char* SIGNER_ENV = "CANTORADESK_INSTALLER_SIGNER";
    static constexpr const char* SIGNER_PREF = "installerSigner";

    // The expected signer's subject as RFC 2253 text ("CN=...,O=..."): the variable SIGNER_ENV, else the
    // preference SIGNER_PREF, else the value chosen at build time.
    static std::string expectedSigner();

    // True when the signature file holds a valid signature of the package's bytes by the expected
    // signer; otherwise false and, in reason, why not.
    static bool verify(const std::string& packagePath, const std::string& signaturePath, const std::string& expectedSubject,
                       std::string* reason = nullptr);

    // A private copy of the file (0600, in a fresh 0700 folder below `folder`, under the file's own
    // name); empty on failure. What is checked and opened afterwards is this copy, which nobody else
    // can change.
    static std::string privateCopy(const std::string& path, const std::string& folder);
};
