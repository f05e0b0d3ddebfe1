/*
 * Checks the log service's shapes two ways: generically through their descriptor tables, and by
 * hand on a few concrete types. The table tests walk AllShapes() and reach each field through
 * type-erased pointers, so they need no code per shape. For the round trip, a filler gives every
 * field a value, the JSON codec writes and reads it back, and the copy is compared with the
 * original by presence, JSON and printed text. The remaining tests pin exact strings for JSON
 * keys, indented text and validation messages, so a change in field order or wording shows up
 * there.
 */
#include "cloudsdk/logs/shapes.h"

#include <functional>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloudsdk/logs/errors.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/jsonutil.h"
#include "cloudsdk/protocol/prettify.h"
#include "cloudsdk/protocol/sdkerror.h"
#include "cloudsdk/protocol/validate.h"

namespace fg::cloudsdk::logs {
namespace {

using protocol::FieldInfo;
using protocol::Layer;
using protocol::ShapeInfo;
using protocol::ValueKind;

// A shape value owned through its descriptor.
struct Owned {
  // Not owned: the descriptor must outlive this object, because the deleter beside it comes from
  // the same descriptor.
  const ShapeInfo* info;
  std::unique_ptr<void, void (*)(void*)> value;
  // make and destroy must come from the same descriptor, since the void pointer itself carries no
  // type to delete by.
  explicit Owned(const ShapeInfo& s) : info(&s), value(s.make(), s.destroy) {}
};

TEST(LogShapes, TheTablesHoldTheServicesCounts) {
  auto shapes = AllShapes();
  EXPECT_EQ(shapes.size(), 107u);
  size_t fields = 0, inputs = 0, outputs = 0, validated = 0;
  std::set<std::string_view> names;
  for (const ShapeInfo* s : shapes) {
    fields += s->fields.size();
    names.insert(s->name);
    if (s->name.ends_with("Input") && s->name != "InputLogEvent") ++inputs;
    if (s->name.ends_with("Output")) ++outputs;
    if (s->hasValidate) ++validated;
  }
  // The set drops duplicates, so matching the shape count proves that no two descriptors share a
  // name.
  EXPECT_EQ(names.size(), 107u);
  EXPECT_EQ(fields, 257u);
  EXPECT_EQ(inputs, 42u);
  EXPECT_EQ(outputs, 42u);
  // Shapes that are neither request nor reply, nested structures and errors among them: 107 - 42 -
  // 42 = 23.
  EXPECT_EQ(shapes.size() - inputs - outputs, 23u);
  EXPECT_EQ(validated, 43u);
  EXPECT_EQ(ExceptionConstructors().size(), 11u);
}

TEST(LogShapes, AnInputHasValidateExactlyWhenAFieldCarriesAMark) {
  for (const ShapeInfo* s : AllShapes()) {
    bool marked = false;
    // Either a required mark or a minimum above zero is a rule to check, so one such field is
    // enough to call for a Validate.
    for (const FieldInfo& f : s->fields) marked = marked || f.Required() || f.min > 0;
    if (s->name.ends_with("Input") && s->name != "InputLogEvent") {
      EXPECT_EQ(s->hasValidate, marked) << s->name;
    } else {
      // Outside the inputs only these two shapes may have Validate. With them, the 43 counted
      // above leave 41 of the 42 inputs validated.
      EXPECT_EQ(s->hasValidate, s->name == "InputLogEvent" || s->name == "MetricTransformation") << s->name;
    }
  }
}

// Fills every field of a shape, nested shapes and list and map entries included, with values
// that tell the fields apart.
class Filler {
 public:
  void Shape(const ShapeInfo& s, void* v) {
    for (const FieldInfo& f : s.fields) any(s, f, f.layers, f.At(v));
  }

 private:
  // Peels one container layer per call, outermost first, until the layer pointer is null and v
  // points at the bare value. A list of optional strings thus goes List, Optional, then scalar,
  // twice over.
  void any(const ShapeInfo& s, const FieldInfo& f, const Layer* layer, void* v) {
    if (layer == nullptr) {
      scalar(s, f, v);
      return;
    }
    switch (layer->kind) {
      // emplace makes the optional hold a value and returns that value's address, which the next
      // layer in then fills.
      case Layer::Kind::Optional: any(s, f, layer->inner, layer->emplace(v)); return;
      case Layer::Kind::List:
        // The list gets its full size before any element address is taken, so filling one entry
        // cannot move another.
        layer->resize(v, 2);
        for (size_t i = 0; i < 2; ++i) any(s, f, layer->inner, layer->at(v, i));
        return;
      case Layer::Kind::Map:
        for (const char* k : {"k1", "k0"}) any(s, f, layer->inner, layer->insert(v, k));
        return;
    }
  }
  void scalar(const ShapeInfo& s, const FieldInfo& f, void* v) {
    // Counts structures as well as plain values, and starts at 1: a first Int64 becomes 1000003, a
    // second 2000006, while a Bool is false at 1 and true at 2.
    ++n_;
    switch (f.kind) {
      // The quote, angle brackets and control byte make the codec escape and unescape; the shape,
      // field and number make a swapped value visible.
      case ValueKind::String: *static_cast<std::string*>(v) = fmt::format("{}.{}-{}\"<\x01>", s.name, f.name, n_); break;
      case ValueKind::Int64: *static_cast<int64_t*>(v) = n_ * 1000003; break;
      case ValueKind::Double: *static_cast<double*>(v) = n_ + 0.25; break;
      case ValueKind::Bool: *static_cast<bool*>(v) = n_ % 2 == 0; break;
      // Goes back to Shape with the nested descriptor. Every optional is filled, so a shape that
      // contained itself would never finish.
      case ValueKind::Structure: Shape(*f.shape, v); break;
      default: ADD_FAILURE() << "kind not in the log service's shapes: " << f.name;
    }
  }
  int64_t n_ = 0;
};

// Every field present, nested shapes included.
void expectAllPresent(const ShapeInfo& s, const void* v, const std::string& path) {
  for (const FieldInfo& f : s.fields) {
    const void* fv = f.At(v);
    const Layer* l = f.layers;
    if (l != nullptr && l->kind == Layer::Kind::Optional) {
      // A failed ASSERT returns from this call only, which keeps the read below off an empty
      // optional; the calling level carries on with its next field.
      ASSERT_TRUE(l->has(fv)) << path << "." << f.name;
      // at takes a mutable pointer, hence the cast; the value is only read here.
      fv = l->at(const_cast<void*>(fv), 0);
      l = l->inner;
    }
    // Descends only where no layer is left, so structures inside lists and maps are not walked
    // here; the JSON and text comparisons in the round trip cover those.
    if (f.kind == ValueKind::Structure && l == nullptr) expectAllPresent(*f.shape, fv, path + "." + std::string(f.name));
  }
}

TEST(LogShapes, EveryFieldOfEveryShapeRoundTripsThroughTheJsonCodec) {
  for (const ShapeInfo* s : AllShapes()) {
    SCOPED_TRACE(std::string(s->name));
    Owned in(*s);
    // A fresh Filler per shape restarts the numbering, so a shape's values do not depend on its
    // place in the table.
    Filler().Shape(*s, in.value.get());
    auto doc = protocol::BuildJSON(*s, in.value.get());
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    for (const FieldInfo& f : s->fields) {
      EXPECT_NE(doc->find(fmt::format("\"{}\":", f.WireName())), std::string::npos) << f.name << " in " << *doc;
    }
    Owned out(*s);
    auto st = protocol::UnmarshalJSON(*s, out.value.get(), *doc);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    expectAllPresent(*s, out.value.get(), std::string(s->name));
    // Encoding the decoded copy must give the same document byte for byte. An encoding error turns
    // into "?", which then fails as a plain mismatch.
    EXPECT_EQ(protocol::BuildJSON(*s, out.value.get()).value_or("?"), *doc);
    EXPECT_EQ(protocol::Prettify(*s, out.value.get()), protocol::Prettify(*s, in.value.get()));
  }
}

TEST(LogShapes, KeysFollowTheFieldNamesSaveForOne) {
  DescribeDestinationsInput in;
  // The first key keeps its capital letter while limit and nextToken start in lower case, so keys
  // cannot be derived from field names by one rule.
  in.SetDestinationNamePrefix("p").SetLimit(5).SetNextToken("t");
  EXPECT_EQ(protocol::BuildJSON(DescribeDestinationsInput::Shape(), &in).value_or("?"),
            R"({"DestinationNamePrefix":"p","limit":5,"nextToken":"t"})");
  LogStream ls;
  // Fields never set are left out of the JSON altogether, not written as null.
  ls.SetZrn("z").SetStoredBytes(1);
  EXPECT_EQ(protocol::BuildJSON(LogStream::Shape(), &ls).value_or("?"), R"({"zrn":"z","storedBytes":1})");
}

TEST(LogShapes, SettersChainOnOneShapeAndRenderAsIndentedText) {
  PutLogEventsInput in;
  in.SetLogGroupName("g").SetLogStreamName("s");
  EXPECT_EQ(in.LogGroupName, "g");
  EXPECT_EQ(in.LogStreamName, "s");
  in.SetLogEvents({InputLogEvent().SetMessage("m").SetTimestamp(5)});
  EXPECT_EQ(in.String(),
            "{\n  LogEvents: [{\n      Message: \"m\",\n      Timestamp: 5\n    }],\n"
            "  LogGroupName: \"g\",\n  LogStreamName: \"s\"\n}");
  // With no fields to print, the braces still enclose one blank line.
  EXPECT_EQ(CreateLogGroupOutput().String(), "{\n\n}");
  auto events = std::make_shared<RejectedLogEventsInfo>();
  PutLogEventsOutput out;
  out.SetRejectedLogEventsInfo(events);
  events->SetTooOldLogEventEndIndex(3);
  EXPECT_EQ(out.RejectedLogEventsInfo->TooOldLogEventEndIndex, 3);  // shared, not copied
}

TEST(LogShapes, ValidateListsEveryViolatedRuleInOrder) {
  struct Case {
    const char* what;
    std::function<Status()> validate;
    std::string_view text;  // empty: passes
  };
  // Expected texts pin the order too: a shape's own fields first, then nested entries. A missing
  // field reports only that it is missing; the minimum is tested on present values, even optional
  // ones such as the empty sequence token.
  const Case cases[] = {
      {"no field present", [] { return PutLogEventsInput().Validate(); },
       "InvalidParameter: 3 validation error(s) found.\n"
       "- missing required field, PutLogEventsInput.LogEvents.\n"
       "- missing required field, PutLogEventsInput.LogGroupName.\n"
       "- missing required field, PutLogEventsInput.LogStreamName.\n"},
      {"empty list, empty sequence token",
       [] { return PutLogEventsInput().SetLogEvents({}).SetLogGroupName("g").SetLogStreamName("s").SetSequenceToken("").Validate(); },
       "InvalidParameter: 2 validation error(s) found.\n"
       "- minimum field size of 1, PutLogEventsInput.LogEvents.\n"
       "- minimum field size of 1, PutLogEventsInput.SequenceToken.\n"},
      {"nested events after the own fields; absent entries skipped",
       [] {
         // Entry 0 lacks both fields, entry 1 is absent, entry 2 has an empty message. With the
         // missing group name that makes 1 + 2 + 1 = 4 errors, and the skipped entry still counts
         // in the index, so the last one reads LogEvents[2].
         std::vector<std::optional<InputLogEvent>> events{InputLogEvent(), std::nullopt, InputLogEvent().SetMessage("").SetTimestamp(1)};
         return PutLogEventsInput().SetLogEvents(std::move(events)).SetLogStreamName("s").Validate();
       },
       "InvalidParameter: 4 validation error(s) found.\n"
       "- missing required field, PutLogEventsInput.LogGroupName.\n"
       "- missing required field, PutLogEventsInput.LogEvents[0].Message.\n"
       "- missing required field, PutLogEventsInput.LogEvents[0].Timestamp.\n"
       "- minimum field size of 1, PutLogEventsInput.LogEvents[2].Message.\n"},
      {"an event by itself", [] { return InputLogEvent().Validate(); },
       "InvalidParameter: 2 validation error(s) found.\n"
       "- missing required field, InputLogEvent.Message.\n"
       "- missing required field, InputLogEvent.Timestamp.\n"},
      {"a limit below its minimum", [] { return DescribeLogStreamsInput().SetLogGroupName("g").SetLimit(0).Validate(); },
       "InvalidParameter: 1 validation error(s) found.\n"
       "- minimum field value of 1, DescribeLogStreamsInput.Limit.\n"},
      {"a limit of 1 and any order", [] { return DescribeLogStreamsInput().SetLogGroupName("g").SetLimit(1).SetOrderBy("x").Validate(); }, ""},
      {"a transformation without value",
       [] {
         MetricTransformation good;
         good.SetMetricName("n").SetMetricNamespace("ns").SetMetricValue("1");
         MetricTransformation bad = good;
         // Only the copy loses its value, so the one error must name index 1. The empty filter
         // pattern passes, being present and having no minimum length.
         bad.MetricValue.reset();
         return PutMetricFilterInput().SetFilterName("f").SetFilterPattern("").SetLogGroupName("g")
             .SetMetricTransformations({good, bad}).Validate();
       },
       "InvalidParameter: 1 validation error(s) found.\n"
       "- missing required field, PutMetricFilterInput.MetricTransformations[1].MetricValue.\n"},
      {"one rule of the resource policy", [] { return PutResourcePolicyInput().SetPolicyDocument("").Validate(); },
       "InvalidParameter: 1 validation error(s) found.\n"
       "- minimum field size of 1, PutResourcePolicyInput.PolicyDocument.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = c.validate();
    if (c.text.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    // Ends the whole test on an unexpected pass, because the lines below read the error.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_EQ(errors::Code(st.error()), "InvalidParameter");
  }
}

}  // namespace
}  // namespace fg::cloudsdk::logs
