#pragma once
// The encoder settings' checks without the failure switches, for the channel's own use when it is
// created (the public checks are AlEncSettings.h's). Internal to the codec unit library.

#include <cstdio>

#include "codecunit/AlEncSettings.h"

namespace CodecUnit
{

// As AL_Settings_CheckValidity and AL_Settings_CheckCoherency say.
[[nodiscard]] int CountEncSettingsErrors(const AL_TEncChanParam& channel, FILE* out);
[[nodiscard]] int ReconcileEncSettings(AL_TEncChanParam& channel, TFourCC fourCC, FILE* out);

}  // namespace CodecUnit
