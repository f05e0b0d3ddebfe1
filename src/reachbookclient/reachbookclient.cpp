/*
 * Asks the Reachbook service over HTTP for the connectivity records of one thing and turns the
 * JSON answer into typed items. GetConnectivityInfo checks its inputs, sends the request with a
 * size limit on the body, and lets the answer through only if the status is 200, the JSON decodes
 * and every item is filled in. Each of these stages fails with its own message, and the checks on
 * a received answer quote a shortened form of its body.
 */
#include "reachbookclient/reachbookclient.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commons/thing_name.h"

namespace fg::reachbookclient {
namespace {

constexpr std::string_view kPath = "ferngate/connectivityInfo/thing";

// The text member, "" when absent; a member of another type fails the decoding.
bool readString(const nlohmann::json& item, const char* key, std::string& out) {
  auto it = item.find(key);
  // A JSON null counts as absent; out keeps what it held.
  if (it == item.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<ConnectivityInfoMessage> decode(const std::string& body) {
  // With exceptions off, bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  ConnectivityInfoMessage msg;
  auto list = doc.find("ConnectivityInfo");
  // Not a decoding failure: GetConnectivityInfo turns the empty list down later as a bad response.
  if (list == doc.end() || list->is_null()) return msg;
  if (!list->is_array()) return std::nullopt;
  for (const auto& j : *list) {
    if (!j.is_object()) return std::nullopt;
    ConnectivityInfoItem item;
    if (!readString(j, "Id", item.Id) || !readString(j, "HostAddress", item.HostAddress) ||
        !readString(j, "Metadata", item.Metadata)) {
      return std::nullopt;
    }
    if (auto port = j.find("PortNumber"); port != j.end() && !port->is_null()) {
      // Both 8883.0 and "8883" are refused rather than converted.
      if (!port->is_number_integer()) return std::nullopt;
      item.PortNumber = port->get<int64_t>();
    }
    msg.ConnectivityInfo.push_back(std::move(item));
  }
  return msg;
}

}  // namespace

std::string QuoteBody(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  // The dots come on top of the limit, so the result can be 3 bytes longer than kMaxQuotedBody.
  return std::string(body.substr(0, kMaxQuotedBody)) + "...";
}

Result<GetConnectivityInfoResponse> ReachbookClient::GetConnectivityInfo(const GetConnectivityInfoRequest& request) {
  // The name goes into the URL path as it stands, so it has to be checked before the URL is built.
  if (!commons::IsThingName(request.ThingName)) {
    return Failf("Cannot create a request to Reachbook: {}", "invalid thing name");
  }
  if (!client_) return Failf("Cannot create a request to Reachbook: {}", "no HTTP client");
  httpclient::Request req;
  req.url = fmt::format("{}://{}/{}/{}", transport_, endpoint_, kPath, request.ThingName);
  req.stop = request.Stop;
  auto resp = httpclient::DoLimited(*client_, std::move(req), kMaxResponseBody);
  if (!resp) {
    // A body too large to keep is a failure to read it; anything else a failure to get one.
    if (resp.error().Is(httpclient::kBodyTooLarge)) {
      return Failf("Failed to read response body from Reachbook: {}", resp.error().Message());
    }
    return Failf("Failed to get connectivity info from Reachbook: {}", resp.error().Message());
  }
  if (resp->status != 200) {
    // A 404 is marked as not to be retried; the other statuses, 4xx ones included, are marked for
    // retry.
    const bool retry = resp->status != 404;
    return Fail(Error::Format("Reachbook responded with status code: {}, and body: {}", resp->status,
                              QuoteBody(resp->body))
                    .WithRetry(retry));
  }
  auto msg = decode(resp->body);
  if (!msg) return Failf("Unparsable Reachbook response: {}", QuoteBody(resp->body));
  // Starts true for an empty list, and one incomplete item is enough to spoil the whole answer.
  bool bad = msg->ConnectivityInfo.empty();
  for (const auto& item : msg->ConnectivityInfo) {
    bad = bad || item.Id.empty() || item.HostAddress.empty() || item.PortNumber == 0;
  }
  if (bad) return Failf("Bad Reachbook response: {}", QuoteBody(resp->body));
  return GetConnectivityInfoResponse{std::move(*msg)};
}

}  // namespace fg::reachbookclient
