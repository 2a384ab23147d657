#include "transport/NdiConfigTable.h"

#include <log4cpp/Category.hh>

#include <utility>

#include "csf/CRowS.h"
#include "csfserver/CCsfServer.h"

NdiConfigTable::NdiConfigTable(CSF::CCsfServer& server, const std::string& list, const CSF::COid& instance,
                               std::unique_ptr<CSF::ICsfHandler> validator)
    : m_Engine(server.GetDataEngine()),
      m_List(list),
      m_Instance(instance),
      m_Log(log4cpp::Category::getInstance("qvl." + list + instance.ToString())),
      m_Validator(std::move(validator))
{
    m_Log.debug("NdiConfigTable(): %s at %s", m_List.c_str(), m_Instance.ToString().c_str());
    // The engine logs a registration it refuses; the unit runs on without the list.
    static_cast<void>(m_Engine.CreateList(m_List, m_Instance, this));
    static_cast<void>(m_Engine.RegRecordRowHandler(m_List, m_Instance, this));
    static_cast<void>(m_Engine.RegRowCreateHandler(m_List, m_Instance, this));
    static_cast<void>(m_Engine.RegRowDestroyHandler(m_List, m_Instance, this));
    static_cast<void>(m_Engine.RegOpDependencyValidator(m_Validator.get()));
}

NdiConfigTable::~NdiConfigTable()
{
    // Both wait for a call of the engine under way, so none runs on a destroyed object.
    m_Engine.ForgetHandler(m_Validator.get());
    m_Engine.ForgetHandler(this);
    m_Log.debug("~NdiConfigTable(): %s at %s", m_List.c_str(), m_Instance.ToString().c_str());
}

void NdiConfigTable::HandleEvent(const std::string& /*label*/, const CSF::COid& /*instance*/,
                                 const std::string& /*oldVal*/, const std::string& /*newVal*/,
                                 const CSF::CParam& /*param*/)
{
}

void NdiConfigTable::RecordRowCreate(CSF::CRowS& row, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    row.MarkRecorded();
}

void NdiConfigTable::ExecuteRowCreate(CSF::CRowS& /*row*/, CSF::CTxnS& /*txn*/,
                                      CSF::CServerDataEngine& /*engine*/)
{
}

void NdiConfigTable::RecordRowDestroy(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    op.MarkRecorded(true);
}

void NdiConfigTable::ExecuteRowDestroy(CSF::COpS& /*op*/, CSF::CTxnS& /*txn*/,
                                       CSF::CServerDataEngine& /*engine*/)
{
}
