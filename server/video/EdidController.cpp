/*
 * Keeps a library of EDID images, as files in four folders and as rows of an engine table, and
 * writes a chosen one to the receiver chip. New images come from uploads, wget downloads, the
 * downstream display and ApplyEdid; they are validated, summarised by the parser functions at the
 * top and then stored. Operations and hot-plug notices are handled on the schedule, downloads on
 * threads of their own. m_ActionMutex serialises the actions, and m_DownloadMutex guards the
 * queues, the worker count and the stop flag. The applied row is kept in edidLastAppliedEdid,
 * which start-up, clean-up and deletion consult; when an apply fails, the default image is
 * restored.
 */
#include "video/EdidController.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <log4cpp/Category.hh>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "cmf/EdidImage.h"
#include "csf/CEngineAttach.h"
#include "csf/COpS.h"
#include "csf/CParam.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/Lt8668sxControlHal.h"
#include "drivers/Lt9611uxcControlHal.h"
#include "server/CommonInterface.h"
#include "server/RemoteLocation.h"
#include "server/XpThreadPriorityWrapper.h"
#include "xp/CCommandRunner.h"
#include "xp/CDirectory.h"
#include "xp/CFs.h"
#include "xp/CRootDir.h"
#include "xp/CSchedule.h"
#include "xp/CThread.h"
// ---- EDID image checks and summary ---------------------------------------------------------

namespace
{
constexpr size_t kBlockSize = Cmf::EdidImage::BLOCK_SIZE;
constexpr size_t kImageSize = Cmf::EdidImage::MAX_SIZE;
constexpr size_t kExtensionCountAt = 126;
// Four descriptors of 18 bytes each, back to back: the last one ends at byte 125, just before the
// extension count.
constexpr size_t kDescriptorAt[] = {54, 72, 90, 108};
// This offset and the next two are counted from the start of the image but lie in the extension
// block: 130, 131 and 132 are its bytes 2, 3 and 4.
constexpr size_t kDtdOffsetAt = 130;
constexpr size_t kExtensionFlagsAt = 131;
constexpr size_t kDataBlocksAt = 132;
const std::string kAbsent = "--";

log4cpp::Category& ParserLog()
{
    return log4cpp::Category::getInstance("qvl.edidController");
}

// Uses the low eight bits only and keeps the leading zero: 0x0A gives "0A".
std::string Hex2(unsigned value)
{
    static const char kDigits[] = "0123456789ABCDEF";
    return {kDigits[(value >> 4) & 0x0F], kDigits[value & 0x0F]};
}

// Visits the CTA data blocks of the extension: tag (bits 7-5) and the offset of the block's
// header. Stops at the end of the collection that byte 130 announces, and never past the image
// whatever that byte claims; the visitor returns false to stop.
template <typename Visitor>
void WalkDataBlocks(const XP::CSlice<unsigned char>& image, Visitor visit)
{
    // The announced offset is relative to the extension block: 30 in byte 130 ends the walk at
    // 158, 0 ends it at 128 so that no block is visited, and 255 would give 383, which is cut to
    // the image length. The image must reach at least to byte 130.
    const size_t end = std::min<size_t>(kBlockSize + image[kDtdOffsetAt], image.GetLength());
    for (size_t at = kDataBlocksAt; at < end;)
    {
        // One header byte holds both values: 0x23 is tag 1 with 3 bytes of payload, so the next
        // header is 4 bytes on. A block of length 0 still advances by one, so the loop ends. A
        // header can be the last byte of the image, so visitors check at + 1 before they read the
        // payload.
        const unsigned tag = image[at] >> 5;
        const size_t length = image[at] & 0x1F;
        if (!visit(tag, at, length))
        {
            return;
        }
        at += length + 1;
    }
}
}  // namespace

const std::map<EdidController::AudioFormatDescriptor_e, std::string>& EdidController::AudioFormatNames()
{
    // Built on the first call and returned by reference, so that a find() and an end() from two
    // separate calls belong to the same map, as GetAudioInfo needs.
    static const std::map<AudioFormatDescriptor_e, std::string> kNames = {
        {AUDIO_FORMAT_LPCM, "LPCM"},
        {AUDIO_FORMAT_AC3, "AC3"},
        {AUDIO_FORMAT_MPEG1, "MPEG1"},
        {AUDIO_FORMAT_MP3, "MP3"},
        {AUDIO_FORMAT_MPEG2, "MPEG2"},
        {AUDIO_FORMAT_AAC, "AAC"},
        {AUDIO_FORMAT_DTS, "DTS"},
        {AUDIO_FORMAT_ATRAC, "ATRAC"},
        {AUDIO_FORMAT_ONE_BIT, "ONE-BIT-AUDIO"},
        {AUDIO_FORMAT_EAC3, "EAC3"},
        {AUDIO_FORMAT_DTS_HD, "DTS-HD"},
        {AUDIO_FORMAT_MAT, "MAT"},
        {AUDIO_FORMAT_DST, "DST"},
        {AUDIO_FORMAT_WMA_PRO, "WMA-PRO"},
    };
    return kNames;
}

// The checks live in the platform layer, which the NMOS node shares.
bool EdidController::IsBlockSizeValid(unsigned long size)
{
    return Cmf::EdidImage::IsBlockSizeValid(size);
}

bool EdidController::IsHeaderValid(const XP::CSlice<unsigned char>& image)
{
    return Cmf::EdidImage::IsHeaderValid(image);
}

bool EdidController::IsExtenstionFlagValid(const XP::CSlice<unsigned char>& image)
{
    return Cmf::EdidImage::IsExtensionCountValid(image);
}

unsigned char EdidController::CalculateCheckSum(const XP::CSlice<unsigned char>& image, unsigned long first,
                                                unsigned long end)
{
    return Cmf::EdidImage::CalculateCheckSum(image, first, end);
}

bool EdidController::IsCheckSumValid(const XP::CSlice<unsigned char>& image)
{
    return Cmf::EdidImage::IsCheckSumValid(image);
}

// Unpacks three 5-bit letters, where 1 stands for 'A', from two bytes with the high byte first.
// Bytes 0x04 0x43 give 1, 2 and 3, hence "ABC"; the middle letter takes two bits from the first
// byte and three from the second. Values above 26 or 0 come out as other characters, 0 as '@'.
std::string EdidController::GetManufacturerName(const XP::CSlice<unsigned char>& image)
{
    const unsigned b8 = image[8];
    const unsigned b9 = image[9];
    return {static_cast<char>(((b8 >> 2) & 0x1F) + 0x40),
            static_cast<char>(((b8 & 0x03) << 3) + (b9 >> 5) + 0x40), static_cast<char>((b9 & 0x1F) + 0x40)};
}

// The code is stored low byte first, so the bytes are swapped for display: 0x34 at 10 and 0x12 at
// 11 give "1234".
std::string EdidController::GetProductCode(const XP::CSlice<unsigned char>& image)
{
    return Hex2(image[11]) + Hex2(image[10]);
}

std::string EdidController::GetProductName(const XP::CSlice<unsigned char>& image)
{
    for (const size_t at : kDescriptorAt)
    {
        const unsigned char* d = image.GetData() + at;
        // The zeros mark a descriptor that is not a timing, and 0xFC marks it as the display's
        // name.
        if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[4] == 0 && d[3] == 0xFC)
        {
            std::string text(reinterpret_cast<const char*>(d + 5), 13);
            // A short name ends with a line feed and is padded to 13 bytes, so the text is cut
            // there. A name that fills all 13 bytes has no line feed and is kept whole.
            const size_t lineFeed = text.rfind('\n');
            return lineFeed == std::string::npos ? text : text.substr(0, lineFeed);
        }
    }
    return kAbsent;
}

// Formats the first detailed timing found among the four descriptors, or gives "--" when there is
// none. A clock of 14850 (in units of 10 kHz) with totals of 1920 + 280 and 1080 + 45 gives
// 148500000 / 2200 / 1125 = 60, shown as "1920x1080p 60Hz".
std::string EdidController::GetNativeFormat(const XP::CSlice<unsigned char>& image)
{
    for (const size_t at : kDescriptorAt)
    {
        const unsigned char* d = image.GetData() + at;
        // Three leading zero bytes mean that the descriptor holds no timing but, for example, the
        // display's name.
        if (d[0] == 0 && d[1] == 0 && d[2] == 0)
        {
            continue;
        }
        const unsigned clock = d[0] + (d[1] << 8);
        // Each 12-bit size has its low byte alone and its high four bits in a byte shared with the
        // blanking value. With d[2] = 0x80, d[3] = 0x18 and d[4] = 0x71, active is 0x780 = 1920
        // and blanking is 0x118 = 280.
        const unsigned hActive = d[2] + ((d[4] >> 4) << 8);
        const unsigned hBlank = d[3] + ((d[4] & 0x0F) << 8);
        const unsigned vActive = d[5] + ((d[7] >> 4) << 8);
        const unsigned vBlank = d[6] + ((d[7] & 0x0F) << 8);
        const char scan = (d[17] & 0x80) != 0 ? 'i' : 'p';
        // A zero total has no rate, so the descriptor says nothing sound about the format.
        if (hActive + hBlank == 0 || vActive + vBlank == 0)
        {
            return kAbsent;
        }
        const double hz = clock * 10000.0 / (hActive + hBlank) / (vActive + vBlank);
        // Rounded to the nearest whole rate, so 59.94 is shown as 60.
        const auto rate = static_cast<uint8_t>(static_cast<unsigned long>(std::llround(hz)));
        return std::to_string(hActive) + "x" + std::to_string(vActive) + scan + " " + std::to_string(rate) +
               "Hz";
    }
    return kAbsent;
}

// Describes the first audio descriptor of the first audio data block. Without one it falls back on
// the basic-audio bit of the extension, which stands for two-channel LPCM.
std::string EdidController::GetAudioInfo(const XP::CSlice<unsigned char>& image)
{
    if (image.GetLength() != kImageSize)
    {
        return kAbsent;
    }
    std::string text;
    WalkDataBlocks(image,
                   [&](unsigned tag, size_t at, size_t length)
                   {
                       if (tag != 1)
                       {
                           // True goes on to the next block; the false at the end of the visitor
                           // stops the walk at the first audio block, even an empty one.
                           return true;
                       }
                       if (length != 0 && at + 1 < image.GetLength())
                       {
                           const unsigned sad = image[at + 1];
                           // Bits 6-3 are the format code and bits 2-0 the channel count less one:
                           // 0x09 is format 1 with 2 channels.
                           const auto code = static_cast<AudioFormatDescriptor_e>((sad >> 3) & 0x0F);
                           const auto name = AudioFormatNames().find(code);
                           text = (name != AudioFormatNames().end() ? name->second : std::string("Unknown")) +
                                  " " + std::to_string((sad & 0x07) + 1) + "ch";
                       }
                       return false;
                   });
    if (!text.empty())
    {
        return text;
    }
    return (image[kExtensionFlagsAt] & 0x40) != 0 ? "LPCM 2ch" : kAbsent;
}

std::string EdidController::GetHdrSupport(const XP::CSlice<unsigned char>& image)
{
    bool hdr = false;
    if (image.GetLength() == kImageSize)
    {
        WalkDataBlocks(
            image,
            [&](unsigned tag, size_t at, size_t /*length*/)
            {
                // Tag 7 means that the real tag is in the byte after the header; 6 and 7 there are
                // the static and dynamic HDR metadata blocks.
                if (tag == 7 && at + 1 < image.GetLength() && (image[at + 1] == 6 || image[at + 1] == 7))
                {
                    hdr = true;
                    return false;
                }
                return true;
            });
    }
    return hdr ? "HDR" : "Non-HDR";
}

// Builds the summary that a library row shows. Only the size is checked here, not the header or
// the checksum, so an image that IsEdidValid would refuse can still be summarised.
EdidController::EdidInfo_t EdidController::GetInfoFromEdid(const XP::CSlice<unsigned char>& image)
{
    if (!IsBlockSizeValid(image.GetLength()))
    {
        ParserLog().error("%s() Edid block size invalid, cannot parse it", "GetInfoFromEdid");
        return {kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent};
    }
    // The values are positional and must follow the field order of EdidInfo_t. Audio and HDR start
    // with what an image without an extension shows and are replaced below.
    EdidInfo_t info{GetManufacturerName(image), GetProductCode(image),
                    GetNativeFormat(image),     kAbsent,
                    GetProductName(image),      "Non-HDR"};
    // A 128-byte image claiming an extension (only ever summarised unchecked) has none to read.
    if (image[kExtensionCountAt] != 0 && image.GetLength() == kImageSize)
    {
        info.audioInfo = GetAudioInfo(image);
        info.hdrSupport = GetHdrSupport(image);
    }
    return info;
}

// ---- The library -----------------------------------------------------------------------------

namespace
{
const char* const GROUP = "Edid";
const char* const LIST = "EdidInfoList";
const char* const UPLOAD_LIST = "Upload";
const CSF::COid UPLOAD_LIST_INSTANCE(".0");
const CSF::COid HDMI_OUTPUT(".1");
const char* const LAST_APPLIED = "edidLastAppliedEdid";
const char* const FILE_NAME = "edidinfolistFileName";
const std::string EXTENSION = ".bin";
// The trailing slash matters: file names are appended directly, and ValidateEdidFile cuts off
// exactly this length to get the name back.
const std::string DOWNLOAD_FOLDER = "/mnt/upload/";
const std::string DEFAULT_NAME = "default";
// Indexed by EdidGroup_e in FilePath and the folder scans, so the order must be that of the
// enumerators.
const std::array<std::string, 4> FOLDERS = {"/srv/edid/default/", "/srv/edid/pre-defined/", "/srv/edid/copy/",
                                            "/srv/edid/upload/"};
// Whole files are read; an EDID is 256 bytes, so anything near this is not one.
constexpr size_t MAX_FILE_SIZE = 64 * 1024;
// wget's own limits (-t 1 -T 10) end a stalled transfer; this bounds a trickling one.
constexpr unsigned DOWNLOAD_LIMIT_MS = 30000;

XP::CSlice<unsigned char> ToImage(const std::string& data)
{
    return XP::CSlice<unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string Normalized(const std::string& path)
{
    return XP::CFs::NormalizeFilename(path, "c");
}

// A name taken from outside and joined into a path: it must name a file in that folder.
bool IsSafeName(const std::string& name)
{
    // Refusing a leading dot covers "." and ".." as well as hidden files such as the downloads'
    // temporary ones; refusing '/' keeps a name from reaching another folder.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}
}  // namespace

EdidController::EdidController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                               Lt8668sxControlHal& receiverChip, Lt9611uxcControlHal& transmitterChip)
    : CSF::IManagedEventSink("EdidController"),
      m_Log(log4cpp::Category::getInstance("qvl.edidController")),
      m_Instance(instance),
      m_UploadRow(CSF::COid::Str2Oid("Edid", false)),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_ReceiverChip(receiverChip),
      m_TransmitterChip(transmitterChip),
      m_DownloadThread(server.GetDataEngine(),
                       XP::CThread::Body_t([this] { return ApplyRemoteEdidThreadFunc(); }),
                       XP::CThread::GetValidPriority(2, XP::CThread::POLICY_FIFO), "QVL-EdidDownload")
{
    m_Log.debug("EdidController(): instance %s", m_Instance.ToString().c_str());
    // Read before anything else, because both the set of operations and InitializeEdidList depend
    // on it.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    // In another unit mode the map stays empty, and ExecuteOp then logs an apply or delete request
    // as having no handler.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        m_Operations = {
            {"edidApplyEdid", Operation_t([this](CSF::COid row) { HandleApplyEdid(std::move(row)); })},
            {"edidDeleteEdid", Operation_t([this](CSF::COid row) { HandleDeleteEdid(std::move(row)); })},
        };
    }
    // A refused registration, table or subscription is logged by the engine; the library runs
    // on without it.
    static_cast<void>(server.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup(GROUP, m_Instance, this));
    // The table has to exist before InitializeEdidList fills it at the end of the constructor.
    static_cast<void>(m_Engine.CreateList(LIST, m_Instance, this));
    static_cast<void>(m_Engine.SubscribeVar("hdmioutputHpdFlag", this, HDMI_OUTPUT.ToString()));
    static_cast<void>(m_Engine.InsertRow(UPLOAD_LIST, UPLOAD_LIST_INSTANCE, m_UploadRow));
    static_cast<void>(m_Engine.SubscribeVar("uploadProcessFile", this, m_UploadRow.ToString()));

    InitializeEdidList();

    // The chip is read on the schedule, where slow work belongs, like what it decides.
    m_Schedule.AddEvent(XP::CSchedule::Functor_t([this] { ApplyAtStart(); }), 0);
}

// Brings the chip in line with the recorded choice. With nothing recorded, the default is written.
// Otherwise the chip is rewritten only when its product code differs from that of the recorded
// row, for example "1234" in the chip and "AB12" in the row. An empty stored code gives nothing to
// compare, so the chip is left as it is. The mutex is not taken here, as both functions that write
// the chip take it themselves.
void EdidController::ApplyAtStart()
{
    const std::string lastApplied = GetText(LAST_APPLIED, m_Instance);
    if (lastApplied.empty())
    {
        RestoreDefaultEdid();
        return;
    }
    const CSF::COid row(lastApplied);
    const std::string chipCode = GetProductCode(m_ReceiverChip.ReadEdid());
    const std::string storedCode = GetText("edidinfolistProductCode", row);
    if (!storedCode.empty() && storedCode != chipCode)
    {
        m_Log.debug("Edid changed, reapply");
        HandleApplyEdid(row);
    }
}

// Stops the sources of work before waiting for what is running: first the notices, then the
// download thread, which is the one that starts workers, and last the workers themselves.
EdidController::~EdidController()
{
    m_Log.debug("~EdidController()");
    static_cast<void>(m_Engine.UnsubscribeVar("hdmioutputHpdFlag", this, HDMI_OUTPUT.ToString()));
    static_cast<void>(m_Engine.UnsubscribeVar("uploadProcessFile", this, m_UploadRow.ToString()));
    // The engine's delivery thread may be about to call this controller's transaction-done
    // handler: once forgotten, no call starts and one under way has ended.
    m_Engine.ForgetHandler(this);
    {
        // The flag is set under the mutex, so the download thread cannot miss it between testing
        // its wait condition and going to sleep.
        const std::lock_guard<std::mutex> lock(m_DownloadMutex);
        m_Stopping = true;
        m_DownloadCv.notify_all();
    }
    m_DownloadThread.Cancel();
    // Workers hold `this`; each ends within wget's time-out and the runner's limit.
    std::unique_lock<std::mutex> lock(m_DownloadMutex);
    m_DownloadCv.wait(lock, [this] { return m_Workers == 0; });
}

bool EdidController::IsEdidValid(const XP::CSlice<unsigned char>& image)
{
    return Cmf::EdidImage::IsValid(image);
}

// Looks at the last dot only and is case-sensitive: "a.bin" passes, while "a.BIN", "a.bin.txt" and
// "a." do not.
bool EdidController::IsFileExtensionBin(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && dot + 1 < name.size() &&
           name.compare(dot, std::string::npos, EXTENSION) == 0;
}

// Component 0 of a row OID is the instance, component 1 the folder, and the rest are the bytes of
// the name: instance .1, group 2 and "AB" make .1.2.65.66. The code that reads row[1], and
// NameOfRow, rely on this layout.
CSF::COid EdidController::RowOid(EdidGroup_e group, const std::string& name) const
{
    return CSF::COid(m_Instance.ToString() + "." + std::to_string(group) + CSF::COid::Str2Oid(name, false));
}

// The file carries the normalised form of the name, which may differ from the name in the row.
// Code that matches a row with a file therefore compares the path built here.
std::string EdidController::FilePath(EdidGroup_e group, const std::string& name)
{
    return Normalized(FOLDERS[group] + name + EXTENSION);
}

std::string EdidController::GetText(const std::string& name, const CSF::COid& instance) const
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString();
}

// Publishes the progress of an action to clients. Once EDID_STATE_BUSY is set, every path has to
// end in DONE or FAILED, or a waiting client would never be released.
void EdidController::SetState(EdidHandleEventState_e state)
{
    static_cast<void>(m_Engine.UpdateVar("edidHandleEventState", m_Instance, std::to_string(state)));
}

// --- Rows and folders ---

void EdidController::AddEdid(EdidGroup_e group, const std::string& name, const EdidInfo_t& info)
{
    CSF::CParam values;
    values.Set(FILE_NAME, CSF::CParam(name));
    values.Set("edidinfolistVideoFormat", CSF::CParam(info.videoFormat));
    values.Set("edidinfolistManufacturerName", CSF::CParam(info.manufacturerName));
    values.Set("edidinfolistProductCode", CSF::CParam(info.productCode));
    values.Set("edidinfolistProductName", CSF::CParam(info.productName));
    values.Set("edidinfolistAudioInfo", CSF::CParam(info.audioInfo));
    values.Set("edidinfolistHdrSupport", CSF::CParam(info.hdrSupport));
    // The OID follows from group and name, so adding the same name to a group again addresses the
    // same row.
    const CSF::COid row = RowOid(group, name);
    if (!m_Engine.InsertRow(LIST, m_Instance, row, values))
    {
        m_Log.error("AddEdid(): row %s of \"%s\" refused", row.ToString().c_str(), name.c_str());
    }
}

// Takes away the row only; the file is left to the caller.
void EdidController::RemoveEdid(EdidGroup_e group, const std::string& name)
{
    static_cast<void>(m_Engine.RemoveRow(LIST, m_Instance, RowOid(group, name)));
}

// Calls f with the name, less its extension, of each ".bin" entry. A folder that cannot be opened
// is logged and treated as having none. f may delete the file it is told about, as
// CleanCopyEdidPath does.
void EdidController::ProcessEdidFile(const std::string& folder,
                                     const std::function<void(const std::string&)>& f)
{
    XP::CDirectory directory;
    if (!directory.Open(folder))
    {
        m_Log.error("%s Could not open edid directory: %s", "ProcessEdidFile", folder.c_str());
        return;
    }
    for (std::string entry = directory.GetNextFile(); !entry.empty(); entry = directory.GetNextEntry())
    {
        if (IsFileExtensionBin(entry))
        {
            f(XP::CFs::RemoveExtension(entry));
        }
    }
    directory.Close();
}

// The name whose Str2Oid makes the components after the folder of a row OID; "" when they are
// not bytes.
static std::string NameOfRow(const CSF::COid& row)
{
    std::string name;
    // Components 0 and 1 are the instance and the folder; a shorter OID gives an empty name.
    for (size_t i = 2; i < row.Size(); ++i)
    {
        if (row[i] > 0xFF)
        {
            return "";
        }
        name.push_back(static_cast<char>(row[i]));
    }
    return name;
}

// Empties the folder of copies except for the one that is applied, which a later start may have to
// write to the chip again.
void EdidController::CleanCopyEdidPath()
{
    const CSF::COid lastApplied(GetText(LAST_APPLIED, m_Instance));
    // More than two components are needed for the OID to hold a name at all. When the applied row
    // is not a copy, the empty string matches no path and every copy is deleted.
    const std::string kept = lastApplied.Size() > 2 && lastApplied[1] == EDID_GROUP_COPY
                                 ? FilePath(EDID_GROUP_COPY, NameOfRow(lastApplied))
                                 : std::string();
    ProcessEdidFile(FOLDERS[EDID_GROUP_COPY],
                    [this, &kept](const std::string& name)
                    {
                        const std::string path = FOLDERS[EDID_GROUP_COPY] + name + EXTENSION;
                        if (path != kept && !XP::CFs::DelFile(path))
                        {
                            m_Log.error("CleanCopyEdidPath(): cannot delete %s", path.c_str());
                        }
                    });
}

// Fills the table from the folders. The clean-up comes first, so that deleted copies get no rows;
// a receiver does the clean-up but lists nothing.
void EdidController::InitializeEdidList()
{
    CleanCopyEdidPath();
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        return;
    }
    // The applied copy keeps the name it was applied under (the file holds its normalised form).
    const CSF::COid lastApplied(GetText(LAST_APPLIED, m_Instance));
    const std::string appliedName = NameOfRow(lastApplied);
    for (const EdidGroup_e group :
         {EDID_GROUP_DEFAULT, EDID_GROUP_PRE_DEFINED, EDID_GROUP_COPY, EDID_GROUP_UPLOAD})
    {
        ProcessEdidFile(FOLDERS[group],
                        [&](const std::string& entryName)
                        {
                            const std::string path = FOLDERS[group] + entryName + EXTENSION;
                            // The name on disk may be a normalised one, which would give another
                            // OID than the recorded one. The applied file is therefore listed
                            // under its original name; otherwise ApplyAtStart and HandleDeleteEdid
                            // would not find the recorded row.
                            const bool applied = lastApplied.Size() > 2 && lastApplied[1] == group &&
                                                 FilePath(group, appliedName) == path;
                            std::string data;
                            // A file that cannot be read is logged but still gets its row.
                            if (!XP::CFs::ReadFile(path, data, MAX_FILE_SIZE))
                            {
                                m_Log.error("InitializeEdidList(): cannot read %s", path.c_str());
                            }
                            AddEdid(group, applied ? appliedName : entryName, GetInfoFromEdid(ToImage(data)));
                        });
    }
}

// --- Operations and notices ---

void EdidController::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    const std::string value = op.Value().ToString();
    const auto operation = m_Operations.find(op.Label());
    if (operation != m_Operations.end())
    {
        m_Log.debug("%s() %s = %s", "ExecuteOp", op.Label().c_str(), value.c_str());
        const CSF::COid row(value);
        // The handler and the row are copied into the event, because it runs after this call has
        // returned and op may be gone.
        const Operation_t handler = operation->second;
        m_Schedule.AddEvent(XP::CSchedule::Functor_t([handler, row] { handler(row); }), 0);
        // Reports that the request was accepted, not that it worked; the outcome appears later in
        // edidHandleEventState.
        op.MarkExecuted(true);
        return;
    }
    // Not part of m_Operations, so a download can be requested in any unit mode.
    if (op.Label() == "edidRemoteFtpPath")
    {
        HandleRemoteEdid(op);
        return;
    }
    m_Log.error("%s() No handler registered for op: %s", "ExecuteOp", op.Label().c_str());
}

void EdidController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                 const std::string& oldVal, const std::string& newVal,
                                 const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    if (label == "uploadProcessFile" && instance == m_UploadRow && newVal == "1")
    {
        // CheckFile expects the mutex to be held; the upload row it reads is also written by the
        // download workers.
        const std::lock_guard<std::mutex> lock(m_ActionMutex);
        CheckFile(false);
    }
    else if (label == "hdmioutputHpdFlag" && newVal == "1")
    {
        // Reading the display's EDID is chip access, so it goes to the schedule and does not hold
        // up the caller.
        m_Schedule.AddEvent(XP::CSchedule::Functor_t([this] { UpdateDownStreamEdid(); }), 0);
    }
}

// --- Apply, delete, restore ---

void EdidController::HandleApplyEdid(CSF::COid row)
{
    const std::lock_guard<std::mutex> lock(m_ActionMutex);
    ApplyRow(row);
}

// Needs m_ActionMutex held. Writes the file behind a library row to the chip and records the row
// only once the chip has accepted it. On a chip failure clients see BUSY, then FAILED, then the
// outcome of restoring the default.
void EdidController::ApplyRow(const CSF::COid& row)
{
    SetState(EDID_STATE_BUSY);
    // The size test must come first, since row[1] may not exist. The upper bound keeps the value a
    // valid index into FOLDERS, whose last entry is the upload folder.
    if (row.Size() < 2 || row[1] > EDID_GROUP_UPLOAD)
    {
        m_Log.error("%s(): Edid's inst invalid, apply fail", "HandleApplyEdid");
        SetState(EDID_STATE_FAILED);
        return;
    }
    // The name is taken from the table rather than decoded from the OID, so an OID without a row
    // is refused here.
    const std::string name = GetText(FILE_NAME, row);
    if (name.empty())
    {
        m_Log.error("%s(): Edid file not exist, apply fail", "HandleApplyEdid");
        SetState(EDID_STATE_FAILED);
        return;
    }
    if (m_ReceiverChip.UpdateEdid(FilePath(static_cast<EdidGroup_e>(row[1]), name)))
    {
        m_Log.debug("%s(): Edid Apply success.", "HandleApplyEdid");
        SetState(EDID_STATE_DONE);
        static_cast<void>(m_Engine.UpdateVar(LAST_APPLIED, m_Instance, row.ToString()));
        static_cast<void>(m_Engine.UpdateVar("edidUpdateFlag", m_Instance, "1"));
        return;
    }
    m_Log.error("%s(): Edid Apply fail, restore default edid.", "HandleApplyEdid");
    SetState(EDID_STATE_FAILED);
    RestoreDefault();
}

// The locking entry for callers that do not hold m_ActionMutex. The mutex is not recursive, so
// code that holds it must call RestoreDefault instead.
void EdidController::RestoreDefaultEdid()
{
    const std::lock_guard<std::mutex> lock(m_ActionMutex);
    RestoreDefault();
}

// Needs m_ActionMutex held. Writes the default image and records its row as the applied one, so
// that the record keeps matching the chip.
void EdidController::RestoreDefault()
{
    if (m_ReceiverChip.UpdateEdid(FilePath(EDID_GROUP_DEFAULT, DEFAULT_NAME)))
    {
        m_Log.debug("%s(): Restore default edid success.", "RestoreDefaultEdid");
        SetState(EDID_STATE_DONE);
        static_cast<void>(m_Engine.UpdateVar(LAST_APPLIED, m_Instance,
                                             RowOid(EDID_GROUP_DEFAULT, DEFAULT_NAME).ToString()));
        static_cast<void>(m_Engine.UpdateVar("edidUpdateFlag", m_Instance, "1"));
        return;
    }
    m_Log.error("%s(): Restore default edid fail, need reboot.", "RestoreDefaultEdid");
    SetState(EDID_STATE_FAILED);
    // With the record cleared, the next start takes the first branch of ApplyAtStart and tries the
    // default again.
    static_cast<void>(m_Engine.UpdateVar(LAST_APPLIED, m_Instance, ""));
}

void EdidController::HandleDeleteEdid(CSF::COid row)
{
    const std::lock_guard<std::mutex> lock(m_ActionMutex);
    SetState(EDID_STATE_BUSY);
    // Only uploaded images may be deleted. A row of another folder gets the same empty name as a
    // row that does not exist, and both are refused below.
    const std::string name = row.Size() > 2 && row[1] == EDID_GROUP_UPLOAD ? GetText(FILE_NAME, row) : "";
    if (name.empty())
    {
        m_Log.error("%s(): Wrong edid path selected.", "HandleDeleteEdid");
        // Ends the action: a client waiting for 3 or 2 must not wait for ever.
        SetState(EDID_STATE_FAILED);
        return;
    }
    const std::string path = FilePath(EDID_GROUP_UPLOAD, name);
    // The file goes before the row: if it cannot be deleted, the row stays and the request can be
    // repeated.
    if (!XP::CFs::DelFile(path))
    {
        m_Log.error("HandleDeleteEdid(): cannot delete %s", path.c_str());
        SetState(EDID_STATE_FAILED);
        return;
    }
    RemoveEdid(EDID_GROUP_UPLOAD, name);
    SetState(EDID_STATE_DONE);
    // Deleting the file does not change the chip, which would go on presenting an image the
    // library no longer has.
    if (GetText(LAST_APPLIED, m_Instance) == row.ToString())
    {
        m_Log.debug("%s(): Last apply edid was deleted, restore default edid.", "HandleDeleteEdid");
        RestoreDefault();
    }
}

// --- Received files ---

void EdidController::CheckFile(bool remote)
{
    // Needs m_ActionMutex held. The path and the name are passed through the upload row, by the
    // upload service or by RunDownload; the result is left in uploadFileStatus for them to read.
    const std::string path = GetText("uploadFilePath", m_UploadRow);
    const std::string name = XP::CFs::RemoveExtension(GetText("uploadFileName", m_UploadRow));
    if (!ValidateEdidFile(path, name, remote))
    {
        return;
    }
    const std::string target = FilePath(EDID_GROUP_UPLOAD, name);
    std::string data;
    // The file is read again from its final place, so the row describes what is really stored
    // there.
    if (!XP::CFs::MoveFile(path, target) || !XP::CFs::ReadFile(target, data, MAX_FILE_SIZE))
    {
        m_Log.error("CheckFile(): cannot store %s as %s", path.c_str(), target.c_str());
        return;
    }
    AddEdid(EDID_GROUP_UPLOAD, name, GetInfoFromEdid(ToImage(data)));
}

// Decides whether a received file may enter the library and publishes the reason in
// uploadFileStatus. On success the file is left where it is for CheckFile to move. A refused file
// is deleted, but only after the path has been found to lie in the download folder.
bool EdidController::ValidateEdidFile(const std::string& path, const std::string& name, bool remote)
{
    const auto status = [this](CSF::CCsfServer::FileStatus_e value)
    { static_cast<void>(m_Engine.UpdateVar("uploadFileStatus", m_UploadRow, std::to_string(value))); };
    const auto remove = [this, &path]
    {
        if (!XP::CFs::DelFile(path))
        {
            m_Log.error("ValidateEdidFile(): cannot delete %s", path.c_str());
        }
    };
    m_Log.debug("%s(): Uploaded edid name is: %s", "ValidateEdidFile", name.c_str());
    if (path.empty())
    {
        m_Log.error("%s(): File path is empty", "ValidateEdidFile");
        status(CSF::CCsfServer::FILE_STATUS_NO_FILE);
        return false;
    }
    // Only a file the upload service or a download put there is moved or deleted: never a
    // link, never a path elsewhere.
    const std::string fileName = path.substr(std::min(path.size(), DOWNLOAD_FOLDER.size()));
    // The rest after the folder must be a plain name: "/mnt/upload/a/b.bin" leaves "a/b.bin" and
    // is refused for its slash. The min() above keeps substr from throwing when the path is
    // shorter than the folder.
    if (path.compare(0, DOWNLOAD_FOLDER.size(), DOWNLOAD_FOLDER) != 0 || !IsSafeName(fileName) ||
        !XP::CFs::IsPlainFile(path))
    {
        m_Log.error("%s(): Cannot open file %s: not a file of %s", "ValidateEdidFile", path.c_str(),
                    DOWNLOAD_FOLDER.c_str());
        status(CSF::CCsfServer::FILE_STATUS_INVALID);
        return false;
    }
    // A name already in the library keeps its stored image, and the new file is dropped. For a
    // download the status is still TAKEN, so RunDownload goes on to apply the stored image; an
    // upload is told that the name exists.
    if (!GetText(FILE_NAME, RowOid(EDID_GROUP_UPLOAD, name)).empty())
    {
        m_Log.error("%s(): File already exist", "ValidateEdidFile");
        remove();
        status(remote ? CSF::CCsfServer::FILE_STATUS_TAKEN : CSF::CCsfServer::FILE_STATUS_NAME_EXISTS);
        return false;
    }
    std::string data;
    if (!XP::CFs::ReadFile(path, data, MAX_FILE_SIZE))
    {
        m_Log.error("%s(): Cannot open file", "ValidateEdidFile");
        status(CSF::CCsfServer::FILE_STATUS_INVALID);
        remove();
        return false;
    }
    if (IsEdidValid(ToImage(data)))
    {
        m_Log.debug("%s(): Upload edid file valid", "ValidateEdidFile");
        status(CSF::CCsfServer::FILE_STATUS_TAKEN);
        return true;
    }
    m_Log.debug("%s(): Upload edid file has an invalid format, deleted.", "ValidateEdidFile");
    status(CSF::CCsfServer::FILE_STATUS_INVALID_EDID);
    remove();
    return false;
}

// --- Remote download ---

void EdidController::HandleRemoteEdid(const CSF::COpS& op)
{
    m_Log.debug("%s():", "HandleRemoteEdid");
    {
        // The location is queued before the thread is started, so a thread that begins at once
        // finds it. The lock is released before Run().
        const std::lock_guard<std::mutex> lock(m_DownloadMutex);
        m_RemoteLocations.push_back(op.Value().ToString());
        m_DownloadCv.notify_all();
    }
    if (!m_DownloadThread.Run())
    {
        m_Log.error("HandleRemoteEdid(): the download thread cannot start");
    }
}

// One round of the download thread: true asks for another, false ends it. Stopping goes before
// pending work, so locations still queued at shutdown are dropped.
bool EdidController::ApplyRemoteEdidThreadFunc()
{
    // The thread waits for requests rather than ending after one, so a request that arrives
    // while it finishes another is never left unfetched.
    std::string location;
    {
        std::unique_lock<std::mutex> lock(m_DownloadMutex);
        m_DownloadCv.wait(lock, [this] { return m_Stopping || !m_RemoteLocations.empty(); });
        if (m_Stopping)
        {
            return false;
        }
        location = m_RemoteLocations.front();
        m_RemoteLocations.pop_front();
    }
    // Called without the mutex, so new requests can be queued while this one is being prepared.
    FetchRemoteEdid(location);
    return true;
}

// Starts one worker for each alternative URL of a location. They run side by side, and the first
// that succeeds supplies the file.
void EdidController::FetchRemoteEdid(const std::string& location)
{
    const RemoteLocation remote(location);
    const std::string& fileName = remote.FileName();
    if (!IsSafeName(fileName))
    {
        m_Log.error("ApplyRemoteEdidThreadFunc(): \"%s\" names no file, nothing fetched",
                    RemoteLocation::MaskUserInfo(location).c_str());
        return;
    }

    std::string folder;
    // mkstemp needs the path as the host sees it, while the file helpers take the system path. So
    // the folder is resolved here, and the name that was made is converted back below.
    if (!XP::CRootDir::Resolve(DOWNLOAD_FOLDER, folder))
    {
        m_Log.error("ApplyRemoteEdidThreadFunc(): %s cannot be resolved", DOWNLOAD_FOLDER.c_str());
        return;
    }
    // Shared by the workers of this location and freed with the last of them. It turns 1 when one
    // has won and is read and written under m_DownloadMutex.
    const auto done = std::make_shared<int>(0);
    for (const std::string& url : remote.Urls())
    {
        if (!RemoteLocation::HasNetworkScheme(url))
        {
            m_Log.error("ApplyRemoteEdidThreadFunc(): \"%s\" is not an http, https or ftp URL, not fetched",
                        RemoteLocation::MaskUserInfo(url).c_str());
            continue;
        }
        // Each alternative fetches into a file of its own, so the one processed is whole.
        std::string hostTemp = folder + "/.edid-XXXXXX";
        // Replaces the six X in place and creates the file. The leading dot makes IsSafeName
        // refuse it, so an unfinished download cannot be taken in as an upload.
        const int fd = mkstemp(hostTemp.data());
        std::string temp;
        if (fd < 0 || !XP::CRootDir::ToSystemPath(hostTemp, temp))
        {
            m_Log.error("ApplyRemoteEdidThreadFunc(): no temporary file in %s", DOWNLOAD_FOLDER.c_str());
            continue;
        }
        // Only the reserved name is needed; wget opens the file itself.
        close(fd);
        {
            const std::lock_guard<std::mutex> lock(m_DownloadMutex);
            m_FtpQueue.push_back({url, DOWNLOAD_FOLDER + fileName, temp, fileName, done});
            // Counted before the thread exists, so the destructor cannot see 0 while a worker is
            // about to start.
            ++m_Workers;
        }
        if (!StartWorker())
        {
            const std::lock_guard<std::mutex> lock(m_DownloadMutex);
            // The back is still the entry just queued: only this thread appends, and each worker
            // that did start takes one entry from the front.
            m_FtpQueue.pop_back();
            --m_Workers;
            static_cast<void>(XP::CFs::DelFile(temp));
            m_Log.error("ApplyRemoteEdidThreadFunc(): no worker for %s",
                        RemoteLocation::MaskUserInfo(url).c_str());
        }
    }
}

// Starts a detached thread under the scheduling policy of the calling thread, with priority 1.
// Nobody joins it; the destructor waits for m_Workers to reach 0 instead.
bool EdidController::StartWorker()
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Without explicit scheduling the new thread would inherit the creator's settings, and the
    // policy and priority set below would be ignored.
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    pthread_t thread;
    int rc = 0;
    if (policy != SCHED_OTHER)
    {
        param.sched_priority = 1;
        pthread_attr_setschedpolicy(&attributes, policy);
        pthread_attr_setschedparam(&attributes, &param);
        rc = pthread_create(&thread, &attributes, &EdidController::GetFtpFileThread, this);
    }
    else
    {
        // SCHED_OTHER accepts only priority 0 here, so the wanted priority 1 travels in the record
        // handed to the wrapper.
        param.sched_priority = 0;
        pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
        pthread_attr_setschedparam(&attributes, &param);
        auto* record = new XpThreadPriorityRecord_t{&EdidController::GetFtpFileThread, this, 1};
        rc = pthread_create(&thread, &attributes, xpthread_priority_wrapper, record);
        if (rc != 0)
        {
            // The thread never started, so nobody else will free the record.
            delete record;
        }
    }
    pthread_attr_destroy(&attributes);
    return rc == 0;
}

void* EdidController::GetFtpFileThread(void* controller)
{
    static_cast<EdidController*>(controller)->RunDownload();
    return nullptr;
}

// The work of one download thread: fetch a URL into its temporary file, settle who won, then pass
// the winner's file through the same checks as an upload and apply it.
void EdidController::RunDownload()
{
    FtpThreadArgs args;
    {
        const std::lock_guard<std::mutex> lock(m_DownloadMutex);
        // A worker takes whichever entry is first, not necessarily the one it was started for.
        // There is one entry for each started worker, so the queue is not empty here.
        args = m_FtpQueue.front();
        m_FtpQueue.pop_front();
    }
    // One argument each, after "--": no URL becomes an option or a command.
    const std::vector<std::string> argv = {"wget", "-O", args.tempPath, "-t",    "1",
                                           "-T",   "10", "--",          args.url};
    // The masked form is used in the log and as the runner's label, so that credentials in a URL
    // are not written out.
    const std::string shown = RemoteLocation::MaskUserInfo(args.url);
    m_Log.debug("cmd: wget -O %s -t 1 -T 10 -- %s", args.tempPath.c_str(), shown.c_str());
    XP::CCommandRunner::Options options;
    options.timeLimitMs = DOWNLOAD_LIMIT_MS;
    options.logAs = "wget " + shown;
    const XP::CCommandRunner::Result result = XP::CCommandRunner::Run(argv, options);

    // A failure is reported even when another alternative has won: it is a real failure of
    // that server.
    if (!result.ok)
    {
        m_Log.warn("Get the remote ftp file failed.");
    }
    bool won = false;
    {
        const std::lock_guard<std::mutex> lock(m_DownloadMutex);
        // Test and set happen under one lock, so exactly one of several successful workers wins;
        // the others delete their files.
        if (*args.done == 0 && result.ok)
        {
            *args.done = 1;
            won = true;
        }
    }
    if (!won)
    {
        static_cast<void>(XP::CFs::DelFile(args.tempPath));
    }
    else if (!XP::CFs::MoveFile(args.tempPath, args.localPath))
    {
        m_Log.error("GetFtpFileThread(): cannot move %s to %s", args.tempPath.c_str(),
                    args.localPath.c_str());
        static_cast<void>(XP::CFs::DelFile(args.tempPath));
    }
    else
    {
        const CSF::CEngineAttach attached;
        std::string status;
        {
            // One hold covers filling in the upload row, the check and reading the status.
            // Otherwise an upload notice or another download could change the shared row in
            // between.
            const std::lock_guard<std::mutex> lock(m_ActionMutex);
            static_cast<void>(m_Engine.UpdateVar("uploadFilePath", m_UploadRow, args.localPath));
            static_cast<void>(m_Engine.UpdateVar("uploadFileName", m_UploadRow, args.fileName));
            CheckFile(true);
            status = GetText("uploadFileStatus", m_UploadRow);
        }
        if (status == std::to_string(CSF::CCsfServer::FILE_STATUS_TAKEN))
        {
            // Called after the lock above has been released, because HandleApplyEdid takes
            // m_ActionMutex itself and would otherwise block for ever.
            HandleApplyEdid(RowOid(EDID_GROUP_UPLOAD, XP::CFs::RemoveExtension(args.fileName)));
        }
    }
    // The last use of the controller: the destructor may go on once the count is 0.
    const std::lock_guard<std::mutex> lock(m_DownloadMutex);
    --m_Workers;
    // Notified with the mutex still held: the destructor cannot return from its wait, and destroy
    // the condition variable, before this call is over.
    m_DownloadCv.notify_all();
}

// --- Files from the NMOS node and the display ---

bool EdidController::ApplyEdid(const std::string& path)
{
    m_Log.debug("%s(): Apply EDID from: %s", "ApplyEdid", path.c_str());
    if (path.empty())
    {
        m_Log.error("%s(): EDID file path is empty", "ApplyEdid");
        return false;
    }
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is taken as the name.
    const std::string fileName = path.substr(path.rfind('/') + 1);
    if (!IsSafeName(fileName))
    {
        m_Log.error("ApplyEdid(): \"%s\" names no EDID file", path.c_str());
        return false;
    }
    std::string data;
    if (!XP::CFs::ReadFile(path, data, MAX_FILE_SIZE))
    {
        m_Log.error("%s(): Cannot open EDID file: %s", "ApplyEdid", path.c_str());
        return false;
    }
    // The image is read, checked and summarised before the mutex is taken, so a bad file is
    // refused without changing the library or the chip.
    const XP::CSlice<unsigned char> image = ToImage(data);
    if (!IsEdidValid(image))
    {
        m_Log.error("%s(): EDID file format is invalid: %s", "ApplyEdid", path.c_str());
        return false;
    }
    const EdidInfo_t info = GetInfoFromEdid(image);
    const std::string name = XP::CFs::RemoveExtension(fileName);
    const std::string target = FilePath(EDID_GROUP_COPY, name);

    const std::lock_guard<std::mutex> lock(m_ActionMutex);
    // A file that already is the stored copy is not written over itself.
    if (target != path && !XP::CFs::WriteFile(target, data))
    {
        m_Log.error("%s(): Cannot create target EDID file: %s", "ApplyEdid", target.c_str());
        return false;
    }
    {
        const CSF::CEngineAttach attached;
        // An old row of the same name is removed first, so that the new one shows the values of
        // this image.
        RemoveEdid(EDID_GROUP_COPY, name);
        AddEdid(EDID_GROUP_COPY, name, info);
        SetState(EDID_STATE_BUSY);
    }
    // The block above ends the engine attachment before the chip is written; each outcome then
    // attaches again for its own updates.
    if (m_ReceiverChip.UpdateEdid(target))
    {
        const CSF::CEngineAttach attached;
        SetState(EDID_STATE_DONE);
        static_cast<void>(
            m_Engine.UpdateVar(LAST_APPLIED, m_Instance, RowOid(EDID_GROUP_COPY, name).ToString()));
        static_cast<void>(m_Engine.UpdateVar("edidUpdateFlag", m_Instance, "1"));
        return true;
    }
    m_Log.error("%s(): Failed to apply EDID to device: %s", "ApplyEdid", name.c_str());
    const CSF::CEngineAttach attached;
    SetState(EDID_STATE_FAILED);
    RestoreDefault();
    // False also when the default was restored: the requested image is not the one in use.
    return false;
}

// Keeps the display's EDID in the library as a copy that can be applied. Runs on the schedule
// after a hot-plug notice.
void EdidController::UpdateDownStreamEdid()
{
    const std::lock_guard<std::mutex> lock(m_ActionMutex);
    const XP::CSlice<unsigned char> image = m_TransmitterChip.GetDownstreamEdid();
    if (image.IsEmpty())
    {
        // Only the row goes. The name and the image are remembered, so when the same display
        // returns, the last line of this function lists it again without writing a new file.
        if (!m_DownstreamName.empty())
        {
            RemoveEdid(EDID_GROUP_COPY, m_DownstreamName);
        }
        return;
    }
    if (!IsEdidValid(image))
    {
        m_Log.error("%s(): Downstream display's edid invalid", "UpdateDownStreamEdid");
        return;
    }
    const EdidInfo_t info = GetInfoFromEdid(image);
    if (image != m_DownstreamEdid)
    {
        // An own copy is kept to compare the next display with.
        m_DownstreamEdid = image.Clone();
        // A name can read "ABC-1234 1920x1080p 60Hz LPCM 2ch HDR"; absent audio and HDR are left
        // out, and a transmitter puts it in "Loop through (...)".
        std::string name = info.manufacturerName + "-" + info.productCode + " " + info.videoFormat;
        if (info.audioInfo != "--")
        {
            name += " " + info.audioInfo;
        }
        if (info.hdrSupport != "Non-HDR")
        {
            name += " " + info.hdrSupport;
        }
        if (m_UnitMode == UNIT_MODE_TRANSMITTER)
        {
            name = "Loop through (" + name + ")";
        }
        // An applied copy stays; any other previous copy goes with its row.
        if (!m_DownstreamName.empty() &&
            GetText(LAST_APPLIED, m_Instance) != RowOid(EDID_GROUP_COPY, m_DownstreamName).ToString())
        {
            static_cast<void>(XP::CFs::DelFile(FilePath(EDID_GROUP_COPY, m_DownstreamName)));
            RemoveEdid(EDID_GROUP_COPY, m_DownstreamName);
        }
        // Changed only now, because the removal of the previous copy above still needs the old
        // name.
        m_DownstreamName = name;
        SaveEdidFile(image, name);
    }
    // Outside the comparison on purpose: an unchanged display may have lost its row when it was
    // unplugged.
    AddEdid(EDID_GROUP_COPY, m_DownstreamName, info);
}

// Writes to the path that ApplyRow later derives from the row's name, so the two must go on using
// FilePath.
void EdidController::SaveEdidFile(const XP::CSlice<unsigned char>& image, const std::string& name)
{
    const std::string data(image.begin(), image.end());
    if (!XP::CFs::WriteFile(FilePath(EDID_GROUP_COPY, name), data))
    {
        m_Log.error("%s(): Cannot open file", "SaveEdidFile");
        return;
    }
    m_Log.debug("%s(): Save new edid file, fileName: %s", "SaveEdidFile", name.c_str());
}
