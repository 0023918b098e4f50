// mvuserproxy: the schedd's file proxy with a job owner's identity
// (schedd/mv_user_proxy.h). Not set-user-id: only root (the schedd) can
// make it become another user.
#include "schedd/mv_user_proxy.h"

int main(int argc, char** argv) {
  MvUserProxy* proxy = new MvUserProxy();
  int rc = proxy->main(argc, argv);
  delete proxy;
  return rc;
}
