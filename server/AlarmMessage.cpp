#include "server/AlarmMessage.h"

#include "csf/COid.h"
#include "csf/CServerDataEngine.h"

int32_t AlarmMessage::NewValue(const CSF::CParam& args)
{
    return args.Get("newVal").ToInt32(0);
}

CSF::CRet AlarmMessage::Build(int32_t newVal, const std::string& clearText, const std::string& faultText)
{
    CSF::CRet result(true);
    std::string message;
    int32_t transition = 0;
    if (newVal == COND_CLEAR)
    {
        message = clearText;
        transition = 2;
    }
    else if (newVal == COND_PRESENT)
    {
        message = faultText;
        transition = 3;
    }
    else
    {
        result.Success(false);
        return result;
    }
    CSF::CParam value(CSF::CParam::TYPE_OBJECT);
    value.Set("msg", CSF::CParam(message));
    value.Set("transition", CSF::CParam(transition));
    result.Val(value);
    return result;
}

std::string AlarmMessage::Message(const CSF::CRet& result)
{
    return result.Success() ? result.Val().Get("msg").ToString() : std::string();
}

void AlarmMessage::PublishSysCondName(const CSF::CParam& args, CSF::CDataEngine& engine,
                                      const std::string& message)
{
    auto* server = dynamic_cast<CSF::CServerDataEngine*>(&engine);
    if (server == nullptr || message.empty())
    {
        return;
    }
    // The alarm instance: the condition's name as a length-prefixed text, then its own instance.
    const std::string text =
        CSF::COid::Format("v", args.Get("label").ToString()).ToString() + args.Get("inst").ToString();
    server->UpdateVar("syscondName", CSF::COid(text), message, false, CSF::CParam(CSF::CParam::TYPE_STRING),
                      true);
}
