// What a record costs the thread that logs it, through a log group's internal appender: with
// the group's rules sending it to the local file only, and to the file and the log service.
// The difference is what the cloud upload adds to every thread that logs (the daemon's event
// loop among them). The log service here takes every batch and discards it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "group/model/model.h"
#include "logging/logging.h"
#include "logupload/appender/appender.h"

namespace {

using namespace fg;
namespace storage = logupload::storage;

class discardingLogger final : public storage::Logger {
 public:
  Status Drain(std::chrono::steady_clock::time_point) override { return Ok(); }
  void Log(std::string_view, storage::Request, storage::ResultQueue) override {}
  Status ReloadConfig(const storage::NearlogConfig&) override { return Ok(); }
};

void BM_RecordThroughInternalAppender(benchmark::State& state) {
  const bool cloud = state.range(0) != 0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "fg-appenderbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  auto group = std::make_shared<group::model::GroupConfig>();
  group->Zrn = "zrn:zanth:ferngate:eu-west-1:150987654321:/ferngate/groups/g1/versions/v1";
  group->Region = "eu-west-1";
  std::vector<group::model::LoggingConfigDefinition> rules = {
      {.Type = "FileSystem", .Component = "FerngateSystem", .Level = logging::LogLevel::Info, .Space = 10 << 20}};
  if (cloud) rules.push_back({.Type = "ZANTHSkylog", .Component = "FerngateSystem", .Level = logging::LogLevel::Info});
  group->GroupDefinitions.LoggingConfig.Content = std::move(rules);
  ExecutionConfig c;
  c.WriteDirectory = tmpl;
  c.GroupConfig = group;
  auto processor = logupload::processor::NewRequestProcessor(
      storage::NewNearlogConfig(c),
      [](const storage::NearlogConfig&) -> Result<std::shared_ptr<storage::Logger>> {
        return std::shared_ptr<storage::Logger>(std::make_shared<discardingLogger>());
      });
  auto local = group::logconfig::NewLocalLogAppender(c, "FerngateSystem", "bench");
  if (!local) {
    state.SkipWithError(local.error().Message().c_str());
    return;
  }
  auto appender = logupload::appender::NewInternalAppender({.processor = processor,
                                                              .local = *local,
                                                              .timer = logupload::appender::ProcessFlushTimer(),
                                                              .clock = nullptr,
                                                              .componentType = "FerngateSystem",
                                                              .name = "bench"});
  const logging::Field fields[] = {logging::String("functionName", "zrn:zanth:lumo:eu-west-1:150987654321:function:front:1"),
                                   logging::String("invocationId", "2f1c5a8e-6b7d-4c39-9e0a-3d4f5b6c7d8e")};
  const auto record = logging::CreateLogRecord(logging::LogLevel::Info,
                                               logging::EncodeMessage("Handled functions request.", fields), false);
  for (auto _ : state) appender->LogAppend(record);
  appender->Close();
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_RecordThroughInternalAppender)->ArgName("cloud")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
