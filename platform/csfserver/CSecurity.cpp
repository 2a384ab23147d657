#include "csfserver/CSecurity.h"

#include <crypt.h>
#include <sys/random.h>

#include <log4cpp/Category.hh>

#include <cstring>
#include <memory>

#include "csf/CConcreteValidatorCreator.h"
#include "csf/CServerDataEngine.h"
#include "csf/CValidator.h"

namespace CSF
{

namespace
{

constexpr const char* PASSWORD = "securityAdminPassword";

log4cpp::Category& SecurityLog()
{
    return log4cpp::Category::getInstance("qvl.csfserver.CSecurity");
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

// A fresh salted SHA-512 crypt hash of password; empty when no salt could be had.
std::string NewHash(const std::string& password)
{
    unsigned char random[16];
    if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random)))
        return {};
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string setting = "$6$";
    for (unsigned char byte : random)
        setting.push_back(alphabet[byte % 64]);
    return Hash(password, setting + "$");
}

// Replaces the clear text by its hash before the transaction is stored, so the clear text
// never reaches the database. Whatever a client writes is a password, also a text that looks
// like a hash: taking it as one would let a writer set a hash whose password it never knew
// and store a chosen text where only hashes belong. The empty text clears the password.
class CPasswordValidator : public CValidator
{
public:
    CRet ValidateOp(COpS& op, CTxnS&, const CParam&, const CDataEngine&) const override
    {
        std::string clear = op.Value().ToString();
        if (clear.empty())
            return CRet(true);
        std::string hash = NewHash(clear);
        if (hash.empty())
        {
            SecurityLog().error("ValidateOp(): no salt or hash for %s; the write is refused",
                                op.Label().c_str());
            return CRet::Failure("the password cannot be stored now");
        }
        op.Value(CParam(hash));
        return CRet(true);
    }
};

const CConcreteValidatorCreator<CPasswordValidator> s_Password("csf.password");

}  // namespace

CSecurity::CSecurity(CServerDataEngine& engine) : m_Engine(engine)
{
    // The engine logs a schema without the table; the service then has nothing to serve.
    static_cast<void>(m_Engine.CreateGroup("Security", COid(".0"), this));
}

CSecurity::~CSecurity()
{
    m_Engine.ForgetHandler(this);
}

void CSecurity::ExecuteOp(COpS& op, CTxnS& /*txn*/, CServerDataEngine& /*engine*/)
{
    // The validator hashed the password before it was stored: nothing is left to do.
    op.MarkExecuted(true);
}

bool CSecurity::CheckAdminPassword(const std::string& password) const
{
    std::string stored =
        m_Engine.GetVar(CDataEngine::DB_AUTH_USER, PASSWORD, COid(".0"), false).Val().ToString();
    return IsHash(stored) && Hash(password, stored) == stored;
}

}  // namespace CSF
