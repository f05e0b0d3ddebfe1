/*
 * Keeps routes in a tree with one node per filter level and finds those that match a topic by
 * walking all fitting branches at once. Add checks the filter, creates the nodes it lacks and
 * stores the route at the last one. AppendRoutes moves a set of reached nodes forward one topic
 * level at a time, taking "#" routes on the way and the reached nodes' own routes at the end. The
 * children table owns the nodes; plus_ and hash_ only point into it.
 */
#include "routing/route_trie.h"

#include <algorithm>

#include <fmt/format.h>

#include "routing/subject.h"

namespace fg::routing {

namespace {

// Calls f with each level of s split at "/", empty levels included; s itself is one level when
// it holds no "/".
template <class F>
void forEachLevel(std::string_view s, F&& f) {
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    // The rest after the last slash is a level too, so "a/" gives "a" and then an empty level, and
    // f runs at least once.
    if (slash == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    f(s.substr(start, slash - start));
    start = slash + 1;
  }
}

void appendAll(std::vector<RoutePtr>& out, const std::vector<RoutePtr>& routes) {
  out.insert(out.end(), routes.begin(), routes.end());
}

}  // namespace

const RouteTrie* RouteTrie::child(std::string_view level) const {
  if (children_.empty()) return nullptr;
  auto it = children_.find(level);
  return it == children_.end() ? nullptr : it->second.get();
}

Status RouteTrie::Add(std::string_view filter, RoutePtr route) {
  // IsValidSubscribeFilter accepts empty text, which would otherwise be stored under a level with
  // an empty name.
  if (filter.empty()) return Fail("Length of subject needs to be greater than 0.");
  if (!IsValidSubscribeFilter(filter)) return Fail("The subscribe topic is in invalid format.");
  RouteTrie* node = this;
  forEachLevel(filter, [&](std::string_view level) {
    auto it = node->children_.find(level);
    if (it == node->children_.end()) {
      auto made = std::make_unique<RouteTrie>(std::string(level));
      // Moving the unique_ptr into the table leaves the node at its address, so these pointers
      // stay good while the child exists. Only a level that is exactly "+" or "#" counts; "+a" is
      // an ordinary key.
      if (level == "+") node->plus_ = made.get();
      if (level == "#") node->hash_ = made.get();
      it = node->children_.emplace(std::string(level), std::move(made)).first;
    }
    node = it->second.get();
  });
  // Targets are compared within this node only. The same target under "a/b" and "a/+" is accepted,
  // and the topic "a/b" then returns both routes.
  for (const auto& r : node->routes_) {
    if (r->Target == route->Target) return Fail("Duplicate entry is not allowed");
  }
  node->routes_.push_back(std::move(route));
  return Ok();
}

std::vector<RoutePtr> RouteTrie::RetrieveRoutes(std::string_view topic) const {
  std::vector<RoutePtr> out;
  AppendRoutes(topic, out);
  return out;
}

void RouteTrie::AppendRoutes(std::string_view topic, std::vector<RoutePtr>& out) const {
  // Wildcards are also plain keys in the children table, so a topic level "+" would find that
  // child by name and again through plus_.
  if (!IsValidTopic(topic)) return;
  std::vector<const RouteTrie*> frontier;
  std::vector<const RouteTrie*> next;
  bool first = true;
  forEachLevel(topic, [&](std::string_view level) {
    if (first) {
      first = false;
      if (const RouteTrie* c = child(level)) frontier.push_back(c);
      // Wildcards stay off the first level of the system's "$" topics.
      if (topic.starts_with('$')) return;
      if (plus_) frontier.push_back(plus_);
      if (hash_) appendAll(out, hash_->routes_);
      return;
    }
    if (frontier.empty()) return;
    next.clear();
    // With filters "a/b", "a/+" and "a/#" and the topic "a/b", the first level leaves node "a" in
    // the frontier. The second puts "b" and then "+" in next and appends the "#" routes at once,
    // so the result is "a/#", "a/b", "a/+".
    for (const RouteTrie* n : frontier) {
      if (const RouteTrie* c = n->child(level)) next.push_back(c);
      if (n->plus_) next.push_back(n->plus_);
      if (n->hash_) appendAll(out, n->hash_->routes_);
    }
    frontier.swap(next);
  });
  for (const RouteTrie* n : frontier) appendAll(out, n->routes_);
}

std::string RouteTrie::String() const {
  std::string out;
  stringHelper(out, 0);
  return out;
}

std::size_t RouteTrie::LargestChildSlot() const {
  std::size_t most = 0;
  for (std::size_t b = 0; b < children_.bucket_count(); ++b) most = std::max(most, children_.bucket_size(b));
  for (const auto& kv : children_) most = std::max(most, kv.second->LargestChildSlot());
  return most;
}

// The node it is called on gets no line of its own, only its descendants do. A single filter "a/b"
// to "cloud" prints "a" with numChildren=1 and no subscriptions, then "b" indented by four spaces
// with subscriptions=[cloud].
void RouteTrie::stringHelper(std::string& out, int depth) const {
  std::vector<const std::pair<const std::string, std::unique_ptr<RouteTrie>>*> kids;
  kids.reserve(children_.size());
  for (const auto& kv : children_) kids.push_back(&kv);
  std::sort(kids.begin(), kids.end(), [](auto* a, auto* b) { return a->first < b->first; });
  const std::string indent(static_cast<size_t>(depth) * 4, ' ');
  for (const auto* kv : kids) {
    const RouteTrie& c = *kv->second;
    std::string targets;
    for (const auto& r : c.routes_) {
      if (!targets.empty()) targets += ", ";
      targets += r->Target;
    }
    fmt::format_to(std::back_inserter(out), "{}{}=[name={} numChildren={} subscriptions=[{}]]\n", indent,
                   kv->first, c.value_, c.children_.size(), targets);
    c.stringHelper(out, depth + 1);
  }
}

}  // namespace fg::routing
