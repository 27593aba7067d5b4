// The structure of the control database checked before the run changes
// any table: what `vlcdb check` checks, read from the files as they are.
#pragma once

namespace app {

// 0: the tables are sound, or only the users table is damaged, which is
// then removed so that the freshen rebuilds it from the USERS file (it is
// derived data).  4: another table (or the dictionary) is damaged, or the
// files could not be read; a line names it and `vlcdb check`, and nothing
// has been changed.  A file that is there but cannot be read (a failed
// search, open or read) is no damage: 4, with a line on the error stream
// naming it and the reason, and nothing changed.  Call with the database
// closed.
int check_tables();

}  // namespace app
