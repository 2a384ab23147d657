#include "csfserver/CProfileService.h"

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "csf/CConcreteValidatorCreator.h"
#include "csf/CServerDataEngine.h"
#include "csf/CValidator.h"
#include "csfproto/CCsfProtocol.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CUploadList.h"
#include "xp/CDirectory.h"
#include "xp/CFs.h"
#include "xp/CThread.h"

namespace CSF
{

namespace
{

using json = nlohmann::json;

log4cpp::Category& ProfileServiceLog()
{
    return log4cpp::Category::getInstance("qvl.csfserver.CProfileService");
}

class CProfileNameValidator : public CValidator
{
public:
    CRet ValidateOp(COpS& op, CTxnS&, const CParam&, const CDataEngine&) const override
    {
        std::string name = op.Value().ToString();
        if (name.empty() || CProfileService::IsProfileName(name))
            return CRet(true);
        return CRet::Failure("profile name \"" + name +
                             "\" may hold only letters, digits, ' ', '_', '-' and '.'");
    }
};

const CConcreteValidatorCreator<CProfileNameValidator> s_ProfileName("csf.profileName");

// Tables whose values are operations or belong to the unit itself, not to a configuration.
const std::set<std::string> s_NotInProfiles = {"Profile", "ProfileList", "Upload", "Utility", "Security"};

}  // namespace

CProfileService::CProfileService(CServerDataEngine& engine)
    : IManagedEventSink("csf.profiles"),
      m_Engine(engine),
      m_UploadRow(COid::Str2Oid("Profile", false)),
      m_UploadThread(engine, XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_UploadSchedule),
                     XP::CThread::GetPriority(), "QVL-ProfileUpload")
{
    // The engine logs every table, row or subscription it refuses here (a schema without the
    // table); the service then serves what it could set up.
    static_cast<void>(m_Engine.CreateGroup("Profile", COid(".0"), this));
    static_cast<void>(m_Engine.CreateList("ProfileList", COid(".0"), this));
    XP::CDirectory dir;
    if (dir.Open(PROFILE_DIR))
    {
        for (std::string file = dir.GetNextFile(); !file.empty(); file = dir.GetNextFile())
        {
            if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".json") != 0)
                continue;
            std::string name = file.substr(0, file.size() - 5);
            if (IsProfileName(name))
                static_cast<void>(m_Engine.InsertRow("ProfileList", COid(".0"), RowOf(name),
                                                     CParam::FromJsonValue(json{{"profilelistName", name}})));
        }
        dir.Close();
    }
    static_cast<void>(m_Engine.InsertRow("Upload", COid(".0"), m_UploadRow));
    if (!m_UploadThread.Run())
    {
        // The row stays without an owner that answers: an upload is never taken.
        ProfileServiceLog().error("CProfileService(): the upload thread did not start");
        return;
    }
    static_cast<void>(m_Engine.SubscribeVar("uploadProcessFile", this, m_UploadRow.ToString()));
}

CProfileService::~CProfileService()
{
    // Fails only when the constructor's subscription failed, which was logged then.
    static_cast<void>(m_Engine.UnsubscribeVar("uploadProcessFile", this, m_UploadRow.ToString()));
    m_Engine.ForgetHandler(this);
    m_UploadThread.Cancel();
}

bool CProfileService::IsProfileName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name.find("..") != std::string::npos || name[0] == '.')
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != ' ' && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

std::string CProfileService::FilePath(const std::string& name)
{
    return std::string(PROFILE_DIR) + name + ".json";
}

COid CProfileService::RowOf(const std::string& name)
{
    return COid(COid::Str2Oid(name, true));
}

void CProfileService::ExecuteOp(COpS& op, CTxnS& /*txn*/, CServerDataEngine& /*engine*/)
{
    op.MarkExecuted(true);
    std::string name = op.Value().ToString();
    if (name.empty() || !IsProfileName(name))
        return;
    // Each logs its own failure; Apply also reports it in profileApplyProfileState.
    if (op.Label() == "profileCreateProfile")
        static_cast<void>(Create(name));
    else if (op.Label() == "profileDeleteProfile")
        static_cast<void>(Delete(name));
    else if (op.Label() == "profileApplyProfile")
        static_cast<void>(Apply(name));
}

bool CProfileService::Create(const std::string& name)
{
    json values = json::object();
    for (const auto& [varName, var] : m_Engine.Schema().Vars())
    {
        if (!var.persist || var.access != CSchema::ACCESS_RW || s_NotInProfiles.count(var.table) != 0)
            continue;
        CParam instances = m_Engine.GetVarInstances(CDataEngine::DB_AUTH_USER, {varName}).Val().Get(varName);
        for (const auto& instance : instances.Keys())
            values[varName][instance] = CCsfProtocol::EncodeText(instances.Get(instance).ToString());
    }
    // MkDir logs a folder it cannot make; the write below then fails too.
    static_cast<void>(XP::CFs::MkDir(PROFILE_DIR));
    json profile = {{"name", name}, {"values", values}};
    if (!XP::CFs::WriteFile(FilePath(name), profile.dump(1) + "\n", 0600))
    {
        ProfileServiceLog().error("Create(): cannot write profile %s", name.c_str());
        return false;
    }
    // A row the engine refuses is logged there; the file is saved and listed at the next start.
    static_cast<void>(m_Engine.InsertRow("ProfileList", COid(".0"), RowOf(name),
                                         CParam::FromJsonValue(json{{"profilelistName", name}})));
    ProfileServiceLog().info("Create(): profile %s saved", name.c_str());
    return true;
}

bool CProfileService::Delete(const std::string& name)
{
    // A file that stays would come back as a listed profile at the next start: the row stays too.
    if (!XP::CFs::DelFile(FilePath(name)))
    {
        ProfileServiceLog().error("Delete(): profile %s could not be deleted", name.c_str());
        return false;
    }
    // Fails only for a profile that was not listed, which is gone now all the same.
    static_cast<void>(m_Engine.RemoveRow("ProfileList", COid(".0"), RowOf(name)));
    return true;
}

bool CProfileService::Apply(const std::string& name)
{
    // The state writes are status writes of this service's own group: a refusal is logged by the
    // engine and changes nothing here.
    static_cast<void>(m_Engine.UpdateVar("profileApplyProfileState", COid(".0"), "1"));
    std::string text;
    json profile;
    if (XP::CFs::ReadFile(FilePath(name), text))
        profile = json::parse(text, nullptr, false);
    if (!profile.is_object() || !profile.contains("values") || !profile["values"].is_object())
    {
        ProfileServiceLog().error("Apply(): profile %s is missing or unreadable", name.c_str());
        static_cast<void>(m_Engine.UpdateVar("profileApplyProfileState", COid(".0"), "3"));
        return false;
    }
    std::vector<COp> ops;
    for (const auto& [varName, instances] : profile["values"].items())
    {
        const CSchema::Var_t* var = m_Engine.Schema().FindVar(varName);
        if (var == nullptr || !instances.is_object() || s_NotInProfiles.count(var->table) != 0)
            continue;
        // Rows that no longer exist are left out rather than failing the whole profile.
        std::vector<COid> known = m_Engine.GetTableInstances(var->table);
        for (const auto& [instance, value] : instances.items())
        {
            std::string bytes;
            COid oid(instance);
            if (!value.is_string() || !CCsfProtocol::DecodeText(value.get<std::string>(), bytes) ||
                !oid.IsValid() || std::find(known.begin(), known.end(), oid) == known.end())
                continue;
            // A client write is heard even when it changes nothing, and owners act on it: a
            // value rewritten as it is would set off its rules again (a unit mode written anew
            // writes the mode's defaults over the profile's own values). Only changes go.
            if (m_Engine.GetVar(CDataEngine::DB_AUTH_USER, varName, oid, false).Val().ToString() == bytes)
                continue;
            ops.emplace_back(varName, oid, CParam(bytes));
        }
    }
    CRet ret = ops.empty() ? CRet(true) : m_Engine.ExecuteClientTxn(CDataEngine::DB_AUTH_USER, ops, true);
    if (!ret)
        ProfileServiceLog().error("Apply(): profile %s refused: %s", name.c_str(), ret.Message().c_str());
    static_cast<void>(m_Engine.UpdateVar("profileApplyProfileState", COid(".0"), ret ? "2" : "3"));
    return ret.Success();
}

void CProfileService::HandleEvent(const std::string& label, const COid& instance,
                                  const std::string& /*oldVal*/, const std::string& newVal,
                                  const CParam& /*param*/)
{
    if (label == "uploadProcessFile" && newVal == "1" && instance == m_UploadRow)
        m_UploadSchedule.AddEvent(XP::MakeFunctor(&CProfileService::ProcessUpload, this), 0);
}

void CProfileService::ProcessUpload()
{
    const COid& row = m_UploadRow;
    // A status the engine refuses is logged there; the uploader then sees no answer.
    auto status = [&](CCsfServer::FileStatus_e value) {
        static_cast<void>(
            m_Engine.UpdateVar("uploadFileStatus", row, std::to_string(static_cast<int>(value))));
    };
    std::string path =
        m_Engine.GetVar(CDataEngine::DB_AUTH_USER, "uploadFilePath", row, false).Val().ToString();
    std::string fileName =
        m_Engine.GetVar(CDataEngine::DB_AUTH_USER, "uploadFileName", row, false).Val().ToString();
    std::string text;
    uint64_t size = 0;
    if (path.empty() || !XP::CFs::FsNodeExists(path))
    {
        ProfileServiceLog().error("ProcessUpload(): no profile file at \"%s\"", path.c_str());
        status(CCsfServer::FILE_STATUS_NO_FILE);
        return;
    }
    const CUploadList::ReadUpload_e read = CUploadList::ReadUploadedFile(path, MAX_UPLOAD_BYTES, text, size);
    if (read != CUploadList::READ_OK)
    {
        // A regular upload is deleted as a read one is; anything else is not the daemon's to touch.
        if (CUploadList::IsUploadedFile(path))
            static_cast<void>(XP::CFs::DelFile(path));
        ProfileServiceLog().error("ProcessUpload(): \"%s\" refused: %s", path.c_str(),
                                  read == CUploadList::READ_TOO_LARGE ? "larger than a profile can be"
                                  : read == CUploadList::READ_FAILED  ? "unreadable"
                                                                      : "no regular file in the upload folder");
        status(CCsfServer::FILE_STATUS_INVALID);
        return;
    }
    // The upload is read: a copy DelFile cannot remove (and logs) is only a stale file.
    static_cast<void>(XP::CFs::DelFile(path));
    std::string name = XP::CFs::RemoveExtension(fileName);
    json profile = json::parse(text, nullptr, false);
    if (!IsProfileName(name) || !profile.is_object() || !profile.contains("values") ||
        !profile["values"].is_object())
    {
        ProfileServiceLog().error("ProcessUpload(): \"%s\" is not a profile", fileName.c_str());
        status(CCsfServer::FILE_STATUS_INVALID);
        return;
    }
    profile["name"] = name;
    // MkDir logs a folder it cannot make; the write below then fails too.
    static_cast<void>(XP::CFs::MkDir(PROFILE_DIR));
    if (!XP::CFs::WriteFile(FilePath(name), profile.dump(1) + "\n", 0600))
    {
        status(CCsfServer::FILE_STATUS_INVALID);
        return;
    }
    // A row the engine refuses is logged there; the file is listed at the next start. Listed
    // first: a client that sees the status finds the profile.
    static_cast<void>(m_Engine.InsertRow("ProfileList", COid(".0"), RowOf(name),
                                         CParam::FromJsonValue(json{{"profilelistName", name}})));
    status(CCsfServer::FILE_STATUS_TAKEN);
}

}  // namespace CSF
