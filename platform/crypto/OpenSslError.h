#pragma once
// OpenSSL's reason for the last failure of the calling thread, as text for a log line
// ("no OpenSSL error recorded" when there is none). The thread's error queue is emptied, so a
// stale entry is never blamed on a later call.

#include <string>

std::string TakeOpenSslError();
