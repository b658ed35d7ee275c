// ParluneAgent: watches the requests folder and starts the Parlune
// application hidden when new requests arrive. It takes no options.
#include "agent/core/agent.h"
#include "agent/platform/system_platform.h"

int main() {
  const auto platform = parlune::agent::makeSystemPlatform();
  parlune::agent::Agent agent(*platform);
  agent.agentMain();
}
