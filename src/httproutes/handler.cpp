/*
 * Implements the header list, the serving of a request without a server, and the plain-text
 * replies. ServeRequest calls Admit, checks the body size and then runs the Serve function it was
 * given; the default Admit points that at ServeHTTP. A handler whose ServeHTTP calls ServeRequest
 * must therefore override Admit, or the two would call each other without end.
 */
#include "httproutes/handler.h"

#include <algorithm>
#include <utility>

namespace fg::httproutes {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  // Most names differ in length: those are told apart without a look at their bytes.
  if (a.size() != b.size()) return false;
  // Folds ASCII letters only, so the result does not depend on the locale.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (sameName(n, name)) return v;
  }
  return {};
}

std::string HttpHeaders::Take(std::string_view name) {
  for (auto& [n, v] : entries_) {
    if (sameName(n, name)) return std::exchange(v, std::string());
  }
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::ranges::any_of(entries_, [&](const auto& e) { return sameName(e.first, name); });
}

void HttpHeaders::Set(std::string_view name, std::string value) {
  // Deleting first means a replaced field moves to the end of the list.
  Del(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::Add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return sameName(e.first, name); });
}

std::optional<HttpAdmission> HttpHandler::Admit(HttpRequest&, HttpResponse&) {
  HttpAdmission a;
  // Captures the handler by plain pointer: it must outlive the admission.
  a.Serve = [this](HttpRequest& request, HttpResponse& response) { ServeHTTP(request, response); };
  return a;
}

void ServeRequest(HttpHandler& handler, HttpRequest& request, HttpResponse& response) {
  auto admitted = handler.Admit(request, response);
  if (!admitted) return;
  // A body that failed to arrive skips the size check, so the handler can answer the failed read.
  // A body of exactly BodyLimit bytes passes; one byte more gets the 413.
  if (!request.BodyError && request.Body.size() > admitted->BodyLimit) {
    WriteBodyTooLarge(response);
    return;
  }
  admitted->Serve(request, response);
}

void WritePlainText(HttpResponse& response, int status, std::string_view message) {
  response.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.Headers.Set("X-Content-Type-Options", "nosniff");
  response.Status = status;
  response.Body.assign(message);
  response.Body.push_back('\n');
}

void WriteBodyTooLarge(HttpResponse& response) { WritePlainText(response, 413, "request body too large"); }

}  // namespace fg::httproutes
