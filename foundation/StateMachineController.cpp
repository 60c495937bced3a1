/*
 * Defines the name tables that turn phase and stage numbers into text.
 */
#include "foundation/StateMachineController.h"

namespace QlUtils
{

const char* const StatePhaseNames[3] = {"Enter", "Execute", "Exit"};
const char* const StateStageNames[2] = {"Begin", "End"};

} // namespace QlUtils
