#pragma once
// Failure switches of the codec unit's control software stand-in: each makes one operation give
// the failure result its callers rely on, so their failure paths can be driven without the
// hardware misbehaving on cue. A switch is on when a test set it in process (Set), or when the
// installed CodecUnitPolicy names a failure folder and a file of the switch's name exists there
// ("/var/lib/qvl-sim/codecunit/encoder-error" on a simulated board). The file's first line, when
// it holds a number (decimal or 0x hex), is the switch's value; otherwise the default below.
//
//   switch (file)             effect while on                                          default
//   dma-alloc                 AL_DmaAlloc_Create gives null
//   dma-exhausted             every DMA allocation fails (pools cannot be filled)
//   pool-empty                AL_BufPool_GetBuffer without blocking gives null
//   scheduler                 AL_SchedulerMcu_Create and AL_DecSchedulerMcu_Create give null
//   settings-validity         AL_Settings_CheckValidity gives the value                 1
//   settings-coherency        AL_Settings_CheckCoherency gives -1
//   encoder-create            AL_Encoder_Create gives the value                         0x8E
//   encoder-process           AL_Encoder_Process gives false
//   encoder-error             AL_Encoder_GetLastError gives the value for every coded   0x8B
//                             picture (0x8B: the watchdog)
//   dec-settings-validity     AL_DecSettings_CheckValidity gives the value              1
//   dec-settings-coherency    AL_DecSettings_CheckCoherency gives -1
//   decoder-create            AL_Decoder_Create gives the value                         0x8E
//   decoder-push              AL_Decoder_PushStreamBuffer gives false
//   decoder-error             every decoded access unit reports the value: an error      0xA2
//                             (above 127) through the error callback, a warning as the
//                             picture's and the channel's error (AL_Decoder_GetFrameError)
//
// Thread rules: any thread. Set and Clear are for tests (between the operations they affect).

#include <cstdint>

class CodecUnitFailures
{
public:
    enum Switch_e
    {
        DMA_ALLOC,
        DMA_EXHAUSTED,
        POOL_EMPTY,
        SCHEDULER,
        SETTINGS_VALIDITY,
        SETTINGS_COHERENCY,
        ENCODER_CREATE,
        ENCODER_PROCESS,
        ENCODER_ERROR,
        DEC_SETTINGS_VALIDITY,
        DEC_SETTINGS_COHERENCY,
        DECODER_CREATE,
        DECODER_PUSH,
        DECODER_ERROR,
        SWITCH_COUNT
    };

    CodecUnitFailures() = delete;

    // Turns a switch on in process, with its default value or the one given.
    static void Set(Switch_e which);
    static void Set(Switch_e which, int64_t value);
    static void Clear(Switch_e which);
    static void ClearAll();

    // True when the switch is on (in process first, then its file), with its value.
    [[nodiscard]] static bool IsOn(Switch_e which, int64_t& value);
    [[nodiscard]] static bool IsOn(Switch_e which);

    // The switch's file name; nullptr outside the list.
    static const char* FileName(Switch_e which);
    static int64_t DefaultValue(Switch_e which);
};
