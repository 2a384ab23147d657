#pragma once
// Start routine of detached POSIX threads that run at a nice value of their own:
//   auto* record = new XpThreadPriorityRecord_t{function, argument, priority};
//   pthread_create(&id, &attributes, xpthread_priority_wrapper, record);
// The wrapper owns the record from then on and frees it before running the function. The
// nice value is the negated priority; a value the process may not take (raising priority
// without privilege) is logged at debug level and the function runs at the inherited one.

struct XpThreadPriorityRecord_t
{
    void* (*function)(void*);
    void* argument;
    int priority;
};

extern "C" void* xpthread_priority_wrapper(void* record);
