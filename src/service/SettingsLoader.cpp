#include "service/SettingsLoader.h"

#include <malloc.h>

#include <exception>
#include <optional>
#include <utility>

#include "platform/CodePage.h"
#include "platform/StopScope.h"

namespace {

std::string Count(int n) {
  return std::to_string(n) + Gbk(" 条");
}

// What a reload changes, as the parts of one log line; empty when nothing.
std::vector<std::string> Changes(const TServerConfig& from, const TServerConfig& to) {
  std::vector<std::string> parts;
  if (from.Port != to.Port) {
    parts.push_back(Gbk("端口 ") + std::to_string(from.Port) + " -> " + std::to_string(to.Port) +
                    Gbk(" (下次启动服务时生效)"));
  }
  if (from.StatusPort != to.StatusPort) {
    parts.push_back(Gbk("状态端口 ") + std::to_string(from.StatusPort) + " -> " +
                    std::to_string(to.StatusPort) + Gbk(" (重新启动程序后生效)"));
  }
  const TStatusAccess& a = from.StatusAccess;
  const TStatusAccess& b = to.StatusAccess;
  if (a.Address != b.Address) {
    parts.push_back(Gbk("状态地址 ") + a.Address + " -> " + b.Address +
                    Gbk(" (重新启动程序后生效)"));
  }
  if (a.Allowed != b.Allowed) {
    parts.push_back(Gbk("状态允许地址 ") + Count(static_cast<int>(a.Allowed.size())) + " -> " +
                    Count(static_cast<int>(b.Allowed.size())));
  }
  if (a.HostNames != b.HostNames) {
    parts.push_back(Gbk("状态主机名 ") + Count(static_cast<int>(a.HostNames.size())) + " -> " +
                    Count(static_cast<int>(b.HostNames.size())));
  }
  if (!(from.WhiteIPList == to.WhiteIPList)) {
    parts.push_back(Gbk("IP白名单 ") + Count(from.WhiteIPList.Count()) + " -> " +
                    Count(to.WhiteIPList.Count()));
  }
  if (!(from.ChatFilterList == to.ChatFilterList)) {
    parts.push_back(Gbk("字符过滤 ") + Count(from.ChatFilterList.Count()) + " -> " +
                    Count(to.ChatFilterList.Count()));
  }
  if (from.LogShowMsg != to.LogShowMsg) {
    parts.push_back(Gbk("广播消息显示 ") + std::to_string(from.LogShowMsg ? 1 : 0) + " -> " +
                    std::to_string(to.LogShowMsg ? 1 : 0));
  }
  if (from.ShowPos != to.ShowPos || from.FontSize != to.FontSize ||
      from.LineSpace != to.LineSpace || from.ShowX != to.ShowX || from.ShowY != to.ShowY) {
    parts.push_back(Gbk("显示设置"));
  }
  return parts;
}

void Unusable(TFileLoad* load, std::string* error, const std::exception& e) {
  if (load) {
    load->State = TFileLoad::kUnusable;
    load->Error = e.what();
  }
  if (error) *error = e.what();
}

}  // namespace

TSettingsLoader::TSettingsLoader(TSettingsFiles files, std::function<void(TSettingsWork)> done)
    : files_(std::move(files)),
      done_(std::move(done)),
      thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

TSettingsLoader::~TSettingsLoader() {
  // Before anything else goes: the thread hands work over through this object.
  thread_.request_stop();
  thread_.join();
}

void TSettingsLoader::Load() {
  Post({TSettingsWork::kLoad, {}});
}

void TSettingsLoader::Reload() {
  {
    const std::lock_guard lock(mutex_);
    if (!jobs_.empty() && jobs_.back().kind == TSettingsWork::kReload) return;
  }
  Post({TSettingsWork::kReload, {}});
}

void TSettingsLoader::Prepare(TServerConfig config) {
  Post({TSettingsWork::kPrepare, std::move(config)});
}

void TSettingsLoader::Release(TSettingsWork old) {
  {
    const std::lock_guard lock(mutex_);
    releases_.push_back(std::move(old));
  }
  wake_.notify_one();
}

void TSettingsLoader::Post(TJob job) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void TSettingsLoader::Run(std::stop_token stop) {
  const TStopScope scope(stop);
  for (;;) {
    std::vector<TSettingsWork> releases;
    std::optional<TJob> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [&] { return !jobs_.empty() || !releases_.empty(); });
      if (stop.stop_requested()) return;
      // Memory goes back before the next job may take more.
      releases.swap(releases_);
      if (releases.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    try {
      if (!job) {
        releases.clear();
      } else {
        TSettingsWork work;
        try {
          work = Do(*job);
        } catch (const std::exception& e) {
          // What the work does not tell by itself (memory, mostly): the settings in force stay.
          work = TSettingsWork();
          work.Kind = job->kind;
          Unusable(job->kind == TSettingsWork::kPrepare ? nullptr : &work.Load.Ini, &work.Error, e);
        }
        job.reset();
        {
          const std::lock_guard lock(mutex_);
          finished_.push_back(std::move(work));
        }
        QMetaObject::invokeMethod(this, &TSettingsLoader::Deliver, Qt::QueuedConnection);
      }
    } catch (const TStopRequested&) {
      return;
    }
    // What was freed, here or by the building just done, lies in the allocator's free lists;
    // without this most of a list of millions stays with the process after a small one has
    // replaced it.
    malloc_trim(0);
  }
}

void TSettingsLoader::Deliver() {
  for (;;) {
    TSettingsWork work;
    {
      const std::lock_guard lock(mutex_);
      if (finished_.empty()) return;
      work = std::move(finished_.front());
      finished_.pop_front();
    }
    done_(std::move(work));
  }
}

TSettingsWork TSettingsLoader::Do(TJob& job) {
  if (job.kind != TSettingsWork::kPrepare) return Read(job.kind);
  TSettingsWork work;
  work.Kind = TSettingsWork::kPrepare;
  work.Lists = PrepareLists(job.config, nullptr, nullptr, &work.Error);
  if (work.Error.empty()) {
    work.Changes = Changes(latestConfig_, job.config);
    work.PortChanged = latestConfig_.Port != job.config.Port;
    latestConfig_ = std::move(job.config);
    latestLists_ = work.Lists;
  }
  return work;
}

TSettingsWork TSettingsLoader::Read(TSettingsWork::TKind kind) {
  TSettingsWork work;
  work.Kind = kind;
  try {
    work.Load = ReadConfig(files_, work.Config);
  } catch (const std::exception& e) {
    // ReadConfig tells each file's failure by itself; this is for what it cannot (memory).
    Unusable(&work.Load.Ini, nullptr, e);
  }
  if (work.Load.Ok()) {
    work.Lists = PrepareLists(work.Config, &work.Load.WhiteIP, &work.Load.ChatFilter, nullptr);
  }
  // The section's files are small; read here, they are compared with the last ones without
  // the loop ever opening them.
  work.Cluster = ReadClusterSection(files_, &work.ClusterError);
  if (work.Cluster.Enabled()) work.ClusterFiles = LoadClusterFiles(work.Cluster).Files;
  if (!work.Load.Ok()) {
    work.Lists = {};
    // A reload that fails changes nothing, and what it read goes here. A failed start keeps
    // what could be read in the record, as the settings dialog shows it.
    if (kind == TSettingsWork::kReload) {
      work.Config = TServerConfig();
    } else {
      latestConfig_ = work.Config;
      latestLists_ = {};
    }
    return work;
  }
  if (kind == TSettingsWork::kReload) {
    work.Changes = Changes(latestConfig_, work.Config);
    work.PortChanged = latestConfig_.Port != work.Config.Port;
    work.StatusPortChanged = latestConfig_.StatusPort != work.Config.StatusPort;
    work.StatusAddressChanged =
        latestConfig_.StatusAccess.Address != work.Config.StatusAccess.Address;
    if (!(latestCluster_ == work.Cluster) || !(latestClusterFiles_ == work.ClusterFiles)) {
      work.ClusterChanged = true;
      std::string part =
          ClusterChanges(latestCluster_, latestClusterFiles_, work.Cluster, work.ClusterFiles);
      // A change that shows in nothing the line names (credentials inside a URL).
      if (part.empty()) part = Gbk("集群设置已更新");
      work.Changes.push_back(std::move(part));
    }
  }
  latestConfig_ = work.Config;
  latestLists_ = work.Lists;
  latestCluster_ = work.Cluster;
  latestClusterFiles_ = work.ClusterFiles;
  return work;
}

TPreparedLists TSettingsLoader::PrepareLists(TServerConfig& config, TFileLoad* whiteLoad,
                                             TFileLoad* filterLoad, std::string* error) {
  TPreparedLists lists;
  // A list equal to the last one keeps what was built for it, and config takes its entries, so
  // that only one copy of a long list is kept.
  try {
    if (latestLists_.WhiteIP && latestLists_.WhiteIP->List() == config.WhiteIPList) {
      lists.WhiteIP = latestLists_.WhiteIP;
      config.WhiteIPList = lists.WhiteIP->List();
    } else {
      lists.WhiteIP = std::make_shared<const TAddressSet>(config.WhiteIPList);
    }
  } catch (const std::exception& e) {
    Unusable(whiteLoad, error, e);
    return {};
  }
  try {
    if (latestLists_.ChatFilter && latestConfig_.ChatFilterList == config.ChatFilterList) {
      lists.ChatFilter = latestLists_.ChatFilter;
      config.ChatFilterList = latestConfig_.ChatFilterList;
    } else {
      lists.ChatFilter = std::make_shared<const TWordFilter>(config.ChatFilterList);
    }
  } catch (const std::exception& e) {
    Unusable(filterLoad, error, e);
    return {};
  }
  return lists;
}
