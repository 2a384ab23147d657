#include "CSecurity.h"

#include <crypt.h>
#include <sys/random.h>

#include <log4cpp/Category.hh>

#include <cstring>
#include <memory>

#include "CServerDataEngine.h"

namespace CSF
{

namespace
{

constexpr const char* PASSWORD = "securityAdminPassword";

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("csf.CSecurity");
}

bool IsHash(const std::string& value)
{
    return value.compare(0, 3, "$6$") == 0;
}

std::string Hash(const std::string& password, const std::string& setting)
{
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = ::crypt_r(password.c_str(), setting.c_str(), data.get());
    return (result == nullptr || result[0] == '*') ? std::string() : std::string(result);
}

}  // namespace

CSecurity::CSecurity(CServerDataEngine& engine) : m_Engine(engine)
{
    m_Engine.CreateGroup("Security", COid(".0"), this);
}

CSecurity::~CSecurity()
{
    m_Engine.ForgetHandler(this);
}

void CSecurity::ExecuteOp(COpS& op, CTxnS& /*txn*/, CServerDataEngine& engine)
{
    op.MarkExecuted(true);
    if (op.Label() != PASSWORD)
        return;
    std::string clear = op.Value().ToString();
    if (clear.empty() || IsHash(clear))
        return;
    char salt[16];
    char setting[32];
    unsigned char random[16];
    if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random)))
    {
        Log().error("ExecuteOp: no random bytes for a salt; password cleared");
        engine.UpdateVar(PASSWORD, op.Instance(), "");
        return;
    }
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (size_t i = 0; i < sizeof(salt) - 1; ++i)
        salt[i] = alphabet[random[i] % 64];
    salt[sizeof(salt) - 1] = '\0';
    std::snprintf(setting, sizeof(setting), "$6$%s$", salt);
    std::string hash = Hash(clear, setting);
    engine.UpdateVar(PASSWORD, op.Instance(), hash);
    if (hash.empty())
        Log().error("ExecuteOp: hashing failed; password cleared");
}

bool CSecurity::CheckAdminPassword(const std::string& password) const
{
    std::string stored =
        m_Engine.GetVar(CDataEngine::DB_AUTH_USER, PASSWORD, COid(".0"), false).Val().ToString();
    return IsHash(stored) && Hash(password, stored) == stored;
}

}  // namespace CSF
