#pragma once
// The formats each kind of sender can send, as the one constraint set (AMWA BCP-004-01) the
// node publishes in its sender records: fixed texts, chosen by the kind of sender alone (the
// H.264 set goes to the video sender of IP group 2, also while it sends H.265; the JPEG XS set to
// every other video sender). Each is one JSON object {"constraint_sets": [set]}.
//
// Constant texts that live as long as the program; any thread.

const char* GetVideoSenderConstraintJpegxs();
const char* GetVideoSenderConstraintH264();
const char* GetAudioSenderConstraintDefault();
const char* GetAncSenderConstraintDefault();
