#pragma once
// The unit's RS-232 port bridged to TCP port 65129. Bytes from the serial line are gathered
// for serialReadDataTimeout ms into chunks of at most 1024 bytes and sent to every TCP peer
// (and logged as a "SerialData" row); bytes from any peer are written to the line at once.
// Every unit listens on the port; a receiver also connects out to serialConnectIpAddress when
// serialConnectState is 1. No framing or escaping: bytes pass unchanged both ways.
//
// Tables (instance ".1"): group "Serial" (line settings, connection settings, one-shot
// commands, the two connection statuses), list "SerialCustomerCmd" (stored commands, rows made
// by clients), list "SerialData" (the last 200 chunks from the line in this run).
//
// How a client write takes effect:
// - ExecuteOp records it and touches no hardware: line settings and the SSH port become
//   pending changes (the last value wins), a command becomes the bytes to send (hex-decoded
//   with the mode in force when it was written, in write order), connection settings go to
//   the client worker, which acts on its next pass.
// - A finished transaction posts one commit on the main schedule; the commit programs the
//   UART, rewrites the SSH start script and sends the commands to the peers and the line.
// - There is no status job: each connection status is written by the thread that sees it
//   change (the server worker and the peers' disconnections; the client worker).
// Stored settings are applied the same way at start. Commands are never replayed at start.
//
// Ownership: owns the driver, the TCP server and (on a receiver) the TCP client, and its
// workers. The server root stops the main schedule before destroying the bridge.
//
// Threads:
// - the data engine's thread: ExecuteOp, HandleCsfEvent, RecordRowCreate/Destroy;
// - the main schedule: Commit;
// - "SerialRs232ReadWorker": line -> peers and "SerialData" rows;
// - "SerialServerConnectClientWorker": accepts peers;
// - "SerialClientConnectServerWorker" (receiver only): connects out, once a second while
//   wanted and not connected;
// - the TCP library's receive threads: peer bytes -> line, ends of connections. They run with
//   the library's observer lock held, so they only write to the line, record and set flags.
// Every worker is attached to the data engine; the receive threads attach for their writes.
//
// Errors: a TCP port that cannot be bound (another program holds it) is logged once; the line
// works as ever (settings, commands, the reader and its rows) and the server worker binds the
// port once a second until it succeeds, then takes peers. A port that does not open is logged
// by the driver; the bridge then carries commands and peer bytes to nowhere and records no data.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "csf/CDbThread.h"
#include "csf/ICsfHandler.h"
#include "drivers/IMemAdapter.h"
#include "drivers/Rs232Hal.h"
#include "network/tcp/TcpClient.h"
#include "network/tcp/TcpServer.h"
#include "xp/CLogThrottle.h"
#include "xp/CSchedule.h"
#include "xp/CSlice.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}

class SerialController : public CSF::ICsfHandler
{
public:
    static constexpr const char* SERIAL_DEVICE = "/dev/ttyUL2";
    static constexpr const char* SSH_SCRIPT = "/etc/init.d/ssh";
    static constexpr int SERIAL_TCP_PORT = 65129;
    // The most peers the server side holds at once (its listen backlog), and from one address:
    // one host cannot take every place.
    static constexpr int SERVER_BACKLOG = 64;
    static constexpr size_t PEERS_PER_ADDRESS = 8;
    // A peer that has sent nothing and taken nothing for this long is closed, so silent
    // connections cannot hold the places; a peer that takes the line's bytes stays.
    static constexpr int64_t PEER_IDLE_CLOSE_MS = 5 * 60 * 1000;
    static constexpr size_t MAX_CHUNK = 1024;
    static constexpr size_t MAX_DATA_ROWS = 200;

    // Builds the bridge and starts it (see Errors above for what a failure leaves).
    SerialController(CSF::CCsfServer& server, XP::CSchedule& schedule, IMemAdapter& fpga);
    ~SerialController() override;
    SerialController(const SerialController&) = delete;
    SerialController& operator=(const SerialController&) = delete;

    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    // Status 4 takes the row at once; 5 only with both serialcustomercmdRawCmd and
    // serialcustomercmdHexMode; any other request is refused.
    void RecordRowCreate(CSF::CRowS& row, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void RecordRowDestroy(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;

    // The bytes a command text stands for: hexMode ENABLE_ENABLED reads the text as pairs of
    // hexadecimal digits ("0D0A" -> CR LF), any other mode takes the text's bytes. False (no
    // bytes) for hex text of odd length or with a character that is not a hex digit.
    [[nodiscard]] static bool DecodeCommand(const std::string& text, uint32_t hexMode, std::string& bytes);

private:
    // What the next commit applies.
    struct Pending_t
    {
        std::map<std::string, uint32_t> lineSettings;  // variable -> value
        std::optional<uint32_t> clientPort;
        std::vector<std::string> commands;  // bytes, in write order
        bool Empty() const { return lineSettings.empty() && !clientPort && commands.empty(); }
    };
    // An entry of the command table, the mirror of "SerialCustomerCmd".
    struct Command_t
    {
        uint32_t hexMode = 0;
        std::string text;
    };
    struct ClientSettings_t
    {
        uint32_t connectState = 2;
        uint32_t connector = 0;
        std::string address;
    };
    // A TCP peer: address and port (two connections from one address are two peers).
    using Peer_t = std::pair<std::string, uint16_t>;

    void Initialize();
    // Records one client-written variable (ExecuteOp and the stored values at start).
    void HandleVars(const std::string& label, const CSF::COid& instance, const std::string& value);
    void QueueCommand(const std::string& text, uint32_t hexMode, const char* source);
    void PostCommitLocked();
    void Commit();
    void SetSerialClientPort(uint32_t port);

    void SendUartMsg(const std::string& bytes);
    void ServerSendMessage(const XP::CSlice<unsigned char>& data);
    void ClientSendMessage(const XP::CSlice<unsigned char>& data);
    void WriteToLine(const char* data, size_t size);
    void RecordChunk(const std::string& bytes);
    void WriteStatus(const char* variable, int status);

    bool Rs232ReadWorker();
    bool ServerConnectClientWorker();
    bool ClientConnectServerWorker();
    void PeerArrived(const std::string& ip, uint16_t port);

    void ServerIncomingMsg(const std::string& ip, uint16_t port, const std::string& msg);
    void ServerDisconnection(const std::string& ip, uint16_t port, const std::string& msg);
    void ClientIncomingMsg(const char* data, size_t size);
    void ClientDisconnection(const pipe_ret_t& ret);

    void StopTcpServer();
    void StopTcpClient();

    log4cpp::Category& m_Log;
    XP::CLogThrottle m_RefusalLog;  // the server worker only
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    Rs232Hal m_Hal;  // terminal writes from several threads, reads from the reader only

    std::mutex m_Mutex;                           // the controller's own lock: guards the four below
    Pending_t m_Pending;                          // ExecuteOp -> Commit
    XP::CSchedule::CEvent m_CommitEvent;          // the posted commit
    std::map<std::string, Command_t> m_Commands;  // row instance text -> stored command
    uint32_t m_HexMode = 2;                       // how serialRawCmd reads (Enable_e)
    std::atomic<uint32_t> m_ReadTimeoutMs{100};   // also read by the reader, without the lock

    std::mutex m_SettingsMutex;         // guards the client settings against the client worker
    ClientSettings_t m_ClientSettings;  // guarded by m_SettingsMutex
    bool m_SettingsChanged = false;     // guarded by m_SettingsMutex

    std::mutex m_ServerMutex;  // guards the peers between the server worker and disconnections
    std::set<Peer_t> m_Peers;  // guarded by m_ServerMutex
    // Peers whose end was reported before the server worker recorded their arrival (a receive
    // thread starts before the accept returns). Guarded by m_ServerMutex.
    std::set<Peer_t> m_EarlyDepartures;

    std::atomic<bool> m_ClientCloseRequested{false};  // set by the client's receive thread
    std::atomic<bool> m_ClientConnected{false};
    std::atomic<bool> m_Stopping{false};

    std::unique_ptr<TcpServer> m_TcpServer;
    // The port is bound: set at construction, then by the server worker only.
    std::atomic<bool> m_Listening{false};
    // A run of failed sends to the peers is logged once (a peer that stops reading fails
    // every chunk until it is dropped); set by the reader thread and the commit.
    std::atomic<bool> m_ServerSendFailing{false};
    std::unique_ptr<TcpClient> m_TcpClient;  // receiver only

    std::deque<CSF::COid> m_DataRows;  // "SerialData" rows of this run, oldest first (reader only)
    uint64_t m_LastDataTicks = 0;      // reader only

    CSF::CDbThread m_ReaderThread;
    std::unique_ptr<CSF::CDbThread> m_ServerThread;
    std::unique_ptr<CSF::CDbThread> m_ClientThread;  // receiver only
};
