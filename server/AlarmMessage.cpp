/*
 * Turns a condition's new value into a result carrying the alarm text and its transition code, and
 * reads the text back out of such a result.
 */
#include "server/AlarmMessage.h"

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
        // The result started out successful, so it must be marked failed here; Message() then
        // returns "" for it.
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
