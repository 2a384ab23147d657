#include "maintenance/CImageUpdate.h"

#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "server/CommonInterface.h"
#include "update/CPackageSignature.h"
#include "update/UpdateFiles.h"
#include "xp/CCommandRunner.h"
#include "xp/CEnvBlock.h"
#include "xp/CFs.h"
#include "xp/CTarBall.h"
#include "xp/Str.h"

const std::string CImageUpdate::VERSION_FILE = "/rfs/active/etc/version";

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

// An op's value as the log shows it: a remote path may carry "user:password@" after its
// scheme, which never reaches a log.
std::string LoggedValue(const std::string& label, const std::string& value)
{
    if (label != "updateRemoteFtpPath")
    {
        return value;
    }
    const size_t scheme = value.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t hostEnd = value.find('/', hostStart);
    const size_t at = value.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < hostStart)
    {
        return value;
    }
    return value.substr(0, hostStart) + "***" + value.substr(at);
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
      m_VersionFile(versionFile)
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
    // No new op or event first, so nothing starts a thread again; then the passes under way end.
    // Fails only when the constructor's subscription failed, which was logged then.
    static_cast<void>(m_Engine.UnsubscribeVar("uploadProcessFile", this, m_UploadRow.ToString()));
    m_Engine.ForgetHandler(this);
    m_UpdateThread.Cancel();
    m_RemoteUpdateThread.Cancel();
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
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_RemotePath = op.Value().ToString();
    }
    // The path may carry a password: it is not logged.
    m_Log.warn("RemoteUpdate(): fetching packages is not available in this build; nothing fetched");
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
    return false;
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
