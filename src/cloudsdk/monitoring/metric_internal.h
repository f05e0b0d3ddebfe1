#pragma once
// Package-private: one monitoring datagram and the bounded queue the handlers put them on.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "cloudsdk/monitoring/monitoring.h"
#include "commons/chan.h"
#include "commons/error.h"
#include "commons/json_writer.h"

namespace fg::cloudsdk::monitoring {

// One datagram; absent fields are left out of the JSON.
struct metric {
  std::optional<std::string> ClientId, Api, Service;
  std::optional<std::int64_t> Timestamp;
  std::optional<std::string> Type;
  std::optional<std::int64_t> Version, AttemptCount, Latency;
  std::optional<std::string> UserAgent;
  std::optional<std::int64_t> AttemptLatency;
  std::optional<std::string> Region, AccessKey;
  std::optional<std::int64_t> HttpStatusCode;
  std::optional<std::string> XZthnRequestId, ZanthException, ZanthExceptionMessage, SdkException,
      SdkExceptionMessage;
  std::optional<std::int64_t> FinalHttpStatusCode;
  std::optional<std::string> FinalZanthException, FinalZanthExceptionMessage, FinalSdkException,
      FinalSdkExceptionMessage;
  std::optional<std::int64_t> MaxRetriesExceeded;

  // Texts cut to their byte limits.
  void TruncateFields() {
    auto cut = [](std::optional<std::string>& s, std::size_t n) {
      if (s && s->size() > n) s->resize(n);
    };
    cut(ClientId, 255);
    cut(UserAgent, 256);
    cut(ZanthException, 128);
    cut(ZanthExceptionMessage, 512);
    cut(SdkException, 128);
    cut(SdkExceptionMessage, 512);
    cut(FinalZanthException, 128);
    cut(FinalZanthExceptionMessage, 512);
    cut(FinalSdkException, 128);
    cut(FinalSdkExceptionMessage, 512);
  }

  // The datagram: present fields in order, absent ones left out.
  Result<std::string> JSON() const {
    commons::JsonWriter w;
    w.BeginObject();
    auto s = [&](std::string_view k, const std::optional<std::string>& v) {
      if (v) w.Member(k, std::string_view(*v));
    };
    auto i = [&](std::string_view k, const std::optional<std::int64_t>& v) {
      if (v) w.Member(k, *v);
    };
    s("ClientId", ClientId);
    s("Api", Api);
    s("Service", Service);
    i("Timestamp", Timestamp);
    s("Type", Type);
    i("Version", Version);
    i("AttemptCount", AttemptCount);
    i("Latency", Latency);
    s("UserAgent", UserAgent);
    i("AttemptLatency", AttemptLatency);
    s("Region", Region);
    s("AccessKey", AccessKey);
    i("HttpStatusCode", HttpStatusCode);
    s("XZthnRequestId", XZthnRequestId);
    s("ZanthException", ZanthException);
    s("ZanthExceptionMessage", ZanthExceptionMessage);
    s("SdkException", SdkException);
    s("SdkExceptionMessage", SdkExceptionMessage);
    i("FinalHttpStatusCode", FinalHttpStatusCode);
    s("FinalZanthException", FinalZanthException);
    s("FinalZanthExceptionMessage", FinalZanthExceptionMessage);
    s("FinalSdkException", FinalSdkException);
    s("FinalSdkExceptionMessage", FinalSdkExceptionMessage);
    i("MaxRetriesExceeded", MaxRetriesExceeded);
    w.EndObject();
    return w.Finish();
  }
};

// A bounded queue that drops what does not fit, or everything while paused.
struct metricChan {
  commons::Chan<metric> ch{kMetricQueueSize};
  std::atomic<std::int64_t> paused{0};

  // False when paused or full: the metric is dropped, nobody waits.
  bool Push(metric m) {
    if (paused.load() == 1) return false;
    return ch.TrySend(std::move(m));
  }
};

}  // namespace fg::cloudsdk::monitoring
