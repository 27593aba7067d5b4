// Placeholder until the validation passes land.
#include "app/validation.h"

namespace app {
void validate_group_hosts() {}
void validate_group_members() {}
void validate_file_recipients() {}
}  // namespace app
