// The reading of the three settings files and the building of what is made from the lists (the
// whitelist's index, the prepared filter words), on a thread of its own: a whitelist of millions
// of lines or ten million filter words take seconds to read and prepare, and the loop must not
// wait for them. Each piece of work comes back to the loop finished, in the order it was asked
// for, to be put in force at once; what it put out of force goes back to the thread to be freed
// there, as freeing millions of entries takes its time too.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/AddressSet.h"
#include "common/ClusterFiles.h"
#include "common/ClusterSettings.h"
#include "common/ServerConfig.h"
#include "engine/WordFilter.h"

// What is built from the two lists: made whole before anyone uses it, never changed after,
// shared by those that use it.
struct TPreparedLists {
  std::shared_ptr<const TAddressSet> WhiteIP;
  std::shared_ptr<const TWordFilter> ChatFilter;
};

// One piece of work, done.
struct TSettingsWork {
  enum TKind { kLoad, kReload, kPrepare };
  TKind Kind = kLoad;
  // kLoad, kReload: what each file gave. A list that was read but could not be prepared (out of
  // memory) makes its file unusable too.
  TConfigLoad Load;
  // kLoad: the settings read, as far as they could be. kReload: the settings read when every
  // file could be, otherwise nothing.
  TServerConfig Config;
  // Prepared from the lists read or given; null when anything failed.
  TPreparedLists Lists;
  // kReload, kPrepare: what changed from the settings before it, as parts of one log line (the
  // port's first, when it changed).
  std::vector<std::string> Changes;
  bool PortChanged = false;
  bool StatusPortChanged = false;
  bool StatusAddressChanged = false;
  // kLoad, kReload: the cluster section as written (ReadClusterSection), or why it could not be
  // read, and what the files it names held, so that a reload can tell a renewed certificate.
  TClusterSettings Cluster;
  std::string ClusterError;
  TClusterFiles ClusterFiles;
  // kReload: the section or its files changed (a part of Changes says how).
  bool ClusterChanged = false;
  // kPrepare: why the lists given could not be prepared; empty when they were.
  std::string Error;
};

class TSettingsLoader : public QObject {
  Q_OBJECT

 public:
  // Reads the files named by files. done is called on this object's thread, the loop's, once
  // for each piece of work, in the order they were asked for.
  TSettingsLoader(TSettingsFiles files, std::function<void(TSettingsWork)> done);
  // Calls off the work under way, which then ends within milliseconds whatever it was reading
  // or building, and drops work not begun.
  ~TSettingsLoader() override;
  TSettingsLoader(const TSettingsLoader&) = delete;
  TSettingsLoader& operator=(const TSettingsLoader&) = delete;

  // The three files read and their lists prepared, for the start.
  void Load();
  // The same again, for a reload: its Changes are from the settings of the work before it. A
  // reload asked for while another waits to begin is that one: it reads the files after both
  // were asked for.
  void Reload();
  // The lists of config prepared, after the settings dialog saved them; its Changes are from
  // the settings of the work before it.
  void Prepare(TServerConfig config);
  // What a piece of work put out of force, to be freed off the loop; the memory goes back to
  // the system.
  void Release(TSettingsWork old);

 private:
  struct TJob {
    TSettingsWork::TKind kind;
    TServerConfig config;  // kPrepare
  };

  void Run(std::stop_token stop);
  TSettingsWork Do(TJob& job);
  TSettingsWork Read(TSettingsWork::TKind kind);
  // Builds what the lists of config need, keeping what was built for a list that has not
  // changed (config then shares its entries); on failure the file's load or error says why.
  TPreparedLists PrepareLists(TServerConfig& config, TFileLoad* whiteLoad, TFileLoad* filterLoad,
                              std::string* error);
  void Post(TJob job);
  void Deliver();

  const TSettingsFiles files_;
  std::function<void(TSettingsWork)> done_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<TJob> jobs_;                // asked for, not begun
  std::vector<TSettingsWork> releases_;  // to be freed, before the next job
  std::deque<TSettingsWork> finished_;   // for the loop
  // The worker's own: the settings and lists of the last work that succeeded, which the loop
  // holds too once it has put that in force, so that what the loop lets go of is never the
  // last hold on a long list.
  TServerConfig latestConfig_;
  TPreparedLists latestLists_;
  TClusterSettings latestCluster_;
  TClusterFiles latestClusterFiles_;
  std::jthread thread_;  // last: it starts once everything else is there
};
