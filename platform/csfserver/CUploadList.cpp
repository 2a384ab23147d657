#include "csfserver/CUploadList.h"

#include "csf/CConcreteValidatorCreator.h"
#include "csf/CServerDataEngine.h"
#include "csf/CValidator.h"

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
