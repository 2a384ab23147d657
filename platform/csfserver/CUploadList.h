#pragma once
// The "Upload" list. Each owner inserts its own row and watches uploadProcessFile. A client
// puts the file in the upload folder, writes its name to uploadFileName and sets
// uploadProcessFile to 1; the list then points uploadFilePath at the file. A name is a
// plain file name: no "..", no '/', no NUL, so a path never leaves the upload folder.

#include <string>

#include "csf/ICsfHandler.h"

namespace CSF
{

class CServerDataEngine;

class CUploadList : public ICsfHandler
{
public:
    static constexpr const char* UPLOAD_DIR = "/mnt/upload/";

    explicit CUploadList(CServerDataEngine& engine);
    ~CUploadList() override;
    CUploadList(const CUploadList&) = delete;
    CUploadList& operator=(const CUploadList&) = delete;

    void ExecuteOp(COpS& op, CTxnS& txn, CServerDataEngine& engine) override;

    static bool IsPlainFileName(const std::string& name);

private:
    CServerDataEngine& m_Engine;
};

}  // namespace CSF
