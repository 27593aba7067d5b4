// The three referential validation passes, run with the database open
// exclusively: group hosts, group members, file recipients.
#pragma once

namespace app {

void validate_group_hosts();
void validate_group_members();
void validate_file_recipients();

}  // namespace app
