#pragma once

#include "launcher/ClientComponents.h"

// The program's own component factory: it creates each component that the program is built with. A
// component it does not name is absent (the base answers none).
class KestrixComponentFactory : public ClientComponentFactory
{
};
