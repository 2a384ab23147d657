#pragma once
// The codec unit's driver and its encoder and decoder schedulers (the firmware that runs channels
// on the unit), as this stand-in has them: a scheduler holds its device node open while it lives,
// and a channel is created only with one. The stand-in's channels do their work in the process.
//
// Thread rules: any thread; a scheduler is destroyed after the channels created with it.

struct AL_TAllocator;
struct AL_TDriver;
struct AL_IEncScheduler;
struct AL_IDecScheduler;

// The codec unit's kernel driver; never null, never destroyed.
AL_TDriver* AL_GetHardwareDriver();

// nullptr (one log line) when the driver or the allocator is missing, the device node
// ("/dev/allegroIP", "/dev/allegroDecodeIP", a unit path) cannot be opened, or the failure switch
// "scheduler" is on. The allocator is the channel memory's; the scheduler does not keep it.
AL_IEncScheduler* AL_SchedulerMcu_Create(AL_TDriver* driver, AL_TAllocator* allocator, const char* device);
AL_IDecScheduler* AL_DecSchedulerMcu_Create(AL_TDriver* driver, const char* device);

// Nothing for nullptr.
void AL_IEncScheduler_Destroy(AL_IEncScheduler* scheduler);
void AL_IDecScheduler_Destroy(AL_IDecScheduler* scheduler);
