// The engine's one instance.
#include "engine/engine_state.h"

namespace engine {

Engine& db() {
  static Engine instance;
  return instance;
}

}  // namespace engine
