// The read-only face of the engine for inspection tools.
#include "engine/inspect.h"

#include <cstring>

#include "engine/engine_state.h"

namespace engine::inspect {

// Both lookups answer from the catalog held in the engine's state and read no file.
bool copy_catalog(Catalog& out) {
  const Engine& e = db();
  if (!e.open) return false;
  out.prefix = e.prefix;
  out.records = e.records;
  out.fields = e.fields;
  out.owner_refs = e.owner_refs;
  out.member_refs = e.member_refs;
  return true;
}

int data_length_of(const std::string& name) {
  const Engine& e = db();
  if (!e.open) return -1;
  // The comparison stops at the field's width, so the size test refuses a longer name that merely
  // begins with a stored one.
  for (const RecordDesc& r : e.records)
    if (strncmp(r.name, name.c_str(), sizeof r.name) == 0 && name.size() < sizeof r.name)
      return r.data_length;
  return -1;
}

}  // namespace engine::inspect
