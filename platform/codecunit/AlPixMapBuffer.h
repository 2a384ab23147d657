#pragma once
// Picture buffers of the codec unit's control software (this stand-in of it): a buffer with a
// pixel-map record (metadata type 0) that says its size, FourCC and where each plane lies. These
// read and write that record; on a buffer without one they give nullptr, 0 or do nothing.

#include "codecunit/AlBuffer.h"

// The first byte of the plane; nullptr for a plane the picture does not have.
uint8_t* AL_PixMapBuffer_GetPlaneAddress(const AL_TBuffer* buffer, AL_EPlaneId plane);
// The plane's offset in its chunk and its pitch in bytes.
uint32_t AL_PixMapBuffer_GetPlaneOffset(const AL_TBuffer* buffer, AL_EPlaneId plane);
int32_t AL_PixMapBuffer_GetPlanePitch(const AL_TBuffer* buffer, AL_EPlaneId plane);
TFourCC AL_PixMapBuffer_GetFourCC(const AL_TBuffer* buffer);
AL_TDimension AL_PixMapBuffer_GetDimension(const AL_TBuffer* buffer);
// The picture size the buffer holds now (at most the size its planes were laid out for).
void AL_PixMapBuffer_SetDimension(AL_TBuffer* buffer, AL_TDimension dimension);
