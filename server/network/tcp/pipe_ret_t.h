#pragma once
// The outcome of an operation of the TCP connection library: a success flag and a message.
// Every success carries the empty message; a failure carries one of the library's fixed texts
// ("client not found", "Failed to resolve hostname", ...) or the system's error text of the
// call that failed (what strerror gives). A default-built result is a failure with an empty
// message. The type is [[nodiscard]]: an operation whose outcome is dropped is a fault.

#include <iosfwd>
#include <string>

class [[nodiscard]] pipe_ret_t
{
public:
    pipe_ret_t() = default;

    static pipe_ret_t success(const std::string& message = "");
    static pipe_ret_t failure(const std::string& message);
    // The failure of a system call: the system's text of the error number.
    static pipe_ret_t failureFromErrno(int errorNumber);

    bool isSuccessful() const { return m_Successful; }
    const std::string& message() const { return m_Message; }

    bool operator==(const pipe_ret_t& other) const = default;

private:
    pipe_ret_t(bool successful, const std::string& message) : m_Successful(successful), m_Message(message) {}

    bool m_Successful = false;
    std::string m_Message;
};

// "success" or "failure: <message>", for test failures.
void PrintTo(const pipe_ret_t& result, std::ostream* os);
