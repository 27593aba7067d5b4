// The control database as the program uses it: the schema (shared with the
// companion tool) and the program's six record buffers.
#pragma once

#include "app/control_schema.h"

namespace app {

using namespace schema;

// The record buffers, one per record type, for the whole run.
extern unsigned char users_rec[users::kLength];
extern unsigned char file_rec[files::kLength];
extern unsigned char recipient_rec[recipients::kLength];
extern unsigned char group_rec[groups::kLength];
extern unsigned char member_rec[members::kLength];
extern unsigned char global_rec[global::kLength];

}  // namespace app
