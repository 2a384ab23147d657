/*
 * Turns committed 802.1X settings and uploaded credentials into running wpa_supplicant processes.
 * ExecuteOp records client writes; the end of a transaction, or a stored upload, reaches
 * CommitConfig, which posts a delayed job that puts an event into m_EventQueue. The worker takes
 * one event at a time, stops what runs and, for an enable event, writes the configuration and
 * starts the programs. Uploads take a side path: HandleEvent notes the row, then ProcessUploads
 * checks and stores the file and joins the same commit path. m_QueueMutex is not recursive, so a
 * method holding it must release it before calling another that locks it.
 */
#include "network/Dot1xSupplicant.h"

#include <signal.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <log4cpp/Category.hh>

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/OpenSslPtr.h"
#include "crypto/PemCertificates.h"
#include "crypto/PrivateKeys.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CUploadList.h"
#include "network/Dot1xConfigGenerator.h"
#include "xp/CCommandRunner.h"
#include "xp/CFs.h"
#include "xp/CFunctor.h"
#include "xp/CThread.h"
#include "xp/Str.h"

// One stored file's role: where it goes and which variables describe it.
struct Dot1xSupplicant::StoredFile_t
{
    const char* operation;  // names the role in log lines
    // Must end in a slash, because StoreUpload appends the file name to it directly.
    const char* folder;
    // Receives the issuer for a certificate role and the uploaded file's name for the private key.
    const char* nameVariable;
    // Holds the full path of the stored file. StartSupplicant hands it to the configuration, and
    // StoreUpload reads it to find the file being replaced.
    const char* pathVariable;
    bool certificate;  // checked as a certificate and parsed; else stored as it came
};

namespace
{

const char* const DOT1X_GROUP = "Dot1xSupplicant";
const char* const UPLOAD_LIST = "Upload";
const char* const PROCESS_FILE = "uploadProcessFile";
// StartSupplicant and StopSupplicant both build the pid file's name from this prefix, the adapter
// name and ".pid"; the two must agree, or a stop finds no pid file and falls back to the force
// kill.
const char* const PID_FILE_PREFIX = "/run/wpa_supplicant_";
const char* const LOG_FILE_PREFIX = "/tmp/wpa_supplicant_";
// Serves as the command to run, the process name SignalSupplicant compares and the pattern given
// to pkill, so a change here affects starting and stopping alike.
const char* const SUPPLICANT_PROGRAM = "wpa_supplicant";
constexpr mode_t ACCESS_DIR_MODE = 0700;
constexpr mode_t STORED_FILE_MODE = 0600;
// A supplicant forks into the background at once; one that hangs on its way there is given up.
constexpr unsigned COMMAND_TIME_LIMIT_MS = 10000;

// The static certificate methods have no m_Log to write to. They come here and get the same
// category as the object, since log4cpp returns one instance per name.
log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance(DOT1X_GROUP);
}

// BN_bn2hex's text; OPENSSL_free is a macro, which OpenSslPtr cannot name.
struct OpensslTextFree
{
    void operator()(char* text) const { OPENSSL_free(text); }
};

// Certificate files are small; this is only the bound of any stored file read whole.
constexpr size_t MAX_CERT_FILE_BYTES = 16u << 20;

// The first PEM certificate of a file (a unit path).
PemRead_e ReadCertificate(const std::string& path, X509Ptr& certificate)
{
    std::vector<X509Ptr> certificates;
    // Reads every certificate the file holds although one is kept; for a chain file that is the
    // one listed first.
    const PemRead_e result = ReadPemCertificates(path, MAX_CERT_FILE_BYTES, certificates);
    if (result == PemRead_e::OK)
    {
        // front() needs a non-empty list, so this relies on OK meaning that at least one
        // certificate was found. On any other result the caller's pointer stays as it was.
        certificate = std::move(certificates.front());
    }
    return result;
}

// What the printer left in the BIO, at most MAX_CERT_TEXT characters; the BIO is emptied.
std::string TakeText(BIO* bio)
{
    char buffer[Dot1xSupplicant::MAX_CERT_TEXT + 1] = {};
    // An empty memory BIO gives -1 here, not 0, so the test below is for more than zero and a
    // field that printed nothing becomes an empty string.
    const int n = BIO_read(bio, buffer, static_cast<int>(Dot1xSupplicant::MAX_CERT_TEXT));
    // Drops what did not fit. With a 300-character issuer, 255 characters are returned and the
    // other 45 would otherwise appear at the start of the next field printed into the same BIO.
    static_cast<void>(BIO_reset(bio));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// OBJ_nid2ln gives null for a number OpenSSL does not know, and a std::string must not be built
// from null; such a number yields an empty text.
std::string LongName(int nid)
{
    const char* name = OBJ_nid2ln(nid);
    return name != nullptr ? name : "";
}

}  // namespace

// RoleOf returns the addresses of these three objects and StoreUpload tells the roles apart by
// address. Pass them by reference or pointer: a copy would match none of them.
const Dot1xSupplicant::StoredFile_t Dot1xSupplicant::CA_CERT = {
    "ApplyCaCertInfo", CA_CERT_DIR, "dot1xsupplicantCaCertificate", "dot1xsupplicantCaCertificateFile", true};
const Dot1xSupplicant::StoredFile_t Dot1xSupplicant::CLIENT_CERT = {
    "ApplyClientCertInfo", CLIENT_CERT_DIR, "dot1xsupplicantClientCertificate",
    "dot1xsupplicantClientCertificateFile", true};
const Dot1xSupplicant::StoredFile_t Dot1xSupplicant::PRIVATE_KEY = {"ApplyPrivateKeyInfo", PRIVATE_KEY_DIR,
                                                                    "dot1xsupplicantPrivateKey",
                                                                    "dot1xsupplicantPrivateKeyFile", false};

// The order of the steps matters. The group and the rows come before the settings are read from
// them, the settings are loaded before the worker can run, and Start comes last because its job
// looks at m_Enable. The worker object is set up in the initializer list but begins to run only at
// Run().
Dot1xSupplicant::Dot1xSupplicant(CSF::CCsfServer& server, XP::CSchedule& schedule)
    : CSF::IManagedEventSink(DOT1X_GROUP),
      m_Log(Log()),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_UploadCaCertInst(CSF::COid::Str2Oid("CaCert", false)),
      m_UploadClientCertInst(CSF::COid::Str2Oid("ClientCert", false)),
      m_UploadPrivateKeyInst(CSF::COid::Str2Oid("PrivateKey", false)),
      m_Instance(".1"),
      m_EventThread(m_Engine, XP::MakeFunctor(&Dot1xSupplicant::HandleSupplicantEvent, this),
                    XP::CThread::GetPriority(), "SUPPLICANT-EVENT-WORKER")
{
    // The engine logs a table, row or subscription it refuses; the rest still works.
    static_cast<void>(server.RegCsfEventHandler(this));
    static_cast<void>(m_Engine.CreateGroup(DOT1X_GROUP, m_Instance, this));
    for (const CSF::COid* row : {&m_UploadCaCertInst, &m_UploadClientCertInst, &m_UploadPrivateKeyInst})
    {
        // The row goes in first, since the administrator rule and the subscription below both name
        // it.
        static_cast<void>(m_Engine.InsertRow(UPLOAD_LIST, CSF::COid(".0"), *row));
        // Whoever can hand the unit credentials can take it off its protected network.
        static_cast<void>(m_Engine.RequireAdmin(UPLOAD_LIST, *row));
        static_cast<void>(m_Engine.SubscribeVar(PROCESS_FILE, this, row->ToString()));
    }
    m_Log.debug("m_UploadCaCertInst %s", m_UploadCaCertInst.ToString().c_str());
    m_Log.debug("m_UploadClientCertInst %s", m_UploadClientCertInst.ToString().c_str());
    m_Log.debug("m_UploadPrivateKeyInst %s", m_UploadPrivateKeyInst.ToString().c_str());

    // MkDir logs a folder it cannot make; storing a file then fails and says so.
    static_cast<void>(XP::CFs::MkDir(ACCESS_DIR, ACCESS_DIR_MODE));
    InitSupplicantConfig();
    if (!m_EventThread.Run())
    {
        m_Log.error("Dot1xSupplicant(): the worker did not start: no supplicant is started or stopped");
    }
    Start();
}

// Takes things down from the outside in: first the sources of new work, then the posted jobs and
// the queue, then the worker. The supplicants are stopped last, on this thread, once the worker
// has been told to end and can take no further enable event.
Dot1xSupplicant::~Dot1xSupplicant()
{
    // The engine first, so that no write or upload posts a job while the rest goes.
    for (const CSF::COid* row : {&m_UploadCaCertInst, &m_UploadClientCertInst, &m_UploadPrivateKeyInst})
    {
        // Fails only for a subscription the constructor could not make.
        static_cast<void>(m_Engine.UnsubscribeVar(PROCESS_FILE, this, row->ToString()));
    }
    m_Engine.ForgetHandler(this);
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        m_ApplyEvent.Cancel();
        m_UploadEvent.Cancel();
        m_StopWorker = true;
    }
    // The stop flag above was set without a notification. The notify_all inside this call is what
    // wakes a worker waiting on an empty queue so that it sees the flag; the block above has to
    // end first because this call locks the same mutex.
    ClearSupplicantEvent();
    m_EventThread.Cancel();
    // The supplicants do not outlive the daemon's 802.1X function.
    StopSupplicant();
}

// Asks the engine directly and touches no member guarded by m_QueueMutex. The callers on the
// schedule and on the worker use it without holding that lock.
std::string Dot1xSupplicant::GetText(const std::string& name, const CSF::COid& instance) const
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToString();
}

// --- Client writes and commits -----------------------------------------------------------------

void Dot1xSupplicant::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    // Set before the label is looked at, so a write this class does not record is marked as
    // executed too.
    op.MarkExecuted(true);
    const std::string& label = op.Label();
    // Only the name: two of these values are passwords.
    m_Log.debug("ExecuteOp(): %s", label.c_str());
    const std::string value = op.Value().ToString();
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    if (label == "dot1xsupplicantEnable")
    {
        // Exactly 1 switches the function on; a stored 0 or 2 leaves it off. InitSupplicantConfig
        // applies the same test at start-up.
        m_Enable = XP::Str::FromStr<uint32_t>(value) == 1;
    }
    else if (label == "dot1xsupplicantEapType")
    {
        m_EapInfo.eapType = XP::Str::FromStr<uint32_t>(value);
    }
    else if (label == "dot1xsupplicantUserName")
    {
        m_EapInfo.userName = value;
    }
    else if (label == "dot1xsupplicantPassword")
    {
        m_EapInfo.password = value;
    }
    else if (label == "dot1xsupplicantServerCertificateEnable")
    {
        m_ServerCertificateEnable = XP::Str::FromStr<uint32_t>(value) == 1;
    }
    else if (label == "dot1xsupplicantPrivateKeyPassword")
    {
        m_EapInfo.privateKeyPassword = value;
    }
    else
    {
        // Apply and unknown labels return before m_ConfigChanged is set. An apply write alone
        // therefore restarts nothing; the restart comes from a recorded setting and the end of its
        // transaction.
        if (label == "dot1xsupplicantApply")
        {
            m_Log.debug("dot1xsupplicantApply");
        }
        return;
    }
    m_ConfigChanged = true;
}

// The writes of one transaction were recorded one by one in ExecuteOp. Acting at its end means
// that, say, a new user name and password reach the supplicant together.
void Dot1xSupplicant::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event == CSF::ICsfHandler::TransactionDone)
    {
        CommitConfig();
    }
}

void Dot1xSupplicant::CommitConfig()
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    // Without this test, a transaction that changed nothing here would still cancel the waiting
    // job and start its delay again.
    if (!m_ConfigChanged)
    {
        return;
    }
    // One event for a burst of commits, built from the settings as they are when it runs.
    m_ApplyEvent.Cancel();
    // On or off is decided now, but the settings are copied when the job runs. With commits at 0
    // ms and 600 ms, the first job is cancelled and the second runs at about 1600 ms, giving one
    // restart instead of two.
    m_ApplyEvent =
        m_Enable ? m_Schedule.AddEvent(XP::MakeFunctor(&Dot1xSupplicant::InsertSupplicantEnableEvent, this),
                                       APPLY_DELAY_MS)
                 : m_Schedule.AddEvent(XP::MakeFunctor(&Dot1xSupplicant::InsertSupplicantDisableEvent, this),
                                       APPLY_DELAY_MS);
    m_ConfigChanged = false;
}

// Loads the stored values before any client write is handled as a change. The engine is read into
// locals first, and the lock is held just for the assignments, so no engine call happens under
// m_QueueMutex.
void Dot1xSupplicant::InitSupplicantConfig()
{
    auto number = [this](const char* name)
    { return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, m_Instance).Val().ToUInt32(0); };
    SupplicantEapInfo_t info;
    info.eapType = number("dot1xsupplicantEapType");
    info.userName = GetText("dot1xsupplicantUserName", m_Instance);
    info.password = GetText("dot1xsupplicantPassword", m_Instance);
    info.caCertName = GetText("dot1xsupplicantCaCert", m_Instance);
    info.clientCertName = GetText("dot1xsupplicantClientCert", m_Instance);
    info.privateKeyName = GetText("dot1xsupplicantPrivateKey", m_Instance);
    info.privateKeyPassword = GetText("dot1xsupplicantPrivateKeyPassword", m_Instance);
    const bool enable = number("dot1xsupplicantEnable") == 1;
    const bool serverCertificate = number("dot1xsupplicantServerCertificateEnable") == 1;

    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_Enable = enable;
    m_ServerCertificateEnable = serverCertificate;
    m_EapInfo = std::move(info);
    // Loaded values are no change to commit; the first start is posted by Start.
    m_ConfigChanged = false;
}

// Uses the same m_ApplyEvent as CommitConfig, so a commit within the first second replaces the
// start-up job and the supplicants are not started twice.
void Dot1xSupplicant::Start()
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_ApplyEvent.Cancel();
    m_ApplyEvent =
        m_Schedule.AddEvent(XP::MakeFunctor(&Dot1xSupplicant::EnableSupplicant, this), APPLY_DELAY_MS);
}

// Runs as the start-up job. When 802.1X is off it queues nothing, not even a disable event, so
// processes already running are left as they are.
void Dot1xSupplicant::EnableSupplicant()
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    if (!m_Enable)
    {
        return;
    }
    // Pushed here directly, because InsertSupplicantEvent would lock the mutex this method already
    // holds.
    m_EventQueue.push_back({SUPPLICANT_EVENT_ENABLE, m_EapInfo});
    m_QueueCond.notify_all();
}

// Goes behind events already queued and leaves m_Enable alone, so a later committed change still
// starts the supplicants when the setting is on.
void Dot1xSupplicant::DisableSupplicant()
{
    InsertSupplicantDisableEvent();
}

// Bypasses the queue and does not empty it: an enable event still waiting there starts the
// supplicants again afterwards.
void Dot1xSupplicant::Stop()
{
    StopSupplicant();
}

void Dot1xSupplicant::InsertSupplicantEnableEvent()
{
    m_Log.debug("InsertSupplicantEnableEvent");
    SupplicantEvent_t event;
    event.eventType = SUPPLICANT_EVENT_ENABLE;
    {
        // The inner block releases the lock after the copy, since InsertSupplicantEvent takes it
        // again. The copy also gives the worker settings that later client writes cannot alter.
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        event.eapInfo = m_EapInfo;
    }
    InsertSupplicantEvent(event);
}

void Dot1xSupplicant::InsertSupplicantDisableEvent()
{
    m_Log.debug("InsertSupplicantDisableEvent");
    InsertSupplicantEvent({SUPPLICANT_EVENT_DISABLE, {}});
}

void Dot1xSupplicant::InsertSupplicantEvent(const SupplicantEvent_t& event)
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_EventQueue.push_back(event);
    m_QueueCond.notify_all();
}

void Dot1xSupplicant::ClearSupplicantEvent()
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_EventQueue.clear();
    m_QueueCond.notify_all();
}

// --- Worker ------------------------------------------------------------------------------------

bool Dot1xSupplicant::HandleSupplicantEvent()
{
    SupplicantEvent_t event;
    {
        std::unique_lock<std::mutex> lock(m_QueueMutex);
        // The condition is tested again after each wake-up, so a notification that finds the queue
        // empty and no stop request just continues the wait.
        m_QueueCond.wait(lock, [this] { return m_StopWorker || !m_EventQueue.empty(); });
        if (m_StopWorker)
        {
            return false;  // queued events are dropped
        }
        // The event is moved out and the lock is released before it is handled. Stopping and
        // starting programs can take seconds, and client writes need the mutex meanwhile.
        event = std::move(m_EventQueue.front());
        m_EventQueue.pop_front();
    }
    if (event.eventType == SUPPLICANT_EVENT_ENABLE)
    {
        m_Log.debug("Handle supplicant enable event %s", event.eapInfo.userName.c_str());
        // A running supplicant keeps the settings it was started with, so a change takes effect by
        // stopping the old ones and starting new ones.
        StopSupplicant();
        StartSupplicant(event.eapInfo);
    }
    else if (event.eventType == SUPPLICANT_EVENT_DISABLE)
    {
        m_Log.debug("Handle supplicant disable event");
        StopSupplicant();
    }
    return true;
}

// Returns the name of every adapter row in the data model as it is at the moment of the call. With
// no rows, StopSupplicant does nothing, not even the force kill, and StartSupplicant writes the
// configuration but starts no program.
std::vector<std::string> Dot1xSupplicant::AdapterNames() const
{
    std::vector<std::string> names;
    const CSF::CRet adapters =
        m_Engine.GetVarInstances(CSF::CDataEngine::DB_AUTH_USER, {"networkadapterName"});
    const CSF::CParam byInstance = adapters.Val().Get("networkadapterName");
    for (const std::string& instance : byInstance.Keys())
    {
        names.push_back(byInstance.Get(instance).ToString());
    }
    return names;
}

void Dot1xSupplicant::StartSupplicant(const SupplicantEapInfo_t& settings)
{
    // The stored value, not the recorded one: both come from the same writes.
    const bool checkServer =
        m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "dot1xsupplicantServerCertificateEnable", m_Instance)
            .Val()
            .ToUInt32(0) == 1;
    // An empty path stands for no check of the server: the stored CA certificate is left out of
    // the configuration, though its file stays in place.
    const std::string caCert = checkServer ? GetText(CA_CERT.pathVariable, m_Instance) : "";
    const std::string clientCert = GetText(CLIENT_CERT.pathVariable, m_Instance);
    const std::string privateKey = GetText(PRIVATE_KEY.pathVariable, m_Instance);
    const std::vector<std::string> adapters = AdapterNames();

    // All adapters share this one file, so it has to be written before the loop. If that fails
    // nothing is started, and since the worker has already stopped the old supplicants, the
    // function stays down until the next enable event.
    if (!Dot1xConfigGenerator::GenerateDotx1Config(CONFIG_FILE, settings.userName, settings.password, caCert,
                                                   clientCert, privateKey, settings.privateKeyPassword,
                                                   settings.eapType))
    {
        m_Log.error("Generate8021xConfig failed");
        return;
    }
    XP::CCommandRunner::Options options;
    options.timeLimitMs = COMMAND_TIME_LIMIT_MS;
    for (const std::string& adapter : adapters)
    {
        // For an adapter "eth0" this gives "/run/wpa_supplicant_eth0.pid", the name StopSupplicant
        // builds again later.
        const std::string pidFile = PID_FILE_PREFIX + adapter + ".pid";
        const std::string logFile = LOG_FILE_PREFIX + adapter + ".log";
        m_Log.debug("Starting Dot1xSupplicant for interface %s config %s pid %s", adapter.c_str(),
                    CONFIG_FILE, pidFile.c_str());
        // With -B the program goes into the background by itself, so the call returns and the next
        // adapter gets its turn. With -P it writes its own pid file.
        const XP::CCommandRunner::Result result =
            XP::CCommandRunner::Run({SUPPLICANT_PROGRAM, "-i", adapter, "-D", "wired", "-c", CONFIG_FILE,
                                     "-B", "-P", pidFile, "-f", logFile},
                                    options);
        // One adapter's failure is logged and the loop goes on, so the others still get their
        // supplicant.
        if (!result.ok)
        {
            m_Log.error("Start Dot1xSupplicant for interface %s fail", adapter.c_str());
        }
    }
}

bool Dot1xSupplicant::SignalSupplicant(const std::string& pidFile, int32_t pid)
{
    // A pid file outlives its process, and the pid may belong to another program by now.
    std::string name;
    // The kernel ends the name in comm with a newline, which is cut off before comparing. It also
    // shortens names to 15 characters; "wpa_supplicant" has 14 and fits, while a longer program
    // name would not match here. A process that is gone has no such file, which also counts as a
    // mismatch.
    if (!XP::CFs::ReadFile("/proc/" + std::to_string(pid) + "/comm", name) ||
        name.substr(0, name.find('\n')) != SUPPLICANT_PROGRAM)
    {
        m_Log.error("StopSupplicant(): %s names pid %d, which is no wpa_supplicant", pidFile.c_str(), pid);
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    {
        m_Log.error("Stopping Dot1xSupplicant for pid %s fail", pidFile.c_str());
        return false;
    }
    return true;
}

// Works through all adapters first and decides on the force kill afterwards. If "eth0" has a live
// supplicant and "eth1" has no pid file, the first gets SIGTERM and then one pkill hits all of
// them, "eth0" included.
void Dot1xSupplicant::StopSupplicant()
{
    bool forceKill = false;
    for (const std::string& adapter : AdapterNames())
    {
        const std::string pidFile = PID_FILE_PREFIX + adapter + ".pid";
        std::string text;
        // No pid file is the usual case (802.1X was off): nothing this unit started runs, and the
        // force kill below catches one started otherwise. Only a file that cannot be read is an
        // error.
        if (!XP::CFs::FsNodeExists(pidFile))
        {
            m_Log.debug("Check pid file %s fail: none", pidFile.c_str());
            forceKill = true;
            continue;
        }
        if (!XP::CFs::ReadFile(pidFile, text))
        {
            m_Log.error("Check pid file %s fail", pidFile.c_str());
            forceKill = true;
            continue;
        }
        // No positive number (none, or one that fits no pid): nothing runs for this adapter.
        // The file stays.
        const int32_t pid = XP::Str::FromStr<int32_t>(text);
        // Numbers of zero and below must not go on, as kill() reads them as process groups and not
        // as one process.
        if (pid > 0 && !SignalSupplicant(pidFile, pid))
        {
            forceKill = true;
        }
    }
    if (!forceKill)
    {
        return;
    }
    // Every wpa_supplicant of the unit, whatever started it.
    m_Log.debug("Force kill wpa_supplicant");
    XP::CCommandRunner::Options options;
    options.timeLimitMs = COMMAND_TIME_LIMIT_MS;
    if (!XP::CCommandRunner::Run({"pkill", "-9", SUPPLICANT_PROGRAM}, options).ok)
    {
        m_Log.error("Force kill wpa_supplicant fail");
    }
}

// --- Uploads -----------------------------------------------------------------------------------

void Dot1xSupplicant::HandleEvent(const std::string& label, const CSF::COid& instance,
                                  const std::string& oldVal, const std::string& newVal,
                                  const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    // Rows without a role are dropped here, which is why ProcessUpload can dereference RoleOf's
    // result without a test. The lock taken below ends with this block, because CommitConfig locks
    // the same mutex.
    if (label == PROCESS_FILE && newVal == "1" && RoleOf(instance) != nullptr)
    {
        // Whatever a client put in the upload folder is read on the schedule, never here: the
        // engine serves every other client meanwhile.
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        // A row signalled twice before the job runs is listed once, and the job reads whatever
        // file the row names by then.
        if (std::find(m_PendingUploads.begin(), m_PendingUploads.end(), instance) == m_PendingUploads.end())
        {
            m_PendingUploads.push_back(instance);
        }
        // A job still waiting will pick up the row just added. Once it has begun it may already
        // have taken its list, so a new job is posted.
        if (!m_UploadEvent.IsPending())
        {
            m_UploadEvent = m_Schedule.AddEvent(XP::MakeFunctor(&Dot1xSupplicant::ProcessUploads, this), 0);
        }
    }
    // Commits writes recorded earlier that wait for their commit.
    CommitConfig();
}

const Dot1xSupplicant::StoredFile_t* Dot1xSupplicant::RoleOf(const CSF::COid& row) const
{
    if (row == m_UploadCaCertInst)
    {
        return &CA_CERT;
    }
    if (row == m_UploadClientCertInst)
    {
        return &CLIENT_CERT;
    }
    if (row == m_UploadPrivateKeyInst)
    {
        return &PRIVATE_KEY;
    }
    return nullptr;
}

void Dot1xSupplicant::ProcessUploads()
{
    std::vector<CSF::COid> rows;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        // Takes the whole list in one step, so the slow file work runs unlocked and rows signalled
        // meanwhile collect for the next job.
        rows.swap(m_PendingUploads);
    }
    bool stored = false;
    for (const CSF::COid& row : rows)
    {
        // The call stands left of the || on purpose: the other way round, the first stored upload
        // would make the loop skip the remaining rows.
        stored = ProcessUpload(row) || stored;
    }
    if (stored)
    {
        {
            std::lock_guard<std::mutex> lock(m_QueueMutex);
            // Marks the stored file as a change like any client write. Three uploads stored in one
            // job thus lead to a single restart.
            m_ConfigChanged = true;
        }
        CommitConfig();
    }
}

void Dot1xSupplicant::WriteFileStatus(const CSF::COid& row, int status)
{
    // A status the engine refuses is logged there; the uploader then sees no answer.
    static_cast<void>(m_Engine.UpdateVar("uploadFileStatus", row, std::to_string(status)));
}

// Each way out writes one status for the row. A missing file or one that is no proper upload is
// left untouched; anything else is deleted, whether it was stored or refused.
bool Dot1xSupplicant::ProcessUpload(const CSF::COid& row)
{
    const StoredFile_t& role = *RoleOf(row);
    const std::string path = GetText("uploadFilePath", row);
    if (path.empty() || !XP::CFs::FsNodeExists(path))
    {
        m_Log.error("HandleEvent(): The %s file is not exist", path.c_str());
        WriteFileStatus(row, CSF::CCsfServer::FILE_STATUS_NO_FILE);
        return false;
    }
    std::string data;
    uint64_t size = 0;
    const CSF::CUploadList::ReadUpload_e read = CSF::CUploadList::ReadUploadedFile(path, MAX_UPLOAD_BYTES, data, size);
    if (read == CSF::CUploadList::READ_NOT_UPLOADED)
    {
        // A link, a pipe, a folder, or a path an owner's write aimed elsewhere: the daemon would
        // read (and store where the supplicant finds it) whatever it names. Left alone.
        m_Log.error("%s(): %s is no file uploaded to %s", role.operation, path.c_str(), CSF::CUploadList::UPLOAD_DIR);
        WriteFileStatus(row, CSF::CCsfServer::FILE_STATUS_INVALID);
        return false;
    }
    std::string why;
    if (read == CSF::CUploadList::READ_TOO_LARGE)
    {
        // For a file of 2000000 bytes the reason reads "it has 2000000 bytes, more than 1048576".
        why = "it has " + std::to_string(size) + " bytes, more than " + std::to_string(MAX_UPLOAD_BYTES);
    }
    else if (read == CSF::CUploadList::READ_FAILED)
    {
        why = "it cannot be read";
    }
    else
    {
        why = CheckUpload(role, data);
    }
    // An empty reason means the content passed, and only then is storing tried. If storing fails,
    // StoreUpload has logged it and the reason is still empty, so the refusal message below is
    // skipped but the upload is deleted and answered as invalid.
    if (why.empty() && StoreUpload(role, data, row))
    {
        static_cast<void>(XP::CFs::DelFile(path));  // a copy it cannot remove is logged there
        WriteFileStatus(row, CSF::CCsfServer::FILE_STATUS_TAKEN);
        return true;
    }
    if (!why.empty())
    {
        m_Log.error("%s(): %s refused: %s; the stored file is kept", role.operation, path.c_str(), why.c_str());
    }
    static_cast<void>(XP::CFs::DelFile(path));
    WriteFileStatus(row, CSF::CCsfServer::FILE_STATUS_INVALID);
    return false;
}

// A certificate is checked only for being readable, while a key is also compared with the stored
// client certificate. To replace a pair, the certificate must therefore come first: with
// certificate A stored, key B is refused, but after certificate B is stored key B matches.
std::string Dot1xSupplicant::CheckUpload(const StoredFile_t& role, const std::string& data)
{
    if (role.certificate)
    {
        std::vector<X509Ptr> certificates;
        return ParsePemCertificates(data, certificates) == PemRead_e::OK ? "" : "no PEM X.509 certificate";
    }
    std::string password;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        // Copied under the lock so that the key is parsed without it. This is the last recorded
        // password, committed or not, so a client has to write it before uploading a key that
        // needs it.
        password = m_EapInfo.privateKeyPassword;
    }
    EvpPkeyPtr key;
    if (ParsePrivateKey(data, password, key) != KeyRead_e::OK)
    {
        return "no private key, or one the stored key password does not open";
    }
    // The key must serve the stored client certificate; with none stored yet, the certificate
    // uploaded next is the one to match it.
    const std::string certificatePath = GetText(CLIENT_CERT.pathVariable, m_Instance);
    X509Ptr certificate;
    // The tests run from left to right, so the comparison happens only when a path is stored and
    // its certificate could be read; otherwise the key is accepted on its own.
    if (!certificatePath.empty() && ReadCertificate(certificatePath, certificate) == PemRead_e::OK &&
        !KeyMatchesCertificate(key.get(), certificate.get()))
    {
        return "it does not belong to the client certificate " + certificatePath;
    }
    return "";
}

bool Dot1xSupplicant::StoreUpload(const StoredFile_t& role, const std::string& data, const CSF::COid& row)
{
    const std::string fileName = GetText("uploadFileName", row);
    // Read now because the variable is overwritten at the end, and the old path is needed to
    // remove the old file.
    const std::string previous = GetText(role.pathVariable, m_Instance);
    const std::string destination = XP::CFs::NormalizeFilename(role.folder + fileName, "c");

    // Written beside and renamed over (CFs::WriteFile), with its own mode whatever the upload
    // had; the old file goes only once the new one is in place.
    if (!XP::CFs::MkDir(role.folder, ACCESS_DIR_MODE) || !XP::CFs::WriteFile(destination, data, STORED_FILE_MODE))
    {
        m_Log.error("%s(): the upload could not be stored as %s", role.operation, destination.c_str());
        return false;
    }
    // When "ca.pem" is uploaded over a stored "ca.pem", both paths are equal and the write has
    // already replaced the content; deleting would remove the new file.
    if (!previous.empty() && previous != destination)
    {
        static_cast<void>(XP::CFs::DelFile(previous));
    }

    // Status writes the engine refuses are logged there.
    CertificateInfo_t* record = &role == &CA_CERT ? &m_CaCertInfo : &role == &CLIENT_CERT ? &m_ClientCertInfo : nullptr;
    // The private key has no record, so its file name is published; a certificate publishes its
    // issuer.
    if (record != nullptr)
    {
        // The check read the same bytes; a failure here leaves the record's old texts.
        static_cast<void>(ParseCertificateInfo(destination, *record));
        static_cast<void>(m_Engine.UpdateVar(role.nameVariable, m_Instance, record->issuer));
    }
    else
    {
        static_cast<void>(m_Engine.UpdateVar(role.nameVariable, m_Instance, fileName));
    }
    // Comes after the file is in place, so the variable does not name a file that has yet to be
    // written.
    static_cast<void>(m_Engine.UpdateVar(role.pathVariable, m_Instance, destination));
    return true;
}

bool Dot1xSupplicant::ValidateCertFile(const std::string& path)
{
    X509Ptr certificate;
    switch (ReadCertificate(path, certificate))
    {
        case PemRead_e::OK:
            return true;
        case PemRead_e::NOT_READ:
            Log().error("unable to open: %s", path.c_str());
            return false;
        case PemRead_e::NO_CERTIFICATE:
            break;
    }
    Log().error("unable to parse certificate in: %s", path.c_str());
    return false;
}

bool Dot1xSupplicant::ParseCertificateInfo(const std::string& path, CertificateInfo_t& info)
{
    log4cpp::Category& log = Log();
    X509Ptr certificate;
    switch (ReadCertificate(path, certificate))
    {
        case PemRead_e::OK:
            break;
        case PemRead_e::NOT_READ:
            log.error("Open certificate file failed");
            return false;
        case PemRead_e::NO_CERTIFICATE:
            log.error("Parse certificate file failed");
            return false;
    }
    X509* x509 = certificate.get();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
    {
        log.error("ParseCertificateInfo(): no memory for %s", path.c_str());
        return false;
    }
    // Filled from scratch, so a field that cannot be printed ends up empty instead of keeping the
    // previous certificate's text.
    CertificateInfo_t parsed;
    // This form lists the name from its last part to its first: C=US, O=Example, CN=Root prints as
    // "CN=Root,O=Example,C=US". The one BIO serves all four texts, so each print must be followed
    // by TakeText before the next.
    static_cast<void>(X509_NAME_print_ex(bio.get(), X509_get_issuer_name(x509), 0, XN_FLAG_RFC2253));
    parsed.issuer = TakeText(bio.get());
    static_cast<void>(X509_NAME_print_ex(bio.get(), X509_get_subject_name(x509), 0, XN_FLAG_RFC2253));
    parsed.subject = TakeText(bio.get());
    static_cast<void>(ASN1_TIME_print(bio.get(), X509_get0_notBefore(x509)));
    parsed.notBefore = TakeText(bio.get());
    static_cast<void>(ASN1_TIME_print(bio.get(), X509_get0_notAfter(x509)));
    parsed.notAfter = TakeText(bio.get());

    // Passing nullptr makes OpenSSL allocate a new number, which this pointer frees. The serial
    // number it is made from still belongs to the certificate.
    OpenSslPtr<BIGNUM, BN_free> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr));
    if (serial)
    {
        // The digits come in whole bytes, so serial 10 becomes "0A" and 255 becomes "FF". The text
        // is OpenSSL's own allocation and is copied before the pointer releases it.
        std::unique_ptr<char, OpensslTextFree> hex(BN_bn2hex(serial.get()));
        parsed.serialNumber = hex ? hex.get() : "";
    }
    // Owned by the certificate.
    if (EVP_PKEY* key = X509_get0_pubkey(x509))
    {
        // An RSA key gives "rsaEncryption". Without a usable public key the field stays empty.
        parsed.publicKeyType = LongName(EVP_PKEY_get_base_id(key));
    }
    parsed.signature = LongName(X509_get_signature_nid(x509));
    // X509_check_ca has several nonzero answers for different kinds of CA certificate, so the test
    // is against 0 and not for 1.
    parsed.isCa = X509_check_ca(x509) != 0;

    log.debug("Issuer: %s", parsed.issuer.c_str());
    log.debug("Subject: %s", parsed.subject.c_str());
    log.debug("Not Before: %s", parsed.notBefore.c_str());
    log.debug("Not After: %s", parsed.notAfter.c_str());
    log.debug("serialNumber: %s", parsed.serialNumber.c_str());
    log.debug("publicKeyType: %s", parsed.publicKeyType.c_str());
    log.debug("Signature: %s", parsed.signature.c_str());
    log.debug("CA: %s", parsed.isCa ? "YES" : "NO");
    info = std::move(parsed);
    return true;
}
