/*
 * Turns the newest entry of OpenSSL's queue into text, then drops the older ones with it.
 */
#include "crypto/OpenSslError.h"

#include <openssl/err.h>

std::string TakeOpenSslError()
{
    const unsigned long code = ERR_peek_last_error();
    char text[256] = "no OpenSSL error recorded";
    if (code != 0)
    {
        ERR_error_string_n(code, text, sizeof(text));
    }
    ERR_clear_error();
    return text;
}
