#pragma once
// The "Upload" list. Each owner inserts its own row and watches uploadProcessFile. A client
// puts the file in the upload folder, writes its name to uploadFileName and sets
// uploadProcessFile to 1; the list then points uploadFilePath at the file. A name is a
// plain file name: no "..", no '/', no NUL, so a path never leaves the upload folder.

#include <cstddef>
#include <cstdint>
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
    // True when path (a unit path) names a regular file, not a symbolic link, whose canonical
    // path lies inside the upload folder, whoever wrote uploadFilePath: the only thing an owner
    // may read, store or delete for an upload. Logs nothing.
    [[nodiscard]] static bool IsUploadedFile(const std::string& path);
    enum ReadUpload_e
    {
        READ_OK,
        READ_NOT_UPLOADED,  // no uploaded file (IsUploadedFile), or no regular file when opened
        READ_FAILED,        // it could not be read
        READ_TOO_LARGE,     // more than maxBytes (size says how many, as far as they were seen)
    };
    // The whole content of an uploaded file (IsUploadedFile). The open never waits and takes
    // only what is a regular file when opened (XP::CFile::OpenPlainFileToRead), so a link, a
    // named pipe or a folder put there after the check is refused rather than read or waited
    // on; a file over maxBytes is refused before anything is read. data is empty unless
    // READ_OK. Logs nothing but the refused open's one line.
    [[nodiscard]] static ReadUpload_e ReadUploadedFile(const std::string& path, size_t maxBytes,
                                                       std::string& data, uint64_t& size);

private:
    CServerDataEngine& m_Engine;
};

}  // namespace CSF
