#pragma once
// One NDI configuration list ("NdiInput" or "NdiOutput") at an instance, with the dependency
// validator of its rows. Clients create rows and store NDI names and sources in them; the unit
// has no NDI media function, so nothing acts on what they store. Every row request of a
// client is taken as it is (the engine refuses a request its record handler does not take),
// and what a transaction may store is the validator's rule.
//
// Ownership: the list and its rows stay with the data engine; the handler and validator
// registrations go with the object, so the engine never calls into a destroyed one.
// Threads: construction and destruction on the main thread; the engine calls the handler
// and the validator on its own thread.

#include <memory>
#include <string>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
}
namespace log4cpp
{
class Category;
}

class NdiConfigTable : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    ~NdiConfigTable() override;

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;
    void RecordRowCreate(CSF::CRowS& row, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void ExecuteRowCreate(CSF::CRowS& row, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void RecordRowDestroy(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void ExecuteRowDestroy(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;

protected:
    // Creates the list at the instance with this object as its handler and row handler, and
    // registers the validator. The category is the list's name after "qvl." followed by the
    // instance ("qvl.NdiInput.1").
    NdiConfigTable(CSF::CCsfServer& server, const std::string& list, const CSF::COid& instance,
                   std::unique_ptr<CSF::ICsfHandler> validator);

private:
    CSF::CServerDataEngine& m_Engine;
    const std::string m_List;
    const CSF::COid m_Instance;
    log4cpp::Category& m_Log;
    const std::unique_ptr<CSF::ICsfHandler> m_Validator;
};
