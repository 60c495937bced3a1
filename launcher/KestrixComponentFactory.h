#pragma once

#include "launcher/ClientComponents.h"
#include "launcher/KestrixConfig.h"

#include <memory>

// The program's own component factory: it creates each component that the program is built with. A
// component it does not name is absent (the base answers none).
class KestrixComponentFactory : public ClientComponentFactory
{
public:
    std::unique_ptr<ConfigInterface> CreateConfig() override { return std::make_unique<KestrixConfig>(); }
};
