/*
 * Defines the record buffers that the passes share; as globals they start out zeroed.
 */
#include "app/schema.h"

namespace app {

unsigned char users_rec[users::kLength];
unsigned char file_rec[files::kLength];
unsigned char recipient_rec[recipients::kLength];
unsigned char group_rec[groups::kLength];
unsigned char member_rec[members::kLength];
unsigned char global_rec[global::kLength];

}  // namespace app
