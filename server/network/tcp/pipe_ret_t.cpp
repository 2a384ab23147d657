/*
 * Builds the results the library's operations return, turning an error number into the system's
 * text at once, so a later call that changes errno cannot alter the message.
 */
#include "network/tcp/pipe_ret_t.h"

#include <cstring>
#include <ostream>

pipe_ret_t pipe_ret_t::success(const std::string& message)
{
    return pipe_ret_t(true, message);
}

pipe_ret_t pipe_ret_t::failure(const std::string& message)
{
    return pipe_ret_t(false, message);
}

pipe_ret_t pipe_ret_t::failureFromErrno(int errorNumber)
{
    return pipe_ret_t(false, std::strerror(errorNumber));
}

void PrintTo(const pipe_ret_t& result, std::ostream* os)
{
    if (result.isSuccessful())
    {
        *os << "success";
    }
    else
    {
        *os << "failure: \"" << result.message() << "\"";
    }
}
