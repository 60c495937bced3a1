#pragma once

#include "platform/ui/Backend.h"

#include <memory>

namespace Ui
{

// The backend on an X display (DISPLAY); null when no display can be opened.
std::unique_ptr<Backend> MakeXBackend();

} // namespace Ui
