// The configurator's side of the master configuration service: 79
// RawCfgCmd fetches the eight raw configuration buffers from the master of
// a configuration host, 224 DeregisterHostCmd tells it to forget this host.
// Both are empty requests; the peer is the host they are about. One
// transaction at a time, on the configurator's thread and the sender that
// carries it; the configurator waits for it to finish.
#ifndef MORV_CONFIGURATOR_CONFIG_SERVICE_TX_H
#define MORV_CONFIGURATOR_CONFIG_SERVICE_TX_H

#include <vector>

#include "lib/fwork/trans_action.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"

// The service name of the configuration service; MasterConfigPort
// (all_commands.h) when the services database does not name it.
extern const char* const MasterConfigService;

// An outbound transaction to a configuration host: keeps its own copy of
// the host names, the host it is at, and the attempts made against a limit.
class MvConfigOutboundTx : public OutboundTransAction {
 public:
  MvConfigOutboundTx(int command, const std::vector<string>& hosts);
  ~MvConfigOutboundTx() override {}

  // The first configuration host, the next one (null past the last).
  const char* getFirstServer();
  const char* getNextServer();
  const char* currentServer() const;

  int attempts() const { return attempts_; }
  int limit() const { return limit_; }
  void setLimit(int n) { limit_ = n; }
  // Whether the last attempt's exchange completed.
  int succeeded() const { return success_; }

  // A failed attempt is counted; the configurator moves to the next host.
  ReInitRC_t reInit(int) override { return DEQUEUE; }

 protected:
  friend int sendToConfigServer(MvConfigOutboundTx*, int);
  std::vector<string> hosts_;
  int index_ = -1;
  int attempts_ = 0;
  int limit_ = 1;
  int success_ = 0;
};

class RawConfigOutboundConfiguratorTx : public MvConfigOutboundTx {
 public:
  RawConfigOutboundConfiguratorTx(std::vector<datum>& buffers, const std::vector<string>& hosts);
  void do_command() override;

 private:
  std::vector<datum>& datum_list;  // the loader's buffer table
};

class DeregisterHostTx : public MvConfigOutboundTx {
 public:
  explicit DeregisterHostTx(const std::vector<string>& hosts);
  void do_command() override;
};

// Sends 'tx' to the configuration hosts in order, one attempt each, until
// an exchange completes or the transaction's limit of attempts is reached;
// 'wait' says whether to wait for the outcome (false for a message that
// needs no answer is still sent before returning). 0 when an exchange
// completed, -1 when no host could be used (logged).
int sendToConfigServer(MvConfigOutboundTx* tx, int wait);

#endif  // MORV_CONFIGURATOR_CONFIG_SERVICE_TX_H
