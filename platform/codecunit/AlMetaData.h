#pragma once
// Metadata that travels with a buffer of the codec unit's control software (this stand-in of it):
// its pixel map (type 0), the sections of a coded stream (type 1), the stream buffers a decoded
// frame was parsed from (type 5), HDR information (type 7) and a presentation time (type 10).
//
// A record belongs to whoever holds it: the creator until AL_Buffer_AddMetaData hands it to a
// buffer, the buffer until AL_Buffer_RemoveMetaData hands it back (see AlBuffer.h). Buffers of a
// pool keep their metadata from one use to the next. Records have no lock: one thread changes a
// record at a time, as the buffer's owner does.

#include <cstdint>
#include <vector>

#include "codecunit/AlHdr.h"
#include "codecunit/AlPicFormat.h"

struct AL_TBuffer;

enum AL_EMetaDataType : int32_t
{
    AL_META_TYPE_PIXMAP = 0,
    AL_META_TYPE_STREAM = 1,
    AL_META_TYPE_HANDLE = 5,
    AL_META_TYPE_HDR = 7,
    AL_META_TYPE_PTS = 10,
};

struct AL_TMetaData
{
    const AL_EMetaDataType eType;

    virtual ~AL_TMetaData() = default;
    // A copy of the same type; nullptr when it cannot be made.
    virtual AL_TMetaData* Clone() const = 0;

protected:
    explicit AL_TMetaData(AL_EMetaDataType type) : eType(type) {}
    AL_TMetaData(const AL_TMetaData&) = default;
    AL_TMetaData& operator=(const AL_TMetaData&) = delete;
};

AL_TMetaData* AL_MetaData_Clone(const AL_TMetaData* meta);
// Destroys a record nobody holds (never one attached to a buffer); nothing for nullptr.
void AL_MetaData_Destroy(AL_TMetaData* meta);

// Type 0: where the planes of a picture buffer are. A plane with chunk -1 is absent.
struct AL_TPlane
{
    int32_t iChunkIdx = -1;
    uint32_t iOffset = 0;
    int32_t iPitch = 0;
};
struct AL_TPlaneDescription
{
    AL_EPlaneId ePlaneId = AL_PLANE_Y;
    uint32_t iOffset = 0;
    int32_t iPitch = 0;
};
struct AL_TPixMapMetaData : AL_TMetaData
{
    AL_TPixMapMetaData() : AL_TMetaData(AL_META_TYPE_PIXMAP) {}
    AL_TMetaData* Clone() const override;

    AL_TDimension tDim;
    TFourCC tFourCC = 0;
    AL_TPlane tPlanes[AL_PLANE_MAX_ENUM];
};
AL_TPixMapMetaData* AL_PixMapMetaData_Create(AL_TDimension dimension, TFourCC fourCC);
// Places a plane in chunk `chunk`; false for a plane outside the list.
[[nodiscard]] bool AL_PixMapMetaData_AddPlane(AL_TPixMapMetaData* meta, AL_TPlaneDescription plane,
                                              int32_t chunk);

// Type 1: the sections of one coded picture (or slice) in a stream buffer, in stream order.
constexpr uint32_t AL_SECTION_END_FRAME_FLAG = 0x04;   // the picture ends here
constexpr uint32_t AL_SECTION_CONFIG_FLAG = 0x08;      // parameter sets and access-unit delimiter
constexpr uint32_t AL_SECTION_APP_FILLER_FLAG = 0x20;  // filler data the application completes
struct AL_TStreamSection
{
    uint32_t uOffset = 0;
    uint32_t uLength = 0;
    uint32_t uFlags = 0;
};
struct AL_TStreamMetaData : AL_TMetaData
{
    explicit AL_TStreamMetaData(uint16_t maxSections)
        : AL_TMetaData(AL_META_TYPE_STREAM), uMaxNumSection(maxSections)
    {
        pSections.reserve(maxSections);
    }
    AL_TMetaData* Clone() const override;

    const uint16_t uMaxNumSection;
    uint16_t uNumSection = 0;
    std::vector<AL_TStreamSection> pSections;  // uNumSection entries
};
// Room for maxSections sections (the encoder's stream buffers keep room for 404).
AL_TStreamMetaData* AL_StreamMetaData_Create(uint16_t maxSections);
// The new section's index; -1 when the record is full.
[[nodiscard]] int AL_StreamMetaData_AddSection(AL_TStreamMetaData* meta, uint32_t offset, uint32_t length,
                                               uint32_t flags);
void AL_StreamMetaData_ClearAllSections(AL_TStreamMetaData* meta);

// Type 5: the stream buffers a decoded frame was parsed from. The record holds a reference on each
// handle's buffer (taken when added, dropped when the record goes).
enum AL_EDecHandleState : int32_t
{
    AL_DEC_HANDLE_STATE_PROCESSING = 0,
    AL_DEC_HANDLE_STATE_PROCESSED = 1,
};
struct AL_TDecMetaHandle
{
    AL_EDecHandleState eState = AL_DEC_HANDLE_STATE_PROCESSING;
    AL_TBuffer* pHandle = nullptr;
};
struct AL_THandleMetaData : AL_TMetaData
{
    explicit AL_THandleMetaData(int maxHandles) : AL_TMetaData(AL_META_TYPE_HANDLE), iMaxHandles(maxHandles)
    {
    }
    ~AL_THandleMetaData() override;
    AL_TMetaData* Clone() const override;

    const int iMaxHandles;
    std::vector<AL_TDecMetaHandle> tHandles;
};
AL_THandleMetaData* AL_HandleMetaData_Create(int maxHandles);
// False when the record is full.
[[nodiscard]] bool AL_HandleMetaData_AddHandle(AL_THandleMetaData* meta, AL_TDecMetaHandle handle);
// Drops every handle (and its reference).
void AL_HandleMetaData_ResetHandles(AL_THandleMetaData* meta);
int AL_HandleMetaData_GetNumHandles(const AL_THandleMetaData* meta);
// nullptr outside [0, number of handles).
AL_TDecMetaHandle* AL_HandleMetaData_GetHandle(AL_THandleMetaData* meta, int index);

// Type 7: the colour description and HDR SEI messages of a picture.
struct AL_THDRMetaData : AL_TMetaData
{
    AL_THDRMetaData() : AL_TMetaData(AL_META_TYPE_HDR) {}
    AL_TMetaData* Clone() const override;

    AL_EColourDescription eColourDescription = AL_COLOUR_DESC_UNSPECIFIED;
    AL_ETransferCharacteristics eTransferCharacteristics = AL_TRANSFER_CHARAC_UNSPECIFIED;
    AL_EColourMatrixCoefficients eColourMatrixCoeffs = AL_COLOUR_MAT_COEFF_UNSPECIFIED;
    AL_t_HDRSEIs tHDRSEIs;
};
AL_THDRMetaData* AL_HDRMetaData_Create();
void AL_HDRMetaData_Copy(const AL_THDRMetaData* from, AL_THDRMetaData* to);

// Type 10: a presentation time: the FPGA's frame time (seconds, nanoseconds), its 90 kHz stamp
// and the local clock's 27 MHz ticks.
struct AL_TPtsMetaData : AL_TMetaData
{
    AL_TPtsMetaData() : AL_TMetaData(AL_META_TYPE_PTS) {}
    AL_TMetaData* Clone() const override;

    uint32_t uSeconds = 0;
    uint32_t uNanoseconds = 0;
    uint32_t uPts90k = 0;
    uint64_t uPts27M = 0;
};
AL_TPtsMetaData* AL_PtsMetaData_Create(uint32_t seconds, uint32_t nanoseconds, uint32_t pts90k,
                                       uint64_t pts27M);
AL_TPtsMetaData* AL_PtsMetaData_Clone(const AL_TPtsMetaData* meta);
