/*
 * Carries bytes between the serial line and TCP peers, and turns table writes into line settings,
 * queued commands and a rewritten SSH script. A client write passes from ExecuteOp to HandleVars,
 * which parks settings and command bytes in m_Pending under m_Mutex; the end of the transaction
 * posts Commit, which takes the whole set out and applies it with the lock released. Connection
 * settings go by a second lock to the client worker. In the other direction the reader worker
 * gathers a chunk, sends it to the peers and records it as a row. The constructor starts the
 * workers after the tables, sockets and first statuses are in place, and the destructor ends them
 * before it closes the sockets.
 */
#include "network/SerialController.h"

#include <log4cpp/Category.hh>

#include <cctype>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "csf/CEngineAttach.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"
#include "xp/CCommandRunner.h"
#include "xp/CFs.h"
#include "xp/CFunctor.h"
#include "xp/CThread.h"
#include "xp/Str.h"
#include "xp/Time.h"

namespace
{

// Names the one instance of the group and both lists; its first component also leads the name of
// each data row (see RecordChunk).
const CSF::COid SERIAL_INSTANCE(".1");
const char* const SERIAL_GROUP = "Serial";
const char* const COMMAND_LIST = "SerialCustomerCmd";
const char* const DATA_LIST = "SerialData";
const char* const CLIENT_STATUS = "serialConnectClientStatus";
const char* const SERVER_STATUS = "serialConnectServerStatus";

constexpr unsigned ACCEPT_TIMEOUT_S = 1;
// A pass of the client worker that uses this whole time-out lasts about 5 s plus the 1 s pause, so
// a settings change made meanwhile can wait some 6 s.
constexpr unsigned CONNECT_TIMEOUT_S = 5;
constexpr uint32_t CLIENT_PASS_MS = 1000;
// A failing accept (out of descriptors, say) is tried again after this pause, not in a spin.
constexpr uint32_t ACCEPT_RETRY_MS = 100;
// A port that could not be bound is tried again after this pause.
constexpr uint32_t BIND_RETRY_MS = 1000;
// How long the reader waits for a first byte before it looks at its stop flag again.
constexpr unsigned long READ_WAIT_MS = 1000;
constexpr uint64_t NS_PER_SECOND = 1000000000ULL;
// The execute bits matter: SetSerialClientPort runs the script right after writing it with this
// mode.
constexpr mode_t SCRIPT_MODE = 0755;

// The line settings: the variable and the driver's setter of each, in the order a commit
// programs them.
struct LineSetting_t
{
    const char* variable;
    void (*apply)(Rs232Hal& hal, uint32_t value);
};
// Serves two readers: IsLineSetting uses it to recognise a label, Commit to find the setter and
// the order. A row added here therefore takes part in both. The lambdas capture nothing, which is
// what lets them convert to plain function pointers.
const LineSetting_t LINE_SETTINGS[] = {
    {"serialSpeed", [](Rs232Hal& hal, uint32_t v) { hal.SetSpeed(static_cast<SerialSpeed_e>(v)); }},
    {"serialDataBits", [](Rs232Hal& hal, uint32_t v) { hal.SetDataBits(static_cast<SerialDataBits_e>(v)); }},
    {"serialStopBits", [](Rs232Hal& hal, uint32_t v) { hal.SetStopBits(static_cast<SerialStopBits_e>(v)); }},
    {"serialParity", [](Rs232Hal& hal, uint32_t v) { hal.SetParity(static_cast<SerialParity_e>(v)); }},
    {"serialFlowControl",
     [](Rs232Hal& hal, uint32_t v) { hal.SetFlowControl(static_cast<SerialFlowControl_e>(v)); }},
};

bool IsLineSetting(const std::string& label)
{
    for (const LineSetting_t& setting : LINE_SETTINGS)
    {
        if (label == setting.variable)
        {
            return true;
        }
    }
    return false;
}

// A 0 can mean a stored zero or unreadable text. Initialize relies on this to pass over a
// serialClientPort that holds no usable number.
uint32_t ToUInt(const std::string& text)
{
    uint32_t value = 0;
    static_cast<void>(XP::Str::FromStr(text, value));  // text that is no number reads as 0
    return value;
}

// Bytes from the line or a peer as log text: printable ASCII as it is, every other byte as
// \xHH, so a log line never carries control bytes of the data.
std::string Printable(const char* data, size_t size)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size);
    for (size_t i = 0; i < size; ++i)
    {
        // Without the cast a byte above 0x7F could be a negative char, and the shift below would
        // index outside HEX.
        const unsigned char c = static_cast<unsigned char>(data[i]);
        // The backslash is escaped too, as \x5C; otherwise the four characters \x0D in the data
        // would look the same in the log as one carriage return.
        if (c >= 0x20 && c < 0x7F && c != '\\')
        {
            text += static_cast<char>(c);
        }
        else
        {
            text += "\\x";
            // High half first: the byte 0x1B gives 1 and then B, so the text reads \x1B.
            text += HEX[c >> 4];
            text += HEX[c & 0x0F];
        }
    }
    return text;
}

std::string Printable(const std::string& bytes)
{
    return Printable(bytes.data(), bytes.size());
}

// Changes the pointer type only: the driver and the send methods work on unsigned char, strings
// and the TCP callbacks on char.
XP::CSlice<unsigned char> Slice(const char* data, size_t size)
{
    return XP::CSlice<unsigned char>(reinterpret_cast<const unsigned char*>(data), size);
}

}  // namespace

// The order of the steps counts. Tables exist before Initialize reads them, both observers are
// subscribed before a connection can be made, and the threads, though built earlier, run only
// after the objects they use exist. Failures are logged and construction goes on.
SerialController::SerialController(CSF::CCsfServer& server, XP::CSchedule& schedule, IMemAdapter& fpga)
    : m_Log(log4cpp::Category::getInstance("quorvale.serialContoller")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Hal(fpga),
      m_ReaderThread(m_Engine, XP::MakeFunctor(&SerialController::Rs232ReadWorker, this),
                     XP::CThread::GetPriority(), "SerialRs232ReadWorker")
{
    // Raw mode is tried only on a port that opened. A failure does not end the construction, so
    // the network side and the tables still come up.
    if (!m_Hal.Open(SERIAL_DEVICE) || !m_Hal.SetRawInputMode())
    {
        m_Log.error("SerialController: %s is not usable: no serial data is received", SERIAL_DEVICE);
    }

    static_cast<void>(m_Engine.CreateGroup(SERIAL_GROUP, SERIAL_INSTANCE, this));
    static_cast<void>(m_Engine.CreateList(COMMAND_LIST, SERIAL_INSTANCE, this));
    static_cast<void>(m_Engine.CreateList(DATA_LIST, SERIAL_INSTANCE, this));
    // Row requests are handled for the command list only; rows of the data list are added and
    // removed by RecordChunk itself.
    static_cast<void>(m_Engine.RegRecordRowHandler(COMMAND_LIST, SERIAL_INSTANCE, this));

    // Only a receiver connects out.
    if (CommonInterface::GetUnitMode(m_Engine, m_Log) == UNIT_MODE_RECEIVER)
    {
        // The client thread and m_TcpClient are created together or not at all.
        // ClientConnectServerWorker uses m_TcpClient without a null check and depends on this
        // pairing.
        m_ClientThread = std::make_unique<CSF::CDbThread>(
            m_Engine, XP::MakeFunctor(&SerialController::ClientConnectServerWorker, this),
            XP::CThread::GetPriority(), "SerialClientConnectServerWorker");
        m_TcpClient = std::make_unique<TcpClient>();
        client_observer_t observer;
        observer.incomingPacketHandler = [this](const char* data, size_t size)
        { ClientIncomingMsg(data, size); };
        observer.disconnectionHandler = [this](const pipe_ret_t& ret) { ClientDisconnection(ret); };
        m_TcpClient->subscribe(observer);
    }

    m_ServerThread = std::make_unique<CSF::CDbThread>(
        m_Engine, XP::MakeFunctor(&SerialController::ServerConnectClientWorker, this),
        XP::CThread::GetPriority(), "SerialServerConnectClientWorker");
    m_TcpServer = std::make_unique<TcpServer>();
    m_TcpServer->setPeerLimits(PEERS_PER_ADDRESS, PEER_IDLE_CLOSE_MS);
    server_observer_t observer;
    observer.incomingPacketHandler = [this](const std::string& ip, uint16_t port, const std::string& msg)
    { ServerIncomingMsg(ip, port, msg); };
    observer.disconnectionHandler = [this](const std::string& ip, uint16_t port, const std::string& msg)
    { ServerDisconnection(ip, port, msg); };
    m_TcpServer->subscribe(observer);
    // A port held by another program takes the network side away, not the line: the settings,
    // the commands and the reader run as usual, and the server worker binds when it can.
    const pipe_ret_t started = m_TcpServer->start(SERIAL_TCP_PORT, SERVER_BACKLOG, true);
    // Tells the server worker where to begin: with true its first pass accepts, with false it
    // first tries to bind.
    m_Listening = started.isSuccessful();
    if (!m_Listening)
    {
        m_Log.error("SerialController: start tcp server failed: %s: the serial line works without "
                    "peers; TCP port %d is tried again every %u ms",
                    started.message().c_str(), SERIAL_TCP_PORT, BIND_RETRY_MS);
    }
    // The first statuses before the workers that change them.
    Initialize();
    if (!m_ServerThread->Run())
    {
        m_Log.error("SerialController(): the server worker did not start: no peer is accepted");
    }
    // On a unit that is no receiver the thread pointer is null, and the first half of the test
    // skips both the start and the error line.
    if (m_ClientThread && !m_ClientThread->Run())
    {
        m_Log.error("SerialController(): the client worker did not start: no server is reached");
    }
    // Registered after Initialize, which posts its own commit; from here on finished transactions
    // do it.
    static_cast<void>(m_Engine.RegCsfEventHandler(this));
    // The reader comes last because its first chunk goes straight to m_TcpServer, which
    // ServerSendMessage uses without a null check.
    if (!m_ReaderThread.Run())
    {
        m_Log.error("SerialController(): the reader did not start: no serial data is received");
    }
}

// Takes the parts down in the order of their dependence: the reader, then the source of new
// commits, then the pending commit, then the connection workers, then the sockets they use.
SerialController::~SerialController()
{
    // Set before the read is cancelled: the reader looks at this flag as soon as Read returns. In
    // the other order it could see false and go into one more wait.
    m_Stopping = true;
    m_Hal.CancelRead();
    m_ReaderThread.Cancel();
    // Must come before the cancel below, or a transaction finishing in between could post a new
    // commit for an object on its way out.
    static_cast<void>(m_Engine.UnregCsfEventHandler(this));
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_CommitEvent.Cancel();
    }
    // The workers first, so no accept or connect runs on a socket being closed; an accept that
    // waits for a peer ends at once rather than at the end of its time-out.
    if (m_ClientThread)
    {
        m_ClientThread->Cancel();
    }
    m_TcpServer->stopAccepting();
    m_ServerThread->Cancel();
    StopTcpServer();
    if (m_TcpClient)
    {
        StopTcpClient();
    }
    // Undoes the registrations of this object as handler of the group and the lists, made in the
    // constructor.
    m_Engine.ForgetHandler(this);
}

// --- Recording ---------------------------------------------------------------------------------

void SerialController::Initialize()
{
    // Every stored setting, as if a client had just written it.
    const CSF::CParam serial =
        m_Engine.GetTables(DB_AUTH_USER, {SERIAL_GROUP}, CSF::COid(".0")).Val().Get(SERIAL_GROUP);
    // The loop holds no lock, since HandleVars takes the one it needs and a std::mutex cannot be
    // locked twice by the same thread.
    for (const std::string& instance : serial.Keys())
    {
        const CSF::CParam vars = serial.Get(instance);
        for (const std::string& label : vars.Keys())
        {
            // One-shot commands are never replayed, and a port nobody set is left alone.
            const std::string value = vars.Get(label).ToString();
            if (label == "serialRawCmd" || label == "serialControlCmd" ||
                (label == "serialClientPort" && ToUInt(value) == 0))
            {
                continue;
            }
            HandleVars(label, CSF::COid(instance), value);
        }
    }
    const CSF::CParam commands =
        m_Engine.GetTables(DB_AUTH_USER, {COMMAND_LIST}, CSF::COid(".0")).Val().Get(COMMAND_LIST);
    {
        // The stored rows are only mirrored into m_Commands here. They are in the engine already,
        // so nothing is inserted.
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const std::string& instance : commands.Keys())
        {
            const CSF::CParam row = commands.Get(instance);
            m_Commands[instance] = {ToUInt(row.Get("serialcustomercmdHexMode").ToString()),
                                    row.Get("serialcustomercmdRawCmd").ToString()};
        }
        // No transaction has ended at this point, so the stored settings need this explicit post
        // to reach the hardware.
        PostCommitLocked();
    }
    // No peer has been accepted and no connect tried yet, so both statuses begin as unlocked,
    // whatever an earlier run left.
    WriteStatus(CLIENT_STATUS, LOCK_UNLOCKED);
    WriteStatus(SERVER_STATUS, LOCK_UNLOCKED);
}

// The operation is marked executed before its value is looked at. Text that does not decode, or a
// command that is not stored, therefore shows up in the log and not in the operation.
void SerialController::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    op.MarkExecuted(true);
    HandleVars(op.Label(), op.Instance(), op.Value().ToString());
}

// Sorts a variable by label into one of three places: the client settings under m_SettingsMutex,
// the atomic read time-out, or the state under m_Mutex. The two locks are never held together
// here. A label that matches nothing changes nothing.
void SerialController::HandleVars(const std::string& label, const CSF::COid& instance,
                                  const std::string& value)
{
    m_Log.debug("HandleVars: label = %s, inst = %s, value = %s", label.c_str(), instance.ToString().c_str(),
                Printable(value).c_str());
    if (label == "serialConnectState" || label == "serialConnectIpAddress" || label == "serialConnectNic")
    {
        std::lock_guard<std::mutex> lock(m_SettingsMutex);
        if (label == "serialConnectState")
        {
            m_ClientSettings.connectState = ToUInt(value);
        }
        else if (label == "serialConnectNic")
        {
            m_ClientSettings.connector = ToUInt(value);
        }
        else
        {
            m_ClientSettings.address = value;
        }
        // Raised even when the value written equals the old one, so rewriting the same address
        // still makes the client worker drop a live connection and connect again.
        m_SettingsChanged = true;
        return;
    }
    if (label == "serialReadDataTimeout")
    {
        // Takes no commit: the reader loads the value anew for each chunk.
        m_ReadTimeoutMs = ToUInt(value);
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (IsLineSetting(label))
    {
        m_Pending.lineSettings[label] = ToUInt(value);
    }
    else if (label == "serialClientPort")
    {
        m_Pending.clientPort = ToUInt(value);
    }
    else if (label == "serialCmdHexMode")
    {
        m_HexMode = ToUInt(value);
    }
    else if (label == "serialRawCmd")
    {
        // Decoded right now with the current m_HexMode, so a serialCmdHexMode that follows in the
        // same transaction affects later commands only.
        QueueCommand(value, m_HexMode, "serialRawCmd");
    }
    else if (label == "serialControlCmd")
    {
        // The value names a stored command by the instance text of its row and must match the key
        // of m_Commands exactly.
        auto it = m_Commands.find(value);
        if (it == m_Commands.end())
        {
            m_Log.error("HandleVars: serialControlCmd %s: Not found in the cmd map.",
                        Printable(value).c_str());
            return;
        }
        // The bytes are copied into the queue, so editing or deleting the row before the commit
        // does not alter what is sent.
        QueueCommand(it->second.text, it->second.hexMode, "serialcustomercmdRawCmd");
    }
    else if (label == "serialcustomercmdRawCmd" || label == "serialcustomercmdHexMode")
    {
        // Edits one field of a row already mirrored. A row not in the map is passed over, since
        // new rows enter through RecordRowCreate with both fields at once.
        auto it = m_Commands.find(instance.ToString());
        if (it != m_Commands.end())
        {
            if (label == "serialcustomercmdRawCmd")
            {
                it->second.text = value;
            }
            else
            {
                it->second.hexMode = ToUInt(value);
            }
        }
    }
}

// The caller must hold m_Mutex, because the bytes are appended to m_Pending.
void SerialController::QueueCommand(const std::string& text, uint32_t hexMode, const char* source)
{
    std::string bytes;
    if (!DecodeCommand(text, hexMode, bytes))
    {
        m_Log.error("QueueCommand: %s \"%s\" is not pairs of hexadecimal digits; nothing is sent", source,
                    Printable(text).c_str());
        return;
    }
    // Empty text decodes successfully to no bytes. Leaving it out keeps m_Pending empty, so that
    // no commit is posted for it.
    if (!bytes.empty())
    {
        m_Pending.commands.push_back(bytes);
    }
}

bool SerialController::DecodeCommand(const std::string& text, uint32_t hexMode, std::string& bytes)
{
    bytes.clear();
    if (hexMode != static_cast<uint32_t>(ENABLE_ENABLED))
    {
        bytes = text;
        return true;
    }
    if (text.size() % 2 != 0)
    {
        return false;
    }
    // Collected in a local so that a bad pair late in the text leaves the caller with nothing:
    // "0D0G" decodes 0D, fails at G, and bytes stays empty.
    std::string decoded;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        // std::isxdigit is defined only for unsigned char values and EOF, hence the casts.
        const unsigned char high = static_cast<unsigned char>(text[i]);
        const unsigned char low = static_cast<unsigned char>(text[i + 1]);
        if (!std::isxdigit(high) || !std::isxdigit(low))
        {
            return false;
        }
        // Both characters are known to be hex digits, so std::stoul cannot throw, and two digits
        // give at most 255. For "0D0A" the passes at i = 0 and i = 2 append 13 and 10.
        decoded += static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16));
    }
    bytes = decoded;
    return true;
}

void SerialController::RecordRowCreate(CSF::CRowS& row, CSF::CTxnS& /*txn*/,
                                       CSF::CServerDataEngine& /*engine*/)
{
    const CSF::CParam& data = row.RowData();
    const uint32_t status = row.RowStatusOp().Value().ToUInt32(0);
    const bool complete = data.Has("serialcustomercmdRawCmd") && data.Has("serialcustomercmdHexMode");
    if (status != CSF::CRowS::ROW_CREATE_AND_GO && !(status == CSF::CRowS::ROW_CREATE_AND_WAIT && complete))
    {
        m_Log.warn("RecordRowCreate: row %s refused: row status %u%s", row.Instance().ToString().c_str(),
                   status,
                   status == CSF::CRowS::ROW_CREATE_AND_WAIT ? " needs the command and its mode" : "");
        // A refused row leaves here before it touches the mirror or the engine, and is not marked
        // as recorded.
        return;
    }
    {
        // The lock covers the mirror alone; it is released before the engine is called, as
        // elsewhere in this class, so m_Mutex is never held across an engine call.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Commands[row.Instance().ToString()] = {data.Get("serialcustomercmdHexMode").ToUInt32(0),
                                                 data.Get("serialcustomercmdRawCmd").ToString()};
    }
    const CSF::CRet inserted = m_Engine.InsertRow(COMMAND_LIST, SERIAL_INSTANCE, row.Instance(), data);
    if (!inserted.Success())
    {
        m_Log.error("RecordRowCreate: row %s: %s", row.Instance().ToString().c_str(),
                    inserted.Message().c_str());
    }
    row.MarkRecorded(inserted.Success());
}

void SerialController::RecordRowDestroy(CSF::COpS& op, CSF::CTxnS& /*txn*/,
                                        CSF::CServerDataEngine& /*engine*/)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Erasing a key that is not there does nothing, so deleting a row the mirror lacks is
        // harmless here.
        m_Commands.erase(op.Instance().ToString());
    }
    static_cast<void>(m_Engine.RemoveRow(COMMAND_LIST, SERIAL_INSTANCE, op.Instance()));
    op.MarkRecorded(true);
}

// --- Committing --------------------------------------------------------------------------------

void SerialController::HandleCsfEvent(CSF::CsfEvent_e event)
{
    // Waiting for the end of the transaction lets its writes be applied together: three settings
    // in one transaction lead to one Commit.
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    PostCommitLocked();
}

// Needs m_Mutex held by the caller, as it reads m_Pending and replaces m_CommitEvent. Transactions
// that concern other tables also arrive here and stop at the empty check.
void SerialController::PostCommitLocked()
{
    if (m_Pending.Empty())
    {
        return;
    }
    // Replacing a commit that has not run yet loses nothing, because the changes live in m_Pending
    // and not in the event. If one transaction sets the speed and the next adds a command, a
    // single Commit handles both.
    m_CommitEvent.Cancel();
    // With a delay of 0 the work still moves to the schedule, so the thread that finished the
    // transaction does not wait for the UART or the SSH restart.
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&SerialController::Commit, this), 0);
}

// Applies the line settings first, then the port, then the commands, so a command written along
// with a new speed goes out at that speed.
void SerialController::Commit()
{
    Pending_t pending;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Leaves a fresh, empty set behind. Writes that arrive while this commit works are
        // collected there and belong to the next one.
        std::swap(pending, m_Pending);
    }
    // Walks the table and not the map, whose alphabetical order would put serialDataBits ahead of
    // serialSpeed.
    for (const LineSetting_t& setting : LINE_SETTINGS)
    {
        auto it = pending.lineSettings.find(setting.variable);
        if (it != pending.lineSettings.end())
        {
            setting.apply(m_Hal, it->second);
        }
    }
    if (pending.clientPort)
    {
        SetSerialClientPort(*pending.clientPort);
    }
    for (const std::string& command : pending.commands)
    {
        SendUartMsg(command);
    }
}

// The SSH start script carries the port as "SERIAL_CLIENT_PORT=<digits>". It is rewritten in
// one step and SSH restarted only when the port changes, so a start with the stored port
// restarts nothing.
void SerialController::SetSerialClientPort(uint32_t port)
{
    static const std::regex PORT_LINE("SERIAL_CLIENT_PORT=[0-9]+");
    std::string script;
    if (!XP::CFs::ReadFile(SSH_SCRIPT, script))
    {
        m_Log.error("SetSerialClientPort: Failed to update SERIAL_CLIENT_PORT: %s cannot be read",
                    SSH_SCRIPT);
        return;
    }
    // Asked separately because std::regex_replace returns the text unchanged both when nothing
    // matches and when the port is the same; only the first is an error.
    if (!std::regex_search(script, PORT_LINE))
    {
        m_Log.error("SetSerialClientPort: Failed to update SERIAL_CLIENT_PORT: %s has no such line",
                    SSH_SCRIPT);
        return;
    }
    // Replaces each match, not just the first. With port 2222, "SERIAL_CLIENT_PORT=22" becomes
    // "SERIAL_CLIENT_PORT=2222". The number adds only digits, so no "$" can be taken as a format
    // mark.
    const std::string updated =
        std::regex_replace(script, PORT_LINE, "SERIAL_CLIENT_PORT=" + std::to_string(port));
    if (updated == script)
    {
        m_Log.debug("SetSerialClientPort: SERIAL_CLIENT_PORT is %u already", port);
        return;
    }
    m_Log.debug("SetSerialClientPort: setting SERIAL_CLIENT_PORT=%u in %s", port, SSH_SCRIPT);
    if (!XP::CFs::WriteFile(SSH_SCRIPT, updated, SCRIPT_MODE))
    {
        m_Log.error("SetSerialClientPort: Failed to update SERIAL_CLIENT_PORT: %s cannot be written",
                    SSH_SCRIPT);
        return;
    }
    // The result carries the exit status, so the commit waits here for the restart; commands
    // queued with the port change are sent after it.
    const XP::CCommandRunner::Result result = XP::CCommandRunner::Run({SSH_SCRIPT, "restart"});
    if (!result.ok)
    {
        m_Log.error("SetSerialClientPort: Failed to restart SSH service, result: %d", result.exitStatus);
        return;
    }
    m_Log.debug("SetSerialClientPort: SSH service restarted successfully after port change to %u", port);
}

// --- Moving bytes ------------------------------------------------------------------------------

void SerialController::SendUartMsg(const std::string& bytes)
{
    // The peers are served before the line because WriteToLine waits for the UART: at 9600 baud
    // and 10 bits per byte, 960 bytes take a full second.
    const XP::CSlice<unsigned char> data = Slice(bytes.data(), bytes.size());
    ServerSendMessage(data);
    ClientSendMessage(data);
    WriteToLine(bytes.data(), bytes.size());
}

void SerialController::ServerSendMessage(const XP::CSlice<unsigned char>& data)
{
    const pipe_ret_t ret =
        m_TcpServer->sendToAllClients(reinterpret_cast<const char*>(data.GetData()), data.GetLength());
    if (ret.isSuccessful())
    {
        // A success ends the run of failures, so the next one is logged again: fail, fail,
        // success, fail gives two error lines.
        m_ServerSendFailing = false;
    }
    else if (!m_ServerSendFailing.exchange(true))
    {
        m_Log.error("ServerSendMessage: Failed to sendToAllClient :%s", ret.message().c_str());
    }
}

void SerialController::ClientSendMessage(const XP::CSlice<unsigned char>& data)
{
    // Null on a unit that is not a receiver, where there is no outgoing connection to serve.
    if (!m_TcpClient)
    {
        return;
    }
    const pipe_ret_t ret =
        m_TcpClient->sendMsg(reinterpret_cast<const char*>(data.GetData()), data.GetLength());
    if (!ret.isSuccessful())
    {
        // Logged at debug level since a receiver without a connection comes here for each chunk;
        // m_ClientConnected is not asked beforehand.
        m_Log.debug("ClientSendMessage: Failed to sendMsg :%s", ret.message().c_str());
    }
}

// One write per chunk, then a wait until the UART has sent it. Several threads write without
// a lock: each chunk stays whole, chunks of different peers are not ordered.
void SerialController::WriteToLine(const char* data, size_t size)
{
    // A short write skips the flush and is reported the same way as a failed flush. The rest of
    // the bytes is not tried again.
    if (m_Hal.Write(Slice(data, size)) != size || !m_Hal.Flush())
    {
        m_Log.debug("WriteToLine: %zu bytes did not all reach the line", size);
    }
}

// Peer bytes go to the line alone: they are not passed on to the other peers and make no
// SerialData row.
void SerialController::ServerIncomingMsg(const std::string& /*ip*/, uint16_t /*port*/, const std::string& msg)
{
    m_Log.debug("ServerIncomingMsg: Server get msg %s", Printable(msg).c_str());
    WriteToLine(msg.data(), msg.size());
}

void SerialController::ClientIncomingMsg(const char* data, size_t size)
{
    m_Log.debug("ClientIncomingMsg: Client get msg %s", Printable(data, size).c_str());
    WriteToLine(data, size);
}

// One pass of the reader: true asks for another pass, false ends the worker. A pass yields at most
// one chunk, which goes to the peers before it is recorded.
bool SerialController::Rs232ReadWorker()
{
    XP::CSlice<unsigned char> chunk(MAX_CHUNK);
    size_t count = m_Hal.Read(chunk, READ_WAIT_MS);
    // Tested before the count, so a read ended by the destructor stops the worker whether or not
    // bytes came with it.
    if (m_Stopping)
    {
        return false;
    }
    if (count == 0)
    {
        // Nothing came (or there is no port): no chunk, no row.
        return true;
    }
    // A burst becomes one chunk: what arrives within the read time-out joins the first bytes.
    if (!XP::CThread::Sleep(m_ReadTimeoutMs))
    {
        // The worker ends here without passing on the bytes read so far in this pass.
        return false;
    }
    // Appends behind the first bytes and asks only for the room left: after 10 bytes, up to 1014
    // more at offset 10. What exceeds the chunk waits for the next pass.
    count += m_Hal.NonBlockingRead(chunk.GetData() + count, MAX_CHUNK - count);
    // Built with an explicit length, so zero bytes in the data do not cut the chunk short.
    const std::string bytes(reinterpret_cast<const char*>(chunk.GetData()), count);
    m_Log.debug("Rs232ReadWorker: Rs232 receive %zu data %s", count, Printable(bytes).c_str());
    const XP::CSlice<unsigned char> data = Slice(bytes.data(), bytes.size());
    ServerSendMessage(data);
    ClientSendMessage(data);
    RecordChunk(bytes);
    return true;
}

// Rows are named by the monotonic clock (".1.<seconds>.<nanoseconds>": a tick count of
// nanoseconds does not fit one 32-bit instance component), strictly increasing.
void SerialController::RecordChunk(const std::string& bytes)
{
    uint64_t ticks = XP::Time::GetTicks1G();
    // Two chunks on the same tick would otherwise share a row name. With a last value of 500 and a
    // clock of 500, the new row takes 501.
    if (ticks <= m_LastDataTicks)
    {
        ticks = m_LastDataTicks + 1;
    }
    m_LastDataTicks = ticks;
    // For example 12345678901 ticks name the row .1.12.345678901; both parts fit 32 bits, which
    // the whole number does not.
    const CSF::COid row(std::vector<uint32_t>{SERIAL_INSTANCE[0],
                                              static_cast<uint32_t>(ticks / NS_PER_SECOND),
                                              static_cast<uint32_t>(ticks % NS_PER_SECOND)});
    // The oldest row goes before the new one comes, so the list stays within MAX_DATA_ROWS: chunk
    // 201 removes the row of chunk 1.
    if (m_DataRows.size() >= MAX_DATA_ROWS)
    {
        static_cast<void>(m_Engine.RemoveRow(DATA_LIST, SERIAL_INSTANCE, m_DataRows.front()));
        m_DataRows.pop_front();
    }
    CSF::CParam values;
    values.Set("serialdataMessage", CSF::CParam(bytes));
    const CSF::CRet inserted = m_Engine.InsertRow(DATA_LIST, SERIAL_INSTANCE, row, values);
    if (!inserted.Success())
    {
        // A row that was not inserted stays out of m_DataRows, which thus names only rows that did
        // get into the list.
        m_Log.error("RecordChunk: row %s: %s", row.ToString().c_str(), inserted.Message().c_str());
        return;
    }
    m_DataRows.push_back(row);
}

// --- Connections -------------------------------------------------------------------------------

void SerialController::WriteStatus(const char* variable, int status)
{
    // Attaches the calling thread to the engine until the method returns; disconnections arrive on
    // receive threads of the TCP library, which are not attached otherwise.
    const CSF::CEngineAttach attached;
    static_cast<void>(m_Engine.UpdateVar(variable, SERIAL_INSTANCE, std::to_string(status)));
}

bool SerialController::ServerConnectClientWorker()
{
    if (!m_Listening)
    {
        // The failure was logged once at start; a port still held costs no further line.
        if (!m_TcpServer->start(SERIAL_TCP_PORT, SERVER_BACKLOG, true).isSuccessful())
        {
            // The result of the pause is the result of the pass: the worker either tries the port
            // again or, if Sleep gives false, ends.
            return XP::CThread::Sleep(BIND_RETRY_MS);
        }
        m_Listening = true;
        m_Log.info("ServerConnectClientWorker: TCP port %d bound: peers are taken", SERIAL_TCP_PORT);
        return true;
    }
    std::string ip;
    unsigned short port = 0;
    try
    {
        m_TcpServer->acceptClient(ACCEPT_TIMEOUT_S, ip, port);
    }
    catch (const TcpServer::Refused& refused)
    {
        // A peer may knock at will: one line a second, and the next peer is taken at once.
        uint64_t count = 0;
        if (m_RefusalLog.Count(1, count))
        {
            m_Log.warn("ServerConnectClientWorker: %s (%llu refused since the last line)", refused.what(),
                       static_cast<unsigned long long>(count));
        }
        return true;
    }
    catch (const TcpServer::Stopped&)
    {
        // The destructor ends the worker.
        return false;
    }
    catch (const std::runtime_error& error)
    {
        // A quiet second is no error, and is told from real failures only by the word "Timeout" in
        // the message. If that wording changed, each idle pass would log an error and pause.
        if (std::strstr(error.what(), "Timeout") != nullptr)
        {
            return true;
        }
        m_Log.error("ServerConnectClientWorker: Accepting client failed: %s", error.what());
        return XP::CThread::Sleep(ACCEPT_RETRY_MS);
    }
    m_Log.debug("ServerConnectClientWorker: Accepting new client with IP: [%s]:[%u]", ip.c_str(), port);
    PeerArrived(ip, port);
    return true;
}

// Settles the race with ServerDisconnection: whichever of the two comes first under m_ServerMutex
// leaves a mark that the other one finds.
void SerialController::PeerArrived(const std::string& ip, uint16_t port)
{
    // The status is written under the lock, so it follows the peers in the order they change.
    std::lock_guard<std::mutex> lock(m_ServerMutex);
    // The peer has already gone. Its mark is used up and neither m_Peers nor the status changes;
    // leaving the mark would hide a later peer with the same address and port.
    if (m_EarlyDepartures.erase({ip, port}) != 0)
    {
        return;
    }
    m_Peers.insert({ip, port});
    WriteStatus(SERVER_STATUS, LOCK_LOCKED);
}

void SerialController::ServerDisconnection(const std::string& ip, uint16_t port, const std::string& /*msg*/)
{
    std::lock_guard<std::mutex> lock(m_ServerMutex);
    // Nothing erased means the arrival has not been recorded yet, so the departure is kept for
    // PeerArrived to find.
    if (m_Peers.erase({ip, port}) == 0)
    {
        m_EarlyDepartures.insert({ip, port});
        return;
    }
    m_Log.debug("ServerDisconnection: Client ip: [%s]:[%u] disconnected!", ip.c_str(), port);
    // The status falls back only with the last peer: when one of two leaves, it stays locked.
    if (m_Peers.empty())
    {
        WriteStatus(SERVER_STATUS, LOCK_UNLOCKED);
    }
}

// One pass handles a close first and a connect second, so after a settings change the old
// connection ends and the new address is tried in the same pass.
bool SerialController::ClientConnectServerWorker()
{
    ClientSettings_t settings;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_SettingsMutex);
        settings = m_ClientSettings;
        // Read and cleared under the lock that guards the copy, so a change made right afterwards
        // raises the flag again for the next pass.
        changed = std::exchange(m_SettingsChanged, false);
    }
    // Without a connection there is nothing to close; the connect below uses the new settings
    // anyway.
    if (changed && m_ClientConnected)
    {
        m_ClientCloseRequested = true;
    }
    // Covers both reasons to close, changed settings and a connection that ended by itself. The
    // exchange takes the request back, so it is served once.
    if (m_ClientCloseRequested.exchange(false))
    {
        m_Log.debug("ClientConnectServerWorker: Close old client connection");
        StopTcpClient();
        WriteStatus(CLIENT_STATUS, LOCK_UNLOCKED);
    }
    // The connect runs without the settings lock: a change meanwhile is seen on the next pass.
    if (settings.connectState == static_cast<uint32_t>(ENABLE_ENABLED) && !m_ClientConnected)
    {
        const std::string interfaceName =
            CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(settings.connector));
        m_ClientConnected =
            m_TcpClient->connectTo(settings.address, SERIAL_TCP_PORT, CONNECT_TIMEOUT_S, interfaceName)
                .isSuccessful();
        if (m_ClientConnected)
        {
            m_Log.debug("ClientConnectServerWorker: Client connected successfully");
            WriteStatus(CLIENT_STATUS, LOCK_LOCKED);
        }
    }
    return XP::CThread::Sleep(CLIENT_PASS_MS);
}

// m_ClientConnected stays true until the worker has closed the socket, which keeps it from
// connecting over the old one.
void SerialController::ClientDisconnection(const pipe_ret_t& /*ret*/)
{
    // Closing joins this very thread: the client worker does it on its next pass.
    m_ClientCloseRequested = true;
}

void SerialController::StopTcpServer()
{
    const pipe_ret_t ret = m_TcpServer->close();
    if (ret.isSuccessful())
    {
        m_Log.debug("StopTcpServer: Server stop succeeded");
    }
    else
    {
        m_Log.error("StopTcpServer: Server stop failed :%s", ret.message().c_str());
    }
}

// Called by the client worker, and by the destructor once that worker has been cancelled.
void SerialController::StopTcpClient()
{
    const pipe_ret_t ret = m_TcpClient->close();
    if (ret.isSuccessful())
    {
        m_Log.debug("StopTcpClient: closed client successfully");
    }
    else if (m_ClientConnected)
    {
        // Closing a client that was never connected may fail as a matter of course, so only the
        // failure of a live connection counts as an error.
        m_Log.error("StopTcpClient: closing client failed :%s", ret.message().c_str());
    }
    // Cleared even when the close failed, or the worker would take the connection for a live one
    // and never connect again.
    m_ClientConnected = false;
}
