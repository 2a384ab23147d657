#pragma once
// The unit's EDID library: EDID files in four folders under "/srv/edid/" (default,
// pre-defined, copy, upload), one row of "EdidInfoList" per file with its summary, and the EDID
// programmed into the HDMI receiver chip (LT8668SX), which is what a source on the HDMI or
// USB-C input reads. Files arrive by upload (the "Edid" row of the framework's upload list),
// by download (edidRemoteFtpPath), from the NMOS node (ApplyEdid) and from the display on the
// HDMI output (copied on every hdmioutputHpdFlag "1"). A failed programming, or deleting the
// applied upload, falls back to the default EDID. It owns the group "Edid" and the list
// "EdidInfoList" at its instance (".1").
//
// Row OID of a file: instance, folder number (EdidGroup_e), Str2Oid(name, false). A name becomes
// a file through NormalizeFilename(path, "c") in every step, so a name with spaces or brackets
// lists, applies, saves and deletes the same file.
//
// What never happens: a downloaded or handed-over name leaves its folder (empty, ".", "..",
// dotted or slashed names are refused); a symbolic link is moved or deleted in place of an
// upload; a URL other than http://, https://, ftp:// is fetched; wget sees a URL as an option.
//
// By unit mode, read once at construction: the row operations (edidApplyEdid, edidDeleteEdid)
// and the listing at start exist only on a transmitter; downloads, uploads, ApplyEdid, the
// default restore and the display copy work in both modes.
//
// Threads: ExecuteOp, HandleEvent and upload processing on the engine's delivery thread; apply,
// delete, restore and the display copy on the schedule's thread; ApplyEdid on the NMOS node's
// thread; downloads on the download thread and detached workers. m_ActionMutex serialises every
// chip programming and every change of the copy and upload folders; m_DownloadMutex guards the
// download queue and the worker count. The destructor waits for running workers (each ends
// within wget's 10 s time-out).
//
// Errors: every failure is one log line and, for client actions, edidHandleEventState 2 or an
// uploadFileStatus; nothing throws.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "csf/CDbThread.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/UnitTypes.h"
#include "xp/CFunctor.h"
#include "xp/CSlice.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace XP
{
class CSchedule;
}
namespace log4cpp
{
class Category;
}
class Lt8668sxControlHal;
class Lt9611uxcControlHal;

class EdidController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // The six summary texts of one EDID.
    struct EdidInfo_t
    {
        std::string manufacturerName;
        std::string productCode;
        std::string videoFormat;
        std::string audioInfo;
        std::string productName;
        std::string hdrSupport;
    };

    enum EdidGroup_e : uint32_t
    {
        EDID_GROUP_DEFAULT = 0,
        EDID_GROUP_PRE_DEFINED = 1,
        EDID_GROUP_COPY = 2,
        EDID_GROUP_UPLOAD = 3,
    };

    enum EdidHandleEventState_e : uint32_t
    {
        EDID_STATE_BUSY = 1,
        EDID_STATE_FAILED = 2,
        EDID_STATE_DONE = 3,
    };

    // CTA-861 audio format codes of a Short Audio Descriptor; 0 and 15 have no name.
    enum AudioFormatDescriptor_e : uint32_t
    {
        AUDIO_FORMAT_LPCM = 1,
        AUDIO_FORMAT_AC3 = 2,
        AUDIO_FORMAT_MPEG1 = 3,
        AUDIO_FORMAT_MP3 = 4,
        AUDIO_FORMAT_MPEG2 = 5,
        AUDIO_FORMAT_AAC = 6,
        AUDIO_FORMAT_DTS = 7,
        AUDIO_FORMAT_ATRAC = 8,
        AUDIO_FORMAT_ONE_BIT = 9,
        AUDIO_FORMAT_EAC3 = 10,
        AUDIO_FORMAT_DTS_HD = 11,
        AUDIO_FORMAT_MAT = 12,
        AUDIO_FORMAT_DST = 13,
        AUDIO_FORMAT_WMA_PRO = 14,
    };

    // One pending download: all alternatives of a request share `done`, set by the first
    // that succeeds.
    struct FtpThreadArgs
    {
        std::string url;
        std::string localPath;  // where the winner's file goes
        std::string tempPath;   // this alternative's own file until then
        std::string fileName;
        std::shared_ptr<int> done;
    };

    // Registers, creates its tables, subscribes, inserts the upload row, lists the folders and
    // posts the start-up apply or restore. A refused table or subscription is logged by the
    // engine; the library runs on without it.
    EdidController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                   Lt8668sxControlHal& receiverChip, Lt9611uxcControlHal& transmitterChip);
    ~EdidController() override;

    // --- Pure checks and summary of an EDID image (128 or 256 bytes). They read only their
    // argument and never past its end; the single-field getters expect a valid size. The
    // validity checks are Cmf::EdidImage's, under the names the library has always used.
    static bool IsBlockSizeValid(unsigned long size);
    static bool IsHeaderValid(const XP::CSlice<unsigned char>& image);
    static bool IsExtenstionFlagValid(const XP::CSlice<unsigned char>& image);
    // Checksum of the block whose checksum byte is at end - 1, over first .. end - 2.
    static unsigned char CalculateCheckSum(const XP::CSlice<unsigned char>& image, unsigned long first,
                                           unsigned long end);
    static bool IsCheckSumValid(const XP::CSlice<unsigned char>& image);
    static std::string GetManufacturerName(const XP::CSlice<unsigned char>& image);
    static std::string GetProductCode(const XP::CSlice<unsigned char>& image);
    static std::string GetProductName(const XP::CSlice<unsigned char>& image);
    static std::string GetNativeFormat(const XP::CSlice<unsigned char>& image);
    static std::string GetAudioInfo(const XP::CSlice<unsigned char>& image);
    static std::string GetHdrSupport(const XP::CSlice<unsigned char>& image);
    static EdidInfo_t GetInfoFromEdid(const XP::CSlice<unsigned char>& image);
    // Header, extension count and checksums, in that order.
    static bool IsEdidValid(const XP::CSlice<unsigned char>& image);
    // "x.bin": true; "x.BIN", "x.bin.bak", "x", "x.": false.
    static bool IsFileExtensionBin(const std::string& name);

    // Engine entry points.
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // The library's actions, normally posted on the schedule.
    void HandleApplyEdid(CSF::COid row);
    void HandleDeleteEdid(CSF::COid row);
    void RestoreDefaultEdid();
    void UpdateDownStreamEdid();

    // Stores the EDID file at `path` in the copy folder and programs it; true when the chip
    // took it. Called on the NMOS node's thread.
    [[nodiscard]] bool ApplyEdid(const std::string& path);

    // The row OID of a folder and name.
    CSF::COid RowOid(EdidGroup_e group, const std::string& name) const;

private:
    friend class EdidBenchPeer;  // lists the folders in the benchmark

    using Operation_t = XP::CFunctor<void(CSF::COid)>;

    void HandleRemoteEdid(const CSF::COpS& op);
    // The download thread's body: one request each call; false once the controller stops.
    bool ApplyRemoteEdidThreadFunc();
    // Parses a location and starts one worker per alternative.
    void FetchRemoteEdid(const std::string& location);
    [[nodiscard]] bool StartWorker();
    static void* GetFtpFileThread(void* controller);
    void RunDownload();

    void CheckFile(bool remote);
    [[nodiscard]] bool ValidateEdidFile(const std::string& path, const std::string& name, bool remote);
    void SaveEdidFile(const XP::CSlice<unsigned char>& image, const std::string& name);

    void AddEdid(EdidGroup_e group, const std::string& name, const EdidInfo_t& info);
    void RemoveEdid(EdidGroup_e group, const std::string& name);
    void InitializeEdidList();
    void CleanCopyEdidPath();
    void ProcessEdidFile(const std::string& folder, const std::function<void(const std::string&)>& f);

    // Re-applies the last applied EDID when the chip holds another, or programs the default
    // when none was applied.
    void ApplyAtStart();
    // The bodies of the actions, with m_ActionMutex held.
    void ApplyRow(const CSF::COid& row);
    void RestoreDefault();

    std::string GetText(const std::string& name, const CSF::COid& instance) const;
    void SetState(EdidHandleEventState_e state);
    static std::string FilePath(EdidGroup_e group, const std::string& name);

    static const std::map<AudioFormatDescriptor_e, std::string>& AudioFormatNames();

    std::map<std::string, Operation_t> m_Operations;  // set in the constructor, then read-only
    log4cpp::Category& m_Log;
    const CSF::COid m_Instance;
    const CSF::COid m_UploadRow;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    Lt8668sxControlHal& m_ReceiverChip;
    Lt9611uxcControlHal& m_TransmitterChip;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;

    // Guarded by m_ActionMutex.
    std::mutex m_ActionMutex;
    XP::CSlice<unsigned char> m_DownstreamEdid;
    std::string m_DownstreamName;

    // Guarded by m_DownloadMutex; m_DownloadCv tells of a new request, the stop and a worker's end.
    std::mutex m_DownloadMutex;
    std::condition_variable m_DownloadCv;
    std::deque<std::string> m_RemoteLocations;
    std::deque<FtpThreadArgs> m_FtpQueue;
    unsigned m_Workers = 0;
    bool m_Stopping = false;

    // Last: it runs ApplyRemoteEdidThreadFunc, which uses the members above.
    CSF::CDbThread m_DownloadThread;
};
