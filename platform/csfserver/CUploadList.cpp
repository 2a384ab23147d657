#include "csfserver/CUploadList.h"

#include <filesystem>
#include <utility>

#include "csf/CConcreteValidatorCreator.h"
#include "csf/CServerDataEngine.h"
#include "csf/CValidator.h"
#include "xp/CFile.h"
#include "xp/CFs.h"
#include "xp/CRootDir.h"

namespace CSF
{

namespace
{

class CUploadFileNameValidator : public CValidator
{
public:
    CRet ValidateOp(COpS& op, CTxnS&, const CParam&, const CDataEngine&) const override
    {
        std::string name = op.Value().ToString();
        if (name.empty() || CUploadList::IsPlainFileName(name))
            return CRet(true);
        return CRet::Failure("upload file name \"" + name +
                             "\" must be a plain file name (no '/', no \"..\")");
    }
};

const CConcreteValidatorCreator<CUploadFileNameValidator> s_UploadFileName("csf.uploadFileName");

}  // namespace

CUploadList::CUploadList(CServerDataEngine& engine) : m_Engine(engine)
{
    // The engine logs a schema without the table; the service then has nothing to serve.
    static_cast<void>(m_Engine.CreateList("Upload", COid(".0"), this));
}

CUploadList::~CUploadList()
{
    m_Engine.ForgetHandler(this);
}

bool CUploadList::IsPlainFileName(const std::string& name)
{
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name.find("..") == std::string::npos;
}

bool CUploadList::IsUploadedFile(const std::string& path)
{
    std::string host;
    std::string folder;
    if (path.empty() || !XP::CFs::IsPlainFile(path) || !XP::CRootDir::Resolve(path, host) ||
        !XP::CRootDir::Resolve(UPLOAD_DIR, folder))
    {
        return false;
    }
    // Links in the folders on the way count as what they name.
    std::error_code error;
    const std::filesystem::path file = std::filesystem::canonical(host, error);
    if (error)
    {
        return false;
    }
    const std::filesystem::path uploads = std::filesystem::canonical(folder, error);
    if (error)
    {
        return false;
    }
    const std::string inside = uploads.string() + "/";
    return file.string().compare(0, inside.size(), inside) == 0;
}

CUploadList::ReadUpload_e CUploadList::ReadUploadedFile(const std::string& path, size_t maxBytes,
                                                       std::string& data, uint64_t& size)
{
    data.clear();
    size = 0;
    XP::CFile file;
    if (!IsUploadedFile(path) || !file.OpenPlainFileToRead(path))
    {
        return READ_NOT_UPLOADED;
    }
    const int64_t fileSize = file.GetSize();
    if (fileSize < 0)
    {
        return READ_FAILED;
    }
    size = static_cast<uint64_t>(fileSize);
    if (size > maxBytes)
    {
        return READ_TOO_LARGE;
    }
    // Read to its end: a file that grew after the size was taken shows past maxBytes.
    std::string content;
    char buffer[16384];
    while (content.size() <= maxBytes)
    {
        const ssize_t got = file.Read(buffer, sizeof(buffer));
        if (got < 0)
        {
            return READ_FAILED;
        }
        if (got == 0)
        {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    size = content.size();
    if (content.size() > maxBytes)
    {
        return READ_TOO_LARGE;
    }
    data = std::move(content);
    return READ_OK;
}

void CUploadList::ExecuteOp(COpS& op, CTxnS& /*txn*/, CServerDataEngine& engine)
{
    op.MarkExecuted(true);
    if (op.Label() != "uploadFileName")
        return;
    std::string name = op.Value().ToString();
    // The validator refused anything else; an owner's own status write is not validated.
    // A write the engine refuses is logged there; the owner then finds no path.
    static_cast<void>(
        engine.UpdateVar("uploadFilePath", op.Instance(), IsPlainFileName(name) ? UPLOAD_DIR + name : ""));
}

}  // namespace CSF
