#pragma once
// The engine's timing object: a named POSIX semaphore posted once per audio period, or none,
// in which case the client polls every millisecond. Errors are POSIX numbers.
// One thread at a time (the period loop's).

#include <memory>
#include <string>

#include "audio/dante/Header.h"

namespace Dante
{

class Timing
{
public:
    Timing();
    ~Timing();  // closes
    Timing(const Timing&) = delete;
    Timing& operator=(const Timing&) = delete;

    // subheader may be null (no timing object); globalNamespace changes nothing. With a
    // semaphore type, opens the named semaphore (never creates it): its error number on failure.
    [[nodiscard]] int open(const timing_object_subheader* subheader, bool globalNamespace);
    // Waits for the next period: on the semaphore for at most one second (a time-out is
    // ETIMEDOUT), or a 1 ms sleep without one.
    [[nodiscard]] int wait();
    void close();

    // The system's text of the error number; empty for 0.
    static std::string getErrorMessage(int error);

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

}  // namespace Dante
