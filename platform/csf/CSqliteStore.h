#pragma once

#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace CSF
{

// The SQLite file of the persisted variables: one row (name, instance, value) per stored value, values
// as BLOBs so every byte survives. WAL with synchronous FULL: a committed Apply survives kill -9 and power
// loss, an interrupted one leaves nothing. The file and its companions (WAL, shared memory) are the
// owner's only (0600): they hold secrets' hashes. Not thread-safe: the engine calls it under its
// writers' lock.
class CSqliteStore
{
public:
    struct Change_t
    {
        std::string name;
        std::string instance;
        std::string value;
        bool erase = false;
    };

    CSqliteStore() = default;
    ~CSqliteStore();
    CSqliteStore(const CSqliteStore&) = delete;
    CSqliteStore& operator=(const CSqliteStore&) = delete;

    // Opens or creates the file. A file that opens but is no database or fails its integrity check is
    // damaged: it is moved aside (name + ".corrupt-<seconds>") with an error log and a fresh one is
    // made. Any other failure (a path that is no regular file, no permission, I/O errors, a database
    // another process keeps locked) returns false with the reason and touches nothing: a passing
    // fault must not cost the unit its settings.
    [[nodiscard]] bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return m_Db != nullptr; }
    [[nodiscard]] bool LoadAll(std::vector<Change_t>& rows);
    // All changes in one SQLite transaction; false (and nothing written) on any failure.
    [[nodiscard]] bool Apply(const std::vector<Change_t>& changes);
    // Path the last damaged file was moved to (empty when none was).
    const std::string& MovedAsidePath() const { return m_MovedAside; }

private:
    enum class Opened_e
    {
        OK,
        DAMAGED,  // opened, and no database or not intact
        FAILED,   // anything else
    };
    Opened_e OpenAndCheck(const std::string& path, std::string& error);
    // What a failed SQLite call of the opening says about the file.
    Opened_e Classify(int code, const std::string& what, std::string& error);
    void Close();
    [[nodiscard]] bool Exec(const char* sql);

    sqlite3* m_Db = nullptr;
    sqlite3_stmt* m_Put = nullptr;
    sqlite3_stmt* m_Delete = nullptr;
    std::string m_MovedAside;
};

}  // namespace CSF
