// Placeholder until the engine core lands: every start is refused.
#include "engine/engine.h"

namespace engine {

StartOutcome startInstance(std::string_view, std::string_view) {
  return {nullptr, "engine core is not available yet"};
}

}  // namespace engine
