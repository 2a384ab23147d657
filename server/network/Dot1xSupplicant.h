#pragma once
// IEEE 802.1X port authentication on the unit's wired interfaces. Clients configure it in the
// group "Dot1xSupplicant" (".1") and upload a CA certificate, a client certificate and a
// private key through the "Upload" rows "CaCert", "ClientCert" and "PrivateKey". Every committed
// change becomes, one second later, one event for the worker "SUPPLICANT-EVENT-WORKER": it
// stops the running supplicants and, when 802.1X is on, writes "/tmp/ieee8021x.conf" and starts
// one background wpa_supplicant per network adapter with the wired driver. The processes
// authenticate; this class only starts and stops them.
//
// Rights: every setting and the three Upload rows take writes from administrators only, since
// they decide whether and how the unit joins its protected network.
//
// Uploads are read and checked on the main schedule, never on the engine's thread, and report
// one status when done: 1 taken, 3 nothing there, 5 refused. Only a regular file inside the
// upload folder "/mnt/upload/" of at most MAX_UPLOAD_BYTES is read (it is opened without
// waiting, CUploadList::ReadUploadedFile); a symbolic link, a named pipe, a folder or a path that
// leads anywhere else is refused and left alone. What is read is checked before anything is
// replaced: a certificate must be a PEM X.509 certificate; a key must parse (PEM, DER or
// PKCS#12, opened with the stored key password) and, when a client certificate is stored,
// belong to it. A refused upload is deleted and leaves the stored file and the variables as they
// were. A stored file lies in its own folder under "/var/config/access/" (folders 0700, files
// 0600), is written beside and renamed over in one step, and replaces the file of the same
// role. Only a certificate's issuer is published; its other fields are logged at debug.
//
// Stopping: each adapter's pid file is read; the pid is sent SIGTERM only when the process
// it names is a wpa_supplicant ("/proc/<pid>/comm"), since a pid file left by an earlier run
// may name another program by now. A missing pid file or a pid that cannot be signalled ends
// in one "pkill -9 wpa_supplicant" for the whole stop. A pid file holding no positive number
// is nothing to stop.
//
// Secrets: the two passwords are never logged; they reach only the configuration file.
//
// Threads:
// - the data engine's thread: ExecuteOp, HandleCsfEvent, HandleEvent (which only posts the
//   upload job);
// - the main schedule: the start-up and commit jobs, which only copy the settings into an
//   event, and the upload job, which reads, checks and stores uploads;
// - "SUPPLICANT-EVENT-WORKER": all process control and the configuration file, one event at a
//   time, so starts and stops never overlap.
// m_QueueMutex guards the settings, the queue, the stop request and the posted jobs; it is
// never held while a program runs or a file is read.
//
// Lifetime: built after the data-model server's tables exist, with the main schedule; the
// owner stops the schedule's thread before destroying it. The destructor drops queued events,
// stops the supplicants once and leaves the group and the Upload rows in the data model.
// Construction reports nothing: a table the engine refuses is logged there, a worker that does
// not start is logged here, and the object then starts no supplicant.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "csf/CDbThread.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "xp/CSchedule.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}

class Dot1xSupplicant : public CSF::IManagedEventSink, public CSF::ICsfHandler
{
public:
    static constexpr const char* CONFIG_FILE = "/tmp/ieee8021x.conf";
    static constexpr const char* ACCESS_DIR = "/var/config/access/";
    static constexpr const char* CA_CERT_DIR = "/var/config/access/caCert/";
    static constexpr const char* CLIENT_CERT_DIR = "/var/config/access/clientCert/";
    static constexpr const char* PRIVATE_KEY_DIR = "/var/config/access/privateKey/";
    // From the last change to the restart of the supplicants.
    static constexpr uint32_t APPLY_DELAY_MS = 1000;
    // Texts printed from a certificate are cut to this many characters.
    static constexpr size_t MAX_CERT_TEXT = 255;
    // An uploaded certificate chain or key is a few kilobytes; anything larger is refused unread.
    static constexpr size_t MAX_UPLOAD_BYTES = 1u << 20;

    // What is kept of one certificate.
    struct CertificateInfo_t
    {
        std::string issuer;   // RFC 2253 one-line form
        std::string subject;  // likewise
        std::string notBefore;
        std::string notAfter;
        std::string serialNumber;   // upper-case hexadecimal
        std::string publicKeyType;  // OpenSSL long name of the key's base type
        std::string signature;      // OpenSSL long name of the signature algorithm
        bool isCa = false;
    };

    struct SupplicantEapInfo_t
    {
        uint32_t eapType = 0;  // Dot1xConfigGenerator::EapType
        // The start-up values of dot1xsupplicantCaCert, ...ClientCert and ...PrivateKey.
        std::string caCertName;
        std::string clientCertName;
        std::string privateKeyName;
        std::string privateKeyPassword;
        std::string userName;
        std::string password;
    };

    enum SupplicantEventType_e : uint32_t
    {
        SUPPLICANT_EVENT_ENABLE = 0,
        SUPPLICANT_EVENT_DISABLE = 1,
    };

    struct SupplicantEvent_t
    {
        SupplicantEventType_e eventType = SUPPLICANT_EVENT_DISABLE;
        SupplicantEapInfo_t eapInfo;  // empty in a disable event
    };

    // Creates the group and the Upload rows, reads the stored settings, starts the worker and
    // posts the start-up job: when 802.1X is on, the supplicants are restarted once the
    // schedule runs and at least APPLY_DELAY_MS after construction.
    Dot1xSupplicant(CSF::CCsfServer& server, XP::CSchedule& schedule);
    ~Dot1xSupplicant() override;
    Dot1xSupplicant(const Dot1xSupplicant&) = delete;
    Dot1xSupplicant& operator=(const Dot1xSupplicant&) = delete;

    // Upload notifications (uploadProcessFile = "1" on one of the three rows).
    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;
    // Event 7 with a recorded change posts the commit.
    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    // Records one client write; applies nothing.
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;

    // For outside callers; the system does not call them. DisableSupplicant queues a disable
    // event; Stop stops the supplicants on the calling thread.
    void DisableSupplicant();
    void Stop();

    // The file (a unit path) opens and holds a PEM X.509 certificate. Logs why not.
    [[nodiscard]] static bool ValidateCertFile(const std::string& path);
    // Fills info from the file's certificate and logs every field at debug; false (logged,
    // info unchanged) when the file does not open or holds no certificate.
    [[nodiscard]] static bool ParseCertificateInfo(const std::string& path, CertificateInfo_t& info);

    // The rows' identifiers in the "Upload" list.
    const CSF::COid& CaCertRow() const { return m_UploadCaCertInst; }
    const CSF::COid& ClientCertRow() const { return m_UploadClientCertInst; }
    const CSF::COid& PrivateKeyRow() const { return m_UploadPrivateKeyInst; }

private:
    struct StoredFile_t;
    // The three roles: CA certificate, client certificate, private key.
    static const StoredFile_t CA_CERT;
    static const StoredFile_t CLIENT_CERT;
    static const StoredFile_t PRIVATE_KEY;

    // Uploads (main schedule). The role of an upload row, nullptr for another row.
    const StoredFile_t* RoleOf(const CSF::COid& row) const;
    void ProcessUploads();
    // True when the upload was stored.
    [[nodiscard]] bool ProcessUpload(const CSF::COid& row);
    // Why the bytes cannot serve the role; empty when they can.
    [[nodiscard]] std::string CheckUpload(const StoredFile_t& role, const std::string& data);
    [[nodiscard]] bool StoreUpload(const StoredFile_t& role, const std::string& data, const CSF::COid& row);
    void WriteFileStatus(const CSF::COid& row, int status);

    // Settings and jobs.
    void InitSupplicantConfig();
    void CommitConfig();
    void Start();
    void EnableSupplicant();
    void InsertSupplicantEnableEvent();
    void InsertSupplicantDisableEvent();
    void InsertSupplicantEvent(const SupplicantEvent_t& event);
    void ClearSupplicantEvent();

    // Worker.
    bool HandleSupplicantEvent();
    void StartSupplicant(const SupplicantEapInfo_t& settings);
    void StopSupplicant();
    [[nodiscard]] bool SignalSupplicant(const std::string& pidFile, int32_t pid);
    std::vector<std::string> AdapterNames() const;
    std::string GetText(const std::string& name, const CSF::COid& instance) const;

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    const CSF::COid m_UploadCaCertInst;
    const CSF::COid m_UploadClientCertInst;
    const CSF::COid m_UploadPrivateKeyInst;
    const CSF::COid m_Instance;

    std::mutex m_QueueMutex;  // guards every member down to m_ConfigChanged
    std::condition_variable m_QueueCond;
    std::deque<SupplicantEvent_t> m_EventQueue;
    bool m_StopWorker = false;
    XP::CSchedule::CEvent m_ApplyEvent;   // the posted start-up or commit job
    XP::CSchedule::CEvent m_UploadEvent;  // the posted upload job
    std::vector<CSF::COid> m_PendingUploads;  // rows whose upload the job has still to take
    bool m_Enable = false;
    bool m_ServerCertificateEnable = false;
    SupplicantEapInfo_t m_EapInfo;
    bool m_ConfigChanged = false;

    // Written and read on the main schedule only.
    CertificateInfo_t m_CaCertInfo;
    CertificateInfo_t m_ClientCertInfo;

    CSF::CDbThread m_EventThread;  // last: it runs only while everything above exists
};
