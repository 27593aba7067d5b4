/*
 * Describes a demonstration board as a Board value, without touching the disk or the engine;
 * write_board can turn it into files. Dates and time stamps are reckoned from now, so the mix of
 * recent, old, expired and due cases holds whenever it is made. The users are listed first, and a
 * few are then changed by name so that the users table and the USERS file disagree.
 */
#include "tools/sample_content.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace tools {

namespace {

constexpr std::time_t kDay = 24 * 60 * 60;

// The calendar day is that of the local time zone, so one value of now can give different dates on
// different machines.
struct tm local(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// YYMMDD of a day.
std::string yymmdd(std::time_t t) {
  const struct tm tm = local(t);
  char text[40];
  std::snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

// yyyymmdd of a day.
std::uint32_t date_of(std::time_t t) {
  const struct tm tm = local(t);
  // tm_year counts from 1900 and tm_mon from 0: 5 March 2024 gives (124 + 1900) * 10000 + 3 * 100
  // + 5 = 20240305.
  return static_cast<std::uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 +
                                    tm.tm_mday);
}

BoardFile file(const char* name, const char* uploader, std::uint32_t expires,
               std::vector<std::string> recipients, const char* text1, const char* text2,
               bool on_disk = true) {
  BoardFile f;
  f.name = name;
  f.uploader = uploader;
  f.expires = expires;
  f.text1 = text1;
  f.text2 = text2;
  f.recipients = std::move(recipients);
  f.on_disk = on_disk;
  f.content = std::string("Sample held file ") + name + "\r\n";
  return f;
}

}  // namespace

Board sample_content(std::time_t now) {
  Board b;
  const std::string today = yymmdd(now);
  const std::string yesterday = yymmdd(now - kDay);
  const std::string last_month = yymmdd(now - 40 * kDay);
  const std::string last_year = yymmdd(now - 400 * kDay);

  // The USERS file in the order the BBS keeps it.  Active users were on
  // since the users table was last written (yesterday); the others not.
  struct Row {
    const char* name;
    unsigned char level;
    // Refers to one of the date strings above, which must outlive the rows.
    const std::string& active;
  };
  // Users of level 0 get a USERS record but none in the users table, and still take up a position.
  const Row rows[] = {
      {"SYSOP", 120, today},          {"John Smith", 20, today},
      {"Mary Jones", 20, yesterday},  {"Alan Adams", 10, last_month},
      {"Betty Baker", 10, last_year}, {"Carl Carter", 15, today},
      {"Dora Dean", 10, last_month},  {"Ed Evans", 0, last_year},
      {"Fay Fisher", 10, today},      {"Gus Green", 10, last_month},
      {"Hal Hughes", 10, last_year},  {"Ida Irwin", 10, yesterday},
      {"Jim Jarvis", 0, last_month},  {"Kay King", 10, today},
      {"Len Lowe", 10, last_month},   {"Meg Moore", 10, last_year},
      {"Ned Nash", 10, today},        {"Ola Olsen", 10, last_month},
      {"Pat Price", 10, last_year},   {"Quin Quaid", 10, yesterday},
      {"Ray Reed", 0, last_year},     {"Sue Stone", 10, today},
      {"Tom Tate", 10, last_month},   {"Una Upton", 10, last_year},
      {"Vic Vance", 10, today},       {"Wes Wood", 10, last_month},
      {"Xena Xu", 10, last_year},     {"Yul Young", 10, today},
      {"Zoe Zane", 10, yesterday},    {"Abe Archer", 10, last_month},
      {"Bea Bishop", 10, today},      {"Cy Cole", 10, today},
      {"Di Drake", 10, today},
  };
  for (const Row& r : rows) {
    BoardUser u;
    u.name = r.name;
    u.level = r.level;
    u.level_date = last_year;
    u.activity_date = r.active;
    b.users.push_back(u);
  }
  auto user = [&b](const char* name) -> BoardUser& {
    for (BoardUser& u : b.users)
      if (u.name == name) return u;
    // A name that is not in the list yields the first user, so the names used below must match a
    // row exactly.
    return b.users.front();
  };
  // Out of step: three users signed up since the table was written, one
  // got a new level, one that is not active had a change the freshen does
  // not look at.
  user("Bea Bishop").in_table = false;
  user("Cy Cole").in_table = false;
  user("Di Drake").in_table = false;
  // The USERS file holds 15 for this user and the table 10, with the change dated today.
  user("Carl Carter").table_level = 10;
  user("Carl Carter").level_date = today;
  user("Gus Green").table_level = 5;

  const std::uint32_t in_ten_days = date_of(now + 10 * kDay);
  // Between them the files cover an expiry today and one three days past, a file not on disk, one
  // without recipients, a recipient who is not among the users, and one in mixed case, which is
  // stored as written.
  b.files = {
      file("Q1REPORT.ZIP", "MARY JONES", in_ten_days, {"JOHN SMITH", "SYSOP"},
           "First quarter figures", "Please check the totals"),
      file("TODAY.TXT", "JOHN SMITH", date_of(now), {"MARY JONES"}, "Expires today", ""),
      file("OLDPICS.ZIP", "ALAN ADAMS", date_of(now - 3 * kDay), {"JOHN SMITH", "KAY KING"},
           "Pictures from the meeting", ""),
      file("GAME.ZIP", "NED NASH", in_ten_days, {"SUE STONE"}, "The game you asked for",
           "Unzip into its own directory", false),
      file("NOTES.TXT", "SYSOP", in_ten_days, {}, "Notes for nobody", ""),
      file("MINUTES.DOC", "SUE STONE", in_ten_days, {"FRANK MILLER"}, "Minutes", ""),
      file("BUDGET.XLS", "SYSOP", in_ten_days, {"Fay Fisher", "RAY REED"}, "Budget draft",
           "Comments welcome"),
  };
  b.orphan_recipients = {"GHOST WRITER"};

  // The groups include an empty host, names in lower case, and a host and member who has no row
  // among the users.
  b.groups = {
      {"Sysops", "SYSOP", {"SYSOP", "MARY JONES"}},
      {"Modem Fans", "FRANK MILLER", {"JOHN SMITH", "FRANK MILLER", "ALAN ADAMS"}},
      {"Readers", "", {"KAY KING", "JIM JARVIS", "ned nash"}},
      {"Chess Club", "john smith", {"RAY REED", "VIC VANCE"}},
  };
  b.orphan_members = {"LOST SOUL"};

  // Makes the USERS file a day newer than the table, in keeping with the differences set up above.
  b.users_mtime = now;
  b.table_mtime = now - kDay;
  return b;
}

}  // namespace tools
