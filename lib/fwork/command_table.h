// The inbound command table of a daemon: one slot per transaction number,
// each with a name and the driver that runs it. A slot never filled has an
// empty name and no driver, and the dispatch rejects its number. A slot is
// for daemons only unless allowUsers() opens it: the dispatch runs it only
// on a connection that proved a daemon sent it (doc/security.md). Filled once
// during initialize; read without locks afterwards. The table's context (the
// daemon's process object) reaches every transaction it runs as its parm, so
// a transaction finds the daemon that accepted it without a global.
#ifndef MORV_LIB_FWORK_COMMAND_TABLE_H
#define MORV_LIB_FWORK_COMMAND_TABLE_H

#include "lib/fwork/all_commands.h"
#include "lib/util/mvstring.h"

class Machine;
class MvStream;

typedef int (*CommandRun_t)(MvStream&, Machine*, void*);

struct CommandTableMember {
  string name;
  CommandRun_t run = nullptr;
  bool users = false;  // users' programs may send it, not only daemons
};

class CommandTable {
 public:
  // Number of slots of a daemon's table: numbers 0 to 266.
  enum { DEFAULT_SIZE = EndOfCommands };

  explicit CommandTable(int n = DEFAULT_SIZE) : size(n > 0 ? n : 0), table(new CommandTableMember[size]) {}
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;
  virtual ~CommandTable() { delete[] table; }

  // Stores 'name' and 'run' in slot 'number'; a number outside the table is
  // ignored and returns -1.
  int initCmd(int number, const string& name, CommandRun_t run) {
    if (number < 0 || number >= size) return -1;
    table[number].name = name;
    table[number].run = run;
    return 0;
  }
  // Lets the programs of users (commands, the query interface) send
  // 'number'; -1 for a number outside the table.
  int allowUsers(int number) {
    if (number < 0 || number >= size) return -1;
    table[number].users = true;
    return 0;
  }
  // Whether users' programs may send 'number'.
  bool usersMay(int number) const { return number >= 0 && number < size && table[number].users; }
  // Non-zero when 'number' has a slot holding a driver.
  int is_valid(int number) const { return number >= 0 && number < size && table[number].run != nullptr; }
  // The slot's name; empty for a number without a slot.
  const string& name(int number) const {
    static const string empty;
    return number >= 0 && number < size ? table[number].name : empty;
  }
  CommandRun_t runFunction(int number) const { return is_valid(number) ? table[number].run : nullptr; }
  int table_size() const { return size; }
  // Runs the driver of 'number' with 'parm', or the table's context when
  // 'parm' is null; -1 when the number has no driver.
  int execute(int number, MvStream& s, Machine* peer, void* parm) const {
    if (!is_valid(number)) return -1;
    return table[number].run(s, peer, parm != nullptr ? parm : context);
  }
  // Set with the table, before any transaction runs; not owned.
  void setContext(void* c) { context = c; }
  void* getContext() const { return context; }

 private:
  int size;
  CommandTableMember* table;
  void* context = nullptr;
};

#endif  // MORV_LIB_FWORK_COMMAND_TABLE_H
