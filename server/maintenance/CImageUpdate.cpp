#include "maintenance/CImageUpdate.h"

#include <unistd.h>

#include <algorithm>
#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "server/CommonInterface.h"
#include "server/RemoteLocation.h"
#include "update/CDigest.h"
#include "update/CPackageSignature.h"
#include "update/UpdateFiles.h"
#include "xp/CCommandRunner.h"
#include "xp/CDirectory.h"
#include "xp/CEnvBlock.h"
#include "xp/CFile.h"
#include "xp/CFs.h"
#include "xp/CTarBall.h"
#include "xp/CThread.h"
#include "xp/Str.h"
#include "xp/Time.h"

const std::string CImageUpdate::VERSION_FILE = "/rfs/active/etc/version";
const std::string CImageUpdate::PRODUCT_SHARE_DIR = "/rfs/";

namespace
{

// The platform's commands, as argument vectors: no shell is involved, and "in the background"
// is the runner's detached start rather than a trailing '&'.
const std::vector<std::string> REBOOT_COMMAND = {"/usr/sbin/reboot.sh"};
const std::vector<std::string> SHUTDOWN_COMMAND = {"systemctl", "poweroff"};
const char* const WAKE_TIMER_PROGRAM = "rtcwake";
constexpr int HARD_CYCLE_WAKE_SECONDS = 30;

const char* const UPLOAD_ROW_NAME = "ImageUpdate";
const char* const VERSION_MEMBER = "version";
// A version member is a few key=value lines.
constexpr size_t MAX_VERSION_BYTES = 64u << 10;
constexpr uint32_t VALIDATE_STATE_SKIP_PRODUCT = 2;

const char* const ACTIVE_LINK_NAME = "active";
const char* const UPDATE_FAILED_EVENT = "updateUpdateFailed";
const char* const SCRIPT_MEMBER = "update.sh";
const char* const CHECKSUM_LIST = "md5s";
// The unit's configuration, carried from the active tree into the new one.
const char* const CONFIG_FOLDER = "var/config";
// An installation's work folder lies beside the trees, so that the new tree moves into place
// by a rename; the leading '.' keeps it apart from every tree name (AreTreeNamesSafe).
const char* const WORK_DIR_PREFIX = "/rfs/.install-";
const char* const WORK_DIR_NAME_PREFIX = ".install-";
// What a reinstallation of the running version appends to the tree it moves aside.
const char* const BACKUP_INFIX = "_bak_";
// The pauses after the first progress step and before the last one.
constexpr uint32_t INSTALL_PAUSE_MS = 1000;
constexpr size_t MD5_READ_BYTES = 131072;
constexpr size_t MAX_LIST_FIELD = 4095;
constexpr size_t MD5_HEX_DIGITS = 32;

const char* const UPLOAD_DIR = "/mnt/upload/";
// wget: up to 6 tries, a network time-out of 10 s.
const char* const DOWNLOAD_TRIES = "6";
const char* const DOWNLOAD_TIMEOUT_S = "10";

// Only a command that could not be started counts as a failure; its exit status is not looked
// at (the runner logs a non-zero one).
bool Start(const std::vector<std::string>& argv, bool background)
{
    XP::CCommandRunner::Options options;
    options.background = background;
    return XP::CCommandRunner::Run(argv, options).started;
}

// A package's members lie at the top level of the archive and are plain files with portable
// names: the installation extracts them into a folder of its own, and nothing else (a link, a
// device, a path into another folder) may come out of a package.
bool IsPlainMemberName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
    {
        return false;
    }
    for (const char c : name)
    {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok)
        {
            return false;
        }
    }
    return true;
}

// An op's value as the log shows it.
std::string LoggedValue(const std::string& label, const std::string& value)
{
    return label == "updateRemoteFtpPath" ? RemoteLocation::MaskUserInfo(value) : value;
}

// A folder of its own for one installation, removed with everything in it when the
// installation ends, whatever its result.
class CWorkDir
{
public:
    CWorkDir() { m_Ok = XP::CFs::MakeTempDir(WORK_DIR_PREFIX, m_Path); }
    ~CWorkDir()
    {
        // DelTree logs what it cannot remove; the next installation makes a folder of its own.
        if (m_Ok)
        {
            static_cast<void>(XP::CFs::DelTree(m_Path));
        }
    }
    CWorkDir(const CWorkDir&) = delete;
    CWorkDir& operator=(const CWorkDir&) = delete;

    bool IsOk() const { return m_Ok; }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
    bool m_Ok = false;
};

// The tree a "<tree>_bak_<ticks>" name was moved aside from; empty for any other name.
std::string BackedUpTree(const std::string& name)
{
    const size_t infix = name.rfind(BACKUP_INFIX);
    if (infix == std::string::npos || infix == 0)
    {
        return "";
    }
    const std::string ticks = name.substr(infix + std::string(BACKUP_INFIX).size());
    if (ticks.empty() || ticks.find_first_not_of("0123456789") != std::string::npos)
    {
        return "";
    }
    return name.substr(0, infix);
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A name of the checksum list must stay inside the folder it is relative to.
bool IsContainedName(const std::string& name)
{
    if (name.empty() || name[0] == '/')
    {
        return false;
    }
    const std::vector<std::string> parts = XP::Str::Split(name, '/');
    return std::find(parts.begin(), parts.end(), "..") == parts.end();
}

}  // namespace

CImageUpdate::CImageUpdate(CSF::CServerDataEngine& engine, const std::string& versionFile)
    : CSF::IManagedEventSink("ImageUpdate"),
      m_Engine(engine),
      m_UpdateThread(engine, XP::MakeFunctor(&CImageUpdate::UpdateThreadFunc, this),
                     XP::CThread::GetValidPriority(2, XP::CThread::POLICY_FIFO), "QVL-Update"),
      m_RemoteUpdateThread(engine, XP::MakeFunctor(&CImageUpdate::RemoteUpdateThreadFunc, this),
                           XP::CThread::GetValidPriority(2, XP::CThread::POLICY_FIFO), "QVL-UpdateFetch"),
      m_UploadRow(CSF::COid::Str2Oid(UPLOAD_ROW_NAME, false)),
      m_GroupInstance(".0"),
      m_Log(log4cpp::Category::getInstance("CImageUpdate")),
      m_VersionFile(versionFile),
      m_Fetch(
          {.caller = "RemoteUpdateThreadFunc",
           .threadName = "QVL-UpdateGet",
           .tries = DOWNLOAD_TRIES,
           .timeoutS = DOWNLOAD_TIMEOUT_S,
           .folder = UPLOAD_DIR},
          m_Log, [this](const RemoteFetch::Won_t& won) { DownloadWon(won); },
          [this] { UpdateUploadStatus(FILE_STATUS_DOWNLOAD_FAILED); })
{
    m_OpMap["updateStart"] = &CImageUpdate::UpdateStart;
    m_OpMap["updateDeleteFile"] = &CImageUpdate::DeleteFile;
    m_OpMap["updateCheckFile"] = &CImageUpdate::CheckFile;
    m_OpMap["updateRebootUnit"] = &CImageUpdate::RebootUnit;
    m_OpMap["updateShutdownUnit"] = &CImageUpdate::ShutdownUnit;
    m_OpMap["updateHardCycleUnit"] = &CImageUpdate::HardCycleUnit;
    m_OpMap["updateRemoteFtpPath"] = &CImageUpdate::RemoteUpdate;
    m_OpMap["updateValidateState"] = &CImageUpdate::SetValidateState;

    // The engine logs a table, row or subscription it refuses (a schema without them); the
    // handler then serves what could be set up.
    static_cast<void>(m_Engine.CreateGroup("ImageUpdate", m_GroupInstance, this));
    static_cast<void>(m_Engine.InsertRow("Upload", ".0", m_UploadRow));
    static_cast<void>(m_Engine.SubscribeVar("uploadProcessFile", this, m_UploadRow.ToString()));
    InitData();
}

CImageUpdate::~CImageUpdate()
{
    StopWork();
}

void CImageUpdate::StopWork()
{
    if (m_Stopped)
    {
        return;
    }
    m_Stopped = true;
    // No new op or event first, so nothing starts a thread again; then the work under way
    // ends. Fails only when the constructor's subscription failed, which was logged then.
    static_cast<void>(m_Engine.UnsubscribeVar("uploadProcessFile", this, m_UploadRow.ToString()));
    m_Engine.ForgetHandler(this);
    // The remote-update thread starts downloads and a download starts the update thread:
    // they stop in that order, so that nothing is started once its starter is gone.
    m_RemoteUpdateThread.Cancel();
    // A running wget is killed; a check under way ends.
    m_Fetch.Stop();
    m_UpdateThread.Cancel();
}

// --- Operations ----------------------------------------------------------------------------------

void CImageUpdate::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const auto handler = m_OpMap.find(op.Label());
    if (handler == m_OpMap.end())
    {
        m_Log.error("ExecuteOp() No handler registered for op. %s", op.Label().c_str());
        return;
    }
    m_Log.debug("ExecuteOp() %s = %s", op.Label().c_str(),
                LoggedValue(op.Label(), op.Value().ToString()).c_str());
    (this->*(handler->second))(op);
    op.MarkExecuted(true);
}

CSF::CParam CImageUpdate::GetVolatileVal(const std::string& name, const CSF::COid& /*instance*/,
                                         CSF::CDataEngine& /*engine*/)
{
    if (name == "updateValidateState")
    {
        return CSF::CParam(m_ValidateState.load());
    }
    return CSF::CParam();
}

void CImageUpdate::HandleEvent(const std::string& label, const CSF::COid& instance,
                               const std::string& /*oldVal*/, const std::string& newVal,
                               const CSF::CParam& /*param*/)
{
    if (label == "uploadProcessFile" && newVal == "1")
    {
        CheckFile(CSF::COp(label, instance, CSF::CParam(newVal)));
    }
}

void CImageUpdate::UpdateStart(const CSF::COp& op)
{
    const int32_t value = op.Value().ToInt32(0);
    m_Log.debug("UpdateStart() val=%i", value);
    if (value != 1 && value != 2)
    {
        m_Log.error("UpdateStart(): Unknown enum value, %d", value);
        return;
    }
    // A pass under way takes this start as its own: Run starts nothing while it runs.
    if (!m_UpdateThread.Run())
    {
        m_Log.error("UpdateStart(): the update thread cannot be started");
    }
}

void CImageUpdate::SetValidateState(const CSF::COp& op)
{
    m_Log.debug("SetValidateState():");
    m_ValidateState.store(op.Value().ToUInt32(0));
}

void CImageUpdate::RemoteUpdate(const CSF::COp& op)
{
    m_Log.debug("RemoteUpdate():");
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_RemotePaths.push_back(op.Value().ToString());
    }
    m_RemoteRequests.Post();
    // Started at the first request, the thread then waits for the next one.
    if (!m_RemoteUpdateThread.Run())
    {
        m_Log.error("RemoteUpdate(): the remote-update thread cannot be started");
    }
}

// --- Threads -------------------------------------------------------------------------------------

bool CImageUpdate::UpdateThreadFunc()
{
    if (m_Busy.exchange(true))
    {
        return false;
    }
    static_cast<void>(UpdateUnit());
    if (m_RebootAfterUpdate.load())
    {
        RebootUnit();
    }
    m_Busy.store(false);
    return false;
}

bool CImageUpdate::RemoteUpdateThreadFunc()
{
    // One request per pass; a write that comes while a pass runs is the next pass's, never
    // lost. Ends when the thread is cancelled.
    if (!m_RemoteRequests.Wait())
    {
        return false;
    }
    std::string remotePath;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_RemotePaths.empty())
        {
            return true;
        }
        remotePath = std::move(m_RemotePaths.front());
        m_RemotePaths.pop_front();
    }
    StartDownloads(remotePath);
    return true;
}

void CImageUpdate::StartDownloads(const std::string& remotePath)
{
    UpdateUploadStatus(FILE_STATUS_NOT_SET);
    if (m_Fetch.Start(remotePath) == RemoteFetch::START_REFUSED)
    {
        UpdateUploadStatus(FILE_STATUS_DOWNLOAD_FAILED);
    }
}

void CImageUpdate::DownloadWon(const RemoteFetch::Won_t& won)
{
    // Refused only without the "Upload" list, which the constructor's InsertRow logged.
    static_cast<void>(m_Engine.UpdateVar("uploadFilePath", m_UploadRow, won.localPath));
    static_cast<void>(m_Engine.UpdateVar("uploadFileName", m_UploadRow, won.fileName));
    CheckFile(CSF::COp());
    const uint32_t status =
        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "uploadFileStatus", m_UploadRow).Val().ToUInt32(0);
    if (status == FILE_STATUS_VALID && !m_Fetch.Stopping())
    {
        RequestRebootAfterUpdate();
        UpdateStart(CSF::COp("updateStart", m_UploadRow, CSF::CParam(1)));
    }
}

// --- Status --------------------------------------------------------------------------------------

void CImageUpdate::Publish(const char* name, const std::string& value)
{
    // A status the engine refuses is logged there; the reader then sees the value before.
    static_cast<void>(m_Engine.UpdateVar(name, m_GroupInstance, value));
}

void CImageUpdate::Progress(unsigned int done, unsigned int total)
{
    CUpdate::Progress(done, total);
    if (m_Percentage != m_LastPublishedPercentage)
    {
        Publish("updateProgress", XP::Str::ToStr(m_Percentage));
        m_LastPublishedPercentage = m_Percentage;
    }
    if (m_Stage != m_LastPublishedStage)
    {
        Publish("updateStage", XP::Str::ToStr(static_cast<uint32_t>(m_Stage)));
        m_LastPublishedStage = m_Stage;
    }
}

void CImageUpdate::UpdateUploadStatus(const FileStatus_e& status)
{
    const std::string text = XP::Str::ToStr(static_cast<uint32_t>(status));
    Publish("updateFileStatus", text);
    // Refused only without the "Upload" list, which the constructor's InsertRow logged.
    static_cast<void>(m_Engine.UpdateVar("uploadFileStatus", m_UploadRow, text));
}

void CImageUpdate::InitData()
{
    const XP::CEnvBlock versionFile(m_VersionFile);
    // A missing key leaves the value empty, as a unit without that file has none.
    static_cast<void>(versionFile.GetValue("version", m_InstalledVersion));
    Publish("updateCurrentVersion", m_InstalledVersion);
    static_cast<void>(versionFile.GetValue("quorvaleDir", m_InstalledDirectory));
    RecoverTrees();
    m_UnitProductId = GetProductId();
    Publish("updateProductId", m_UnitProductId);
    Publish("updateSoftwareProductId", GetSoftwareProductId());
    m_ValidateState.store(static_cast<uint32_t>(
        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "updateValidateState", m_GroupInstance)
            .Val()
            .ToInt32(0)));
    m_HardwareBoardId =
        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "hardwareName", ".1").Val().ToString();
}

void CImageUpdate::RecoverTrees()
{
    const char* const me = "RecoverTrees";
    // The unit runs what the active link names, whatever the version file says: a power cut
    // during an installation may have left the link on the running tree's "_bak_" name.
    std::string active;
    if (!XP::CFs::ReadLink(PRODUCT_SHARE_DIR + ACTIVE_LINK_NAME, active))
    {
        return;
    }
    if (!IsPlainMemberName(active) || active[0] == '.' || !XP::CFs::IsDirectory(PRODUCT_SHARE_DIR + active))
    {
        m_Log.warn("%s(): the active link names no tree (\"%s\"); the trees are left as they are", me,
                   XP::Str::Printable(active).c_str());
        return;
    }
    const std::string original = BackedUpTree(active);
    if (!original.empty())
    {
        // A tree under the original name is the new one that never became active.
        if (XP::CFs::FsNodeExists(PRODUCT_SHARE_DIR + original) && !DeleteDirectory(PRODUCT_SHARE_DIR + original))
        {
            m_Log.error("%s(): the inactive tree %s stays; the active tree keeps the name %s", me,
                        original.c_str(), active.c_str());
        }
        else if (RenameActiveDirectory(active, original))
        {
            m_Log.notice("%s(): the tree %s, moved aside by an installation cut short, is %s again", me,
                         active.c_str(), original.c_str());
            active = original;
        }
    }
    m_InstalledDirectory = active;

    // Work folders and moved-aside trees of installations cut short: a package's copy and a
    // whole tree each, never used again.
    XP::CDirectory folder;
    if (!folder.Open(PRODUCT_SHARE_DIR))
    {
        return;
    }
    std::vector<std::string> stale;
    for (std::string name = folder.GetNextEntry(); !name.empty(); name = folder.GetNextEntry())
    {
        if (name != active && (name.rfind(WORK_DIR_NAME_PREFIX, 0) == 0 || !BackedUpTree(name).empty()))
        {
            stale.push_back(name);
        }
    }
    folder.Close();
    for (const std::string& name : stale)
    {
        if (DeleteDirectory(PRODUCT_SHARE_DIR + name))
        {
            m_Log.notice("%s(): removed %s, left by an installation cut short", me, name.c_str());
        }
    }
}

void CImageUpdate::SetUpdateFileName(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_UpdateFileName = path;
}

std::string CImageUpdate::GetUpdateFileName() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_UpdateFileName;
}

std::string CImageUpdate::GetCurrentVersion() const
{
    return m_InstalledVersion;
}

// --- Package check -------------------------------------------------------------------------------

std::string CImageUpdate::GetContainingDirectory(const std::string& path)
{
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

void CImageUpdate::CheckFile(const CSF::COp& /*op*/)
{
    std::lock_guard<std::mutex> check(m_CheckMutex);
    const std::string uploaded =
        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "uploadFilePath", m_UploadRow).Val().ToString();
    const std::string fileName =
        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "uploadFileName", m_UploadRow).Val().ToString();
    const std::string path = XP::CFs::NormalizeFilename(GetContainingDirectory(uploaded) + fileName, "c");
    if (!XP::CFs::MoveFile(uploaded, path))
    {
        // Whatever lies at the path is not what was uploaded: it is neither checked nor
        // deleted, and the update file stays the one the last check left.
        m_Log.error("CheckFile(): the upload \"%s\" cannot be moved to %s",
                    XP::Str::Printable(uploaded).c_str(), path.c_str());
        UpdateUploadStatus(FILE_STATUS_INVALID);
        return;
    }
    SetUpdateFileName(path);
    // The status it publishes is the result.
    static_cast<void>(ValidateUpdateFile());
}

bool CImageUpdate::Reject(FileStatus_e status)
{
    DeleteFile();
    UpdateUploadStatus(status);
    return false;
}

bool CImageUpdate::IsPackageAuthentic(const XP::CTarBall& package, const char* caller) const
{
    for (const std::string& member : package.GetMemberNames())
    {
        if (!IsPlainMemberName(member) || package.GetMemberSize(member) < 0)
        {
            m_Log.error("%s(): Package member \"%s\" is not a plain file at the top level.", caller,
                        XP::Str::Printable(member).c_str());
            return false;
        }
    }
    // CPackageSignature logs the reason.
    if (!CPackageSignature().Check(package))
    {
        m_Log.error("%s(): Package signature check failed.", caller);
        return false;
    }
    return true;
}

bool CImageUpdate::ValidateUpdateFile()
{
    const char* const me = "ValidateUpdateFile";
    const std::string path = GetUpdateFileName();
    Publish("updateUploadVersion", "");
    Publish("updateUploadProduct", "");

    // A link in the upload folder could point the check at any file of the unit.
    if (!XP::CFs::IsPlainFile(path))
    {
        m_Log.error("%s(): %s is not a plain file.", me, path.c_str());
        return Reject(FILE_STATUS_INVALID);
    }
    XP::CTarBall package(path);
    if (!package.IsFileOk())
    {
        m_Log.error("%s(): Failed tarball IsFileOk() check.", me);
        return Reject(FILE_STATUS_INVALID);
    }
    // Authenticity comes before anything of the package is read, and the validate state never
    // skips it.
    if (!IsPackageAuthentic(package, me))
    {
        return Reject(FILE_STATUS_INVALID);
    }

    if (!package.HasMember(VERSION_MEMBER))
    {
        m_Log.error("%s(): Version file not found.", me);
        return Reject(FILE_STATUS_INVALID);
    }
    std::string versionText;
    // A version member too large to be one reads as one without a version.
    static_cast<void>(package.GetMemberData(VERSION_MEMBER, versionText, MAX_VERSION_BYTES));
    XP::CEnvBlock versionBlock;
    versionBlock.Parse(versionText);
    std::string version;
    if (!versionBlock.GetValue("version", version) || version.empty())
    {
        m_Log.error("%s(): Update version not found.", me);
        return Reject(FILE_STATUS_INVALID);
    }
    Publish("updateUploadVersion", version);
    std::string productId;
    if (!versionBlock.GetValue("productId", productId) || productId.empty())
    {
        m_Log.error("%s(): Update product ID not found.", me);
        return Reject(FILE_STATUS_INVALID);
    }
    Publish("updateUploadProduct", productId);
    m_Log.debug("%s(): version='%s' product id='%s'", me, version.c_str(), productId.c_str());

    if (m_ValidateState.load() == VALIDATE_STATE_SKIP_PRODUCT)
    {
        m_Log.debug("%s(): Ignore productId validate.", me);
    }
    else if (!CommonInterface::IsProductIdMatch(m_UnitProductId, productId))
    {
        m_Log.warn("%s(): Invalid update, product IDs don't match. (%s != %s)", me, productId.c_str(),
                   m_UnitProductId.c_str());
        return Reject(FILE_STATUS_MISMATCH);
    }
    else if (!CommonInterface::IsHardwareBoardIdMatch(m_HardwareBoardId, productId))
    {
        m_Log.warn("%s(): Invalid update, hardware board id(%s) and product IDs(%s) don't match.", me,
                   m_HardwareBoardId.c_str(), productId.c_str());
        return Reject(FILE_STATUS_MISMATCH);
    }
    UpdateUploadStatus(FILE_STATUS_VALID);
    m_Log.debug("%s(): Update file is valid.", me);
    return true;
}

void CImageUpdate::DeleteFile()
{
    const std::string path = GetUpdateFileName();
    // DelFile logs a file it cannot remove; the upload is reported gone either way, as the
    // client must upload again.
    if (!path.empty())
    {
        static_cast<void>(XP::CFs::DelFile(path));
    }
    Publish("updateUploadVersion", "none");
    Publish("updateUploadProduct", "none");
    Publish("updateShutdownRequired", "2");
}

void CImageUpdate::DeleteFile(const CSF::COp& /*op*/)
{
    DeleteFile();
    UpdateUploadStatus(FILE_STATUS_DELETED);
}

std::string CImageUpdate::GetProductId() const
{
    CSF::CParam unitInfo;
    // DeserializeFile logs a file it cannot read; the installed product id stands in then.
    if (unitInfo.DeserializeFile(UNIT_INFO_FILE) && unitInfo.Has("Unit"))
    {
        return unitInfo.Get("Unit").Get("ProductID").ToString();
    }
    return GetSoftwareProductId();
}

std::string CImageUpdate::GetSoftwareProductId() const
{
    std::string productId;
    // A missing key leaves the id empty.
    static_cast<void>(XP::CEnvBlock(m_VersionFile).GetValue("productId", productId));
    return productId == PRODUCT_ID_LITE ? PRODUCT_ID_RLT_4 : productId;
}

// --- Installation --------------------------------------------------------------------------------

CImageUpdate::CompletionCode_e CImageUpdate::PerformUpdate()
{
    const CompletionCode_e result = InstallUpdateFile();
    if (result == COMPLETION_INSTALLED)
    {
        m_Log.debug("PerformUpdate(): Done.");
    }
    else if (!m_Engine.RaiseSysEvent(UPDATE_FAILED_EVENT, m_GroupInstance).Success())
    {
        m_Log.error("PerformUpdate(): the event %s cannot be raised", UPDATE_FAILED_EVENT);
    }
    return result;
}

CImageUpdate::CompletionCode_e CImageUpdate::InstallUpdateFile()
{
    const char* const me = "PerformUpdate";
    m_Log.debug("%s(): Extract the update file.", me);
    CWorkDir work;
    if (!work.IsOk())
    {
        m_Log.error("%s(): no work folder for the installation", me);
        return COMPLETION_EXTRACT_FAILED;
    }
    // The installation works on a copy that only it can write, so what is verified below is
    // what is unpacked, whatever happens to the upload meanwhile.
    const std::string updateFile = GetUpdateFileName();
    const std::string package = work.Path() + "/package.tar";
    if (updateFile.empty() || !XP::CFs::IsPlainFile(updateFile) || !XP::CFs::CopyFile(updateFile, package))
    {
        m_Log.error("%s(): the update file \"%s\" cannot be read", me,
                    XP::Str::Printable(updateFile).c_str());
        return COMPLETION_EXTRACT_FAILED;
    }
    XP::CTarBall tarBall(package);
    if (!tarBall.IsFileOk())
    {
        m_Log.error("%s(): Failed tarball IsFileOk() check.", me);
        return COMPLETION_CHECKSUM_MISMATCH;
    }
    if (!IsPackageAuthentic(tarBall, me))
    {
        return COMPLETION_CHECKSUM_MISMATCH;
    }

    std::string versionText;
    // A missing or oversized member reads as one without values, refused below.
    static_cast<void>(tarBall.GetMemberData(VERSION_MEMBER, versionText, MAX_VERSION_BYTES));
    XP::CEnvBlock versionBlock;
    versionBlock.Parse(versionText);
    std::string productId;
    std::string treeName;
    std::string version;
    static_cast<void>(versionBlock.GetValue("productId", productId));
    static_cast<void>(versionBlock.GetValue("quorvaleDir", treeName));
    static_cast<void>(versionBlock.GetValue("version", version));
    if (GetValidateState() == VALIDATE_STATE_SKIP_PRODUCT)
    {
        m_Log.debug("%s(): Ignore productId validate.", me);
    }
    else
    {
        m_Log.debug("%s(): Checking for compatible productId.", me);
        if (!CommonInterface::IsProductIdMatch(m_UnitProductId, productId))
        {
            m_Log.error("%s(): Wrong productId. (%s != %s)", me, productId.c_str(), m_UnitProductId.c_str());
            return COMPLETION_INCOMPATIBLE;
        }
        if (!CommonInterface::IsHardwareBoardIdMatch(m_HardwareBoardId, productId))
        {
            m_Log.error("%s(): Wrong productId, the hardware board id(%s) and product IDs(%s) don't match.",
                        me, m_HardwareBoardId.c_str(), productId.c_str());
            return COMPLETION_INCOMPATIBLE;
        }
    }
    if (!AreTreeNamesSafe(treeName, version))
    {
        return COMPLETION_INCOMPATIBLE;
    }

    const std::string packageDir = work.Path() + "/package";
    if (!XP::CFs::MkDir(packageDir, 0700) || !Extract(package, packageDir, me))
    {
        return COMPLETION_EXTRACT_FAILED;
    }
    const std::string archive = packageDir + "/" + treeName + ".tgz";
    const std::string script = packageDir + "/" + SCRIPT_MEMBER;
    if (version != m_InstalledVersion)
    {
        return ZUpdate(archive, treeName, script, PRODUCT_SHARE_DIR + m_InstalledDirectory, work.Path());
    }

    // The same version again: the active tree steps aside under a name of its own and comes
    // back when the installation fails before the new tree took over.
    const std::string backup = m_InstalledDirectory + BACKUP_INFIX + std::to_string(XP::Time::GetTicks1M());
    if (!RenameActiveDirectory(m_InstalledDirectory, backup))
    {
        return COMPLETION_LINK_FAILED;
    }
    const CompletionCode_e result =
        ZUpdate(archive, treeName, script, PRODUCT_SHARE_DIR + backup, work.Path());
    if (result != COMPLETION_INSTALLED && XP::CFs::FsNodeExists(PRODUCT_SHARE_DIR + backup) &&
        !RenameActiveDirectory(backup, m_InstalledDirectory))
    {
        m_Log.error("%s(): the tree %s cannot take its name %s back", me, backup.c_str(),
                    m_InstalledDirectory.c_str());
    }
    return result;
}

bool CImageUpdate::AreTreeNamesSafe(const std::string& newTree, const std::string& newVersion) const
{
    // A tree name is one folder of PRODUCT_SHARE_DIR: never empty (the folder itself), never
    // "." or "..", never the active link, never hidden (the installations' work folders).
    const auto isTreeName = [](const std::string& name)
    { return IsPlainMemberName(name) && name[0] != '.' && name != ACTIVE_LINK_NAME; };
    const char* const me = "PerformUpdate";
    if (!isTreeName(newTree))
    {
        m_Log.error("%s(): the package's tree name \"%s\" is refused", me,
                    XP::Str::Printable(newTree).c_str());
        return false;
    }
    if (!isTreeName(m_InstalledDirectory))
    {
        m_Log.error("%s(): the installed tree name \"%s\" is refused", me,
                    XP::Str::Printable(m_InstalledDirectory).c_str());
        return false;
    }
    // Another version under the running tree's name would be unpacked over it and then removed
    // as the old tree.
    if (newVersion != m_InstalledVersion && newTree == m_InstalledDirectory)
    {
        m_Log.error("%s(): version %s would replace the running tree %s of version %s", me,
                    XP::Str::Printable(newVersion).c_str(), newTree.c_str(), m_InstalledVersion.c_str());
        return false;
    }
    return true;
}

bool CImageUpdate::Extract(const std::string& archive, const std::string& dir, const char* caller) const
{
    // tar keeps every member inside `dir` (GNU tar refuses "../" and strips a leading '/').
    const XP::CCommandRunner::Result result = XP::CCommandRunner::Run({"tar", "-xf", archive, "-C", dir});
    if (!result.started)
    {
        m_Log.warn("%s(): system() call tar -xf %s failed.", caller, archive.c_str());
        return false;
    }
    if (!result.ok)
    {
        m_Log.error("%s(): unpacking %s ended with status %d", caller, archive.c_str(), result.exitStatus);
        return false;
    }
    return true;
}

CImageUpdate::CompletionCode_e CImageUpdate::ZUpdate(const std::string& archive, const std::string& treeName,
                                                     const std::string& script, const std::string& oldTree,
                                                     const std::string& workDir)
{
    const char* const me = "ZUpdate";
    const std::string newTree = PRODUCT_SHARE_DIR + treeName;
    const std::string staging = workDir + "/tree";
    const std::string staged = staging + "/" + treeName;
    m_Stage = UPDATE_STAGE_INSTALL;
    Progress(20, 100);
    XP::CThread::Sleep(INSTALL_PAUSE_MS);

    // Until the tree moves into place nothing outside the work folder changes.
    if (!XP::CFs::MkDir(staging, 0700) || !Extract(archive, staging, me))
    {
        return COMPLETION_EXTRACT_FAILED;
    }
    if (!XP::CFs::IsDirectory(staged) || !ValidateMd5sFile(staging + "/" + CHECKSUM_LIST, staging + "/"))
    {
        m_Log.error("%s(): Validate md5s file failed.", me);
        return COMPLETION_CHECKSUM_MISMATCH;
    }
    Progress(40, 100);
    if (!XP::CFs::CopyTree(PRODUCT_SHARE_DIR + ACTIVE_LINK_NAME + "/" + CONFIG_FOLDER,
                           staged + "/" + CONFIG_FOLDER))
    {
        m_Log.warn("%s(): the configuration cannot be copied into the new tree %s", me, treeName.c_str());
        return COMPLETION_CONFIG_COPY_FAILED;
    }

    Progress(80, 100);
    // A folder of that name is what an installation cut short left behind: never the running
    // tree (AreTreeNamesSafe, and the same-version case moved it aside).
    if ((XP::CFs::FsNodeExists(newTree) && !DeleteDirectory(newTree)) || !XP::CFs::MoveFile(staged, newTree))
    {
        m_Log.warn("%s(): the new tree cannot be moved to %s", me, newTree.c_str());
        return COMPLETION_LINK_FAILED;
    }
    if (!XP::CFs::SymLink(treeName, PRODUCT_SHARE_DIR + ACTIVE_LINK_NAME))
    {
        // The link was replaced in one step or not at all: it still names the tree before.
        m_Log.warn("%s(): system() call ln -s %s %s%s failed.", me, treeName.c_str(),
                   PRODUCT_SHARE_DIR.c_str(), ACTIVE_LINK_NAME);
        static_cast<void>(DeleteDirectory(newTree));
        return COMPLETION_LINK_FAILED;
    }

    // The new tree is active: from here on a failure keeps it.
    if (!DeleteDirectory(oldTree))
    {
        m_Log.warn("%s(): the old tree %s stays", me, oldTree.c_str());
    }
    const std::string unitMode =
        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "unitMode", m_GroupInstance).Val().ToString();
    // SetUnitMode logs what failed; the new tree then boots the image its link names.
    static_cast<void>(CommonInterface::SetUnitMode(unitMode, m_Log));
    if (XP::CFs::FsNodeExists(script))
    {
        const XP::CCommandRunner::Result result = XP::CCommandRunner::Run({script});
        if (!result.ok)
        {
            m_Log.warn("%s(): system() call %s failed.", me, SCRIPT_MEMBER);
            return COMPLETION_LINK_FAILED;
        }
    }
    if (!XP::CCommandRunner::Run({"sync"}).ok)
    {
        m_Log.warn("%s(): system() call sync failed.", me);
        return COMPLETION_LINK_FAILED;
    }
    XP::CThread::Sleep(INSTALL_PAUSE_MS);
    Progress(100, 100);
    return COMPLETION_INSTALLED;
}

bool CImageUpdate::RenameActiveDirectory(const std::string& from, const std::string& to)
{
    const char* const me = "RenameActiveDirectory";
    if (!XP::CFs::MoveFile(PRODUCT_SHARE_DIR + from, PRODUCT_SHARE_DIR + to))
    {
        m_Log.warn("%s(): the tree %s cannot be moved to %s", me, from.c_str(), to.c_str());
        return false;
    }
    if (!XP::CFs::SymLink(to, PRODUCT_SHARE_DIR + ACTIVE_LINK_NAME))
    {
        m_Log.warn("%s(): system() call ln -s %s %s%s failed.", me, to.c_str(), PRODUCT_SHARE_DIR.c_str(),
                   ACTIVE_LINK_NAME);
        // The link still names `from`: the tree takes that name again.
        if (!XP::CFs::MoveFile(PRODUCT_SHARE_DIR + to, PRODUCT_SHARE_DIR + from))
        {
            m_Log.error("%s(): the tree %s cannot take its name %s back", me, to.c_str(), from.c_str());
        }
        return false;
    }
    return true;
}

bool CImageUpdate::DeleteDirectory(const std::string& path)
{
    if (!XP::CFs::DelTree(path))
    {
        m_Log.warn("DeleteDirectory(): system() call rm -rf %s failed.", path.c_str());
        return false;
    }
    return true;
}

bool CImageUpdate::ValidateMd5sFile(const std::string& list, const std::string& base)
{
    const char* const me = "ValidateMd5sFile";
    log4cpp::Category& log = log4cpp::Category::getInstance("CImageUpdate");
    std::string text;
    if (!XP::CFs::ReadFile(list, text))
    {
        log.warn("%s(): the list %s cannot be read", me, list.c_str());
        return false;
    }
    size_t lineStart = 0;
    while (lineStart < text.size())
    {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
        {
            lineEnd = text.size();
        }
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        // md5sum's form: the digest, one blank, then ' ' (text) or '*' (binary), then the name
        // to the end of the line, blanks included.
        const size_t digestStart = line.find_first_not_of(" \t");
        if (digestStart == std::string::npos)
        {
            continue;
        }
        const size_t digestEnd = line.find_first_of(" \t", digestStart);
        if (digestEnd == std::string::npos)
        {
            continue;
        }
        size_t nameStart = digestEnd + 1;
        if (nameStart < line.size() && line[nameStart] == '*')
        {
            ++nameStart;
        }
        else
        {
            nameStart = line.find_first_not_of(" \t", nameStart);
        }
        if (nameStart == std::string::npos || nameStart >= line.size())
        {
            continue;
        }
        const std::string digestText = line.substr(digestStart, digestEnd - digestStart);
        const std::string name = line.substr(nameStart);
        if (digestText.size() > MAX_LIST_FIELD || name.size() > MAX_LIST_FIELD)
        {
            log.warn("%s(): a line of %s has a field over %zu characters", me, list.c_str(), MAX_LIST_FIELD);
            return false;
        }
        if (digestText.size() != MD5_HEX_DIGITS ||
            std::find_if_not(digestText.begin(), digestText.end(), IsHexDigit) != digestText.end())
        {
            log.warn("%s(): \"%s\" is no MD5 digest", me, XP::Str::Printable(digestText).c_str());
            return false;
        }
        if (!IsContainedName(name))
        {
            log.warn("%s(): the name \"%s\" leaves the tree", me, XP::Str::Printable(name).c_str());
            return false;
        }
        std::vector<unsigned char> expected;
        for (size_t i = 0; i < digestText.size(); i += 2)
        {
            expected.push_back(static_cast<unsigned char>(std::stoul(digestText.substr(i, 2), nullptr, 16)));
        }
        const std::string path = base + name;
        std::vector<unsigned char> actual;
        if (!GetMd5Value(path, actual) || actual != expected)
        {
            log.warn("%s(): The file[%s] md5 verify failed.", me, XP::Str::Printable(path).c_str());
            return false;
        }
    }
    return true;
}

bool CImageUpdate::GetMd5Value(const std::string& path, std::vector<unsigned char>& digest)
{
    // A folder opens but does not read: only a plain file has a digest.
    if (!XP::CFs::IsPlainFile(path))
    {
        return false;
    }
    XP::CFile file(path, XP::CFile::MODE_READ, XP::CFile::ACCESS_OPEN_EXISTING);
    if (!file.IsValid())
    {
        return false;
    }
    CDigest md5(CDigest::MD5);
    std::vector<char> buffer(MD5_READ_BYTES);
    for (;;)
    {
        const ssize_t n = file.Read(buffer.data(), buffer.size());
        if (n < 0)
        {
            return false;
        }
        if (n == 0)
        {
            break;
        }
        if (!md5.Update(buffer.data(), static_cast<size_t>(n)))
        {
            return false;
        }
    }
    std::vector<unsigned char> result;
    if (!md5.Final(result))
    {
        return false;
    }
    digest = std::move(result);
    return true;
}

// --- Power operations ----------------------------------------------------------------------------

void CImageUpdate::RebootUnit(const CSF::COp& /*op*/)
{
    m_Log.debug("RebootUnit():");
    RebootUnit();
}

void CImageUpdate::RebootUnit()
{
    m_Log.debug("RebootUnit():");
    if (!Start(REBOOT_COMMAND, true))
    {
        m_Log.warn("RebootUnit(): system() call failed.");
    }
}

void CImageUpdate::ShutdownUnit(const CSF::COp& /*op*/)
{
    m_Log.debug("ShutdownUnit():");
    ShutdownUnit();
}

void CImageUpdate::ShutdownUnit()
{
    m_Log.debug("ShutdownUnit():");
    if (!Start(SHUTDOWN_COMMAND, true))
    {
        m_Log.warn("ShutdownUnit(): system() call failed.");
    }
}

void CImageUpdate::SetWakeTimer(int seconds)
{
    m_Log.debug("SetWakeTimer():");
    // "-m no" only sets the wake alarm: rtcwake's default mode would suspend the unit right here,
    // so the power-off that follows would come after the wake-up and the unit would stay off.
    if (!Start({WAKE_TIMER_PROGRAM, "-m", "no", "--seconds=" + std::to_string(seconds)}, false))
    {
        m_Log.warn("SetWakeTimer(): system() call failed.");
    }
}

void CImageUpdate::HardCycleUnit(const CSF::COp& /*op*/)
{
    m_Log.debug("HardCycleUnit():");
    // The unit starts again by itself once the alarm fires; a failed alarm does not keep the
    // unit from powering off, as asked.
    SetWakeTimer(HARD_CYCLE_WAKE_SECONDS);
    ShutdownUnit();
}
