#pragma once
// The unit's firmware update handler. It owns the data-model group "ImageUpdate" (".0") and the
// row "ImageUpdate" of the "Upload" list, checks a package that a client stored and named in
// that row (or that the unit fetched), runs installations on its update thread and publishes
// file status, progress, stage and completion code. The same group carries the power operations
// that act on the whole unit: reboot, shutdown, power cycle. The server root builds the
// system's subclass (QuorvaleUpdate), which supplies the installation itself (UpdateUnit); its
// reset key calls RebootUnit(), the command the "updateRebootUnit" op runs.
//
// The check (CheckFile, ValidateUpdateFile): the stored file gets its final name, must be a
// plain file and a sound tar archive whose members are plain files at its top level, must pass
// the authenticity rule of CPackageSignature (signed against the unit's trust store; a unit
// without one also takes unsigned packages), and must carry a "version" member with a version
// and a product id that fit the unit and its main board (validate state 2 skips only the
// product and board tests). Every rejection deletes the file. Nothing of the package is
// extracted or run by the check.
//
// The installation (PerformUpdate, on the update thread) works in a private folder made for it
// inside "/rfs/" (so the new tree moves into place by a rename) and removed afterwards: the
// update file is copied there, the copy's authenticity checked again, its version, product,
// board and tree names checked, and only then is anything extracted (tar, as an argument
// vector). The inner archive is unpacked and verified against its checksum list and given the
// unit's configuration there; the tree then moves to "/rfs/<name>", the active link is
// switched in one step, the old tree removed, the unit mode re-applied to the new tree, the
// package's "update.sh" run and the file systems flushed. Every failure before the switch
// leaves the active link naming the tree that was active before, and that tree in place.
// Nothing left in "/tmp/" by anyone is ever run.
//
// The remote download (RemoteUpdate): a path with one brace group of alternatives gives one
// URL per non-empty alternative (http, https and ftp only; at most 16); each is fetched by
// wget into a file of its own beside the local path "/mnt/upload/<name>", the first success
// takes the local path and is checked, and a valid package is installed, with a reboot at the
// end. A path refused as a whole fetches nothing and publishes file status 3.
//
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csf/CDbThread.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "server/RemoteFetch.h"
#include "update/CUpdate.h"
#include "xp/CSemaphore.h"

namespace log4cpp
{
class Category;
}
namespace XP
{
class CTarBall;
}  // namespace XP

class CImageUpdate : public CSF::ICsfHandler, public CSF::IManagedEventSink, public CUpdate
{
public:
    // The installed firmware's key=value version file.
    static const std::string VERSION_FILE;
    // The folder of the firmware trees and of the active link.
    static const std::string PRODUCT_SHARE_DIR;

    // Result of a check, published as updateFileStatus and uploadFileStatus.
    enum FileStatus_e : uint32_t
    {
        FILE_STATUS_NOT_SET = 0,          // a remote download has started
        FILE_STATUS_VALID = 1,            // the package may be installed
        FILE_STATUS_DELETED = 2,          // "updateDeleteFile"
        FILE_STATUS_DOWNLOAD_FAILED = 3,  // no remote download succeeded
        FILE_STATUS_MISMATCH = 4,         // made for another product or main board
        FILE_STATUS_INVALID = 5,          // not a package of this system, or not authentic
    };

    // Result of one installation, published as updateCompletionCode.
    enum CompletionCode_e : int32_t
    {
        COMPLETION_NOT_SET = 0,  // published when an installation starts
        COMPLETION_INSTALLED = 1,
        COMPLETION_EXTRACT_FAILED = 2,
        // 3 is not used.
        COMPLETION_CHECKSUM_MISMATCH = 4,
        COMPLETION_INCOMPATIBLE = 5,
        COMPLETION_LINK_FAILED = 6,
        COMPLETION_CONFIG_COPY_FAILED = 7,
    };

    // Creates the group and the upload row, subscribes to the row's uploadProcessFile and
    // publishes the start-up values (InitData). Logs and carries on: a table, row or
    // subscription the engine refuses is logged there, and a version or unit information file
    // that cannot be read leaves its values empty.
    CImageUpdate(CSF::CServerDataEngine& engine, const std::string& versionFile);
    ~CImageUpdate() override;
    CImageUpdate(const CImageUpdate&) = delete;
    CImageUpdate& operator=(const CImageUpdate&) = delete;

    // Runs the handler of the op's label and marks the op executed; a label without a handler
    // is logged and left unmarked. The debug line shows the value, a remote path's
    // "user:password@" masked.
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    // The validate state for "updateValidateState", a null value for any other name.
    CSF::CParam GetVolatileVal(const std::string& name, const CSF::COid& instance,
                               CSF::CDataEngine& engine) override;
    // Stores the percentage (CUpdate) and publishes the percentage and the stage where they
    // changed since last published.
    void Progress(unsigned int done, unsigned int total) override;
    // Runs one installation of the update file on the update thread and returns its result.
    virtual CompletionCode_e UpdateUnit() = 0;
    // uploadProcessFile of the own upload row set to exactly "1" checks the stored file.
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // Publishes a file status as updateFileStatus, then as the row's uploadFileStatus.
    void UpdateUploadStatus(const FileStatus_e& status);
    // Start-up values: installed version and tree, unit and installed product ids, the stored
    // validate state, the main board's id. Called once, by the constructor.
    void InitData();

    // Helpers without a caller in this system.
    void SetUpdateFileName(const std::string& path);
    std::string GetCurrentVersion() const;

    // For callers inside the program. Each only starts its command and does not wait.
    void RebootUnit();
    void ShutdownUnit();
    // Sets the real-time clock's wake alarm `seconds` from now; waits for the command.
    void SetWakeTimer(int seconds);

    // The check of the update file: publishes the file status in every case and deletes the
    // file on every rejection. True when the package may be installed.
    [[nodiscard]] bool ValidateUpdateFile();
    // Deletes the update file (never what a link there names) and publishes "none" as the
    // upload's version and product and 2 as updateShutdownRequired. The path stays set.
    void DeleteFile();
    // The unit's product id: "ProductID" of the unit information file, else the installed one.
    std::string GetProductId() const;
    // "productId" of the installed version file; "QUORVALE-LITE" reads as "QV-RLT-4".
    std::string GetSoftwareProductId() const;
    // The path up to and including its last '/' or '\\'; empty without either.
    static std::string GetContainingDirectory(const std::string& path);

    // Checks every line of a checksum list in md5sum's format (digest, white space, an
    // optional '*', a name relative to `base`, which ends in '/'): true when every named file
    // has its digest. A line without a name is skipped. A name that is absolute or climbs
    // with "..", a field over 4095 characters, a digest that is not 32 hexadecimal characters
    // and a file that cannot be read each fail, with one log line; so does a list that cannot
    // be read.
    [[nodiscard]] static bool ValidateMd5sFile(const std::string& list, const std::string& base);
    // The 16 bytes of the file's MD5, read in pieces of 131072 bytes. False when the file
    // cannot be read; the digest is then left as it was.
    [[nodiscard]] static bool GetMd5Value(const std::string& path, std::vector<unsigned char>& digest);

protected:
    // Takes the handler off the engine and stops every thread (see the teardown rule above);
    // a second call does nothing. Not from the update thread itself.
    void StopWork();

    // Writes a status of the group ".0"; a value the engine refuses is logged there.
    void Publish(const char* name, const std::string& value);

    // What an installation uses.
    std::string GetUpdateFileName() const;
    uint32_t GetValidateState() const { return m_ValidateState.load(); }
    const std::string& GetUnitProductId() const { return m_UnitProductId; }
    const std::string& GetInstalledDirectory() const { return m_InstalledDirectory; }
    const std::string& GetHardwareBoardId() const { return m_HardwareBoardId; }
    // Every later installation ends with a reboot; set by a successful remote download.
    void RequestRebootAfterUpdate() { m_RebootAfterUpdate.store(true); }
    // True while a pass of the update thread runs (a start then starts nothing more).
    bool IsUpdateRunning() const { return m_UpdateThread.IsRunning(); }
    // Installs the update file (see the installation rule above) and returns the result;
    // every result but COMPLETION_INSTALLED raises "updateUpdateFailed". On the update thread
    // (or another thread attached to the engine), one installation at a time.
    CompletionCode_e PerformUpdate();
    // Installs the tree `treeName` from the inner archive, in the installation's work folder,
    // in place of the tree `oldTree` (a unit path), and runs `script` when it exists.
    CompletionCode_e ZUpdate(const std::string& archive, const std::string& treeName,
                             const std::string& script, const std::string& oldTree,
                             const std::string& workDir);
    // Moves the tree `from` under the folder of the trees to `to` and points the active link
    // at it. False when either step failed; the tree and the link are then as before.
    [[nodiscard]] bool RenameActiveDirectory(const std::string& from, const std::string& to);
    // Removes a folder with everything in it (never what a link inside names).
    [[nodiscard]] bool DeleteDirectory(const std::string& path);

    // The package's form (plain members at the top level) and its authenticity under the
    // unit's rule (CPackageSignature), each failure logged with the caller's name; the check
    // runs it, and the installation repeats it right before it extracts.
    [[nodiscard]] bool IsPackageAuthentic(const XP::CTarBall& package, const char* caller) const;

private:
    using OpHandler = void (CImageUpdate::*)(const CSF::COp&);

    // Op handlers.
    void UpdateStart(const CSF::COp& op);
    void DeleteFile(const CSF::COp& op);
    void CheckFile(const CSF::COp& op);
    void RebootUnit(const CSF::COp& op);
    void ShutdownUnit(const CSF::COp& op);
    void HardCycleUnit(const CSF::COp& op);
    void RemoteUpdate(const CSF::COp& op);
    void SetValidateState(const CSF::COp& op);

    bool UpdateThreadFunc();
    bool RemoteUpdateThreadFunc();
    // Turns one remote path into downloads (one thread each) or refuses it.
    void StartDownloads(const std::string& remotePath);
    // The first download of a request that came through: checked, and a valid package is
    // installed with a reboot at the end.
    void DownloadWon(const RemoteFetch::Won_t& won);
    // The installation without its failure event.
    CompletionCode_e InstallUpdateFile();
    // Start-up repair of "/rfs/" after an installation cut short (a power cut): the installed
    // tree is the one the active link names, a "_bak_" tree named by the link takes its own
    // name back (a tree already under that name never became active and is removed first),
    // and every ".install-" work folder and every other "_bak_" tree is removed. A link that
    // names no tree leaves everything, the version file's tree name included, as it was.
    // Called once, by InitData, before anything can start an installation.
    void RecoverTrees();
    // Tree names that may name a folder of PRODUCT_SHARE_DIR in this installation.
    [[nodiscard]] bool AreTreeNamesSafe(const std::string& newTree, const std::string& newVersion) const;
    // Runs tar to unpack `archive` into the folder `dir`; false (logged) on any failure.
    [[nodiscard]] bool Extract(const std::string& archive, const std::string& dir, const char* caller) const;

    // Deletes the file, publishes the status; false, for the check to return.
    [[nodiscard]] bool Reject(FileStatus_e status);

    CSF::CServerDataEngine& m_Engine;
    CSF::CDbThread m_UpdateThread;
    CSF::CDbThread m_RemoteUpdateThread;
    const CSF::COid m_UploadRow;
    const CSF::COid m_GroupInstance;
    std::map<std::string, OpHandler> m_OpMap;
    log4cpp::Category& m_Log;
    mutable std::mutex m_Mutex;  // guards m_UpdateFileName and m_RemotePaths
    std::string m_UpdateFileName;
    std::string m_UnitProductId;
    std::string m_InstalledVersion;
    std::string m_InstalledDirectory;
    std::atomic<bool> m_RebootAfterUpdate{false};
    std::deque<std::string> m_RemotePaths;  // written, not yet taken by the remote-update thread
    XP::CSemaphore m_RemoteRequests;        // one signal per written remote path
    std::atomic<bool> m_Busy{false};        // set and cleared only by the update thread's body
    std::atomic<uint32_t> m_ValidateState{1};
    const std::string m_VersionFile;
    std::string m_HardwareBoardId;
    std::mutex m_CheckMutex;  // one check at a time, whichever thread runs it
    bool m_Stopped = false;   // StopWork ran; touched only by the destroying thread
    // Last: its downloads reach the members above until it has stopped.
    RemoteFetch m_Fetch;
};
