// One cluster of a multicluster configuration, as a scale-across step names
// the clusters it runs across: the cluster's name. Reference counted like
// every context. Not thread-safe: the holder serialises access.
#ifndef MORV_LIB_JOB_MV_MCLUSTER_H
#define MORV_LIB_JOB_MV_MCLUSTER_H

#include "lib/sdo/context.h"
#include "lib/util/mvstring.h"

class MvMCluster : public Context {
 public:
  MvMCluster() {}
  explicit MvMCluster(const string& name) : cluster_name(name) {}

  MV_Type sub_type() const override { return MV_MClusterType; }
  const char* type_name() const override { return "MvMCluster"; }
  static Context* createNew() { return new MvMCluster(); }
  Element* fetch(MV_Specification spec) override { return Context::fetch(spec); }
  Element* fetch(const char* item) override { return Context::fetch(item); }

  const string& get_name() const { return cluster_name; }
  void set_name(const string& v) { cluster_name = v; }

 private:
  string cluster_name;
};

#endif  // MORV_LIB_JOB_MV_MCLUSTER_H
