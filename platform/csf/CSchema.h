#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace CSF
{

// Tables and variables declared by the schema files (*.schema of a folder; the format is described in
// schema/README.md). Built once before the engine starts and read-only afterwards, so any thread may
// read it without a lock.
class CSchema
{
public:
    enum Kind_e
    {
        KIND_GROUP,
        KIND_LIST,
    };
    enum Type_e
    {
        TYPE_STRING,
        TYPE_INT,
        TYPE_UINT,
        TYPE_ENUM,
        TYPE_BOOL,
    };
    enum Access_e
    {
        ACCESS_RW,  // clients read and write
        ACCESS_RO,  // clients read; only owners write (UpdateVar)
        ACCESS_WO,  // clients write but never read back (secrets)
    };

    struct Var_t
    {
        std::string name;
        std::string table;  // table name as declared ("Unit")
        Type_e type = TYPE_STRING;
        std::optional<int64_t> min;  // range for numbers
        std::optional<int64_t> max;
        std::vector<int64_t> values;  // allowed values when not empty
        std::string defaultValue;
        // Instances whose default is another ("default.2=..." gives instance ".2" its own), by
        // instance text.
        std::map<std::string, std::string> instanceDefaults;
        bool persist = false;
        Access_e access = ACCESS_RW;
        bool admin = false;         // clients write it only with administrator rights
        bool isVolatile = false;    // reads answered by the owner's GetVolatileVal
        bool notifyAlways = false;  // UpdateVar notifies even an unchanged value
        bool rowStatus = false;     // the list's row-status variable (name ends in "RowStatus")
        std::string validator;      // registered CValidator name, empty for none
        std::string file;           // where it was declared, for messages
        unsigned line = 0;

        // The value an instance reads while nothing was written to it.
        const std::string& DefaultOf(const std::string& instance) const;
    };

    struct Table_t
    {
        std::string name;
        std::string lowerName;  // the name in lower case, as plug-in names use it
        Kind_e kind = KIND_GROUP;
        bool clientRows = false;  // clients may create and destroy rows (lists only)
        std::string varPrefix;    // "prefix=": what its variables begin with instead of its name
        std::vector<std::string> vars;
        std::string file;
        unsigned line = 0;
    };

    // Loads every "*.schema" of each folder in name order. On an error returns false with a message
    // naming the file and line; the schema is then unusable.
    [[nodiscard]] bool LoadDirs(const std::vector<std::string>& dirs, std::string& error);
    [[nodiscard]] bool LoadFile(const std::string& path, std::string& error);
    [[nodiscard]] bool LoadText(const std::string& text, const std::string& fileName, std::string& error);

    const Var_t* FindVar(const std::string& name) const;
    const Table_t* FindTable(const std::string& name) const;
    const std::map<std::string, Table_t>& Tables() const { return m_Tables; }
    const std::unordered_map<std::string, Var_t>& Vars() const { return m_Vars; }

    // Checks a client-written text against the variable's type and range; false with a reason.
    [[nodiscard]] static bool CheckValue(const Var_t& var, const std::string& value, std::string& reason);
    static const char* TypeName(Type_e type);
    static const char* AccessName(Access_e access);

private:
    std::map<std::string, Table_t> m_Tables;
    std::unordered_map<std::string, Var_t> m_Vars;
};

}  // namespace CSF
