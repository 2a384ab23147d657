#pragma once
// The control link between a receiver and its transmitter, beside USB/IP: its port, its words,
// its timing, the receiver's message and the transmitter's reading of it. Both ends use this
// class; it holds no state and every function may be called from any thread.
//
// The transmitter listens on PORT; the receiver connects to it. There is no framing: a send is
// one message, a receive whatever chunk TCP delivers. The receiver sends, once a second, the
// announcement "[export:<bus id>]" of every device waiting to be imported, back to back in
// ascending byte order of the bus ids, or the heartbeat "[hbeat]" when none waits. The
// transmitter sends "[hbeat]" once a second. A receiver stands down on the 10 bytes
// "disconnect" (no brackets); this transmitter never sends them, since it lets no newcomer
// replace a live receiver.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class UsbControlLink
{
public:
    static constexpr int PORT = 65128;
    // The transmitter's listen backlog.
    static constexpr int MAX_CLIENT_NUM = 8;

    static constexpr const char* EXPORT_WORD = "export:";
    static constexpr const char* HBEAT_WORD = "hbeat";
    static constexpr const char* DISCONNECT_WORD = "disconnect";
    // Defined beside the others; neither end sends or reads it.
    static constexpr const char* ATTACH_WORD = "attach:";

    // The longest chunk the receiver takes; a larger one is ignored.
    static constexpr size_t MAX_CHUNK = 4096;

    // Receiver: one tick per 1000 ms sleep (500 ms while export is disabled); it drops the link
    // at the tenth tick in a row without received data.
    static constexpr uint32_t RECEIVER_TICK_MS = 1000;
    static constexpr uint32_t RECEIVER_DISABLED_TICK_MS = 500;
    static constexpr uint32_t RECEIVER_SILENT_TICKS = 10;
    // Receiver: a connection attempt must complete within this, bound to the configured interface.
    static constexpr unsigned CONNECT_TIMEOUT_S = 2;
    // Receiver, after a change of its configuration: close, then connect again.
    static constexpr uint32_t RECONFIGURE_CLOSE_MS = 200;
    static constexpr uint32_t RECONFIGURE_CONNECT_MS = 220;
    // Transmitter: heartbeat period; it drops a receiver at the ninth heartbeat in a row without
    // data from it; a failed accept is tried again after ACCEPT_RETRY_MS.
    static constexpr uint32_t TRANSMITTER_HEARTBEAT_MS = 1000;
    static constexpr uint32_t TRANSMITTER_SILENT_HEARTBEATS = 9;
    static constexpr uint32_t ACCEPT_RETRY_MS = 1000;

    // "[hbeat]".
    static std::string HeartbeatMessage();
    // "[export:<id>]" for every bus id, in ascending byte order, or the heartbeat when there is
    // none.
    static std::string BuildMessage(std::vector<std::string> busIds);
    // The bus ids announced in a chunk, in order, duplicates kept: each is the text after an
    // "export:" up to the next "]"; an "export:" without a later "]" ends the scan. Everything
    // else (brackets, heartbeats, other bytes) is skipped. An id may be empty ("[export:]").
    [[nodiscard]] static std::vector<std::string> ParseAnnouncements(const char* data, size_t size);
    // True only for exactly the 10 bytes "disconnect".
    [[nodiscard]] static bool IsDisconnect(const char* data, size_t size);
};
