#pragma once
// The on-screen display: one or two lines of identification text laid over the HDMI output
// picture. Line 1 names the unit ("Decoder: [address] [NMOS name] [model]"); line 2, only once
// the unit has connected to a peer's stream, names that stream ("Encoder: [address] [name]").
//
// A data-model client: it reads and watches the variables it shows (adapter 0's address,
// unitModel, nmosName, nmosLastConnectId with the peer row it names, outputVideoFormat), owns no
// table and writes none. The text is rendered with SDL2_ttf, headless (no video subsystem), into
// an 8-bit palette bitmap, saved as "/dev/shm/osd_pal8.bmp", read back and handed to the overlay
// (OsdController) as palette indices; the palette itself is not used.
//
// The video path controller decides when it shows (EnableOsd, through the OSD-control link the
// server root makes). While enabled every watched change redraws it; while disabled changes are
// only stored and the next EnableOsd(true) reads everything afresh.
//
// The bitmap file lives in a world-writable folder and the daemon runs as root, so it is
// created and read back without following a symbolic link and only as a regular file. The
// overlay is never programmed from data not got: without a font, or when the rendering, the
// save or the read-back fails, or the file is not an 8-bit bitmap whose rows it holds in full,
// the overlay stays hidden with one error line.
//
// Construction logs and carries on: without the font ("Open font %s failed") it reads nothing,
// subscribes to nothing and leaves the overlay hidden on every request.
//
// Threads: HandleEvent on the engine's delivery thread, EnableOsd on the video path
// controller's schedule thread; m_Mutex serialises both, so two renderings never interleave.
// Construction and destruction on the server root's thread, with no event or switch under way.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "processing/OsdController.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CServerDataEngine;
}
namespace log4cpp
{
class Category;
}
class Lt8668sxControlHal;
struct SDL_Surface;
typedef struct _TTF_Font TTF_Font;

class OsdGenerator : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    static const std::string OSD_FONT_PATH;
    static const std::string OSD_BMP_PATH;
    static constexpr float OSD_FONT_SIZE_SMALL = 25.0F;
    static constexpr float OSD_FONT_SIZE_BIG = 50.0F;
    // Output widths from this one on take the big font.
    static constexpr uint32_t BIG_FONT_WIDTH = 3840;
    // The BMP file and information headers as read back.
    static constexpr size_t BMP_HEADER_SIZE = 54;

    // The header fields of the bitmap file read back.
    struct BmpHeader_t
    {
        uint32_t fileSize = 0;    // byte 2
        uint32_t dataOffset = 0;  // byte 10
        uint32_t width = 0;       // byte 18
        uint32_t height = 0;      // byte 22
        uint32_t imageSize = 0;   // byte 34
    };

    // The engine and the chip outlive the generator.
    OsdGenerator(CSF::CServerDataEngine& engine, Lt8668sxControlHal& receiverChip);
    ~OsdGenerator() override;

    // The OSD-control entry: records the state, reads every variable afresh when on, then shows
    // or hides the overlay.
    void EnableOsd(bool on);
    // Shows the stored texts (true) or hides the overlay (false).
    void DisplayOsd(bool on);
    // Reads every variable it shows into the members.
    void GetVariables();
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    bool IsEnabled() const { return m_Enabled.load(); }
    bool HasFont() const { return m_Font != nullptr; }

    // The geometry of a bitmap on an output picture: stride the bitmap width rounded up to 4, the
    // left edge at 1/16 of the output width and the bottom edge at 15/16 of its height (the top
    // edge at that line when the bitmap is as high or higher).
    static OsdController::Config_t Placement(uint32_t outputWidth, uint32_t outputHeight, uint32_t width,
                                             uint32_t height);
    // Reads the header of a bitmap file of fileSize bytes; false, with the reason, unless it is
    // "BM" with 8 bits per pixel, non-zero width and height, and its rows (data offset + stride
    // x height) inside the file.
    [[nodiscard]] static bool ParseBmpHeader(const uint8_t (&bytes)[BMP_HEADER_SIZE], uint64_t fileSize,
                                             BmpHeader_t& header, std::string& why);

private:
    // Reads the peer stream row a nmosLastConnectId text names; empty texts when it names none.
    void ReadPeer(const std::string& row);
    void SetOutputFormat(uint32_t format);
    // DisplayOsd and GetVariables with m_Mutex held.
    void Display(bool on);
    void ReadVariables();
    // Renders, saves, reads back and programs the overlay; false (one error line) when anything
    // fails before the first register write. Called with m_Mutex held.
    [[nodiscard]] bool Show();
    // Saves the rendered surface at the bitmap path and reads its header and rows back.
    [[nodiscard]] bool SaveAndReadBack(BmpHeader_t& header, XP::CSlice<unsigned char>& rows);
    void Subscribe(bool subscribe);

    std::mutex m_Mutex;  // serialises HandleEvent, EnableOsd and destruction; guards all below
    TTF_Font* m_Font = nullptr;
    SDL_Surface* m_Surface = nullptr;  // the last rendering; freed by the next and the destructor
    OsdController m_Overlay;
    std::string m_AdapterInstance;
    std::string m_WatchedAdapter;  // the row whose address is subscribed; set at construction
    std::string m_OwnAddress;
    std::string m_UnitModel;
    std::string m_NmosName;
    std::string m_PeerAddress;
    std::string m_PeerName;
    uint32_t m_OutputWidth = 0;
    uint32_t m_OutputHeight = 0;
    std::atomic<bool> m_Enabled{false};  // written under m_Mutex; read anywhere
    CSF::CServerDataEngine& m_Engine;
    log4cpp::Category& m_Log;
    bool m_TtfStarted = false;
};
