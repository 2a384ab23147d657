/*
 * Binds the log category at construction and has nothing to release itself.
 */
#include "maintenance/HardwareController.h"

#include <log4cpp/Category.hh>

HardwareController::HardwareController() : m_Log(log4cpp::Category::getInstance("qvl.HardwareController")) {}

HardwareController::~HardwareController() = default;
