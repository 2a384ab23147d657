#pragma once

#include <string>
#include <vector>

#include "csf/COid.h"
#include "csf/CParam.h"
#include "csf/CRet.h"

namespace CSF
{

class IManagedEventSink;

// The data model's read and subscription side. CServerDataEngine is the one implementation; this base
// answers every call with a failure so that a plug-in can tell the two apart.
//
// Threads: every call must come from an attached thread: a CDbThread body, the engine's own thread
// (handlers, validators, functors) or a thread between AttachThread and DetachThread. A call from any
// other thread is refused with a log line. Reads never wait for event delivery.
//
// Patterns: a variable pattern is a name, optionally ending in "%" (prefix), optionally followed by an
// instance pattern: "alarmState.%", "nmosPort.0", "networkadapterIndex%", "ipmxoutputState".
// An instance pattern is a COid pattern (".0", ".%", ".1.%").
class CDataEngine
{
public:
    virtual ~CDataEngine() = default;

    // Value of one variable in Val() as text: the stored value, else the schema default, else "".
    // A volatile variable of an instance with an owner is answered by the owner's GetVolatileVal
    // (when useVolatile; without it, the stored value). The read calls FindVarsByValue and
    // GetVarInstances answer volatile variables the same way.
    virtual CRet GetVar(const std::string& user, const std::string& name, const COid& instance,
                        bool useVolatile = true) const;
    // Every instance at or below root of the named tables: Val() = {table: {instance: {variable: value}}}.
    // Tables the schema does not declare are left out and named in Message(); the call fails only
    // when it declares none of them.
    virtual CRet GetTables(const std::string& user, const std::vector<std::string>& tables, const COid& root,
                           bool useVolatile = false) const;
    // Instances of the matching variables that hold value: Val() = {variable: {instance: value}}, or a
    // null Val() when none does.
    virtual CRet FindVarsByValue(const std::string& user, const std::vector<std::string>& patterns,
                                 const std::string& value) const;
    // Every instance of the matching variables: Val() = {variable: {instance: value}} (keys sorted).
    virtual CRet GetVarInstances(const std::string& user, const std::vector<std::string>& patterns) const;

    // name: a variable name, a name prefix ending in "%" ("%" alone: every variable); pattern:
    // instance pattern. The sink gets HandleEvent on the engine's thread for each notified write (see
    // CServerDataEngine), once per write however many of its subscriptions match; subscribing again
    // as before changes nothing.
    virtual CRet SubscribeVar(const std::string& name, IManagedEventSink* sink, const std::string& pattern);
    // Removes the sink's subscriptions that name and pattern cover (a prefix covers the names that
    // begin with it, ".%" every instance pattern); waits for a delivery to that sink under way on
    // another thread. Fails when none was removed.
    virtual CRet UnsubscribeVar(const std::string& name, IManagedEventSink* sink, const std::string& pattern);

    // Bracket engine use on threads that the engine did not start; calls nest.
    static void AttachThread();
    static void DetachThread();
    static bool IsThreadAttached();

    // The system's own data-model user.
    static constexpr const char* DB_AUTH_USER = "csf.server";
};

}  // namespace CSF
