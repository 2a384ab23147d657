#pragma once
// The receiver's video wall: the data-model controller of the group "VideoWall" (".1"). It follows
// the decoder's native and output formats and turns them, with the wall settings, into one
// scaler request: the tile of the decoded picture that belongs to this unit's panel (less the
// margins hidden behind the bezels) scaled to the panel format, or without a wall the whole
// picture fitted to the panel format or the decoder's output format, with the aspect region
// where asked. Each commit publishes the crop window it applied (videowallCrop*) and the format
// the scaler works towards (videowallVideoOutputFormat).
//
// Panels are numbered down the columns of a grid four rows high (panel N: column (N - 1) / 4,
// row (N - 1) % 4). A panel outside its matrix (panel 3 of a 2 x 2 wall) would crop outside the
// decoded picture: its crop origin is moved back so that the tile lies inside, with a warning,
// and the published crop is the one applied.
//
// The constructor creates the group, subscribes the decoder's four variables, reads the stored
// settings and commits once on the constructing thread, so the scaler is set before the owner's
// construction ends. The destructor unsubscribes and forgets the handler; it writes nothing.
//
// Threads: ExecuteOp, HandleCsfEvent and HandleEvent come on the engine's delivery thread and
// only record values and post a commit; commits run on the schedule's thread. m_Mutex guards
// what both touch. The schedule's thread is stopped before the wall is destroyed.
//
// Errors: nothing is reported; a value that cannot be read counts as 0 (not set), and a display
// type the format model lacks takes its fallback (3840 x 2160 at 60 Hz).

#include <cstdint>
#include <mutex>
#include <string>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/IpmxCommon.h"
#include "processing/VpssController.h"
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

class VideoWall : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // Panels across and down.
    enum DisplayMatrix_e : uint32_t
    {
        DISPLAY_MATRIX_1X1 = 1,
        DISPLAY_MATRIX_2X2 = 2,
        DISPLAY_MATRIX_3X3 = 3,
        DISPLAY_MATRIX_3X1 = 4,
        DISPLAY_MATRIX_1X3 = 5,
    };
    // 1 to 16, down the columns of a grid four rows high.
    using PanelId_e = uint32_t;

    // scaler: the owner's, which outlives the wall.
    VideoWall(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
              VpssController& scaler);
    ~VideoWall() override;

    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // The tile of a display type in a matrix: its width and height over the matrix's divisors.
    static void GetCropResolution(DisplayType_e type, uint32_t matrix, unsigned& width, unsigned& height);
    // The tile origin of a panel: (0, 0) for panel 1 and any value outside 2 to 16.
    static void GetCropCoordinates(PanelId_e panel, unsigned width, unsigned height, unsigned& x,
                                   unsigned& y);

private:
    friend class VideoWallTestPeer;

    // Reads the stored settings and the decoder's variables; sets the changed flag.
    void UpdateVars();
    // The commit job.
    void CommitConfig();
    // m_Mutex held: the crop window of the panel's tile, published.
    void UpdateInputConfigLocked();
    // m_Mutex held: the scaler request; stores the target format.
    void GetVpssConfigLocked(VpssController::VpssConfig_t& config);
    void DumpConfigLocked();
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);
    DisplayType_e PanelFormat(uint32_t resolution, uint32_t rate);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    VpssController& m_Scaler;
    const CSF::COid m_Instance;

    std::mutex m_Mutex;  // guards everything below
    uint32_t m_Mode = 2;
    uint32_t m_Matrix = DISPLAY_MATRIX_3X3;
    PanelId_e m_Panel = 1;
    unsigned m_CropX = 0;
    unsigned m_CropY = 0;
    unsigned m_CropWidth = 3840;
    unsigned m_CropHeight = 2160;
    unsigned m_TopPixels = 0;
    unsigned m_BottomPixels = 0;
    unsigned m_LeftPixels = 0;
    unsigned m_RightPixels = 0;
    DisplayType_e m_NativeFormat = DISPLAY_TYPE_3840X2160P60;
    DisplayType_e m_DecoderOutputFormat = DISPLAY_TYPE_3840X2160P60;
    DisplayType_e m_PanelFormat = DISPLAY_TYPE_3840X2160P60;
    DisplayType_e m_TargetFormat = DISPLAY_TYPE_3840X2160P60;
    uint32_t m_PanelRotation = 1;
    uint32_t m_OutputChromaFormat = VIDEO_CHROMA_FORMAT_422;  // recorded only
    uint32_t m_AspectRatioMode = 1;
    bool m_Changed = true;
};
