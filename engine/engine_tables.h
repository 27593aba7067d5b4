// The tables db_open allocates for the other units (page cache and its
// order, growth block, work buffers, file table and handle pool, file
// headers, currency table) and their release at db_close.  The dictionary
// itself is loaded and checked by the catalog.
#pragma once

#include <cstddef>

#include "engine/engine_state.h"

namespace engine {

// Every table sized for n record types and zeroed, the pool empty, and the
// pool's notice wired to the page cache.  Throws std::bad_alloc.
void allocate_tables(Engine& e, std::size_t n);
// Everything db_open allocated (the catalog's tables too), released; the
// cursors reset and the engine closed.
void release_tables(Engine& e);

}  // namespace engine
