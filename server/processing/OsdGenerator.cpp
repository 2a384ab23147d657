/*
 * Turns data-model values into a picture on the overlay. Values arrive either in one sweep
 * (ReadVariables) or singly through HandleEvent, and both end in the same text members. Display
 * then has Show build the text from them, render it, pass it through the bitmap file and program
 * m_Overlay. The file step yields a header and bottom-up rows, from which Placement derives the
 * geometry. Private methods expect m_Mutex to be held already and never take it, since it is not
 * recursive; the public entries lock it once. The constructor and Subscribe work without it.
 */
#include "processing/OsdGenerator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <SDL.h>
#include <SDL_thread.h>
#include <SDL_ttf.h>
#include <log4cpp/Category.hh>

#include "csf/CServerDataEngine.h"
#include "formats/IpmxCommon.h"
#include "server/CommonInterface.h"
#include "server/NoticeValue.h"
#include "xp/CRootDir.h"

namespace
{
constexpr const char* ADAPTER_REF_VAR = "networkinterfaceRefInst";
constexpr const char* ADAPTER_REF_INSTANCE = ".4.0.0.0.0";
constexpr const char* ADDRESS_VAR = "networkadapterIpAddress";
constexpr const char* MODEL_VAR = "unitModel";
constexpr const char* NAME_VAR = "nmosName";
constexpr const char* LAST_CONNECT_VAR = "nmosLastConnectId";
// These two are read from the row that nmosLastConnectId names and are not subscribed. A change
// inside that row shows only after the next full read or the next change of nmosLastConnectId.
constexpr const char* PEER_ADDRESS_VAR = "nmosdevicestreamUnicastIp";
constexpr const char* PEER_NAME_VAR = "nmosdevicestreamName";
constexpr const char* OUTPUT_FORMAT_VAR = "outputVideoFormat";
constexpr const char* UNIT_INSTANCE = ".0";
// The variables watched at ".0", after the adapter's address at its own instance.
constexpr const char* UNIT_VARS[] = {MODEL_VAR, NAME_VAR, LAST_CONNECT_VAR, OUTPUT_FORMAT_VAR};

constexpr uint8_t OSD_LEVEL = 255;
constexpr uint16_t BMP_MAGIC = 0x4D42;  // "BM"
constexpr uint16_t BMP_BITS_PER_PIXEL = 8;
constexpr uint32_t BMP_ROW_ALIGN = 4;

// Bytes per row of an 8-bit bitmap as the file keeps it.
uint32_t BmpStride(uint32_t width)
{
    // A width of 501 gives 504; 504 stays 504. Placement and the read-back both use this function,
    // so the stride handed to the overlay matches the rows read from the file.
    return static_cast<uint32_t>((uint64_t{width} + BMP_ROW_ALIGN - 1) / BMP_ROW_ALIGN * BMP_ROW_ALIGN);
}

// Le16 and Le32 put the value together byte by byte, because BMP fields are little-endian and may
// lie at unaligned offsets in the header, such as the 32-bit file size at byte 2.
uint16_t Le16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}
uint32_t Le32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}
}  // namespace

const std::string OsdGenerator::OSD_FONT_PATH = "/rfs/active/fonts/SourceSansPro-Regular.ttf";
const std::string OsdGenerator::OSD_BMP_PATH = "/dev/shm/osd_pal8.bmp";

OsdGenerator::OsdGenerator(CSF::CServerDataEngine& engine, Lt8668sxControlHal& receiverChip)
    : IManagedEventSink("OsdGenerator"),
      m_Overlay(receiverChip),
      m_Engine(engine),
      m_Log(log4cpp::Category::getInstance("osdgenerator"))
{
    // m_Overlay is constructed before this body runs, so the overlay is already hidden whichever
    // early return is taken.
    if (TTF_Init() != 0)
    {
        m_Log.error("OsdGenerator(): TTF_Init failed: %s", TTF_GetError());
        return;
    }
    // Set only after a successful TTF_Init, so that the destructor calls TTF_Quit only to match
    // one.
    m_TtfStarted = true;
    std::string host;
    if (XP::CRootDir::Resolve(OSD_FONT_PATH, host))
    {
        // The size given here is only a start value; Show sets the size again before each
        // rendering.
        m_Font = TTF_OpenFont(host.c_str(), static_cast<int>(OSD_FONT_SIZE_SMALL));
    }
    if (m_Font == nullptr)
    {
        m_Log.error("OsdGenerator(): Open font %s failed", OSD_FONT_PATH.c_str());
        return;
    }
    // Must precede Subscribe, which takes the adapter row to watch from m_AdapterInstance. No lock
    // is needed, as no event can arrive before the subscription.
    ReadVariables();
    Subscribe(true);
}

OsdGenerator::~OsdGenerator()
{
    // First, outside the lock: UnsubscribeVar waits for a delivery under way, which takes it.
    if (m_Font != nullptr)
    {
        Subscribe(false);
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // SDL_FreeSurface accepts null, so this also holds when nothing was ever rendered.
    SDL_FreeSurface(m_Surface);
    m_Surface = nullptr;
    if (m_Font != nullptr)
    {
        // The font has to be closed while SDL_ttf is still running, hence before TTF_Quit.
        TTF_CloseFont(m_Font);
        m_Font = nullptr;
    }
    if (m_TtfStarted)
    {
        TTF_Quit();
    }
}

void OsdGenerator::Subscribe(bool subscribe)
{
    auto apply = [this, subscribe](const char* name, const std::string& instance)
    {
        const CSF::CRet ret = subscribe ? m_Engine.SubscribeVar(name, this, instance)
                                        : m_Engine.UnsubscribeVar(name, this, instance);
        // A failure is logged and the remaining variables are still handled, so one bad name does
        // not stop the others.
        if (!ret)
        {
            m_Log.error("Subscribe(): %s %s at %s failed", subscribe ? "subscribing" : "unsubscribing", name,
                        instance.c_str());
        }
    };
    // The row watched is the one read at construction: a later read that names another row
    // must not leave that subscription behind when the generator goes.
    if (subscribe)
    {
        m_WatchedAdapter = m_AdapterInstance;
    }
    // An adapter row the settings do not name has no address to watch.
    if (!m_WatchedAdapter.empty())
    {
        apply(ADDRESS_VAR, m_WatchedAdapter);
    }
    for (const char* name : UNIT_VARS)
    {
        apply(name, UNIT_INSTANCE);
    }
}

void OsdGenerator::GetVariables()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ReadVariables();
}

void OsdGenerator::ReadVariables()
{
    auto read = [this](const char* name, const CSF::COid& instance)
    { return m_Engine.GetVar(DB_AUTH_USER, name, instance).Val().ToString(""); };
    m_AdapterInstance = read(ADAPTER_REF_VAR, ADAPTER_REF_INSTANCE);
    m_OwnAddress = m_AdapterInstance.empty() ? std::string() : read(ADDRESS_VAR, m_AdapterInstance);
    m_UnitModel = read(MODEL_VAR, UNIT_INSTANCE);
    m_NmosName = read(NAME_VAR, UNIT_INSTANCE);
    ReadPeer(read(LAST_CONNECT_VAR, UNIT_INSTANCE));
    SetOutputFormat(m_Engine.GetVar(DB_AUTH_USER, OUTPUT_FORMAT_VAR, UNIT_INSTANCE).Val().ToUInt32(0));
}

void OsdGenerator::ReadPeer(const std::string& row)
{
    m_PeerAddress.clear();
    m_PeerName.clear();
    const CSF::COid instance(row);
    if (row.empty() || !instance.IsValid())
    {
        return;
    }
    m_PeerAddress = m_Engine.GetVar(DB_AUTH_USER, PEER_ADDRESS_VAR, instance).Val().ToString("");
    m_PeerName = m_Engine.GetVar(DB_AUTH_USER, PEER_NAME_VAR, instance).Val().ToString("");
}

void OsdGenerator::SetOutputFormat(uint32_t format)
{
    const IpmxCommon::VideoInfo_t info =
        IpmxCommon::GetTranslateVideoInfo(static_cast<DisplayType_e>(format));
    // Show picks the font size by this width and places the bitmap by both values, so a format
    // change can alter the size as well as the position of the text.
    m_OutputWidth = info.width;
    m_OutputHeight = info.height;
}

void OsdGenerator::HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                               const std::string& newVal, const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Most values are taken from the event itself. Only the peer needs further reads, since the
    // event carries just the name of its row.
    if (label == ADDRESS_VAR)
        m_OwnAddress = newVal;
    else if (label == MODEL_VAR)
        m_UnitModel = newVal;
    else if (label == NAME_VAR)
        m_NmosName = newVal;
    else if (label == LAST_CONNECT_VAR)
        ReadPeer(newVal);
    else if (label == OUTPUT_FORMAT_VAR)
        SetOutputFormat(static_cast<uint32_t>(NoticeValue::ReadFlag(newVal)));
    // Tested under the lock: an event that waited while EnableOsd(false) ran sees the new state
    // and does not bring the overlay back.
    if (m_Enabled.load())
    {
        Display(true);
    }
}

void OsdGenerator::EnableOsd(bool on)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Enabled.store(on);
    if (on)
    {
        ReadVariables();
    }
    Display(on);
}

void OsdGenerator::DisplayOsd(bool on)
{
    // Leaves m_Enabled alone. After DisplayOsd(false) on an enabled generator, the next watched
    // event therefore shows the overlay again.
    std::lock_guard<std::mutex> lock(m_Mutex);
    Display(on);
}

void OsdGenerator::Display(bool on)
{
    if (!on)
    {
        m_Log.debug("DisplayOsd(): Turn off OSD");
        m_Overlay.EnableDisplay(false);
        return;
    }
    m_Log.debug("DisplayOsd(): Turn on OSD");
    // Show returns false before it touches a register, so an earlier picture could still be on
    // screen. That is why the failure branch below hides it explicitly.
    const bool shown = Show();
    // SDL keeps its error text in storage of the calling thread (saving a bitmap reads it), freed
    // only by this call: the engine's and the schedule's threads are no SDL threads, so their
    // storage would be lost when they end.
    SDL_TLSCleanup();
    if (!shown)
    {
        // Never a picture from data not got: the overlay stays hidden.
        m_Overlay.EnableDisplay(false);
    }
}

OsdController::Config_t OsdGenerator::Placement(uint32_t outputWidth, uint32_t outputHeight, uint32_t width,
                                                uint32_t height)
{
    OsdController::Config_t config;
    config.level = OSD_LEVEL;
    config.width = width;
    config.height = height;
    config.stride = BmpStride(width);
    config.x_pos = outputWidth / 16;
    // Multiplied before dividing to lose less: for 1080 lines, 16200 / 16 gives 1012, while 1080 /
    // 16 x 15 would give 1005. A bitmap 64 rows high then starts at 948. The comparison below
    // keeps the unsigned subtraction from wrapping when the bitmap is higher than that line.
    const uint32_t bottom = 15 * outputHeight / 16;
    config.y_pos = height < bottom ? bottom - height : bottom;
    return config;
}

bool OsdGenerator::Show()
{
    if (m_Font == nullptr)
    {
        m_Log.error("DisplayOsd(): no font, the OSD stays hidden");
        return false;
    }
    // A width of 1920 takes size 25, and 3840 takes 50.
    const float fontSize = m_OutputWidth < BIG_FONT_WIDTH ? OSD_FONT_SIZE_SMALL : OSD_FONT_SIZE_BIG;
    if (TTF_SetFontSize(m_Font, static_cast<int>(fontSize)) != 0)
    {
        m_Log.error("DisplayOsd(): TTF_SetFontSize %.0f failed: %s", fontSize, TTF_GetError());
        return false;
    }
    std::string text = "Decoder: [" + m_OwnAddress + "] [" + m_NmosName + "] [" + m_UnitModel + "]";
    if (!m_PeerAddress.empty())
    {
        text += "\nEncoder: [" + m_PeerAddress + "] [" + m_PeerName + "]";
    }
    const SDL_Color white{255, 255, 255, 255};
    const SDL_Color black{0, 0, 0, 255};
    // The UTF-8 call: NMOS names are UTF-8, and wrap width 0 breaks lines only at "\n".
    SDL_Surface* surface = TTF_RenderUTF8_Shaded_Wrapped(m_Font, text.c_str(), white, black, 0);
    if (surface == nullptr)
    {
        m_Log.error("DisplayOsd(): rendering \"%s\" failed: %s", text.c_str(), TTF_GetError());
        return false;
    }
    // The old surface is released only once the new one exists, so a failed rendering leaves
    // m_Surface valid for the destructor.
    SDL_FreeSurface(m_Surface);
    m_Surface = surface;

    BmpHeader_t header;
    XP::CSlice<unsigned char> rows;
    if (!SaveAndReadBack(header, rows))
    {
        return false;
    }
    m_Log.debug("DisplayOsd(): file_size: %u, image_size: %ux%u(%u), data_offset: %u", header.fileSize,
                header.width, header.height, header.imageSize, header.dataOffset);
    const OsdController::Config_t config =
        Placement(m_OutputWidth, m_OutputHeight, header.width, header.height);
    m_Log.debug("DisplayOsd(): video_size: %ux%u, font_size: %f, osd_size:%u(%u)x%u, x_pos: %u, y_pos: %u",
                m_OutputWidth, m_OutputHeight, static_cast<double>(fontSize), config.width, config.stride,
                config.height, config.x_pos, config.y_pos);
    // Hidden first, so that neither the new geometry over old pixels nor a half-copied bitmap is
    // seen. Configure must come before the copy, which uses the size and stride it records.
    m_Overlay.EnableDisplay(false);
    m_Overlay.Configure(config);
    m_Overlay.UpdateBmpBuffer(rows);
    m_Overlay.EnableDisplay(true);
    return true;
}

bool OsdGenerator::SaveAndReadBack(BmpHeader_t& header, XP::CSlice<unsigned char>& rows)
{
    std::string host;
    if (!XP::CRootDir::ResolveNoFollow(OSD_BMP_PATH, host))
    {
        m_Log.error("DisplayOsd(): %s leaves the board root", OSD_BMP_PATH.c_str());
        return false;
    }
    // The folder is world-writable: a link planted at the path must not make the daemon write or
    // read another file, nor a FIFO make it block.
    const int fd =
        ::open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        m_Log.error("DisplayOsd(): cannot open %s: %s", OSD_BMP_PATH.c_str(), std::strerror(errno));
        return false;
    }
    // Closes the descriptor on every return below, after the read-back has used it.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st
    {
    };
    // Checked on the open descriptor rather than on the path, so the answer is about the very file
    // that is written and read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        m_Log.error("DisplayOsd(): %s is not a regular file", OSD_BMP_PATH.c_str());
        return false;
    }
    // SDL writes through a stream of its own on a second descriptor of the same open file.
    const int writeFd = ::dup(fd);
    FILE* stream = writeFd >= 0 ? ::fdopen(writeFd, "wb") : nullptr;
    if (stream == nullptr)
    {
        // Until fdopen succeeds, the duplicate belongs to no stream and has to be closed by hand.
        if (writeFd >= 0)
            ::close(writeFd);
        m_Log.error("DisplayOsd(): cannot write %s: %s", OSD_BMP_PATH.c_str(), std::strerror(errno));
        return false;
    }
    // SDL_TRUE makes the stream close together with rw. If rw cannot be created, the stream still
    // belongs to this method, hence the fclose below.
    SDL_RWops* rw = SDL_RWFromFP(stream, SDL_TRUE);
    if (rw == nullptr)
    {
        std::fclose(stream);
        m_Log.error("DisplayOsd(): cannot write %s: %s", OSD_BMP_PATH.c_str(), SDL_GetError());
        return false;
    }
    // The last argument closes rw, and through it the stream, which flushes the buffered bytes to
    // the file. Without that the read-back could find the file too short.
    if (SDL_SaveBMP_RW(m_Surface, rw, 1) != 0)
    {
        m_Log.error("DisplayOsd(): saving %s failed: %s", OSD_BMP_PATH.c_str(), SDL_GetError());
        return false;
    }

    uint8_t bytes[BMP_HEADER_SIZE];
    std::string why;
    // The size is taken again because the first fstat saw the file just emptied. pread uses
    // absolute offsets, so it does not matter that the writing moved the offset both descriptors
    // share. When a system call fails, the parser is not reached and why stays empty.
    if (::fstat(fd, &st) != 0 || ::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes) ||
        !ParseBmpHeader(bytes, static_cast<uint64_t>(st.st_size), header, why))
    {
        m_Log.error("DisplayOsd(): %s read back: %s", OSD_BMP_PATH.c_str(),
                    why.empty() ? "shorter than its header" : why.c_str());
        return false;
    }
    // ParseBmpHeader has shown that this many bytes fit in the file, which bounds the allocation.
    // For 501 x 64 it is 504 x 64 = 32256 bytes, read from dataOffset on and so past the palette.
    const size_t length = size_t{BmpStride(header.width)} * header.height;
    rows = XP::CSlice<unsigned char>(length);
    if (::pread(fd, rows.GetData(), length, header.dataOffset) != static_cast<ssize_t>(length))
    {
        m_Log.error("DisplayOsd(): %s read back: the rows end early", OSD_BMP_PATH.c_str());
        return false;
    }
    return true;
}

bool OsdGenerator::ParseBmpHeader(const uint8_t (&bytes)[BMP_HEADER_SIZE], uint64_t fileSize,
                                  BmpHeader_t& header, std::string& why)
{
    if (fileSize < BMP_HEADER_SIZE || Le16(bytes) != BMP_MAGIC)
    {
        why = "not a BMP file";
        return false;
    }
    // The fields are stored before they are checked, so header may be used only when the result is
    // true.
    header.fileSize = Le32(bytes + 2);
    header.dataOffset = Le32(bytes + 10);
    header.width = Le32(bytes + 18);
    header.height = Le32(bytes + 22);
    header.imageSize = Le32(bytes + 34);
    const uint16_t bits = Le16(bytes + 28);
    // Signed fields: a negative height (top-down rows) is no bitmap this overlay takes.
    const auto width = static_cast<int32_t>(header.width);
    const auto height = static_cast<int32_t>(header.height);
    if (bits != BMP_BITS_PER_PIXEL)
    {
        why = "not 8 bits per pixel (" + std::to_string(bits) + ")";
        return false;
    }
    if (width <= 0 || height <= 0)
    {
        why = "size " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    // A 64-bit stride makes the whole sum below 64-bit. Width and height are below 2^31 here, so
    // the product cannot overflow and pass for a small one.
    const uint64_t stride = BmpStride(header.width);
    if (header.dataOffset < BMP_HEADER_SIZE || header.dataOffset + stride * header.height > fileSize)
    {
        why = "rows at " + std::to_string(header.dataOffset) + " past the end of " +
              std::to_string(fileSize) + " bytes";
        return false;
    }
    return true;
}
