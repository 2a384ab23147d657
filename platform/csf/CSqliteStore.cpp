/*
 * Keeps named values per instance in one SQLite table and writes sets of changes to it as single
 * transactions. Opening prepares the file's permissions, checks the database's integrity, creates
 * the table if needed and prepares the two statements that later writes reuse. A damaged database
 * is renamed and replaced by an empty one, while other failures leave it in place and make opening
 * fail. Loading and writing need a successful open first and return false without a connection.
 */
#include "csf/CSqliteStore.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <log4cpp/Category.hh>

namespace CSF
{
namespace
{
log4cpp::Category& SqliteStoreLog()
{
    static log4cpp::Category& category = log4cpp::Category::getInstance("qvl.csf.CSqliteStore");
    return category;
}

// The file must be a regular file that only its owner can read. SQLite gives the WAL and the
// shared-memory file the database file's permissions; companions left by an older version are
// brought in line too.
bool PrepareFile(const std::string& path, std::string& error)
{
    // Creating the file here with mode 0600 means it is private before SQLite writes anything into
    // it. An existing file keeps its mode, which is why the mode is checked again below.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat info
    {
    };
    // The check runs on the open descriptor, so it concerns the very file that was opened. The
    // mask 0077 selects the group and other bits: 0644 leaves 0044 and is tightened to 0600, while
    // 0600 leaves 0 and is not touched.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!ok)
    {
        error = "not a regular file";
    }
    else if ((info.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0)
    {
        error = std::string("cannot make it private: ") + std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    // A missing companion is no error. lstat does not follow links, so a symbolic link is not a
    // regular file here and is skipped.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
    {
        const std::string companion = path + suffix;
        if (ok && ::lstat(companion.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            (info.st_mode & 0077) != 0 && ::chmod(companion.c_str(), 0600) != 0)
        {
            error = companion + ": cannot make it private: " + std::strerror(errno);
            ok = false;
        }
    }
    return ok;
}
}  // namespace

CSqliteStore::~CSqliteStore()
{
    Close();
}

// Statements are finalized before their connection closes. Finalizing null does nothing and the
// pointers are cleared, so Close may run repeatedly or on a store that was only partly opened.
void CSqliteStore::Close()
{
    sqlite3_finalize(m_Put);
    sqlite3_finalize(m_Delete);
    m_Put = nullptr;
    m_Delete = nullptr;
    if (m_Db != nullptr)
    {
        sqlite3_close_v2(m_Db);
        m_Db = nullptr;
    }
}

bool CSqliteStore::Exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_Db, sql, nullptr, nullptr, &message) != SQLITE_OK)
    {
        SqliteStoreLog().error("Exec(): \"%s\" failed: %s", sql, message != nullptr ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Must run before Close, because the message comes from the connection. The low byte of an
// extended result code is its primary code: 267 & 0xff gives 11, SQLITE_CORRUPT, hence DAMAGED. A
// busy or unwritable database gives FAILED, so Open does not move it aside.
CSqliteStore::Opened_e CSqliteStore::Classify(int code, const std::string& what, std::string& error)
{
    error = what + ": " + (m_Db != nullptr ? sqlite3_errmsg(m_Db) : sqlite3_errstr(code));
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? Opened_e::DAMAGED : Opened_e::FAILED;
}

CSqliteStore::Opened_e CSqliteStore::OpenAndCheck(const std::string& path, std::string& error)
{
    if (!PrepareFile(path, error))
    {
        return Opened_e::FAILED;
    }
    // No SQLITE_OPEN_CREATE is needed, since PrepareFile has already created the file.
    int rc = sqlite3_open_v2(path.c_str(), &m_Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK)
    {
        // SQLite usually hands out a connection even when opening fails, so it still has to be
        // closed.
        Opened_e opened = Classify(rc, "cannot open", error);
        Close();
        return opened;
    }
    sqlite3_extended_result_codes(m_Db, 1);
    // A lock held by another connection is waited for up to 5000 ms before a call reports busy.
    sqlite3_busy_timeout(m_Db, 5000);
    sqlite3_stmt* check = nullptr;
    Opened_e opened = Opened_e::OK;
    // SQLite reads the file lazily, so content that is not a database usually shows up here and
    // not at the open. A sound database yields a single row "ok"; otherwise the first row
    // describes a problem.
    rc = sqlite3_prepare_v2(m_Db, "PRAGMA integrity_check", -1, &check, nullptr);
    if (rc == SQLITE_OK)
    {
        rc = sqlite3_step(check);
    }
    if (rc != SQLITE_ROW)
    {
        opened = Classify(rc, "integrity check", error);
    }
    else if (std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) != "ok")
    {
        error = std::string("integrity check failed: ") +
                reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        opened = Opened_e::DAMAGED;
    }
    // The error text was copied above, as the column text dies with the statement. The check must
    // also be over before the journal mode can change.
    sqlite3_finalize(check);
    const char* const setup[] = {
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=FULL",
        // One statement over two lines: the brackets tell clang the joined literals are meant.
        ("CREATE TABLE IF NOT EXISTS vars (name TEXT NOT NULL, inst TEXT NOT NULL, value BLOB NOT NULL, "
         "PRIMARY KEY (name, inst)) WITHOUT ROWID"),
    };
    for (const char* sql : setup)
    {
        if (opened != Opened_e::OK)
        {
            break;
        }
        rc = sqlite3_exec(m_Db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
        {
            opened = Classify(rc, sql, error);
        }
    }
    if (opened == Opened_e::OK)
    {
        // Prepared only after the table exists, as preparing needs it. The primary key (name,
        // inst) makes a second write of the same pair replace the first row.
        rc = sqlite3_prepare_v2(m_Db, "INSERT OR REPLACE INTO vars (name, inst, value) VALUES (?1, ?2, ?3)",
                                -1, &m_Put, nullptr);
        if (rc == SQLITE_OK)
        {
            rc = sqlite3_prepare_v2(m_Db, "DELETE FROM vars WHERE name = ?1 AND inst = ?2", -1, &m_Delete,
                                    nullptr);
        }
        if (rc != SQLITE_OK)
        {
            opened = Classify(rc, "preparing statements", error);
        }
    }
    if (opened != Opened_e::OK)
    {
        Close();
    }
    return opened;
}

// On false the store is left closed. Only DAMAGED leads to a fresh database, and m_MovedAside
// stays empty unless the old file was renamed.
bool CSqliteStore::Open(const std::string& path, std::string& error)
{
    Close();
    m_MovedAside.clear();
    std::string why;
    const Opened_e opened = OpenAndCheck(path, why);
    if (opened == Opened_e::OK)
    {
        return true;
    }
    if (opened == Opened_e::FAILED)
    {
        error = path + ": " + why;
        SqliteStoreLog().error("Open(): %s", error.c_str());
        return false;
    }
    // A damaged store must not stop the unit from starting: keep it for inspection and start on defaults.
    std::string aside = path + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    SqliteStoreLog().error("Open(): %s is damaged (%s); moving it to %s and starting from defaults",
                           path.c_str(), why.c_str(), aside.c_str());
    if (std::rename(path.c_str(), aside.c_str()) != 0)
    {
        error = path + ": damaged (" + why + ") and cannot be moved aside";
        SqliteStoreLog().error("Open(): %s", error.c_str());
        return false;
    }
    // SQLite finds the WAL by the database's name, so it must get the same new prefix: "x.db-wal"
    // becomes "x.db.corrupt-1000-wal" at time 1000. That keeps commits still in the WAL with the
    // old file and away from the new one.
    for (const char* suffix : {"-wal", "-shm"})
    {
        // Companions that are not there stay not there.
        static_cast<void>(std::rename((path + suffix).c_str(), (aside + suffix).c_str()));
    }
    m_MovedAside = aside;
    if (OpenAndCheck(path, why) != Opened_e::OK)
    {
        error = path + ": cannot create a fresh database (" + why + ")";
        SqliteStoreLog().error("Open(): %s", error.c_str());
        return false;
    }
    return true;
}

// Appends to rows without clearing it. After a failure midway the rows read so far remain, so the
// result must be checked before using them.
bool CSqliteStore::LoadAll(std::vector<Change_t>& rows)
{
    if (m_Db == nullptr)
    {
        return false;
    }
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(m_Db, "SELECT name, inst, value FROM vars", -1, &select, nullptr) != SQLITE_OK)
    {
        SqliteStoreLog().error("LoadAll(): %s", sqlite3_errmsg(m_Db));
        return false;
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW)
    {
        Change_t row;
        row.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(select, 0)));
        row.instance.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                            static_cast<size_t>(sqlite3_column_bytes(select, 1)));
        const void* blob = sqlite3_column_blob(select, 2);
        int size = sqlite3_column_bytes(select, 2);
        // SQLite returns a null pointer for a zero-length blob; the value then simply stays empty.
        if (blob != nullptr && size > 0)
        {
            row.value.assign(static_cast<const char*>(blob), static_cast<size_t>(size));
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(select);
    if (rc != SQLITE_DONE)
    {
        SqliteStoreLog().error("LoadAll(): %s", sqlite3_errmsg(m_Db));
        return false;
    }
    return true;
}

// Applies the changes in order, all or none: a put followed by an erase of the same pair leaves no
// row. Erasing a pair that is not stored counts as success.
bool CSqliteStore::Apply(const std::vector<Change_t>& changes)
{
    if (m_Db == nullptr)
    {
        return false;
    }
    if (changes.empty())
    {
        return true;
    }
    // IMMEDIATE takes the write lock at once, so a competing writer is met here, before any change
    // is made, and there is nothing to roll back.
    if (!Exec("BEGIN IMMEDIATE"))
    {
        return false;
    }
    bool ok = true;
    for (const Change_t& change : changes)
    {
        sqlite3_stmt* stmt = change.erase ? m_Delete : m_Put;
        // A statement must be reset before it can be bound again, and a reset alone keeps the old
        // bindings.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        // SQLITE_STATIC makes SQLite use the caller's bytes without copying; changes outlives each
        // step, so they stay valid.
        sqlite3_bind_text(stmt, 1, change.name.data(), static_cast<int>(change.name.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, change.instance.data(), static_cast<int>(change.instance.size()),
                          SQLITE_STATIC);
        if (!change.erase)
        {
            // A zero-length blob must still be a blob, not NULL: give it a valid pointer.
            static const char kEmpty = 0;
            sqlite3_bind_blob(stmt, 3, change.value.empty() ? &kEmpty : change.value.data(),
                              static_cast<int>(change.value.size()), SQLITE_STATIC);
        }
        if (sqlite3_step(stmt) != SQLITE_DONE)
        {
            SqliteStoreLog().error("Apply(): writing %s%s failed: %s", change.name.c_str(),
                                   change.instance.c_str(), sqlite3_errmsg(m_Db));
            ok = false;
            break;
        }
    }
    sqlite3_reset(m_Put);
    sqlite3_reset(m_Delete);
    // A failed COMMIT can leave the transaction open, so it also falls through to the rollback;
    // otherwise the next BEGIN would fail.
    if (ok && Exec("COMMIT"))
    {
        return true;
    }
    // A rollback that fails too is logged by Exec; the transaction is not committed either way.
    static_cast<void>(Exec("ROLLBACK"));
    return false;
}

}  // namespace CSF
