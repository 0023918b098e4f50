// The categories of -f and -r, one row each: everything the parser, the
// column table, the help and the two listings know of a category, so that
// a new one is one row. Single-threaded, like the command.
#ifndef MORV_COMMANDS_MVRSTATUS_STATUS_CATEGORIES_H
#define MORV_COMMANDS_MVRSTATUS_STATUS_CATEGORIES_H

#include "commands/mvrstatus/status_columns.h"
#include "lib/util/mvstring.h"

namespace mvrstatus {

struct MACH_STATUS_SHORT;

struct StatusCategory {
  const char* word;      // after the "%" of -f and -r
  UserFormatFlags code;  // stored in the category list
  DispSpecs column;      // the -f column
  const char* heading;   // its default heading, catalogue number and width
  int heading_number;
  int width;
  const char* help;                             // the help text after the word: lines, "\n" between them
  string (*value)(const MACH_STATUS_SHORT& s);  // as the -f table prints it
  string (*raw)(const MACH_STATUS_SHORT& s);    // as the -r listing prints it
};

// The categories in the order the words are searched and the help lists
// them; '*count' gets their number.
const StatusCategory* statusCategories(int* count);
// The category of 'code', or of 'word' (without its "%", case-sensitive);
// null when there is none.
const StatusCategory* statusCategoryOfCode(int code);
const StatusCategory* statusCategoryOfWord(const char* word);

// The help lines of the categories, each indented by 'indent', the word
// after "%%" (printed as one "%") in six columns.
string statusCategoryHelp(const char* indent);

}  // namespace mvrstatus

#endif  // MORV_COMMANDS_MVRSTATUS_STATUS_CATEGORIES_H
