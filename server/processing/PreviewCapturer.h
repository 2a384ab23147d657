#pragma once
// Takes single frames of the video the FPGA routes to its thumbnail (preview) path and hands
// them on as planar pictures. The FPGA writes one frame at a time into a fixed DDR buffer when
// asked; the capturer maps that buffer through the hardware seam, programs the frame geometry,
// requests a frame through the preview registers of the video-processing block, polls until the
// FPGA reports it ready and de-interleaves the packed pixels.
//
// Buffer layout (written by the FPGA): rows from the top, row r at r x stride, where stride is
// the width rounded up to a multiple of PPC_MODE pixels, times PPC_MODE_BYTES / PPC_MODE bytes,
// rounded up to DATA_WIDTH_ALIGN_BYTES (GetStride). Each pixel takes 2 bytes: luma, then the first
// chroma component (even pixels) or the second (odd pixels), packed 4:2:2.
//
// Calling order: construction; PreparePicture before the first RequestPicture and after every
// change of format; then any number of RequestPicture calls.
//
// Errors: a buffer that cannot be mapped is logged once at construction; every RequestPicture
// then answers false. A frame that does not come ready, and a picture that cannot be converted,
// answer false with one message per run of failures (process-wide flags: there is one capturer),
// logged again only after a success.
//
// Threads: one thread at a time (the preview's constructor, then its capture thread); no lock of
// its own, register accesses go through the FPGA window's lock. Polls sleep on the XP clock.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cmf/Picture.h"
#include "cmf/PictureInfo.h"
#include "hw/HardwareSeam.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}
class FpgaMemAdapter;

class PreviewCapturer : private XP::CUncopyable
{
public:
    static const char* const MEM_DEV;
    static constexpr uint64_t PREVIEW_PICTURE_DDR_BASE = 0x87E000000ULL;
    static constexpr size_t PREVIEW_PICTURE_DDR_SIZE = 0x2000000;
    static constexpr unsigned PPC_MODE = 4;
    static constexpr unsigned PPC_MODE_BYTES = 8;
    static constexpr unsigned DATA_WIDTH_ALIGN_BYTES = 16;
    // Polls of the ready bits, and the sleep after each one that finds them busy.
    static constexpr unsigned READY_POLLS = 199;
    static constexpr unsigned READY_POLL_MS = 10;

    // Maps the buffer and writes its physical address into 0x9A120 (low word) and 0x9A124 (high
    // word, 8).
    PreviewCapturer();
    // Releases the picture and unmaps the buffer; writes no register.
    ~PreviewCapturer();

    static unsigned GetStride(unsigned width);

    // Programs the frame geometry (0x9A128: stride, rows, size factor 2 for half size, else 1)
    // and rebuilds the buffer-backed picture. A frame larger than the buffer leaves no buffer
    // picture (one log line): RequestPicture then answers false.
    void PreparePicture(const Cmf::PictureInfo_t& info, bool halfSize);
    // Captures one frame into out; false, with out as it was, when none could be had.
    [[nodiscard]] bool RequestPicture(Cmf::Picture& out);
    // Polls 0x9A130 until bits 0-2 read 0: up to READY_POLLS reads, READY_POLL_MS apart.
    [[nodiscard]] bool WaitDataReady();
    // Turns a buffer picture into a planar one: code 3 (4:2:2) and 6 (4:4:4) are de-interleaved
    // into three new planes, code 14 (RGB) is passed on as it is; other codes, and a plane 0
    // whose size is not line size x height, are refused with out untouched.
    [[nodiscard]] bool GetTranslatePicture(const Cmf::Picture& in, Cmf::Picture& out);

private:
    log4cpp::Category& m_Log;
    std::unique_ptr<HW::IRegisterWindow> m_Mem;  // nullptr when the buffer could not be mapped
    uint8_t* m_Data = nullptr;                   // the mapped bytes; nullptr without a mapping
    Cmf::Picture m_Picture;                      // views the buffer; empty before PreparePicture
    FpgaMemAdapter& m_Fpga;
};
