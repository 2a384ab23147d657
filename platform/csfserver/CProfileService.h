#pragma once
// The profile service: a profile is a named snapshot of the persisted configuration that
// clients may write. profileCreateProfile saves one, profileDeleteProfile removes it,
// profileApplyProfile writes back, as one transaction, the values that differ from the current
// ones (a value rewritten unchanged would set off its owners once more). Profiles are files
// "/var/config/profiles/NAME.json"; the "ProfileList" list names them. A profile file can
// also arrive through the "Upload" row "Profile"; it is named after the file.

#include <string>

#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"

namespace CSF
{

class CServerDataEngine;

class CProfileService : public ICsfHandler, public IManagedEventSink
{
public:
    static constexpr const char* PROFILE_DIR = "/var/config/profiles/";

    // Lists the profile files found in PROFILE_DIR; a folder that cannot be read gives an
    // empty list (no log line: before the first profile there is no folder).
    explicit CProfileService(CServerDataEngine& engine);
    ~CProfileService() override;
    CProfileService(const CProfileService&) = delete;
    CProfileService& operator=(const CProfileService&) = delete;

    void ExecuteOp(COpS& op, CTxnS& txn, CServerDataEngine& engine) override;
    void HandleEvent(const std::string& label, const COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CParam& param) override;

    static bool IsProfileName(const std::string& name);

private:
    [[nodiscard]] bool Create(const std::string& name);
    [[nodiscard]] bool Delete(const std::string& name);
    [[nodiscard]] bool Apply(const std::string& name);
    void ProcessUpload(const COid& row);
    static std::string FilePath(const std::string& name);
    static COid RowOf(const std::string& name);

    CServerDataEngine& m_Engine;
    COid m_UploadRow;
};

}  // namespace CSF
