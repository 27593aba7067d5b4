// The engine's one instance.
#include "engine/engine_state.h"

namespace engine {

constinit Engine the_engine;

}  // namespace engine
