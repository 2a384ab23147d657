#pragma once
// Common part of the Dante audio bridge: the connection to the engine's shared memory, the
// period loop, and the worker that connects, runs the loop and connects again.
//
// The segment name is the board's setting "/etc/quorvale/dante-segment" (its first line, read
// under the board root once at construction), "DanteEP" when the file is absent. A derived
// class owns what the worker touches (its channel table, delegates, position); it calls
// StopWorker first in its destructor, so the worker is gone before any of that is released.
//
// Threads: the worker alone runs the loop, Reset, Transfer, the subscribers and the
// connection. Start, Stop, GetStatus, ClearStatus, SetTxLatency and the subscribe calls come
// from the owner's thread. Stop returns after the worker has left its loop (bounded: 2 s,
// then a warning), so the owner may reset its own state after it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <log4cpp/Category.hh>

#include "audio/dante/Buffers.h"
#include "audio/dante/Runner.h"
#include "xp/CDelegate.h"
#include "xp/CSemaphore.h"
#include "xp/CSlice.h"
#include "xp/CThread.h"

class DanteAudio
{
public:
    struct AudioMetadata_t
    {
        uint32_t channels = 2;
        uint32_t format = 24;  // the header's format word, passed on unchanged
        uint32_t sampleRate = 48000;
        uint32_t samplesPerPeriod = 16;
        uint32_t samplesPerChannel = 48000;

        bool operator==(const AudioMetadata_t&) const = default;
    };

    struct AudioStatus_t
    {
        bool active = false;
        uint32_t maxNumSamples = 0;            // largest Transfer since the last clear
        uint64_t samplesMaxTimestampDiff = 0;  // ns, largest gap between two Transfers
        uint64_t lateFrames = 0;               // sender: frames dropped as late since the last clear
    };

    using MetadataFunctor_t = XP::CFunctor<void(const AudioMetadata_t&)>;

    static constexpr const char* DEFAULT_SEGMENT_NAME = "DanteEP";
    static constexpr const char* SEGMENT_NAME_FILE = "/etc/quorvale/dante-segment";
    static constexpr uint32_t STOP_TIMEOUT_MS = 2000;

    // The loop's callbacks, run by the worker only.
    virtual void Reset() = 0;
    virtual void Transfer(unsigned periods) = 0;

    // Sets running and starts (or resumes) the worker; clears the status.
    void Start();
    // Pauses the worker and, when it was running, waits until its loop has ended.
    void Stop();

    size_t SubscribeAudioMetadata(const MetadataFunctor_t& f) { return m_MetadataDelegate.Subscribe(f); }
    size_t UnsubscribeAudioMetadata(const MetadataFunctor_t& f) { return m_MetadataDelegate.Unsubscribe(f); }

    const std::string& GetSegmentName() const { return m_SegmentName; }
    // samples for that many periods, cut to less than one ring when it would exceed it.
    uint32_t GetSamplesNums(unsigned periods) const;
    // a's samples followed by b's; empty when either is empty.
    static XP::CSlice<int> GetTranslateBuffer(const XP::CSlice<int>& a, const XP::CSlice<int>& b);

protected:
    DanteAudio(const std::string& threadName, const char* bodyName, log4cpp::Category& log);
    ~DanteAudio();

    // Stop, then end the worker thread. First thing a derived destructor does.
    void StopWorker();
    virtual void ClearTransferState() {}
    // Reset's common part: takes the header's layout, checked against the connection's tables,
    // and the ring geometry from it. False (nothing to use; a bad layout also ends the loop for
    // a fresh connection) when there is no header or the layout does not fit.
    [[nodiscard]] bool TakeLayout(Dante::Layout& layout);
    // The ring position `ahead` samples past the period the loop goes on from.
    uint32_t RingPosition(uint32_t ahead) const;
    // Transfer's common part: the samples to move for that many periods (0 without a ring),
    // with the time statistics taken under the status lock.
    uint32_t BeginTransfer(unsigned periods);
    // Ends the current loop from Reset when the header's layout is unusable: the worker
    // disconnects and connects again, building fresh tables.
    void Reconnect() { m_Runner.endLoop(); }

    std::string m_SegmentName;
    Dante::Buffers m_Buffers;
    Dante::Runner m_Runner;
    uint32_t m_SamplesPerPeriod = 0;   // worker only
    uint32_t m_SamplesPerChannel = 0;  // worker only
    AudioMetadata_t m_Metadata;        // worker only
    XP::CDelegate<void(const AudioMetadata_t&)> m_MetadataDelegate;
    log4cpp::Category& m_Log;

    std::mutex m_StatusMutex;  // guards m_Status
    AudioStatus_t m_Status;

private:
    bool WorkerBody();
    // Waits ms, ended early by Stop.
    void IdleWait(uint32_t ms);

    const char* m_BodyName;  // names the worker in its log lines
    std::atomic<bool> m_Running{false};
    bool m_Connected = false;       // worker only
    bool m_PriorityPending = true;  // worker only
    int m_LastConnectError = 0;     // worker only: logged once per distinct number
    uint64_t m_LastTransfer = 0;    // under m_StatusMutex

    std::mutex m_StateMutex;  // guards m_InBody and m_StopPending, orders Start and Stop
    bool m_InBody = false;
    bool m_StopPending = false;
    XP::CSemaphore m_StopSemaphore{0};  // posted when a stopped body call ends
    XP::CSemaphore m_WakeSemaphore{0};  // ends the worker's idle waits at Stop
    XP::CThread m_Thread;
};
