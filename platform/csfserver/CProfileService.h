#pragma once
// The profile service: a profile is a named snapshot of the persisted configuration that
// clients may write. profileCreateProfile saves one, profileDeleteProfile removes it,
// profileApplyProfile writes back, as one transaction, the values that differ from the current
// ones (a value rewritten unchanged would set off its owners once more). Profiles are files
// "/var/config/profiles/NAME.json"; the "ProfileList" list names them. A profile file can
// also arrive through the "Upload" row "Profile"; it is named after the file.
//
// Uploads are read on the service's own thread, never on the engine's: whatever a client put in
// the upload folder (a named pipe, a huge file) must not hold up other clients' requests. Only a
// regular file of at most MAX_UPLOAD_BYTES is read (CUploadList::ReadUploadedFile); anything else
// is refused with status 5 and left where it is. uploadFileStatus is written once, when the upload
// was taken (1) or refused (3: nothing there, 5: not a profile or not readable).
//
// Threads: construction, destruction and ExecuteOp as the engine calls them; HandleEvent on the
// engine's thread only posts the upload to "QVL-ProfileUpload", which reads, checks, stores and
// reports it. Destruction joins that thread; an upload under way completes first.

#include <string>

#include "csf/CDbThread.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "xp/CSchedule.h"

namespace CSF
{

class CServerDataEngine;

class CProfileService : public ICsfHandler, public IManagedEventSink
{
public:
    static constexpr const char* PROFILE_DIR = "/var/config/profiles/";
    // A profile holds one text per persisted variable and row: far below this.
    static constexpr size_t MAX_UPLOAD_BYTES = 4u << 20;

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
    // On the upload thread.
    void ProcessUpload();
    static std::string FilePath(const std::string& name);
    static COid RowOf(const std::string& name);

    CServerDataEngine& m_Engine;
    const COid m_UploadRow;
    XP::CSchedule m_UploadSchedule{"ProfileUpload"};
    CDbThread m_UploadThread;  // after the schedule it runs: it is joined first
};

}  // namespace CSF
