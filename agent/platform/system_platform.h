// The platform of the machine the agent is built for.
#pragma once

#include <memory>

#include "agent/core/platform.h"

namespace parlune::agent {

std::unique_ptr<Platform> makeSystemPlatform();

}  // namespace parlune::agent
