/*
 * Looks up the connection endpoints of a named thing and returns them once they pass a
 * completeness check. The method refuses a bad name or a missing client before anything is sent,
 * then leaves the exchange to the shared cloud call, which it gives the address, the error texts,
 * the nested field tables and two functions: one judges the parsed reply, the other marks whether
 * a refusal is worth retrying.
 */
#include "cloudclients/connectivity/client.h"

#include "commons/json_record.h"
#include "commons/thing_name.h"
#include "httpclient/cloud_call.h"

namespace fg::cloudclients::connectivity {
namespace {

constexpr std::string_view kPath = "ferngate/connectivityInfo/thing/";

constexpr commons::JsonField kItemFields[] = {
    commons::Field<&ConnectivityInfoItem::Id>("Id"),
    commons::Field<&ConnectivityInfoItem::HostAddress>("HostAddress"),
    commons::Field<&ConnectivityInfoItem::PortNumber>("PortNumber"),
    commons::Field<&ConnectivityInfoItem::Metadata>("Metadata"),
};
constexpr commons::JsonRecord<ConnectivityInfoItem> kItem{kItemFields};

constexpr commons::JsonField kMessageFields[] = {
    commons::Field<&ConnectivityInfoMessage::ConnectivityInfo>("ConnectivityInfo", kItem),
};
constexpr commons::JsonRecord<ConnectivityInfoMessage> kMessage{kMessageFields};

// A 404 says the thing has no connectivity information: asking again will not change that.
Error withRetry(Error made, const httpclient::CloudFailure& f) {
  // Only a refusal carries a status to judge; other failures keep the retry setting they came
  // with. A 503 is thus marked as retryable and a 404 as not.
  if (f.kind != httpclient::CloudFailure::Kind::Refused) return made;
  return made.WithRetry(f.status != 404);
}

const httpclient::CloudTexts kTexts{
    .noAnswer = "Failed to get connectivity info from Reachbook: {cause}",
    .tooLarge = "Failed to read response body from Reachbook: {cause}",
    .refused = "Reachbook responded with status code: {status}, and body: {body}",
    .unparsable = "Unparsable Reachbook response: {body}",
    .bad = "Bad Reachbook response: {body}",
    .maxQuoted = kMaxQuotedBody,
    .finish = withRetry,
};

// An empty list, or an item without Id or HostAddress or with PortNumber 0.
Status check(const ConnectivityInfoMessage& msg) {
  // One incomplete item spoils the whole reply: of two items, the second with port 0, neither is
  // returned.
  bool bad = msg.ConnectivityInfo.empty();
  for (const auto& item : msg.ConnectivityInfo) {
    bad = bad || item.Id.empty() || item.HostAddress.empty() || item.PortNumber == 0;
  }
  if (bad) return Fail("incomplete connectivity information");
  return Ok();
}

}  // namespace

Result<GetConnectivityInfoResponse> ReachbookClient::GetConnectivityInfo(const GetConnectivityInfoRequest& request) {
  // The name is appended to the path as it stands, so it has to be checked before the address is
  // built.
  if (!commons::IsThingName(request.ThingName)) {
    return Failf("Cannot create a request to Reachbook: {}", "invalid thing name");
  }
  if (!client_) return Failf("Cannot create a request to Reachbook: {}", "no HTTP client");
  httpclient::CloudCall call{.url = httpclient::CloudUrl(transport_, endpoint_, std::string(kPath) + request.ThingName),
                             .stop = request.Stop};
  auto msg = httpclient::CallCloud(*client_, std::move(call), kTexts, kMessage, check);
  if (!msg) return Fail(msg.error());
  return GetConnectivityInfoResponse{std::move(*msg)};
}

}  // namespace fg::cloudclients::connectivity
