// SPDX-License-Identifier: MIT
#include "simulator.h"

#include <stdexcept>

namespace kavri::sim {

namespace {

std::unique_ptr<RecordPlayer> MakePlayer(const SimOptions& options) {
  if (options.replay.empty()) return nullptr;
  std::string error;
  std::optional<Record> record = ReadRecordFile(options.replay, &error);
  if (!record) throw std::runtime_error("cannot replay " + error);
  return std::make_unique<RecordPlayer>(std::move(*record), options.replay, options.replay_lenient, PrintError);
}

DriverOptions WatchedBy(DriverOptions options, RequestWatcher* activity, RecordPlayer* player) {
  options.watchers.push_back(activity);
  if (player != nullptr) options.watchers.push_back(player);
  return options;
}

}  // namespace

Simulator::Simulator(const SimOptions& options)
    : player_(MakePlayer(options)),
      observers_(options.verbosity, PrintError),
      driver_(WatchedBy(observers_.Watching(options.driver), &activity_, player_.get())),
      bench_(driver_, BenchOptions{}) {
  activity_.set_driver(&driver_);
  if (!options.devices_path.empty()) fixture_ = ReadFixture(options.devices_path);
  LoadFixture(fixture_, driver_, bench_);
  try {
    // The player takes the bench's place as the driver's hooks: the card's
    // side comes from the record.
    if (player_) player_->Start(driver_);
    observers_.StartRecord(options.record, driver_);
    server_ = MakeSocketServer(driver_, options.server);
    server_->Start();
    control_ =
        StartControlServer({driver_, bench_, *server_, observers_.recorder(), [this] { return Reset(); }, activity_},
                           options.server.device_dir, [](const std::string& line) { PrintError(line); });
  } catch (...) {
    Stop();  // the player's due writes end before the driver goes
    throw;
  }
}

std::string Simulator::Reset() {
  // The record being played holds the driver's state request by request.
  if (player_) return "a simulator that answers from a record cannot be reset";
  observers_.recorder().Stop();
  bench_.Reset();
  driver_.Reset();
  try {
    LoadFixture(fixture_, driver_, bench_);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

void Simulator::Stop() {
  bench_.Stop();  // first: a session held in a planted delay would hold up the server's stop
  if (control_) control_->Stop();
  if (server_) server_->Stop();
  if (player_) player_->Stop();
}

bool Simulator::Departed() { return player_ && player_->Finish(); }

}  // namespace kavri::sim
